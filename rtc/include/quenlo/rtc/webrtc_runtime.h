#pragma once
// The WebRTC layer's process-wide parts: the plugin (one initialisation per process, peer
// connections, streams of locally published video), the video-only runtime the screen share uses
// on top of it, and the registry through which the host program publishes captured frames.
#include "quenlo/rtc/peer_connection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quenlo::rtc {

// ---- The plugin -------------------------------------------------------------------------------

// Options of the plugin's initialisation. Only the audio configuration of mobile platforms is
// carried; a desktop build has no audio session and ignores it.
struct InitOptions {
    bool manageAudioFocus = false;
    std::string audioMode = "normal";
    bool forceAudioRouting = false;
};

// The addresses ICE gathers host candidates on (IPv4 or IPv6 text). Empty = every interface.
// A setting of the program: until `setIceAddresses` is called the environment variable
// QUENLO_WEBRTC_ICE_ADDRESSES (comma-separated) holds it; `iceAddresses` throws RtcError when
// that is not a list of addresses. Tests gather on 127.0.0.1 only. Read when a connection is
// created.
void setIceAddresses(std::vector<std::string> addresses);
std::vector<std::string> iceAddresses();

// The plugin's own initialisation. Completes when the media framework is up, the log cap is in
// place and every element the sender needs is present; throws RtcError otherwise (a failed
// initialisation can be tried again). Repeated calls after success complete at once.
QCoro::Task<void> initializePlugin(InitOptions options);
bool pluginInitialized();

// A new peer connection with `configuration` ({"sdpSemantics": "unified-plan", "iceServers":
// [...]}) and `constraints` (an object). Like every other plugin call it initialises the plugin
// with its defaults when nothing did so before. Only "unified-plan" and an empty server list are
// supported (no STUN, no TURN); anything else throws RtcError.
QCoro::Task<std::shared_ptr<PeerConnection>> createPeerConnection(Value configuration,
                                                                  Value constraints = Value::object());

// The plugin's media-stream object for a stream description {"streamId", "ownerTag",
// "audioTracks": [...], "videoTracks": [{"id", "label", "kind", "enabled", "settings"}]}. Video
// tracks whose id the local media registry knows carry that published video. Throws RtcError on
// a description of the wrong shape.
std::shared_ptr<MediaStream> mediaStreamFromDescription(const Value& description);

// How many peer connections of the plugin exist now (created and not yet disposed or destroyed).
int livePeerConnectionCount();

// ---- The video-only runtime -------------------------------------------------------------------

// {"sdpSemantics": "unified-plan", "iceServers": []}.
Value videoOnlyConfiguration();

// One initialisation per process, shared by every caller: concurrent callers await the same one;
// succeeds at once when this runtime already initialised the plugin; throws RtcError
// "WebRTC was initialized outside video-only runtime" when something else did; a failure is
// forgotten so a later call tries again.
QCoro::Task<void> initializeVideoOnlyWebRtc();

// Awaits `initializeVideoOnlyWebRtc`, then creates a peer connection with
// `videoOnlyConfiguration()` and no extra constraints.
QCoro::Task<std::shared_ptr<PeerConnection>> createVideoOnlyPeerConnection();

// Wraps the stream description of the capture reply into the plugin's media-stream object.
std::shared_ptr<MediaStream> quenloNativeStream(const Value& description);

// ---- Locally published video ------------------------------------------------------------------

// The frame input of one published video track. Frames come from any thread (the capture
// thread); `pushI420` copies the planes and never blocks: every sender of the track keeps at most
// two frames waiting and drops the oldest.
class LocalVideoSource {
public:
    virtual ~LocalVideoSource() = default;
    // False (nothing sent) when the planes are missing or a size is out of range (1..8192 a
    // side), or the track was withdrawn.
    virtual bool pushI420(int width, int height, const std::uint8_t* y, int strideY, const std::uint8_t* u,
                          int strideU, const std::uint8_t* v, int strideV) = 0;
    // Frames pushed so far (accepted ones).
    virtual std::uint64_t framesPushed() const = 0;
};

struct LocalVideoPublication {
    std::string streamId;
    std::string trackId;
    std::shared_ptr<LocalVideoSource> source; // none when publishing failed
};

// The process's published local video: the host program publishes, checks and withdraws; the
// peer connections find a track's source by its id. Every method is thread-safe.
class LocalMediaRegistry {
public:
    static LocalMediaRegistry& instance();

    // Registers a new stream with one video track (fresh random ids). `onClosed` is kept with
    // the track for the day the layer ends tracks itself; nothing calls it today (a withdrawal
    // comes from the publisher, who knows).
    // `clock` gives the monotonic microseconds the track's senders pace by (the frame-rate cap and
    // the refresh of an unchanged picture), read once per frame pushed; none is the steady clock.
    // A test steps its own, so the senders' decisions follow its pushes and not the machine's speed.
    LocalVideoPublication publishVideo(std::function<bool()> onClosed, std::function<std::int64_t()> clock = {});
    bool isTrackLive(const std::string& trackId) const;
    // Unregisters the stream; false when no such stream with that track is registered.
    bool withdraw(const std::string& streamId, const std::string& trackId);
    std::shared_ptr<LocalVideoSource> findVideo(const std::string& trackId) const;
    std::size_t publishedCount() const;

    LocalMediaRegistry(const LocalMediaRegistry&) = delete;
    LocalMediaRegistry& operator=(const LocalMediaRegistry&) = delete;

private:
    LocalMediaRegistry();
    ~LocalMediaRegistry();
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace quenlo::rtc
