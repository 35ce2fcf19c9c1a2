#pragma once
// One share of one monitor to one paired phone, and the grant of that monitor's mouse and keyboard
// to it. The share drives the capture of the chosen screen, the WebRTC peer that sends it, the view
// guard that proves with per-frame challenges that the phone really decodes the video, and, when
// the desktop user grants control, the lease, native input session and input gateway of that grant.
// It never writes to the phone's line: every message goes out through the workspace's send
// function. A share is used once. Everything runs on the UI thread.
//
// Lifetime: the owner keeps the share until a close() it started has resolved true (or for good
// while it answers false). Late results of a share that was destroyed anyway are dropped.
#include "core/clock.h"
#include "core/json.h"
#include "core/shared_result.h"
#include "core/protocol/session_guard.h"
#include "remote/host_share_ports.h"
#include "remote/remote_control_lease.h"
#include "remote/remote_input_gateway.h"
#include "remote/remote_messages.h"
#include "remote/remote_peer_error.h"
#include "remote/remote_view_guard.h"
#include "remote/video_policy.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

namespace quenlo::remote {

enum class HostShareState { idle, capturing, negotiating, sending, closed, failed };
enum class HostShareError { capture, media, cleanup };
// Why the last control that reached the phone ended: the view on the phone stopped being current,
// the borrowed desktop input (the phone's control session) was lost, the captured screen changed,
// the grant's time ran out, an input could not be carried out, the phone gave control back, the
// desktop user stopped it, or the share ended.
enum class ControlEndReason { viewLapsed, inputLost, screenChanged, expired, inputRefused, phoneReleased, stopped, shareEnded };

std::string_view hostShareStateName(HostShareState state);
// "capture", "media", "cleanup".
std::string_view hostShareErrorName(HostShareError error);
// "viewLapsed", "inputLost", "screenChanged", "expired", "inputRefused", "phoneReleased",
// "stopped", "shareEnded".
std::string_view controlEndReasonName(ControlEndReason reason);

class HostScreenShare {
public:
    using Send = std::function<bool(const Json& message)>;
    using OnStop = std::function<void(const std::string& epoch)>;

    // Frame probes go out this often while the peer is connected.
    static constexpr std::int64_t kProbeIntervalMicros = 200'000;
    // The last control generation that may be issued.
    static constexpr std::int64_t kMaxControlGeneration = 2'147'483'647;
    // Tokens of earlier grants remembered for a late "control_release".
    static constexpr std::size_t kMaxRetiredTokens = 32;
    // How long the share waits for the peer's own verdict once the capture gave up on its first
    // frame while the phone had not connected: at least the peer's whole start wait, which began
    // after the capture's.
    static constexpr std::int64_t kPeerVerdictMicros = 8'000'000;
    static constexpr std::size_t kMaxSessionUnits = 128;
    static constexpr std::size_t kMaxSourceUnits = 256;

    // Throws std::invalid_argument("Invalid screen share scope") for a session of other than 1 to
    // 128 UTF-16 units or with a control character, an epoch that is not 48 lower-case hex
    // characters, or a source of other than 1 to 256 units or with a control character. The share
    // owns the capture and listens to it until close; peerFactory makes the peer once the capture
    // runs. clock gives the share's stopwatch and timers.
    HostScreenShare(std::shared_ptr<ShareCapture> capture, SharePeerFactory peerFactory, std::string epoch,
                    std::function<void()> onChanged, OnStop onStop, VideoQuality quality, Send send,
                    std::string session, std::string source, Clock& clock = systemClock());
    ~HostScreenShare();
    HostScreenShare(const HostScreenShare&) = delete;
    HostScreenShare& operator=(const HostScreenShare&) = delete;

    // Runs the start sequence once: true when the video offer went to the phone; false on failure,
    // on close, or when the share was started before or is closing.
    SharedResult<bool> start();
    // Ends the share; true when everything was released. Calls while a release runs get that same
    // result; a call after a finished release runs a new release pass.
    SharedResult<bool> close();
    // One complete, validated media message of the share's phone. Never throws.
    QCoro::Task<bool> receive(Json message);
    // Sends one frame probe (run by the probe timer).
    void probeFrame();

    // The captured screen while capture runs.
    std::shared_ptr<const RemoteScreenGeometry> geometry();
    // False while closing; else whether the phone answered a challenge issued within the last second.
    bool viewerCurrent();

    // The desktop user's grant: borrows desktop input from the phone host's guard for the share's
    // session. The token, or none when refused or failed; other errors pass to the caller.
    QCoro::Task<std::optional<std::string>> grantOwnedControl(SessionGuard& guard);
    // One grant with a caller's input check and release step (whose error counts as a failed
    // release). None at once while another grant is pending.
    QCoro::Task<std::optional<std::string>> grantControl(std::function<bool()> inputCheck,
                                                         std::function<bool()> releaseStep);
    // Whether grantOwnedControl could grant now, as far as the share can tell: not closing, no
    // phone release, grant or borrowed input in flight, no control held or being cleaned up, the
    // viewer current, the screen known and generations left. The workspace adds its own conditions
    // (input paused, a phone owning desktop input) and offers the grant exactly when both hold.
    bool canGrantControl();
    // Closes the input gateway and revokes the lease; true when neither has cleanup left.
    bool revokeControl();
    // The phone's signalling binding for this share ended (the phone quit, went away or stopped
    // it, or its input was paused): nothing can reach the phone any more. Told at once, before the
    // session host takes back what the phone held (its lent desktop input), so that nothing is
    // written to a line that is gone: from then on the share sends nothing, and a message that
    // cannot go out, or a peer that stops, is the line's end rather than a media failure of the
    // share. The owner closes the share on a later turn.
    void signalsEnded();
    bool controlCleanupPending() const;
    // Why the last grant that reached the phone ended; none while it holds, before any, and once a
    // new grant reached the phone.
    std::optional<ControlEndReason> controlEndReason() const { return controlEndReason_; }
    // Time the current grant's inputs may still take (microseconds), or none when control is not
    // active. The workspace shows control as active exactly when this is not none.
    std::optional<std::int64_t> remainingInputLifetime();

    HostShareState state() const { return state_; }
    std::optional<HostShareError> failure() const { return failure_; }
    bool closing() const { return closing_; }
    bool released() const { return released_; }
    bool viewerConfirmed() const { return viewerConfirmed_; }
    const std::string& session() const { return session_; }
    const std::string& epoch() const { return epoch_; }
    const std::string& source() const { return source_; }
    VideoQuality quality() const { return quality_; }
    std::int64_t controlGeneration() const { return controlGeneration_; }
    const std::optional<std::string>& controlToken() const { return controlToken_; }
    bool probing() const { return probeTimer_.active(); }
    const ShareCapture& capture() const { return *capture_; }
    // Null until the capture runs.
    const SharePeer* peer() const { return peer_.get(); }
    std::optional<RemotePeerError> peerFailure() const;

    // The support code of a failed share as the workspace shows it: "RD-HOST-" + the upper-cased
    // error name, then, unless the error is media, ":" + the capture channel's failure code, or
    // else ":" + the capture failure's name, or else nothing ("RD-HOST-CAPTURE:capture_busy",
    // "RD-HOST-CAPTURE:frameTimeout", "RD-HOST-MEDIA"). None when the share has not failed.
    std::optional<std::string> supportCode() const;

private:
    struct Grant; // one control grant's own record

    std::int64_t elapsed() const { return clock_.nowMicros() - startedAtMicros_; }
    RemoteViewGuard::ClockFunction stopwatch() const;
    void setState(HostShareState state);
    void fail(HostShareError error);
    void notifyChanged();
    bool sendMessage(const Json& message);
    void onCaptureChanged();
    void onPeerChanged();
    void onPeerFrames(const std::string& epoch, std::int64_t frames);
    void onPeerStopped();
    void onViewEnd();

    QCoro::Task<void> runStart(SharedResult<bool> result);
    QCoro::Task<void> runRelease(SharedResult<bool> result);
    QCoro::Task<bool> receiveFrameReceipt(const Json& message);
    QCoro::Task<bool> remoteInput(RemoteInputEvent input);
    QCoro::Task<bool> phoneRelease(RemoteControlRelease release);
    QCoro::Task<void> runRetirement(SharedResult<bool> result);
    QCoro::Task<void> runGrantAttempt(SharedResult<std::optional<std::string>> result,
                                      std::function<bool()> inputCheck, std::function<bool()> releaseStep);
    bool leaseReleaseStep(const std::shared_ptr<Grant>& grant);
    void startNativeRevoke(const std::shared_ptr<Grant>& grant);
    QCoro::Task<void> runNativeRevoke(SharedResult<bool> result, std::shared_ptr<Grant> grant);
    bool revokeControlSteps();
    // Revokes for the given cause (kept for the grant's end unless a check failed first).
    bool revokeControlFor(ControlEndReason cause);
    void syncOwnedInput();
    bool giveBackOwnedInput();

    std::string session_;
    std::string epoch_;
    std::string source_;
    std::shared_ptr<RemoteControlLease> controlLease_;
    std::int64_t controlGeneration_ = 0;
    std::optional<std::string> controlToken_;
    bool retiringControl_ = false;
    std::optional<SharedResult<bool>> controlRetirement_;
    std::map<std::int64_t, std::string> retiredTokens_;
    std::shared_ptr<ShareInputSession> nativeInput_;
    std::optional<SharedResult<bool>> nativeRevoke_;
    std::optional<SharedResult<std::optional<std::string>>> pendingGrant_;
    std::shared_ptr<RemoteInputGateway> inputGateway_;
    SessionGuard* ownedInputGuard_ = nullptr;
    // The guard's liveness token: the session host that owns the guard may be freed while a revoke
    // of the host program is still out, and the loan is given back only when that answer comes.
    std::weak_ptr<const void> ownedInputGuardAlive_;
    std::shared_ptr<ExternalDesktopInputLease> ownedInput_;
    bool granting_ = false;
    // The cause of the revoke under way, for a grant whose own checks did not say.
    std::optional<ControlEndReason> revokeCause_;
    std::optional<ControlEndReason> controlEndReason_;
    VideoQuality quality_;
    Send send_;
    OnStop onStop_;
    std::function<void()> onChanged_;
    std::shared_ptr<ShareCapture> capture_;
    SharePeerFactory peerFactory_;
    std::shared_ptr<SharePeer> peer_;
    Clock& clock_;
    std::int64_t startedAtMicros_ = 0;
    RemoteViewGuard receipts_;
    TimerHandle probeTimer_;
    TimerHandle viewEndRedraw_;
    // The capture found no first frame while the peer had not connected: the outcome is the
    // peer's (its start timeout, or the capture's after all when it connects or never says).
    bool awaitingPeerVerdict_ = false;
    TimerHandle peerVerdictTimer_;
    bool viewerConfirmed_ = false;
    std::optional<SharedResult<bool>> opening_;
    std::optional<SharedResult<bool>> releasing_;
    HostShareState state_ = HostShareState::idle;
    std::optional<HostShareError> failure_;
    bool started_ = false;
    bool closing_ = false;
    bool stopNotified_ = false;
    bool notifyingStop_ = false;
    bool signalsEnded_ = false;
    bool released_ = true;
    // Coroutines and callbacks that may outlive the share check this after every wait.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quenlo::remote
