#pragma once
// A frame session captures the claimed monitor on a thread of its own, paces the frames to 15 or
// 30 per second, converts each accepted frame from BGRA to I420 and hands it to the frame
// callback. The same thread runs the remote-input jobs between frames, so input is injected only
// while the shared picture is demonstrably live. The session reports its end once through the
// status callback and forwards two signals of its input lease (a revoked generation; the last
// action whose deadline passed).
//
// A change-driven capture gives no frame while the screen is still. So that an idle desktop does
// not end the share, the last published picture is handed on again once per frame interval while
// no new frame comes (a keep-alive, under the same checks as a fresh frame), and a frame the
// pacing held back is kept and published at its turn when nothing newer came, so the screen's
// last change is never lost behind the pacing.
#include "remote_capture/capture_environment.h"
#include "remote_capture/native_input_queue.h"
#include "remote_capture/wgc_target.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quenlo::host {

enum class WgcSessionStatus : std::int32_t { Created = 0, Starting = 1, Running = 2, Stopped = 3, Failed = 4 };

// Limits of the pacing and liveness rules (microseconds).
inline constexpr std::int64_t kFirstFrameAllowanceMicros = 8'000'000;
inline constexpr std::int64_t kFrameAllowanceMicros = 500'000;
inline constexpr std::int64_t kPacingSlackMicros = 1'000;
inline constexpr std::int64_t kSignalReportMicros = 100'000;
inline constexpr std::int64_t kSourceCheckMicros = 100'000;
// Longest wait of the capture thread without any event.
inline constexpr int kCaptureWakeMillis = 10;
// Frames drained per wake-up and input jobs run per pass.
inline constexpr int kFramesPerWake = 4;
inline constexpr int kInputJobsPerPass = 4;

struct I420Frame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t chromaWidth = 0;
    std::int32_t chromaHeight = 0;
    std::vector<std::uint8_t> yPlane;
    std::vector<std::uint8_t> uPlane;
    std::vector<std::uint8_t> vPlane;
};

struct BgraImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint64_t stride = 0;
    const std::uint8_t* pixels = nullptr;
    std::uint64_t size = 0;
};

// BT.601 studio range, chroma averaged over each 2 × 2 block (fewer at odd edges). Nothing when
// the image breaks the size, stride or length rules.
std::optional<I420Frame> ConvertBgraToI420(const BgraImage& image);
// The same into `frame`, whose planes keep their buffers when they already have the size; false
// (and `frame` untouched) when the image breaks those rules.
bool ConvertBgraToI420Into(const BgraImage& image, I420Frame& frame);

// The pacing record of one capture thread.
struct FrameBudget {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t frameRate = 0;
    bool invalid = false;
    bool started = false;
    bool published = false;
    std::int64_t startTime = 0;
    // Time of the last source frame examined (rising-timestamp rule: source frames only).
    std::int64_t lastFrameTimestamp = -1;
    // Time of the last picture handed on, a source frame or a keep-alive (input window).
    std::int64_t lastPublishedTimestamp = -1;
    std::int64_t lastAcceptTime = 0;
    std::int64_t nextDue = 0;

    // Valid size (1..8192 each, at most 16,777,216 pixels) and rate (15 or 30).
    static bool validShape(std::int32_t width, std::int32_t height, std::int32_t frameRate);
    std::int64_t interval() const { return frameRate > 0 ? 1'000'000 / frameRate : 0; }
    // The deadline rule: 8 s to the first published frame, then 500 ms between publications.
    bool check(std::int64_t now) const;
    bool InputWindowOpen(std::int64_t now);
};

class WgcFrameState;

class WgcFrameSession {
public:
    using OnFrame = std::function<void(I420Frame&&)>;
    using OnStatus = std::function<void(WgcSessionStatus)>;
    using OnInputRevoked = std::function<bool(std::uint32_t generation)>;
    using OnInputSettled = std::function<bool(std::uint32_t generation, std::uint32_t sequence)>;

    WgcFrameSession(CaptureEnvironment environment, ClaimedCaptureTarget target, std::int32_t frameRate, OnFrame onFrame,
                    OnStatus onStatus, OnInputRevoked onInputRevoked, OnInputSettled onInputSettled);
    ~WgcFrameSession();
    WgcFrameSession(const WgcFrameSession&) = delete;
    WgcFrameSession& operator=(const WgcFrameSession&) = delete;

    // True once the capture runs; false when it could not start. At most one start.
    std::future<bool> StartFrameSession();
    // Idempotent, any thread (also the capture thread); on return the capture thread has ended
    // (or, called on it, will end).
    void CloseFrameSession();
    // Sets the stop flag, closes the input queue and wakes the thread; does not wait.
    void RequestFrameSessionStop();
    WgcSessionStatus FrameSessionStatus() const;

    std::future<bool> QueueGrantInput(const std::string& token, std::uint32_t generation, bool permitted);
    std::future<bool> QueueMoveInput(const std::string& token, std::uint32_t generation, std::uint32_t sequence,
                                     PlainInputAction action, std::int64_t deadline);
    std::future<bool> QueueTypedInput(const std::string& token, std::uint32_t generation, std::uint32_t sequence,
                                      CheckedInputAction action, std::int64_t deadline);
    bool FrameSessionInputIdle();
    void CancelFrameSessionInput();

private:
    std::shared_ptr<WgcFrameState> state_;
    std::mutex mutex_;
    std::thread thread_;
    std::thread::id threadId_;
    bool launched_ = false;
    bool released_ = false;
    std::thread::id releasedBy_;
};

} // namespace quenlo::host
