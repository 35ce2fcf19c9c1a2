#include "quenlo/platform/monotonic_clock.h"

#include <windows.h>

namespace quenlo::platform {

std::int64_t monotonicMicros()
{
    static const std::int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<std::int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const std::int64_t ticks = now.QuadPart;
    // Split to avoid overflow of ticks * 1e6.
    return (ticks / frequency) * 1000000 + (ticks % frequency) * 1000000 / frequency;
}

} // namespace quenlo::platform
