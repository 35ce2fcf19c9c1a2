#pragma once
// What the host screen share needs of the objects it drives: the capture of the chosen screen, the
// native input session on it and the WebRTC peer that sends the video. The share only ever talks
// to these small interfaces; the real capture controller and peer are fitted to them by adapters,
// and the share's tests drive it through scripted ones.
#include "core/json.h"
#include "remote/remote_input_gateway.h"
#include "remote/remote_messages.h"
#include "remote/remote_peer_error.h"
#include "remote/video_policy.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::remote {

// The native input session of one control grant, as the share sees it; the gateway reaches it
// through NativeInputSession (move and dispatch).
class ShareInputSession : public NativeInputSession {
public:
    // The captured screen's geometry the session was made on (the very object, not an equal one).
    virtual std::shared_ptr<const RemoteScreenGeometry> geometry() const = 0;
    // Asks the host program for input, at most once; true when granted.
    virtual QCoro::Task<bool> grant() = 0;
    // Retires the session at once; true when its input is known to be released on the host.
    virtual QCoro::Task<bool> revoke() = 0;
    // Granted, not retired, and the capture it was made on still runs.
    virtual bool active() = 0;
    virtual bool retired() const = 0;
    virtual bool grantRequested() const = 0;
    virtual bool released() const = 0;
};

// The capture of one prepared screen (owned by the share).
class ShareCapture {
public:
    virtual ~ShareCapture() = default;

    // Run after every change of the capture; an empty function stops the reports.
    virtual void setOnChanged(std::function<void()> onChanged) = 0;
    // True when a stream is held and awaits its first frame.
    virtual QCoro::Task<bool> start(std::string source) = 0;
    // Stops the capture, releases every stream and gives the prepared scope back; true when all of
    // it was released. May be called again after a false answer.
    virtual QCoro::Task<bool> close() = 0;
    virtual bool holdsStream() const = 0;
    // The peer encoded the first frame of the stream the start gave.
    virtual bool firstFrame() = 0;
    // The first frame came and the capture runs.
    virtual bool live() const = 0;
    // Idle, failed or closed: no capture runs (any more).
    virtual bool ended() const = 0;
    // The captured screen while the capture runs; a new capture gives a new object.
    virtual std::shared_ptr<const RemoteScreenGeometry> geometry() = 0;
    // A new native input session on the captured screen, or none when nothing is captured. Throws
    // the capture client's input failures.
    virtual std::shared_ptr<ShareInputSession> createInputSession(std::int64_t generation, const std::string& token) = 0;
    // The capture channel's failure code of the last failed start ("capture_busy", ...).
    virtual std::optional<std::string> failureCode() const = 0;
    // The name of the capture failure ("captureFailed", "frameTimeout", ...).
    virtual std::optional<std::string> failureName() const = 0;
};

// The WebRTC peer of one share (owned by the share).
class SharePeer {
public:
    virtual ~SharePeer() = default;

    // Starts with the captured stream; true when the offer went out.
    virtual QCoro::Task<bool> start() = 0;
    // One media message the share does not handle itself (answer, ICE candidates).
    virtual QCoro::Task<bool> receive(Json message) = 0;
    // True when everything of the peer was released; may be called again.
    virtual QCoro::Task<bool> close() = 0;
    virtual bool connected() const = 0;
    virtual std::optional<RemotePeerError> failure() const = 0;
};

// The share's side of the peer: given to the factory that makes it.
struct SharePeerCallbacks {
    std::function<bool(const Json& message)> send;
    // Completes when the capture was released; throws while it is still held.
    std::function<QCoro::Task<void>()> releaseCapture;
    std::function<void()> changed;
    std::function<void(const std::string& epoch, std::int64_t framesEncoded)> frames;
    std::function<void(const std::string& epoch)> stopped;
};

using SharePeerFactory = std::function<std::shared_ptr<SharePeer>(
    const std::string& session, const std::string& epoch, VideoQuality quality, SharePeerCallbacks callbacks)>;

} // namespace quenlo::remote
