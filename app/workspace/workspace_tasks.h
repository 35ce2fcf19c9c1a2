#pragma once
// Small helpers of the workspace for tasks nobody awaits and for bounded waits on several results.
#include "core/clock.h"
#include "core/shared_result.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace quenlo::workspace::detail {

// Lets a started task run on with nobody awaiting it; its failure is dropped. A task that already
// finished is simply let go: handing a finished task to a coroutine that then never suspends leaks
// the task's frame with g++ 12.
void ignoreFailure(QCoro::Task<void> task);

// The outcome of a started task as a result any number of callers may await.
SharedResult<void> shareTask(QCoro::Task<void> task);

// Waits until every result has settled (their failures do not count), at most limitMicros;
// TimeoutError with timeoutMessage after that.
QCoro::Task<void> settleAllWithin(Clock& clock, std::vector<SharedResult<void>> results, std::int64_t limitMicros,
                                  std::string timeoutMessage);

} // namespace quenlo::workspace::detail
