#pragma once
// The two owners above the capture channel client:
//
// - ScreenCaptureController is a screen share's view of the capture of one prepared screen: it
//   starts the capture, holds the resulting stream, waits up to 8 s for the first encoded frame,
//   notices when the host reports the source gone, stops and releases the stream, and records why
//   a capture failed. It also gives the share the captured screen's geometry and opens native input
//   sessions on it.
// - ScreenPreparationOwner holds a freshly prepared scope while the screen picker is open, so the
//   scope ends in exactly one place: discarded, or transferred to the share the user's choice
//   starts, never both.
//
// Everything runs on the UI thread. A start is superseded by every stop or close that runs while
// it waits (the generation counter); a superseded start releases what it received.
#include "core/clock.h"
#include "core/shared_result.h"
#include "remote/capture_media.h"
#include "remote/remote_messages.h"
#include "remote/video_policy.h"
#include "remote/windows_scoped_capture_backend.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

namespace quenlo::remote {

enum class ScreenCaptureState { idle, starting, awaitingFrame, live, failed, closed };

enum class ScreenCaptureError {
    busy,              // a start while another start runs or while a stream is still held
    sourceUnavailable, // the chosen source is not among the prepared screens
    captureFailed,     // the host refused or failed the capture, or gave an unusable stream
    cleanupFailed,     // a stream or the prepared scope was not released
    frameTimeout,      // no first frame within 8 seconds
};

// "idle", "starting", ... / "busy", "sourceUnavailable", ...: the names the workspace shows.
std::string_view screenCaptureStateName(ScreenCaptureState state);
std::string_view screenCaptureErrorName(ScreenCaptureError error);

class ScreenCaptureController : public std::enable_shared_from_this<ScreenCaptureController> {
public:
    // The wait for the first encoded frame of a capture.
    static constexpr std::int64_t kFirstFrameTimeoutMicros = 8'000'000;

    static std::shared_ptr<ScreenCaptureController> create(std::shared_ptr<WindowsScopedCaptureBackend> backend,
                                                           VideoQuality quality, Clock& clock);
    ScreenCaptureController(const ScreenCaptureController&) = delete;
    ScreenCaptureController& operator=(const ScreenCaptureController&) = delete;

    // Runs after every change while not closed; an error it throws is ignored.
    void setOnChanged(std::function<void()> onChanged) { onChanged_ = std::move(onChanged); }

    // True when a stream is held and awaits its first frame.
    QCoro::Task<bool> start(std::string sourceId);
    // Stops the capture and releases every held stream; true when all were released.
    QCoro::Task<bool> stop();
    // stop, then discards the prepared scope; true when both succeeded. Afterwards every start is
    // refused and no change is reported. May be called again to retry.
    QCoro::Task<bool> close();
    // The first frame of the current stream was encoded: awaitingFrame → live.
    bool firstFrame(const CaptureStream& stream);
    // Not closed, no start running, no stream held.
    bool canStart() const;
    // The captured screen's geometry while a stream and a source are held.
    std::shared_ptr<const RemoteScreenGeometry> geometry() const;
    // A native input session on the captured screen, or nothing without a stream, a source and a
    // geometry. Throws the backend's "input_source_unavailable", "input_arguments_invalid" and
    // "input_cleanup_pending".
    std::shared_ptr<WindowsNativeInputSession> createInputSession(std::int64_t generation, const std::string& token);

    ScreenCaptureState state() const { return state_; }
    std::optional<ScreenCaptureError> failure() const { return failure_; }
    // The capture channel's code of the last failed start (^capture_[a-z_]{1,48}$), when it had one.
    const std::optional<std::string>& failureCode() const { return failureCode_; }
    const CaptureStream& stream() const { return stream_; }
    const std::optional<std::string>& source() const { return source_; }
    VideoQuality quality() const { return quality_; }
    bool closed() const { return closed_; }
    std::size_t heldStreamCount() const { return heldStreams_.size(); }
    const std::shared_ptr<WindowsScopedCaptureBackend>& backend() const { return backend_; }

private:
    ScreenCaptureController(std::shared_ptr<WindowsScopedCaptureBackend> backend, VideoQuality quality, Clock& clock);

    void notify();
    bool fail(ScreenCaptureError error);
    SharedResult<bool> release(const CaptureStream& stream);
    QCoro::Task<bool> runRelease(CaptureStream stream);
    QCoro::Task<bool> releaseAll();
    QCoro::Task<void> firstFrameExpired(std::uint64_t startGeneration);

    std::shared_ptr<WindowsScopedCaptureBackend> backend_;
    VideoQuality quality_;
    Clock& clock_;
    std::function<void()> onChanged_;
    ScreenCaptureState state_ = ScreenCaptureState::idle;
    std::optional<ScreenCaptureError> failure_;
    std::optional<std::string> failureCode_;
    CaptureStream stream_;
    std::optional<std::string> source_;
    std::map<CaptureMediaStream*, CaptureStream> heldStreams_;
    std::map<CaptureMediaStream*, SharedResult<bool>> releases_;
    RemovedSources::Subscription removalSubscription_;
    TimerHandle firstFrameTimer_;
    std::uint64_t generation_ = 0;
    bool starting_ = false;
    bool closed_ = false;
};

class ScreenPreparationOwner {
public:
    explicit ScreenPreparationOwner(std::shared_ptr<WindowsScopedCaptureBackend> backend);
    ScreenPreparationOwner(const ScreenPreparationOwner&) = delete;
    ScreenPreparationOwner& operator=(const ScreenPreparationOwner&) = delete;

    // True when the scope is gone (discarded now or before) or was transferred. A failed discard
    // can be tried again.
    SharedResult<bool> discard();
    // True once, when the scope may be handed to a share; never after a discard was started.
    bool transfer();

    const std::shared_ptr<WindowsScopedCaptureBackend>& backend() const { return state_->backend; }
    bool discarding() const { return state_->discarding; }
    bool discarded() const { return state_->discarded; }
    bool transferred() const { return state_->transferred; }

private:
    // Shared with a running discard, which may outlive the owner.
    struct State {
        std::shared_ptr<WindowsScopedCaptureBackend> backend;
        bool discarding = false;
        bool discarded = false;
        bool transferred = false;
        std::optional<SharedResult<bool>> pendingDiscard;
    };
    std::shared_ptr<State> state_;
};

// Raised by the workspace's screen picker when the prepared scope was not discarded, so the
// workspace does not add its generic notice that the share did not open.
class ScreenPreparationCleanupException : public StateError {
public:
    ScreenPreparationCleanupException() : StateError("screen_preparation_cleanup_pending") {}
};

} // namespace quenlo::remote
