#pragma once
// Bounded waits for the relay (boundedOwnedFuture underneath) and ownership of Qt objects that
// relay code hands around.
#include "core/bounded_owned_future.h"
#include "core/clock.h"
#include "core/errors.h"

#include <QObject>

#include <functional>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::lan {

// A wait that ran out of time; the code names what was being waited for.
using RelayTimeout = TimeoutError;

constexpr std::int64_t kRelayCancelPollMicros = kCancellationPollMicros;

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

namespace detail {
inline QCoro::Task<bool> completion(QCoro::Task<void> source)
{
    co_await std::move(source);
    co_return true;
}
} // namespace detail

// boundedOwnedFuture with the relay's argument order, also for operations without a value.
template <typename T>
QCoro::Task<T> boundedRelayWait(QCoro::Task<T> source, Clock& clock, std::int64_t timeoutMicros, std::string timeoutCode,
                                std::function<bool()> isCancelled = {}, std::string cancelCode = "operation_cancelled",
                                std::function<void(T)> dispose = {})
{
    BoundedWaitOptions options;
    options.isCancelled = std::move(isCancelled);
    options.cancellationMessage = std::move(cancelCode);
    auto wait = boundedOwnedFuture<T>(std::move(source), std::move(dispose), clock, timeoutMicros,
                                      std::move(timeoutCode), std::move(options));
    co_return co_await std::move(wait);
}

inline QCoro::Task<void> boundedRelayWait(QCoro::Task<void> source, Clock& clock, std::int64_t timeoutMicros,
                                          std::string timeoutCode, std::function<bool()> isCancelled = {},
                                          std::string cancelCode = "operation_cancelled")
{
    auto wait = boundedRelayWait<bool>(detail::completion(std::move(source)), clock, timeoutMicros,
                                       std::move(timeoutCode), std::move(isCancelled), std::move(cancelCode));
    co_await std::move(wait);
}

} // namespace quenlo::lan
