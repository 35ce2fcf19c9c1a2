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
// vp8enc: encoder threads. One: libvpx's VP8 row threads wait for each other by spinning, so when
// the machine's cores are busy with other work (the phone's own share of the desktop, a build, a
// browser) a thread that lost its core stalls the others while they burn theirs. On two cores with
// two busy loops beside it, 1280×720 at 30 frames/s took 332 ms of CPU per frame with 4 threads
// (3.4 frames/s) and 11 ms with 1 (25 frames/s); see docs/screen-share.md, "Encoder".
inline constexpr int kVp8Threads = 1;
// vp8enc: a key frame at least this often (frames), besides those the phone asks for. The phone
// asks for one whenever it cannot decode (RTCP PLI or FIR; webrtcbin hands the request to the
// encoder as a force-key-unit event), so the periodic one is only a safety net for a lost request:
// 3000 frames is 100 s at 30 frames/s. A key frame of a detailed screen and the frame after it,
// which the encoder spends on sharpening it, come to 120 to 270 KB: one every 300 frames cost a
// still screen 50 to 210 kbit/s on its own, about 4 % of the cap.
inline constexpr int kVp8KeyframeMaxDistance = 3000;
// vp8enc "static-threshold" (the encoder's breakout threshold): a macroblock whose prediction
// already matches the source within this summed squared error (over its 256 luma pixels, the
// chroma checked likewise) is sent as "skip" with no residual. At the default of 1, a CBR encoder
// with budget left keeps re-coding the quantisation noise of an unchanged screen frame after frame:
// a still 1280×720 desktop cost 400 to 500 kbit/s at a 3 Mbit/s cap, 14 to 19 % of it. The noise
// of a block coded at the finest quantiser is itself a few hundred: at 300 a still screen reached
// 55 kbit/s at 1280×720 but, after the text had scrolled at 960×540, crept back to 900 bytes a
// frame; at 1000 it settles at 17 kbit/s there, and 55 and 120 kbit/s at 1280×720 and 1920×1080
// (2 % of the cap). 1000 is a mean squared error of 4 per pixel (2 levels of 255): a change
// anyone can see (a caret, a letter, a scrolled line) is hundreds of thousands and always coded.
inline constexpr int kVp8StaticThreshold = 1000;

// A picture that has not changed since the sender last passed one on is not encoded again, except
// once every this long: the phone must go on decoding frames (its decoded-frame count has to rise
// between the view guard's frame probes, every 200 ms, and a probe must be answered within 500 ms),
// a key frame the phone asks for comes with the next frame passed on, and a repeat of an unchanged
// picture is nearly free to send (all blocks "skip"). 100 ms keeps a still screen at 7 to 10 frames
// a second (a repeat goes with the first capture due after it): one or two new frames between
// probes, so a late one still leaves a rising count within the challenge's 500 ms.
inline constexpr std::int64_t kUnchangedRefreshMicros = 100'000;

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

// Skipping repeats of an unchanged picture: `skip` answers whether a frame should be left out,
// given whether it equals the last frame passed on; `passed` records a frame that went on.
class UnchangedFrameGate {
public:
    explicit UnchangedFrameGate(std::int64_t refreshMicros = kUnchangedRefreshMicros) : refreshMicros_(refreshMicros) {}
    // `nowMicros`: a monotonic clock. A clock that went back never skips.
    bool skip(bool unchanged, std::int64_t nowMicros)
    {
        const bool held = unchanged && passed_ && nowMicros >= lastMicros_ && nowMicros - lastMicros_ < refreshMicros_;
        heldBack_ += held ? 1 : 0;
        return held;
    }
    // Frames `skip` has held back so far (kept across `reset`): a changed picture must never be
    // among them, which the sender's statistics let a caller check while nothing but changes come.
    std::uint64_t heldBack() const { return heldBack_; }
    void passed(std::int64_t nowMicros)
    {
        passed_ = true;
        lastMicros_ = nowMicros;
    }
    // Forget the last frame (the next one always passes).
    void reset() { passed_ = false; }

private:
    std::int64_t refreshMicros_;
    bool passed_ = false;
    std::int64_t lastMicros_ = 0;
    std::uint64_t heldBack_ = 0;
};

} // namespace quenlo::rtc
