#include "quenlo/platform/monotonic_clock.h"

#include <time.h>

namespace quenlo::platform {

std::int64_t monotonicMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace quenlo::platform
