#pragma once
// Runs a plain function on a short-lived worker thread of the global pool and resumes the awaiting
// coroutine on its own thread with the result (or the function's exception). The function must
// take and return plain values only (texts, integers, absent values): it shares nothing with the
// UI thread while it runs. Used for RSA key generation and the check of a stored key pair.
#include <openssl/crypto.h>

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quenlo {

namespace detail {
template <typename R>
struct WorkerOutcome {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
};
} // namespace detail

template <typename F>
auto runOnWorker(F fn) -> QCoro::Task<std::invoke_result_t<F>>
{
    using R = std::invoke_result_t<F>;
    using Outcome = detail::WorkerOutcome<R>;
    auto promise = std::make_shared<QPromise<Outcome>>();
    QFuture<Outcome> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, fn = std::move(fn)]() mutable {
        Outcome outcome;
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
            } else {
                outcome.value.emplace(fn());
            }
        } catch (...) {
            outcome.error = std::current_exception();
        }
        // Pool threads outlive the job: let OpenSSL free this thread's random generator and error
        // state now rather than at a thread exit that may come after the process has ended.
        OPENSSL_thread_stop();
        promise->addResult(std::move(outcome));
        promise->finish();
    });
    // The awaited value never throws (the failure travels inside it), so no awaiter is torn down
    // by an exception.
    auto wait = qCoro(future).waitForFinished();
    Outcome outcome = co_await std::move(wait);
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*outcome.value);
}

} // namespace quenlo
