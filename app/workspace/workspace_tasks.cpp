#include "workspace/workspace_tasks.h"

#include "core/bounded_owned_future.h"

#include <utility>

namespace quenlo::workspace::detail {

namespace {

QCoro::Task<void> drop(QCoro::Task<void> running)
{
    try {
        co_await std::move(running);
    } catch (...) {
    }
}

QCoro::Task<void> settleInto(QCoro::Task<void> running, SharedResult<void> out)
{
    std::exception_ptr failure;
    try {
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        out.reject(failure);
    else
        out.resolve();
}

QCoro::Task<void> countDown(SharedResult<void> source, std::shared_ptr<std::size_t> remaining, SharedResult<void> all)
{
    try {
        co_await source;
    } catch (...) {
    }
    if (--*remaining == 0)
        all.resolve();
}

} // namespace

void ignoreFailure(QCoro::Task<void> task)
{
    if (task.isReady())
        return;
    drop(std::move(task));
}

SharedResult<void> shareTask(QCoro::Task<void> task)
{
    SharedResult<void> out;
    settleInto(std::move(task), out);
    return out;
}

QCoro::Task<void> settleAllWithin(Clock& clock, std::vector<SharedResult<void>> results, std::int64_t limitMicros,
                                  std::string timeoutMessage)
{
    if (results.empty())
        co_return;
    SharedResult<void> all;
    auto remaining = std::make_shared<std::size_t>(results.size());
    for (const SharedResult<void>& result : results)
        countDown(result, remaining, all);
    if (all.isDone())
        co_return;
    TimerHandle limit = clock.schedule(limitMicros, [all, message = std::move(timeoutMessage)]() mutable {
        all.reject(std::make_exception_ptr(TimeoutError(message)));
    });
    std::exception_ptr failure;
    try {
        co_await all;
    } catch (...) {
        failure = std::current_exception();
    }
    limit.cancel();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace quenlo::workspace::detail
