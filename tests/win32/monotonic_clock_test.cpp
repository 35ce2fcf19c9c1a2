// The performance-counter clock: it never goes back and follows real time.
#include "quenlo/platform/monotonic_clock.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace quenlo::platform {
namespace {

TEST(PerformanceCounterClock, NeverGoesBackAndFollowsRealTime)
{
    std::int64_t previous = monotonicMicros();
    for (int i = 0; i < 100000; ++i) {
        const std::int64_t now = monotonicMicros();
        ASSERT_GE(now, previous);
        previous = now;
    }
    const std::int64_t before = monotonicMicros();
    const ULONGLONG tickBefore = GetTickCount64();
    Sleep(200);
    const std::int64_t elapsed = monotonicMicros() - before;
    const auto ticks = static_cast<std::int64_t>(GetTickCount64() - tickBefore);
    EXPECT_GE(elapsed, 150000);
    EXPECT_LT(elapsed, 5000000);
    EXPECT_NEAR(static_cast<double>(elapsed) / 1000.0, static_cast<double>(ticks), 50.0);
}

} // namespace
} // namespace quenlo::platform
