#include "quenlo/rtc/video_sender_rules.h"

#include <algorithm>
#include <cmath>

namespace quenlo::rtc {

namespace {

int scaledSide(int side, double scale)
{
    if (side <= 2)
        return 2;
    double s = std::isfinite(scale) && scale >= 1.0 ? scale : 1.0;
    auto scaled = static_cast<long long>(std::floor(static_cast<double>(side) / s + kScaleRoundingTolerance));
    scaled = std::min<long long>(scaled, side);
    scaled &= ~1LL;
    return static_cast<int>(std::max<long long>(scaled, 2));
}

} // namespace

FrameSize scaledFrameSize(int width, int height, double scale)
{
    return {scaledSide(width, scale), scaledSide(height, scale)};
}

void FrameRateCap::setMaxFramerate(double maxFramerate)
{
    if (!std::isfinite(maxFramerate) || maxFramerate <= 0)
        maxFramerate = 30.0;
    maxFramerate_ = maxFramerate;
    periodMicros_ = static_cast<std::int64_t>(std::llround(1'000'000.0 / maxFramerate));
}

bool FrameRateCap::admit(std::int64_t nowMicros)
{
    const std::int64_t slack = periodMicros_ / 2;
    if (started_ && nowMicros < nextDueMicros_ - slack)
        return false;
    // Each admitted frame moves the due time on by a whole period, so over any stretch the
    // average stays at the cap; a frame up to half a period early still passes. After a gap the
    // due time restarts from now, so a pause earns no burst.
    nextDueMicros_ = (started_ ? std::max(nextDueMicros_, nowMicros - slack) : nowMicros - slack) + periodMicros_;
    started_ = true;
    return true;
}

} // namespace quenlo::rtc
