#pragma once
// A bounded wait that owns late results. The caller gets the source's value if it arrives before
// the time-out (or a cancellation); a value that arrives after the wait has already failed is
// handed to `dispose`, which owns it from then on (for example closes a connection that came too
// late). A failure of the source after the wait failed is ignored; a failure raised by dispose is
// swallowed.
#include "core/clock.h"
#include "core/errors.h"
#include "core/shared_result.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <qcoro/qcorotask.h>

namespace quenlo {

// The failure of a wait that ran out of time; its code is the caller's time-out message.
class TimeoutError : public QuenloError {
public:
    using QuenloError::QuenloError;
};

inline constexpr std::int64_t kCancellationPollMicros = 50 * 1000;

struct BoundedWaitOptions {
    // Checked at once and then every 50 ms; true fails the wait with
    // StateError(cancellationMessage); a throwing check fails it with that failure.
    std::function<bool()> isCancelled;
    std::string cancellationMessage = "operation_cancelled";
};

namespace detail {

template <typename T>
struct BoundedState {
    SharedResult<T> result;
    TimerHandle timeout;
    TimerHandle cancelPoll;
    void stopTimers()
    {
        timeout.cancel();
        cancelPoll.cancel();
    }
};

template <typename T>
QCoro::Task<void> driveBoundedSource(QCoro::Task<T> source, std::shared_ptr<BoundedState<T>> state,
                                     std::function<void(T)> dispose)
{
    std::optional<T> value;
    std::exception_ptr error;
    try {
        value.emplace(co_await std::move(source));
    } catch (...) {
        error = std::current_exception();
    }
    if (!state->result.isDone()) {
        state->stopTimers();
        if (error)
            state->result.reject(error);
        else
            state->result.resolve(std::move(*value));
        co_return;
    }
    if (value && state->result.failed() && dispose) {
        try {
            dispose(std::move(*value));
        } catch (...) {
        }
    }
}

} // namespace detail

template <typename T>
QCoro::Task<T> boundedOwnedFuture(QCoro::Task<T> source, std::function<void(T)> dispose, Clock& clock,
                                  std::int64_t timeoutMicros, std::string timeoutMessage,
                                  BoundedWaitOptions options = {})
{
    auto state = std::make_shared<detail::BoundedState<T>>();
    // Runs on by itself: the source is driven to its end even after the wait gave up.
    auto driver = detail::driveBoundedSource<T>(std::move(source), state, std::move(dispose));
    (void)driver;

    std::weak_ptr<detail::BoundedState<T>> weak = state;
    if (!state->result.isDone()) {
        state->timeout = clock.schedule(timeoutMicros, [weak, message = std::move(timeoutMessage)]() {
            auto s = weak.lock();
            if (!s || s->result.isDone())
                return;
            s->stopTimers();
            s->result.reject(std::make_exception_ptr(TimeoutError(message)));
        });
    }
    if (options.isCancelled && !state->result.isDone()) {
        auto check = [weak, isCancelled = options.isCancelled, message = options.cancellationMessage]() {
            auto s = weak.lock();
            if (!s || s->result.isDone())
                return;
            try {
                if (!isCancelled())
                    return;
                s->stopTimers();
                s->result.reject(std::make_exception_ptr(StateError(message)));
            } catch (...) {
                s->stopTimers();
                s->result.reject(std::current_exception());
            }
        };
        check();
        if (!state->result.isDone())
            state->cancelPoll = clock.every(kCancellationPollMicros, check);
    }
    SharedResult<T> result = state->result;
    co_return co_await result;
}

} // namespace quenlo
