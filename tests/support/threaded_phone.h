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
// Every fence the phone hears ("suspended" for "timeout") is printed with the send times of the
// beats before it, and one that met a phone whose beats went out on time fails the test
// (judgeFences, below): that fence is the desktop's fault, not the phone's.
//
// Every call runs on the phone's thread; the calling thread's event loop runs meanwhile, so the
// desktop under test keeps answering. Header-only because only test programs link the phone
// simulator.
#include "phone_sim.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quenlo::test {

// A phone "talked on time" when no gap between its own beats, nor between its last beat and the
// fence, was longer than the desktop's input deadline (the session guard's 400 ms): the desktop
// then had a frame of it within every deadline and had no cause to fence it.
inline constexpr std::int64_t kOnTimeBeatGapMicros = 400'000;
// The beats judged: the gaps that end within this long before the phone heard the fence. The
// desktop fences at its tick and says so in the same turn, so the gap that caused a fence ends at
// most a deadline and a few ticks before the phone reads it; an older gap did not cause it, and
// excuses nothing.
inline constexpr std::int64_t kFenceLookbackMicros = 1'000'000;

// One "suspended" the phone heard, with the send times of its beats before it, on the phone's
// clock (the monotonic clock unless the phone was given another). The verdict rests on those
// recorded times alone: a decision on gaps the phone's own thread measured, not a timing target;
// a loaded machine makes gaps longer, which only ever excuses a fence.
struct HeardSuspension {
    std::string reason;
    std::int64_t heardAtMicros = 0;
    std::int64_t firstLineAtMicros = 0;
    std::vector<std::int64_t> beatsAtMicros; // every beat sent before it was heard, oldest first

    bool fence() const { return reason == "timeout"; }
    // The longest gap that ends within the look-back: between two beats, or from the last beat to
    // the fence. Nothing when no beat went out before it (a phone that never beat was silent).
    std::optional<std::int64_t> longestGapMicros() const
    {
        if (beatsAtMicros.empty())
            return std::nullopt;
        std::int64_t longest = heardAtMicros - beatsAtMicros.back();
        for (std::size_t i = 1; i < beatsAtMicros.size(); ++i)
            if (beatsAtMicros[i] >= heardAtMicros - kFenceLookbackMicros)
                longest = std::max(longest, beatsAtMicros[i] - beatsAtMicros[i - 1]);
        return longest;
    }
    // A fence met a phone whose beats went out on time.
    bool fencedOnTime() const
    {
        const auto gap = longestGapMicros();
        return fence() && gap && *gap <= kOnTimeBeatGapMicros;
    }
    std::string describe() const
    {
        std::string out = "suspended(" + reason + ") " + std::to_string((heardAtMicros - firstLineAtMicros) / 1000)
            + " ms after the phone's first line; its last beats went out";
        const std::size_t shown = std::min<std::size_t>(beatsAtMicros.size(), 3);
        for (std::size_t i = beatsAtMicros.size() - shown; i < beatsAtMicros.size(); ++i)
            out += " " + std::to_string((heardAtMicros - beatsAtMicros[i]) / 1000) + (i + 1 < beatsAtMicros.size() ? "," : "");
        out += shown == 0 ? " never" : " ms before it heard that";
        if (const auto gap = longestGapMicros())
            out += "; its longest gap of the last " + std::to_string(kFenceLookbackMicros / 1000)
                + " ms: " + std::to_string(*gap / 1000) + " ms";
        if (fence())
            out += fencedOnTime() ? " (on time: the desktop's fault)" : " (late: the phone's own)";
        return out;
    }
};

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
        // A fence heard outside the flows below is judged too.
        judgeFences();
        // The phone's socket and timers belong to its thread: they go there, and the context comes
        // back to this thread, which deletes it.
        QThread* here = QThread::currentThread();
        with([this, here](phonesim::PhoneSim*) {
            beatTimer_.cancel();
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
        return with([this, millis](phonesim::PhoneSim* p) {
            auto welcome = runTask(p->next("welcome", millis), std::chrono::milliseconds(millis + 10'000));
            if (welcome) {
                beat(p);
                startBeats(p);
            }
            return welcome;
        });
    }
    void stopHeartbeats()
    {
        with([this](phonesim::PhoneSim* p) {
            beatTimer_.cancel();
            p->stopHeartbeats();
        });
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
    // Each fence is printed and judged (judgeFences).
    std::optional<Json> activateUntilActive(const std::string& mode, std::int64_t millis, int attempts = 5)
    {
        auto activated = with([this, &mode, millis, attempts](phonesim::PhoneSim* p) -> std::optional<Json> {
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
                beat(p);
            }
            return std::nullopt;
        });
        judgeFences();
        return activated;
    }
    // Activates the mouse and moves the pointer by `moves` deltas of (dx, dy) until `moved` holds,
    // as a phone does after a fence: a suspension that comes first (late beats fence the phone
    // after its activation too, and moves read then are dropped) is answered with a beat, a new
    // activation and the moves again, as often as `attempts`. Answers whether `moved` came to hold:
    // within `millis` of the last moves, with no suspension between. Each fence is printed and
    // judged (judgeFences). The calling thread's event loop runs meanwhile.
    bool moveMouseUntil(const std::function<bool()>& moved, double dx, double dy, int moves, std::int64_t millis,
                        int attempts = 5)
    {
        for (int attempt = 0; attempt < attempts; ++attempt) {
            if (!activateUntilActive("mouse", millis, attempts))
                return false;
            // As the phone app does, no move unless the desktop's last word on its activation was
            // "activated": once it heard "suspended" it has taken the new epoch, and input on it
            // before a new activation is a protocol fault that ends the line. (Counting suspensions
            // from here on would miss one that came between the activation and this count.)
            const auto active = [this] { return with([](phonesim::PhoneSim* p) { return activeByWhatItHeard(p); }); };
            with([&](phonesim::PhoneSim* p) {
                for (int i = 0; i < moves && activeByWhatItHeard(p); ++i)
                    p->mouseDelta(dx, dy);
            });
            pumpUntil([&] { return moved() || !active(); }, std::chrono::milliseconds(millis));
            if (moved())
                return true;
            if (active())
                return false;
            judgeFences();
            with([this](phonesim::PhoneSim* p) { beat(p); });
        }
        return false;
    }
    // Prints every "suspended" heard since the last call, with the beats before it, and fails the
    // test (without stopping it) for a fence that met a phone whose beats went out on time: a late
    // phone may be fenced and recovers, a phone that talked on time may not be. The flows above
    // call it after each suspension and the phone's end calls it for the rest, so every test that
    // meets such a fence shows it.
    void judgeFences()
    {
        const auto heard = with([this](phonesim::PhoneSim* p) { return suspensionsSinceLastJudged(p); });
        for (const auto& suspension : heard) {
            std::cout << "test phone " << suspension.describe() << std::endl;
            if (suspension.fencedOnTime())
                ADD_FAILURE() << "the desktop fenced the test phone while its beats went out on time: "
                              << suspension.describe();
        }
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
    // On the phone's thread, as the rest below. A beat, its send time recorded on the phone's clock.
    void beat(phonesim::PhoneSim* p)
    {
        p->heartbeat();
        beatsAtMicros_.push_back(clockOf(p).nowMicros());
    }
    // A beat every period of the phone's clock from now on, as PhoneSim::startHeartbeats sends
    // them, but through beat().
    void startBeats(phonesim::PhoneSim* p)
    {
        beatTimer_ = clockOf(p).every(phonesim::kDefaultHeartbeatMicros, [this, p] {
            if (p->connected() && p->welcomed())
                beat(p);
        });
    }
    // Whether the last of the desktop's "activated" and "suspended" the phone heard is "activated".
    static bool activeByWhatItHeard(phonesim::PhoneSim* p)
    {
        const auto& lines = p->received();
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            if (line->kind == "activated")
                return true;
            if (line->kind == "suspended")
                return false;
        }
        return false;
    }
    static Clock& clockOf(phonesim::PhoneSim* p) { return p->options().clock ? *p->options().clock : systemClock(); }
    std::vector<HeardSuspension> suspensionsSinceLastJudged(phonesim::PhoneSim* p)
    {
        std::vector<HeardSuspension> found;
        const auto& lines = p->received();
        std::size_t seen = 0;
        for (const auto& line : lines) {
            if (line.kind != "suspended" || seen++ < suspensionsJudged_)
                continue;
            HeardSuspension s;
            if (line.json.is_object() && line.json.contains("reason") && line.json.at("reason").is_string())
                s.reason = line.json.at("reason").get<std::string>();
            s.heardAtMicros = line.atMicros;
            s.firstLineAtMicros = lines.front().atMicros;
            for (const std::int64_t at : beatsAtMicros_)
                if (at <= line.atMicros)
                    s.beatsAtMicros.push_back(at);
            found.push_back(std::move(s));
        }
        suspensionsJudged_ = seen;
        return found;
    }

    QThread thread_;
    QObject context_;
    std::unique_ptr<phonesim::PhoneSim> phone_;
    TimerHandle beatTimer_;
    std::vector<std::int64_t> beatsAtMicros_;
    std::size_t suspensionsJudged_ = 0;
};

} // namespace quenlo::test
