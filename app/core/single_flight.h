#pragma once
// The start of a single-flight operation (an idempotent close(), a send): the owner's slot takes
// the outcome every later caller gets, then the coroutine that settles it starts and runs on by
// itself. The owner returns `*slot` when it is already set, before calling this.
#include "core/shared_result.h"

#include <optional>

namespace quenlo {

template <typename T, typename Run>
SharedResult<T> startSingleFlight(std::optional<SharedResult<T>>& slot, Run run)
{
    SharedResult<T> result;
    slot = result;
    auto running = run(result);
    (void)running;
    return result;
}

} // namespace quenlo
