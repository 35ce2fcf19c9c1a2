#pragma once
// A simulated phone on a thread of its own, with its own event loop, for tests that drive a window
// on the test's thread. A phone on that thread shares it with the window under test: while the UI
// thread works (a software-rendered frame of the sanitized build on a loaded machine, a layout, a
// dialog's opening), the phone's heartbeat timer cannot fire, and the desktop fences a phone
// silent for 400 ms (the session guard's input deadline) as it would a real phone that fell
// silent. A real phone runs on a device of its own: on a thread of its own here, its beats and
// answers go out on time however long the UI thread works. (The phone's own thread can still
// starve on a loaded machine, and a fence that follows is recovered from as a phone does, below.)
//
// Every call runs on the phone's thread; the calling thread's event loop runs meanwhile, so the
// desktop under test keeps answering. Header-only because only test programs link the phone
// simulator.
#include "phone_sim.h"
#include "support/run_task.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quenlo::test {

class ThreadedPhone {
public:
    explicit ThreadedPhone(phonesim::PhoneSimOptions options)
    {
        thread_.setObjectName(QStringLiteral("test phone"));
        thread_.start();
        context_.moveToThread(&thread_);
        with([this, options = std::move(options)](phonesim::PhoneSim*) mutable {
            phone_ = std::make_unique<phonesim::PhoneSim>(std::move(options));
        });
    }
    ~ThreadedPhone()
    {
        // The phone's socket and timers belong to its thread: they go there, and the context comes
        // back to this thread, which deletes it.
        QThread* here = QThread::currentThread();
        with([this, here](phonesim::PhoneSim*) {
            phone_.reset();
            context_.moveToThread(here);
        });
        thread_.quit();
        thread_.wait();
    }
    ThreadedPhone(const ThreadedPhone&) = delete;
    ThreadedPhone& operator=(const ThreadedPhone&) = delete;

    // Runs fn(phone) on the phone's thread and returns what it returns (an exception it throws is
    // thrown here). There is no time limit of its own: what the phone awaits has its own.
    template <typename F>
    auto with(F&& fn) -> std::invoke_result_t<F, phonesim::PhoneSim*>
    {
        using Result = std::invoke_result_t<F, phonesim::PhoneSim*>;
        struct State {
            std::atomic<bool> done{false};
            std::optional<std::conditional_t<std::is_void_v<Result>, std::monostate, Result>> value;
            std::exception_ptr error;
        };
        auto state = std::make_shared<State>();
        QMetaObject::invokeMethod(
            &context_,
            [this, state, &fn] {
                try {
                    if constexpr (std::is_void_v<Result>) {
                        fn(phone_.get());
                        state->value.emplace();
                    } else {
                        state->value.emplace(fn(phone_.get()));
                    }
                } catch (...) {
                    state->error = std::current_exception();
                }
                state->done = true;
            },
            Qt::QueuedConnection);
        while (!state->done)
            waitForEvents(5);
        if (state->error)
            std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<Result>)
            return std::move(*state->value);
    }

    // The phone's own calls, each on its thread.
    void connect()
    {
        with([](phonesim::PhoneSim* p) { runTask(p->connect()); });
    }
    void sendHello(const phonesim::HelloOptions& hello)
    {
        with([&hello](phonesim::PhoneSim* p) { p->sendHello(hello); });
    }
    // The next line of that kind, or nothing after the wait (the phone's thread runs the wait).
    std::optional<Json> next(const std::string& kind, std::int64_t millis = phonesim::kDefaultWaitMillis)
    {
        return with([&kind, millis](phonesim::PhoneSim* p) {
            return runTask(p->next(kind, millis), std::chrono::milliseconds(millis + 10'000));
        });
    }
    // The welcome (nothing after the wait), and from the moment it comes, on the phone's own
    // thread, a beat and a beat every period, as the phone app does: the desktop fences a session
    // whose phone is silent for 400 ms from its welcome on, so the first beat must not wait for a
    // turn of the test's thread.
    std::optional<Json> welcomeThenBeat(std::int64_t millis)
    {
        return with([millis](phonesim::PhoneSim* p) {
            auto welcome = runTask(p->next("welcome", millis), std::chrono::milliseconds(millis + 10'000));
            if (welcome) {
                p->heartbeat();
                p->startHeartbeats();
            }
            return welcome;
        });
    }
    void stopHeartbeats()
    {
        with([](phonesim::PhoneSim* p) { p->stopHeartbeats(); });
    }
    void activate(const std::string& mode)
    {
        with([&mode](phonesim::PhoneSim* p) { p->activate(mode); });
    }
    // Activates the mode and returns the desktop's "activated" (nothing when neither it nor a
    // suspension came within the wait). A phone whose beats came late (its thread starved on a
    // loaded machine) is fenced, and an activation read then is dropped. A phone told "suspended"
    // has taken the new epoch; it beats on it, which lifts the fence, and activates again, as often
    // as `attempts`.
    std::optional<Json> activateUntilActive(const std::string& mode, std::int64_t millis, int attempts = 5)
    {
        return with([&mode, millis, attempts](phonesim::PhoneSim* p) -> std::optional<Json> {
            for (int attempt = 0; attempt < attempts; ++attempt) {
                const std::size_t activatedBefore = p->countOfKind("activated");
                const std::size_t suspendedBefore = p->countOfKind("suspended");
                p->activate(mode);
                const auto answered = [&] {
                    return p->countOfKind("activated") > activatedBefore || p->countOfKind("suspended") > suspendedBefore;
                };
                pumpUntil(answered, std::chrono::milliseconds(millis));
                if (p->countOfKind("activated") > activatedBefore)
                    return p->receivedOfKind("activated").back();
                if (p->countOfKind("suspended") == suspendedBefore)
                    return std::nullopt;
                p->heartbeat();
            }
            return std::nullopt;
        });
    }
    // Activates the mouse and moves the pointer by `moves` deltas of (dx, dy) until `moved` holds,
    // as a phone does after a fence: a suspension that comes first (late beats fence the phone
    // after its activation too, and moves read then are dropped) is answered with a beat, a new
    // activation and the moves again, as often as `attempts`. Answers whether `moved` came to hold: within `millis` of the
    // last moves, with no suspension between. The calling thread's event loop runs meanwhile.
    bool moveMouseUntil(const std::function<bool()>& moved, double dx, double dy, int moves, std::int64_t millis,
                        int attempts = 5)
    {
        for (int attempt = 0; attempt < attempts; ++attempt) {
            if (!activateUntilActive("mouse", millis, attempts))
                return false;
            const std::size_t suspendedBefore = countOfKind("suspended");
            // As the phone app does, no move once it heard "suspended": it has taken the new epoch,
            // and input on it before a new activation is a protocol fault that ends the line.
            with([&](phonesim::PhoneSim* p) {
                for (int i = 0; i < moves && p->countOfKind("suspended") == suspendedBefore; ++i)
                    p->mouseDelta(dx, dy);
            });
            pumpUntil([&] { return moved() || countOfKind("suspended") > suspendedBefore; },
                      std::chrono::milliseconds(millis));
            if (moved())
                return true;
            if (countOfKind("suspended") == suspendedBefore)
                return false;
            with([](phonesim::PhoneSim* p) { p->heartbeat(); });
        }
        return false;
    }
    // What the phone heard, in order, for a failure message: each line's kind (its reason or
    // code when it has one) and milliseconds since the first line.
    std::string heard()
    {
        return with([](phonesim::PhoneSim* p) {
            std::string story;
            const auto& lines = p->received();
            for (const auto& line : lines) {
                story += story.empty() ? "" : ", ";
                story += line.kind.empty() ? std::string("?") : line.kind;
                for (const char* key : {"reason", "code"})
                    if (line.json.is_object() && line.json.contains(key) && line.json.at(key).is_string())
                        story += "(" + line.json.at(key).get<std::string>() + ")";
                story += " " + std::to_string((line.atMicros - lines.front().atMicros) / 1000);
            }
            if (!p->connected())
                story += "; the line is closed";
            if (!p->lastError().empty())
                story += "; last error: " + p->lastError();
            return story;
        });
    }
    void mouseDelta(double dx, double dy)
    {
        with([dx, dy](phonesim::PhoneSim* p) { p->mouseDelta(dx, dy); });
    }
    void button(const std::string& name, bool down)
    {
        with([&name, down](phonesim::PhoneSim* p) { p->button(name, down); });
    }
    void announceRemoteSignals()
    {
        with([](phonesim::PhoneSim* p) { p->announceRemoteSignals(); });
    }
    void disconnect()
    {
        with([](phonesim::PhoneSim* p) { p->disconnect(); });
    }
    std::string phrase()
    {
        return with([](phonesim::PhoneSim* p) { return p->phrase(); });
    }
    std::string sessionId()
    {
        return with([](phonesim::PhoneSim* p) { return p->sessionId(); });
    }
    std::string lastError()
    {
        return with([](phonesim::PhoneSim* p) { return p->lastError(); });
    }
    std::size_t countOfKind(const std::string& kind)
    {
        return with([&kind](phonesim::PhoneSim* p) { return p->countOfKind(kind); });
    }

private:
    QThread thread_;
    QObject context_;
    std::unique_ptr<phonesim::PhoneSim> phone_;
};

} // namespace quenlo::test
