#pragma once
// Bounded waits for the relay: the awaited operation's result, a time-out failure, or a
// cancellation failure when the caller's cancellation test turns true (checked at once and every
// 50 ms). A result that arrives after the wait has given up is handed to a dispose callback, which
// owns it from then on (for example closes a connection that came too late).
#include "core/clock.h"
#include "core/errors.h"
#include "core/shared_result.h"

#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include <qcoro/qcorotask.h>

namespace quenlo::lan {

// A wait that ran out of time; the code names what was being waited for.
class RelayTimeout : public QuenloError {
public:
    using QuenloError::QuenloError;
};

constexpr std::int64_t kRelayCancelPollMicros = 50 * kMicrosPerMilli;

// Deletes a QObject on the next turn of the event loop: relay code often drops its last reference
// to a socket inside one of that socket's own signals.
struct DeleteLater {
    void operator()(QObject* object) const
    {
        if (object)
            object->deleteLater();
    }
};
template <typename T>
using QtOwned = std::unique_ptr<T, DeleteLater>;
template <typename T>
std::shared_ptr<T> makeQtShared(T* object)
{
    return std::shared_ptr<T>(object, DeleteLater{});
}

namespace detail {

template <typename T>
struct BoundedWaitState {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    SharedResult<T> result;
    TimerHandle timeout;
    TimerHandle poll;
    std::function<void(Stored)> dispose;

    void stopTimers()
    {
        timeout.detach();
        poll.cancel();
    }
};

template <typename T>
QCoro::Task<void> feedBoundedWait(QCoro::Task<T> source, std::shared_ptr<BoundedWaitState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(source);
            if (!state->result.isDone()) {
                state->timeout.cancel();
                state->poll.cancel();
                state->result.resolve();
            }
        } else {
            T value = co_await std::move(source);
            if (!state->result.isDone()) {
                state->timeout.cancel();
                state->poll.cancel();
                state->result.resolve(std::move(value));
            } else if (state->dispose) {
                try {
                    state->dispose(std::move(value));
                } catch (...) {
                }
            }
        }
    } catch (...) {
        if (!state->result.isDone()) {
            state->timeout.cancel();
            state->poll.cancel();
            state->result.reject(std::current_exception());
        }
    }
}

} // namespace detail

template <typename T>
QCoro::Task<T> boundedRelayWait(
    QCoro::Task<T> source, Clock& clock, std::int64_t timeoutMicros, std::string timeoutCode,
    std::function<bool()> isCancelled = {}, std::string cancelCode = "operation_cancelled",
    std::function<void(typename detail::BoundedWaitState<T>::Stored)> dispose = {})
{
    auto state = std::make_shared<detail::BoundedWaitState<T>>();
    state->dispose = std::move(dispose);
    auto feeder = detail::feedBoundedWait<T>(std::move(source), state);
    if (!state->result.isDone()) {
        std::weak_ptr<detail::BoundedWaitState<T>> weak = state;
        state->timeout = clock.schedule(timeoutMicros, [weak, timeoutCode]() {
            auto s = weak.lock();
            if (!s || s->result.isDone())
                return;
            s->stopTimers();
            s->result.reject(std::make_exception_ptr(RelayTimeout(timeoutCode)));
        });
        if (isCancelled) {
            auto check = [weak, isCancelled, cancelCode]() {
                auto s = weak.lock();
                if (!s || s->result.isDone())
                    return;
                try {
                    if (!isCancelled())
                        return;
                    s->stopTimers();
                    s->result.reject(std::make_exception_ptr(StateError(cancelCode)));
                } catch (...) {
                    s->stopTimers();
                    s->result.reject(std::current_exception());
                }
            };
            check();
            if (!state->result.isDone())
                state->poll = clock.every(kRelayCancelPollMicros, check);
        }
    }
    auto awaiter = state->result.operator co_await();
    if constexpr (std::is_void_v<T>) {
        co_await awaiter;
    } else {
        co_return co_await awaiter;
    }
}

} // namespace quenlo::lan
