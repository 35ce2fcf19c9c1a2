// The performance-counter clock: it never goes back and follows real time. The verdicts rest on
// order: a pause of the machine (a loaded core, a slow Wine server) lengthens every interval
// below alike, so it can only make the bounds looser, never fail them.
#include "quenlo/platform/monotonic_clock.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace quenlo::platform {
namespace {

// The system tick count moves in steps of its timer's period (15.6 ms on Windows by default, a
// millisecond under Wine): an interval read from it may be short or long by one step.
constexpr std::int64_t kTickStepMillis = 16;

TEST(PerformanceCounterClock, NeverGoesBackAndFollowsRealTime)
{
    std::int64_t previous = monotonicMicros();
    for (int i = 0; i < 100000; ++i) {
        const std::int64_t now = monotonicMicros();
        ASSERT_GE(now, previous);
        previous = now;
    }

    // Each clock's interval read inside the other's: the inner one can be no longer than the outer
    // one (up to a tick step), however long the machine takes between the reads.
    const ULONGLONG outerTickBefore = GetTickCount64();
    const std::int64_t innerBefore = monotonicMicros();
    Sleep(200);
    const std::int64_t innerAfter = monotonicMicros();
    const ULONGLONG outerTickAfter = GetTickCount64();
    const std::int64_t innerMicros = innerAfter - innerBefore;
    const auto outerTicks = static_cast<std::int64_t>(outerTickAfter - outerTickBefore);
    // A Sleep(200) lasts at least about 200 ms (it may end up to a tick step early).
    EXPECT_GE(innerMicros, 150000);
    EXPECT_LE(innerMicros / 1000, outerTicks + kTickStepMillis)
        << "the counter ran faster than the tick count: " << innerMicros << " us inside " << outerTicks << " ms";

    const std::int64_t outerBefore = monotonicMicros();
    const ULONGLONG innerTickBefore = GetTickCount64();
    Sleep(200);
    const ULONGLONG innerTickAfter = GetTickCount64();
    const std::int64_t outerAfter = monotonicMicros();
    const auto innerTicks = static_cast<std::int64_t>(innerTickAfter - innerTickBefore);
    EXPECT_GE(innerTicks, 150);
    EXPECT_LE(innerTicks, (outerAfter - outerBefore) / 1000 + kTickStepMillis)
        << "the counter ran slower than the tick count: " << innerTicks << " ms inside " << outerAfter - outerBefore
        << " us";
}

} // namespace
} // namespace quenlo::platform
