#pragma once
// The numbers of the layer's video sender, kept apart from GStreamer so they can be checked alone:
// the size a scale gives, the frame-rate cap, the queue bound and the encoder settings.
#include <cstdint>

namespace quenlo::rtc {

// Frames one sender keeps waiting before the encoder; older ones are dropped (never block the
// capture thread).
inline constexpr int kSenderQueueFrames = 2;
// A side is floored after dividing by the scale; this much is added first so that a scale that is
// a product of corrections (1279.9999997) does not lose a whole pixel to rounding.
inline constexpr double kScaleRoundingTolerance = 1e-3;
// The largest side a published frame may have.
inline constexpr int kMaxFrameSide = 8192;
// VP8 payload type of the offer.
inline constexpr int kVideoPayloadType = 96;
// vp8enc: speed for real time (0 slowest .. 16 fastest; real-time deadline).
inline constexpr int kVp8CpuUsed = 8;
// vp8enc: a key frame at least this often (frames), besides those the phone asks for.
inline constexpr int kVp8KeyframeMaxDistance = 300;

struct FrameSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// The encoded size of a width × height frame under `scale` (>= 1): each side floored after
// division (with the tolerance above), then made even, at least 2 and never above the input.
FrameSize scaledFrameSize(int width, int height, double scale);

// The frame-rate cap: admits a frame when its time has come. Keeps, on average, at most
// `maxFramerate` frames a second, while a source already at that rate passes whole even when its
// frames arrive up to half a period early or late.
class FrameRateCap {
public:
    explicit FrameRateCap(double maxFramerate = 30.0) { setMaxFramerate(maxFramerate); }
    void setMaxFramerate(double maxFramerate);
    double maxFramerate() const { return maxFramerate_; }
    // `nowMicros`: a monotonic clock.
    bool admit(std::int64_t nowMicros);

private:
    double maxFramerate_ = 30.0;
    std::int64_t periodMicros_ = 0;
    std::int64_t nextDueMicros_ = 0;
    bool started_ = false;
};

} // namespace quenlo::rtc
