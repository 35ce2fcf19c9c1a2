#pragma once
// A single-listener event stream with pause and resume, the way the relay channels hand received
// bytes (and control messages) to whoever reads them. Delivery is synchronous: an event added
// while the listener is attached, not paused and nothing is queued reaches it before add()
// returns; otherwise it waits in order. A later listen() takes the stream over (new handlers,
// same queue and pause state). Errors and the end are events too and keep their place in line.
#include <QObject>
#include <QTimer>

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace quenlo::lan {

template <typename Event>
class RelayStream {
    struct Done {};
    using Item = std::variant<Event, std::exception_ptr, Done>;

    struct State {
        std::function<void(Event)> onEvent;
        std::function<void(std::exception_ptr)> onError;
        std::function<void()> onDone;
        std::function<void(const Event&)> onDelivered; // producer's accounting hook
        std::function<void()> onResume;                // producer refills (sockets read again)
        std::function<void()> onCancel;
        std::deque<Item> queue;
        bool listening = false;
        int pauses = 0;
        bool delivering = false;
        bool drainScheduled = false;
        bool finished = false; // the end or a cancellation was delivered: nothing more
    };

public:
    RelayStream() : state_(std::make_shared<State>()) {}
    RelayStream(const RelayStream&) = delete;
    RelayStream& operator=(const RelayStream&) = delete;

    // --- listener side ---
    void listen(std::function<void(Event)> onEvent, std::function<void(std::exception_ptr)> onError,
                std::function<void()> onDone)
    {
        state_->onEvent = std::move(onEvent);
        state_->onError = std::move(onError);
        state_->onDone = std::move(onDone);
        state_->listening = true;
        scheduleDrain();
    }
    void pause() { state_->pauses = 1; }
    void resume()
    {
        if (state_->pauses == 0)
            return;
        state_->pauses = 0;
        scheduleDrain();
    }
    bool isPaused() const { return state_->pauses > 0; }
    // The listener gives up: queued events are dropped and the producer is told.
    void cancel()
    {
        auto keep = state_;
        if (keep->finished)
            return;
        keep->finished = true;
        keep->queue.clear();
        clearHandlers(*keep);
        if (keep->onCancel) {
            auto fn = std::move(keep->onCancel);
            keep->onCancel = nullptr;
            fn();
        }
    }

    // --- producer side ---
    void setOnDelivered(std::function<void(const Event&)> fn) { state_->onDelivered = std::move(fn); }
    void setOnResume(std::function<void()> fn) { state_->onResume = std::move(fn); }
    void setOnCancel(std::function<void()> fn) { state_->onCancel = std::move(fn); }

    // Whether an event added now would be delivered at once (listener attached, not paused,
    // nothing waiting). Sockets read only while this holds, so a paused stream holds the bytes
    // back in the socket rather than in memory.
    bool wantsEvents() const
    {
        return state_->listening && state_->pauses == 0 && state_->queue.empty() && !state_->finished;
    }
    bool finished() const { return state_->finished; }
    std::size_t waiting() const { return state_->queue.size(); }

    void add(Event event) { push<0>(std::move(event)); }
    void addError(std::exception_ptr error) { push<1>(std::move(error)); }
    void close() { push<2>(Done{}); }
    // Drops the events that wait; later events are still delivered.
    void dropWaiting() { state_->queue.clear(); }
    // Drops whatever waits and delivers nothing more (not even the end).
    void stop()
    {
        auto keep = state_;
        keep->finished = true;
        keep->queue.clear();
        clearHandlers(*keep);
        keep->onCancel = nullptr;
    }

private:
    static void clearHandlers(State& s)
    {
        // Handlers may hold owners; drop them outside the call that might be running them.
        auto a = std::move(s.onEvent);
        auto b = std::move(s.onError);
        auto c = std::move(s.onDone);
        s.onEvent = nullptr;
        s.onError = nullptr;
        s.onDone = nullptr;
        s.listening = false;
        if (a || b || c)
            QTimer::singleShot(0, [a = std::move(a), b = std::move(b), c = std::move(c)]() {});
    }

    // The item is built in its place in the queue: no variant is moved whose alternative is known
    // here (g++ 12 at -O2 takes the moves of the other alternatives for reads of uninitialized memory).
    template <std::size_t Index, typename Value>
    void push(Value&& value)
    {
        if (state_->finished)
            return;
        state_->queue.emplace_back(std::in_place_index<Index>, std::forward<Value>(value));
        if (!state_->delivering)
            drain(state_, false);
    }

    void scheduleDrain()
    {
        auto& s = *state_;
        if (s.drainScheduled || s.finished)
            return;
        s.drainScheduled = true;
        std::weak_ptr<State> weak = state_;
        QTimer::singleShot(0, [weak]() {
            if (auto s = weak.lock()) {
                s->drainScheduled = false;
                if (!s->delivering)
                    drain(s, true);
            }
        });
    }

    static void drain(std::shared_ptr<State> keep, bool refill)
    {
        State& s = *keep;
        s.delivering = true;
        while (!s.finished && s.listening && s.pauses == 0 && !s.queue.empty()) {
            Item item = std::move(s.queue.front());
            s.queue.pop_front();
            if (item.index() == 0) {
                Event& event = std::get<0>(item);
                if (s.onDelivered)
                    s.onDelivered(event);
                auto handler = s.onEvent; // a takeover inside the call must not destroy the running one
                if (handler)
                    handler(std::move(event));
            } else if (item.index() == 1) {
                auto handler = s.onError;
                if (handler)
                    handler(std::get<1>(item));
            } else {
                s.finished = true;
                s.queue.clear();
                auto handler = s.onDone;
                clearHandlers(s);
                s.onCancel = nullptr;
                if (handler)
                    handler();
            }
        }
        s.delivering = false;
        // After a resume the producer gets the chance to refill (a socket reads what it held back).
        if (refill && !s.finished && s.listening && s.pauses == 0 && s.queue.empty() && s.onResume) {
            auto fn = s.onResume;
            fn();
        }
    }

    std::shared_ptr<State> state_;
};

} // namespace quenlo::lan
