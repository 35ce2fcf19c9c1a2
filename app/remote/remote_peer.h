#pragma once
// The computer's end of one screen share's WebRTC session. The share makes it once the chosen
// monitor is captured and published as a local media stream; the peer builds a video-only peer
// connection, adds the captured track as its one send-only transceiver, offers, applies the
// phone's answer and candidates, holds the sender to the quality preset, reports the frames the
// encoder produced and keeps the encoder inside the video budget. It never touches the phone's
// line: messages go out through the share's send callback and come in through receive. Closing
// releases everything in a fixed order: connection, operation queue, capture, disposal.
// Everything runs on the UI thread; time and timers come from the owner's clock.
#include "core/clock.h"
#include "core/json.h"
#include "core/shared_result.h"
#include "remote/remote_peer_error.h"
#include "remote/video_policy.h"
#include "quenlo/rtc/peer_connection.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::remote {

enum class RemotePeerRole { screen };

// In this order.
enum class RemotePeerState { idle, starting, negotiating, connected, closed, failed };

std::string_view remotePeerStateName(RemotePeerState state);

// One ICE candidate as it travels in an "ice" media message.
struct RemoteIceCandidate {
    std::string candidate; // empty: end of candidates
    std::optional<std::string> sdpMid;
    std::optional<int> sdpMLineIndex;
};

// The sender encoding of a preset in the WebRTC layer's form.
rtc::RtpEncodingParameters nativeEncoding(const VideoEncoding& encoding);

// Throws FormatError "Invalid video ICE" unless the candidate may be applied or sent: at most
// 2048 printable ASCII characters beginning "candidate:" (or empty), the one media section, and,
// when `mediaId` is given, that media identity.
void checkRemoteIceCandidate(const RemoteIceCandidate& candidate, const std::optional<std::string>& mediaId);

class RemotePeer {
public:
    // The session must reach connected this long after start.
    static constexpr std::int64_t kStartTimeoutMicros = 8'000'000;
    // The sender's statistics are read this often while connected.
    static constexpr std::int64_t kStatsIntervalMicros = 250'000;
    // Operations waiting or running in the queue; one more fails the peer.
    static constexpr int kMaxQueuedOperations = 64;
    // The phone's candidates held until its answer is applied; one more fails the peer.
    static constexpr std::size_t kMaxQueuedCandidates = 64;
    static constexpr std::size_t kMaxCandidateLength = 2048;
    static constexpr std::size_t kMaxMediaIdLength = 32;
    static constexpr std::size_t kMaxSessionUnits = 128;
    // Frame counts travel as JSON numbers: nothing above 2^53 - 1 is exact.
    static constexpr std::int64_t kMaxFramesEncoded = 9'007'199'254'740'991;

    using Send = std::function<bool(const Json& message)>;
    using ConnectionFactory = std::function<QCoro::Task<std::shared_ptr<rtc::PeerConnection>>()>;
    using Frames = std::function<void(const std::string& epoch, std::int64_t framesEncoded)>;
    using Stopped = std::function<void(const std::string& epoch)>;
    // Completes when the share's capture was released; throws while it is still held.
    using ReleaseCapture = std::function<QCoro::Task<void>()>;
    using Changed = std::function<void()>;

    struct Callbacks {
        Send send;
        ConnectionFactory connectionFactory;
        Frames frames;
        Stopped stopped;
        ReleaseCapture releaseCapture;
        Changed changed;
    };

    // Throws std::invalid_argument("Invalid media scope") for a session of other than 1 to 128
    // UTF-16 units or holding U+0000 to U+001F or U+007F, or an epoch that is not a random id.
    RemotePeer(std::string session, std::string epoch, VideoQuality quality, Callbacks callbacks, Clock& clock);
    ~RemotePeer();
    RemotePeer(const RemotePeer&) = delete;
    RemotePeer& operator=(const RemotePeer&) = delete;

    // True when the offer went out; false when started before, closed, or failed.
    QCoro::Task<bool> start(std::shared_ptr<rtc::MediaStream> stream);
    // One media message from the phone: true when taken; false when not started, closed, or it
    // failed the peer.
    QCoro::Task<bool> receive(Json message);
    // True when the connection is closed and disposed, stopped was delivered and the capture was
    // released. Calls during a close share its result; a call after a finished close retries
    // what was left.
    QCoro::Task<bool> close();
    // One statistics reading (run by the statistics timer).
    QCoro::Task<bool> sampleFrames();

    RemotePeerRole role() const { return RemotePeerRole::screen; }
    RemotePeerState state() const { return state_; }
    std::optional<RemotePeerError> failure() const { return failure_; }
    VideoQuality quality() const { return quality_; }
    const std::string& session() const { return session_; }
    const std::string& epoch() const { return epoch_; }
    const std::optional<std::string>& mediaId() const { return mediaId_; }
    std::int64_t lastFramesEncoded() const { return lastFramesEncoded_; }
    // The scale in force on the sender, once the budget exists.
    std::optional<double> scale() const;
    int queuedOperations() const { return queued_; }
    std::size_t queuedCandidates() const { return candidates_.size(); }
    bool closed() const { return closed_; }

private:
    enum class OperationKind { received, own };
    struct Life {};
    using Connection = std::shared_ptr<rtc::PeerConnection>;

    QCoro::Task<bool> enqueue(OperationKind kind, std::function<QCoro::Task<bool>()> operation);
    QCoro::Task<bool> startOperation(std::shared_ptr<rtc::MediaStream> stream,
                                     std::shared_ptr<rtc::MediaStreamTrack> track);
    QCoro::Task<bool> receiveOperation(Json message);
    QCoro::Task<bool> sendLocalDescription(Connection connection, rtc::SessionDescription description);
    QCoro::Task<bool> applyScale(Connection connection, double scale);
    QCoro::Task<void> release(SharedResult<bool> result);
    QCoro::Task<void> drainQueue();

    void attachHandlers(const Connection& connection);
    void detachHandlers(const Connection& connection);
    void onConnectionState(const rtc::PeerConnection* from, rtc::PeerConnectionState state);
    void onLocalCandidate(const rtc::PeerConnection* from, const rtc::IceCandidate& candidate);
    void onDataChannel(const rtc::PeerConnection* from, const std::shared_ptr<rtc::DataChannel>& channel);
    void onRemoteTrack(const rtc::PeerConnection* from);
    bool fromCurrent(const rtc::PeerConnection* from) const;

    bool current(const std::weak_ptr<Life>& life, const Connection& connection) const;
    void emit(const Json& message);
    void checkConnection();
    void fail(RemotePeerError error);
    void setState(RemotePeerState state);
    std::int64_t elapsedMicros() const;

    std::string session_;
    std::string epoch_;
    VideoQuality quality_;
    Callbacks callbacks_;
    Clock& clock_;
    std::int64_t startedAt_;
    std::shared_ptr<Life> life_ = std::make_shared<Life>();

    std::optional<EncodedVideoBudget> budget_;
    std::string trackId_;
    Connection connection_;
    RemotePeerState state_ = RemotePeerState::idle;
    std::optional<RemotePeerError> failure_;

    SharedResult<void> queueTail_ = SharedResult<void>::resolved();
    int queued_ = 0;
    std::optional<SharedResult<bool>> pendingRelease_;
    std::deque<RemoteIceCandidate> candidates_;
    std::optional<std::string> mediaId_;

    bool started_ = false;
    bool closed_ = false;
    bool offerSent_ = false;
    bool answerApplied_ = false;
    bool transportConnected_ = false;
    bool encodingApplied_ = false;
    bool encodingQueued_ = false;
    bool sampling_ = false;
    bool stopDelivered_ = false;
    bool stopRunning_ = false;
    bool captureReleased_ = false;
    bool releaseRunning_ = false;
    std::int64_t lastFramesEncoded_ = 0;

    TimerHandle startTimer_;
    TimerHandle statsTimer_;
};

} // namespace quenlo::remote
