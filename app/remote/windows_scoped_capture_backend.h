#pragma once
// The application's client of the host program's capture channel "Quenlo.WindowsCapture". One
// backend serves one screen-share attempt, from the screen picker until the share ends: it picks a
// capture scope, has the host list the monitors, starts the capture of the one monitor the desktop
// user chose, watches every 100 ms that the capture is still alive, and finally has the host stop
// and forget the scope. Every reply is screened before use: a reply that does not fit exactly is a
// failure. The backend also makes the native input sessions through which a granted phone moves
// the pointer and types on the captured screen.
//
// Everything runs on the UI thread. A step that waited for the host goes on only while the
// backend is still current for the scope and generation it started with, so a late reply is
// never used. The backend never touches the phone's line, the peer or the user interface.
#include "core/clock.h"
#include "core/errors.h"
#include "core/method_channel.h"
#include "core/shared_result.h"
#include "remote/capture_media.h"
#include "remote/remote_input_gateway.h"
#include "remote/remote_messages.h"
#include "remote/video_policy.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace quenlo::remote {

inline constexpr char kCaptureChannelName[] = "Quenlo.WindowsCapture";
inline constexpr char kCaptureUnavailableMessage[] = "Windows screen capture is unavailable.";
// The code of a capture-channel call that got no reply within its time limit.
inline constexpr char kCaptureCallTimeout[] = "capture_call_timeout";
// The code when the host program has no handler for the channel or the method.
inline constexpr char kCaptureChannelMissing[] = "capture_channel_missing";

// A failure of the capture channel: an error reply of the host program (its code unchanged), or
// one of the client's own codes. The message is always the channel's fixed one.
class CaptureChannelError : public QuenloError {
public:
    explicit CaptureChannelError(std::string code, bool missingHandler = false)
        : QuenloError(std::move(code)), missingHandler_(missingHandler)
    {
    }
    const char* message() const noexcept { return kCaptureUnavailableMessage; }
    // The host program has no handler for the channel (or does not know the method): nothing was
    // taken on the host side.
    bool missingHandler() const noexcept { return missingHandler_; }

private:
    bool missingHandler_;
};

// One capturable monitor of a prepared scope.
struct ScreenSource {
    std::string id;   // 32 lower-case hex characters, valid for this scope only
    std::string name; // the display name the screen picker shows
    friend bool operator==(const ScreenSource&, const ScreenSource&) = default;
};

// A synchronous broadcast of source ids whose capture stopped being alive. Closed by the discard.
class RemovedSources {
public:
    using Listener = std::function<void(const std::string& sourceId)>;
    // Cancels its subscription when cancelled or destroyed.
    using Subscription = TimerHandle;

    // A listener added to a closed stream is never called.
    Subscription subscribe(Listener listener);
    bool closed() const { return state_->closed; }

private:
    friend class WindowsScopedCaptureBackend;
    void add(const std::string& sourceId);
    void close();

    struct State {
        bool closed = false;
        std::uint64_t nextId = 0;
        std::map<std::uint64_t, std::shared_ptr<Listener>> listeners;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class WindowsScopedCaptureBackend;
class CaptureCaller;

// The remote mouse and keyboard on the captured screen for one control grant. Each admitted
// action is two channel calls: the host's input clock, then the move or dispatch with an absolute
// deadline. At the first sign of trouble the session revokes itself; it never raises from grant,
// revoke, move or dispatch.
class WindowsNativeInputSession final : public NativeInputSession,
                                        public std::enable_shared_from_this<WindowsNativeInputSession> {
public:
    // Every input call's own time limit.
    static constexpr std::int64_t kInputCallLimitMicros = 500'000;
    // The highest host input clock accepted: adding an admitted second can never overflow.
    static constexpr std::int64_t kMaxInputClockMicros = 9'223'372'036'853'775'807;
    // The longest time an admitted action may still take.
    static constexpr std::int64_t kMaxAdmittedMicros = 1'000'000;

    using Liveness = std::function<bool()>;

    WindowsNativeInputSession(std::shared_ptr<CaptureCaller> caller, std::string scope, std::string sourceId,
                              std::string controlToken, std::int64_t generation,
                              std::shared_ptr<const RemoteScreenGeometry> geometry, Liveness liveness);
    WindowsNativeInputSession(const WindowsNativeInputSession&) = delete;
    WindowsNativeInputSession& operator=(const WindowsNativeInputSession&) = delete;

    // Granted, not retired, and the capture behind it is still the same live one.
    bool active() const;
    // True when the host granted input to this session; otherwise the session is revoked.
    // Asked at most once.
    QCoro::Task<bool> grant();
    // Retires the session; true when its input is known to be released on the host.
    QCoro::Task<bool> revoke();
    QCoro::Task<bool> move(RemotePoint point, RemoteInputAdmission admit, std::int64_t sequence) override;
    QCoro::Task<bool> dispatch(RemoteInputEvent input, RemoteInputAdmission admit) override;

    std::int64_t generation() const { return generation_; }
    const std::string& sourceId() const { return sourceId_; }
    const RemoteScreenGeometry& geometry() const { return *geometry_; }
    bool grantRequested() const { return grantRequested_; }
    bool granted() const { return granted_; }
    bool retired() const { return retired_; }
    bool released() const { return released_; }
    bool hostCleared() const { return hostCleared_; }
    std::int64_t lastSequence() const { return lastSequence_; }

private:
    friend class WindowsScopedCaptureBackend;

    void retire();
    // The whole scope was quiesced or cancelled on the host: all input is released there.
    void markHostCleared();
    bool liveFor(std::uint64_t epoch) const;
    core::EncodableMap identity() const;
    QCoro::Task<bool> send(std::int64_t sequence, core::EncodableMap action, std::string method,
                           RemoteInputAdmission admit);
    QCoro::Task<bool> runRevoke(std::shared_ptr<WindowsNativeInputSession> self);

    std::shared_ptr<CaptureCaller> caller_;
    std::string scope_;
    std::string sourceId_;
    std::string controlToken_;
    std::int64_t generation_;
    std::shared_ptr<const RemoteScreenGeometry> geometry_;
    Liveness liveness_;

    bool grantRequested_ = false;
    bool granted_ = false;
    bool retired_ = false;
    bool released_ = false;
    bool hostCleared_ = false;
    bool sending_ = false;
    std::uint64_t epoch_ = 0;
    std::int64_t lastSequence_ = 0;
    std::optional<SharedResult<bool>> pendingRevoke_;
};

// What the capture needs of the video-only WebRTC runtime: its one-time initialisation and the
// wrapping of the stream the host program published into the plugin's media-stream object.
struct CaptureWebRtc {
    std::function<QCoro::Task<void>()> initialize;
    std::function<CaptureStream(const core::EncodableMap& description)> nativeStream;
};
// The process's video-only runtime of the WebRTC layer (initializeVideoOnlyWebRtc,
// quenloNativeStream).
CaptureWebRtc pluginCaptureWebRtc();
// What a backend made without one uses.
CaptureWebRtc defaultCaptureWebRtc();

// 16 secure random bytes as 32 lower-case hex characters.
std::string randomCaptureScope();

class WindowsScopedCaptureBackend : public std::enable_shared_from_this<WindowsScopedCaptureBackend> {
public:
    static constexpr std::int64_t kPrepareLimitMicros = 8'000'000;
    static constexpr std::int64_t kCaptureLimitMicros = 8'000'000;
    static constexpr std::int64_t kInitializeLimitMicros = 8'000'000;
    static constexpr std::int64_t kCleanupLimitMicros = 8'000'000;
    static constexpr std::int64_t kStatusLimitMicros = 500'000;
    static constexpr std::int64_t kStatusIntervalMicros = 100'000;
    static constexpr std::size_t kMaxSources = 16;
    static constexpr std::size_t kMaxSourceNameUnits = 128;
    static constexpr std::size_t kMaxStreamTextUnits = 128;
    static constexpr std::int64_t kMaxSourceSide = 8192;
    static constexpr std::int64_t kMaxSourcePixels = 16'777'216;
    static constexpr std::int64_t kMaxInputGeneration = 2'147'483'647;

    // newScope makes each scope (the secure random one unless a test gives its own).
    static std::shared_ptr<WindowsScopedCaptureBackend> create(core::BinaryMessenger& messenger, Clock& clock,
                                                               CaptureWebRtc webrtc = defaultCaptureWebRtc(),
                                                               std::function<std::string()> newScope = randomCaptureScope);
    ~WindowsScopedCaptureBackend();
    WindowsScopedCaptureBackend(const WindowsScopedCaptureBackend&) = delete;
    WindowsScopedCaptureBackend& operator=(const WindowsScopedCaptureBackend&) = delete;

    // The capturable screens of this attempt's scope, prepared once and shared by every caller.
    // Fails with "capture_closed", "capture_scope_invalid", "capture_reply_invalid",
    // "capture_cleanup_pending", the host's own codes, or "capture_call_timeout".
    QCoro::Task<std::vector<ScreenSource>> screens();
    RemovedSources& removedSources() { return removedSources_; }
    // Starts the capture of a prepared source; the plugin's media stream carrying its video.
    // Fails with "capture_source_unavailable", "capture_cancelled", "capture_reply_invalid",
    // "capture_geometry_invalid", "capture_geometry_mismatch", a host code or a time-out.
    QCoro::Task<CaptureStream> capture(std::string sourceId, VideoQuality quality);
    // The captured source's geometry (the same object for as long as the capture lives), or
    // nothing when closed, quiesced, not captured, another source, or the capture died.
    std::shared_ptr<const RemoteScreenGeometry> geometryFor(const std::string& sourceId) const;
    // Throws CaptureChannelError "input_source_unavailable", "input_arguments_invalid" or
    // "input_cleanup_pending".
    std::shared_ptr<WindowsNativeInputSession> createInputSession(const std::string& controlToken,
                                                                  std::int64_t generation, const std::string& sourceId);
    // Stops the capture but keeps the scope on the host. Fails with "capture_cleanup_pending".
    QCoro::Task<void> quiesce();
    // Ends everything and frees the scope on the host; one shared result for every caller. Fails
    // with "capture_cleanup_pending" and may then be called again.
    SharedResult<void> discardPreparation();

    bool closed() const { return closed_; }
    bool quiesced() const { return quiesced_; }
    bool captured() const { return captured_; }
    std::int64_t generation() const { return generation_; }
    const std::optional<std::string>& scope() const { return scope_; }
    const std::vector<std::shared_ptr<WindowsNativeInputSession>>& inputSessions() const { return inputSessions_; }

private:
    WindowsScopedCaptureBackend(core::BinaryMessenger& messenger, Clock& clock, CaptureWebRtc webrtc,
                                std::function<std::string()> newScope);

    bool current(const std::string& scope, std::int64_t generation) const;
    QCoro::Task<std::vector<ScreenSource>> prepare(std::string scope, std::int64_t generation);
    QCoro::Task<CaptureStream> runCapture(std::string sourceId, VideoQuality quality, std::string scope,
                                          std::int64_t generation);
    QCoro::Task<void> cancelOnHost(std::string scope);
    QCoro::Task<void> runDiscard();
    void startStatusTimer(std::string scope, std::int64_t generation, std::string sourceId);
    QCoro::Task<void> checkStatus(std::string scope, std::int64_t generation, std::string sourceId);
    void captureDied(const std::string& sourceId);
    void retireInputSessions();
    void revokeInputSessions();
    void markInputSessionsHostCleared();

    std::shared_ptr<CaptureCaller> caller_;
    Clock& clock_;
    CaptureWebRtc webrtc_;
    std::function<std::string()> newScope_;

    std::optional<std::string> scope_;
    std::int64_t generation_ = 0;
    std::optional<std::vector<ScreenSource>> sources_;
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> sourceSizes_;
    std::optional<SharedResult<std::vector<ScreenSource>>> pendingPrepare_;
    std::optional<SharedResult<void>> pendingDiscard_;
    TimerHandle statusTimer_;
    bool closed_ = false;
    bool capturing_ = false;
    bool captured_ = false;
    bool statusInFlight_ = false;
    bool quiesced_ = false;
    std::optional<std::string> capturedSource_;
    std::shared_ptr<const RemoteScreenGeometry> geometry_;
    std::vector<std::shared_ptr<WindowsNativeInputSession>> inputSessions_;
    std::int64_t lastInputGeneration_ = 0;
    RemovedSources removedSources_;
};

} // namespace quenlo::remote
