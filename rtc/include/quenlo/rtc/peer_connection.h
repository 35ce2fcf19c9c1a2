#pragma once
// The project's WebRTC layer as the application sees it: peer connections, transceivers, session
// descriptions, ICE candidates, sender parameters, statistics reports and media streams. The shapes
// follow the WebRTC standard's names. One implementation runs over GStreamer's webrtcbin
// (gst_peer_connection.cpp); tests of the screen peer may implement these interfaces with fakes.
//
// Threads: every method is called on the thread that created the connection (the UI thread);
// every event handler and every completion runs there too. Once `close()` has been called no
// event handler runs again, and late results of the native side are dropped.
//
// Failures: operations throw `RtcError` (or complete their task with it); the message is a short
// English sentence for logs and tests, never shown to a user.
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenlo::rtc {

// Values the layer hands over as loosely typed maps (statistics values, track settings, offer
// constraints, stream descriptions). The same type as the application's `Json`.
using Value = nlohmann::ordered_json;

class RtcError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class PeerConnectionState { newState, connecting, connected, disconnected, failed, closed };
enum class IceConnectionState { newState, checking, connected, completed, failed, disconnected, closed };
enum class TransceiverDirection { sendRecv, sendOnly, recvOnly, inactive };
enum class DegradationPreference { balanced, maintainFramerate, maintainResolution, disabled };

// "new", "connecting", "connected", ... (the standard's spelling).
const char* toString(PeerConnectionState state);
const char* toString(IceConnectionState state);

struct SessionDescription {
    std::string type; // "offer" or "answer"
    std::string sdp;
    friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

struct IceCandidate {
    std::string candidate; // "candidate:..." without the "a=" prefix; empty = end of candidates
    std::optional<std::string> sdpMid;
    std::optional<int> sdpMLineIndex;
    friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

// One entry of a sender's encodings (RTCRtpEncodingParameters).
struct RtpEncodingParameters {
    bool active = true;
    std::optional<std::int64_t> maxBitrate;   // bit/s
    std::optional<double> maxFramerate;       // frames/s
    std::optional<int> numTemporalLayers;
    std::optional<double> scaleResolutionDownBy; // >= 1
    std::optional<std::string> priority;     // "very-low", "low", "medium", "high"
    std::optional<std::string> rid;
    friend bool operator==(const RtpEncodingParameters&, const RtpEncodingParameters&) = default;
};

struct RtpParameters {
    std::optional<DegradationPreference> degradationPreference;
    std::vector<RtpEncodingParameters> encodings;
    friend bool operator==(const RtpParameters&, const RtpParameters&) = default;
};

// One statistics report: its type ("outbound-rtp", "transport", ...) and a map of values.
// The sender's "outbound-rtp" video report carries "kind" "video", "framesEncoded" (frames the
// encoder produced), "framesScaled" (pictures the scaler scaled: a repeat of an unchanged picture
// reuses the last one), "framesHeldBack" (repeats of an unchanged picture the sender held back
// until their refresh was due), "frameWidth" and "frameHeight" (the size it encodes now).
struct StatsReport {
    std::string id;
    std::string type;
    Value values = Value::object();
};

class MediaStreamTrack {
public:
    virtual ~MediaStreamTrack() = default;
    virtual std::string id() const = 0;
    virtual std::string kind() const = 0; // "video" or "audio"
    virtual std::string label() const = 0;
    virtual bool enabled() const = 0;
    // {"width", "height", ...} as far as known. Throws RtcError when the track cannot be read.
    virtual Value settings() const = 0;
};

class MediaStream {
public:
    virtual ~MediaStream() = default;
    virtual std::string id() const = 0;
    virtual std::string ownerTag() const = 0;
    virtual std::vector<std::shared_ptr<MediaStreamTrack>> getAudioTracks() const = 0;
    virtual std::vector<std::shared_ptr<MediaStreamTrack>> getVideoTracks() const = 0;
    // Audio tracks, then video tracks.
    std::vector<std::shared_ptr<MediaStreamTrack>> getTracks() const;
};

class RtpSender {
public:
    virtual ~RtpSender() = default;
    // The track it sends, or none.
    virtual std::shared_ptr<MediaStreamTrack> track() const = 0;
    virtual RtpParameters parameters() const = 0;
    // True when the sender took the parameters; false when it refused them (one encoding
    // only, scale 1..64, bitrate and frame rate above 0). Throws RtcError when closed.
    virtual QCoro::Task<bool> setParameters(RtpParameters parameters) = 0;
};

class RtpTransceiver {
public:
    virtual ~RtpTransceiver() = default;
    virtual std::optional<std::string> mid() const = 0;
    virtual TransceiverDirection direction() const = 0;
    virtual std::shared_ptr<RtpSender> sender() const = 0;
};

class DataChannel {
public:
    virtual ~DataChannel() = default;
    virtual std::string label() const = 0;
    virtual void close() = 0;
};

struct TransceiverInit {
    TransceiverDirection direction = TransceiverDirection::sendOnly;
    std::vector<std::shared_ptr<MediaStream>> streams;
    std::vector<RtpEncodingParameters> sendEncodings;
};

class PeerConnection {
public:
    struct Events {
        std::function<void(PeerConnectionState)> onConnectionState;
        std::function<void(IceConnectionState)> onIceConnectionState;
        // A local candidate to send to the other side.
        std::function<void(const IceCandidate&)> onIceCandidate;
        // A data channel the other side opened.
        std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;
        // A track the other side sends.
        std::function<void(std::shared_ptr<MediaStreamTrack>)> onTrack;
    };

    virtual ~PeerConnection() = default;

    // Replaces every handler; an empty `Events` detaches them.
    virtual void setEvents(Events events) = 0;

    // Adds a transceiver for a local track. Only video tracks published through the local media
    // registry can be sent; send-only is the only direction a sending transceiver takes.
    virtual QCoro::Task<std::shared_ptr<RtpTransceiver>> addTransceiver(std::shared_ptr<MediaStreamTrack> track,
                                                                        TransceiverInit init) = 0;
    // `constraints`: {"mandatory": {"OfferToReceiveAudio": bool, "OfferToReceiveVideo": bool},
    // "optional": []}; asking to receive media is refused (this layer only sends).
    virtual QCoro::Task<SessionDescription> createOffer(Value constraints) = 0;
    virtual QCoro::Task<void> setLocalDescription(SessionDescription description) = 0;
    virtual QCoro::Task<void> setRemoteDescription(SessionDescription description) = 0;
    virtual QCoro::Task<void> addCandidate(IceCandidate candidate) = 0;
    virtual QCoro::Task<std::vector<StatsReport>> getStats() = 0;
    virtual QCoro::Task<std::vector<std::shared_ptr<RtpSender>>> getSenders() = 0;

    virtual PeerConnectionState connectionState() const = 0;
    virtual IceConnectionState iceConnectionState() const = 0;

    // Stops media and events; the native side keeps its resources until `dispose`.
    virtual QCoro::Task<void> close() = 0;
    // Frees the native side (closing first if needed). Nothing works afterwards.
    virtual QCoro::Task<void> dispose() = 0;
};

} // namespace quenlo::rtc
