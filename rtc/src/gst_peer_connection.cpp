#include "gst_peer_connection.h"

#include "quenlo/rtc/ice_gathering.h"

#include "gst_support.h"
#include "quenlo/rtc/video_sender_rules.h"
#include "sender_feed.h"

#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace quenlo::rtc::detail {

namespace {

std::atomic<int> gLiveConnections{0};

constexpr const char* kClosedMessage = "Peer connection closed";

PeerConnectionState fromGst(GstWebRTCPeerConnectionState state)
{
    switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::newState;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::closed;
    }
    return PeerConnectionState::failed;
}

IceConnectionState fromGst(GstWebRTCICEConnectionState state)
{
    switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return IceConnectionState::newState;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return IceConnectionState::checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return IceConnectionState::connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return IceConnectionState::completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return IceConnectionState::failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return IceConnectionState::disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return IceConnectionState::closed;
    }
    return IceConnectionState::failed;
}

const char* statsTypeName(GstWebRTCStatsType type)
{
    switch (type) {
    case GST_WEBRTC_STATS_CODEC: return "codec";
    case GST_WEBRTC_STATS_INBOUND_RTP: return "inbound-rtp";
    case GST_WEBRTC_STATS_OUTBOUND_RTP: return "outbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP: return "remote-inbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP: return "remote-outbound-rtp";
    case GST_WEBRTC_STATS_CSRC: return "csrc";
    case GST_WEBRTC_STATS_PEER_CONNECTION: return "peer-connection";
    case GST_WEBRTC_STATS_DATA_CHANNEL: return "data-channel";
    case GST_WEBRTC_STATS_STREAM: return "stream";
    case GST_WEBRTC_STATS_TRANSPORT: return "transport";
    case GST_WEBRTC_STATS_CANDIDATE_PAIR: return "candidate-pair";
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE: return "local-candidate";
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE: return "remote-candidate";
    case GST_WEBRTC_STATS_CERTIFICATE: return "certificate";
    }
    return "unknown";
}

// A parameter set the sender can carry: one encoding, scale 1..64, positive limits, no layers.
bool acceptable(const RtpParameters& parameters)
{
    if (parameters.encodings.size() != 1)
        return false;
    const auto& e = parameters.encodings.front();
    // Pausing a sender is not offered: a screen share stops by closing.
    if (e.rid || !e.active)
        return false;
    if (e.scaleResolutionDownBy && !(std::isfinite(*e.scaleResolutionDownBy) && *e.scaleResolutionDownBy >= 1.0
                                     && *e.scaleResolutionDownBy <= 64.0))
        return false;
    if (e.maxBitrate && (*e.maxBitrate <= 0 || *e.maxBitrate > 1'000'000'000))
        return false;
    if (e.maxFramerate && !(std::isfinite(*e.maxFramerate) && *e.maxFramerate > 0 && *e.maxFramerate <= 240))
        return false;
    if (e.numTemporalLayers && *e.numTemporalLayers != 1)
        return false;
    return true;
}

GstElement* makeElement(const char* factory)
{
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (!element)
        throw RtcError(std::string("GStreamer element missing: ") + factory);
    return element;
}

class GstConnection;

// The gate of one video sender: frames go in through the feed and out through the valve; both
// stay shut until the DTLS peer proved it holds the certificate the answer names.
struct VideoBranch {
    GstElement* appsrc = nullptr;
    GstElement* scale = nullptr;
    GstElement* capsfilter = nullptr;
    GstElement* encoder = nullptr;
    GstElement* payloader = nullptr;
    GstElement* valve = nullptr;
    GstPad* webrtcPad = nullptr;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    std::shared_ptr<SenderFeed> feed;
    std::shared_ptr<std::atomic<std::uint64_t>> framesEncoded = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<ScaledRepeatCache> repeats = std::make_shared<ScaledRepeatCache>();
    bool open = false;

    ~VideoBranch()
    {
        if (feed)
            feed->close();
        if (webrtcPad)
            gst_object_unref(webrtcPad);
        if (transceiver)
            gst_object_unref(transceiver);
    }

    std::optional<std::string> mid() const
    {
        if (!transceiver)
            return std::nullopt;
        gchar* mid = nullptr;
        g_object_get(transceiver, "mid", &mid, nullptr);
        if (!mid)
            return std::nullopt;
        std::string out(mid);
        g_free(mid);
        return out;
    }

    // The size the encoder was negotiated at, when it was.
    std::optional<FrameSize> encodedSize() const
    {
        GstPad* pad = gst_element_get_static_pad(encoder, "sink");
        GstCaps* caps = pad ? gst_pad_get_current_caps(pad) : nullptr;
        std::optional<FrameSize> out;
        if (caps && gst_caps_get_size(caps) > 0) {
            const GstStructure* s = gst_caps_get_structure(caps, 0);
            int w = 0, h = 0;
            if (gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h))
                out = FrameSize{w, h};
        }
        if (caps)
            gst_caps_unref(caps);
        if (pad)
            gst_object_unref(pad);
        return out;
    }

    std::optional<std::string> remoteCertificate() const
    {
        if (!transceiver)
            return std::nullopt;
        GstWebRTCRTPSender* sender = nullptr;
        g_object_get(transceiver, "sender", &sender, nullptr);
        if (!sender)
            return std::nullopt;
        GstWebRTCDTLSTransport* transport = nullptr;
        g_object_get(sender, "transport", &transport, nullptr);
        gst_object_unref(sender);
        if (!transport)
            return std::nullopt;
        gchar* pem = nullptr;
        g_object_get(transport, "remote-certificate", &pem, nullptr);
        gst_object_unref(transport);
        if (!pem)
            return std::nullopt;
        std::string out(pem);
        g_free(pem);
        return out;
    }

    void openGate()
    {
        if (open)
            return;
        open = true;
        g_object_set(valve, "drop", FALSE, nullptr);
        feed->setOpen(true);
        // The phone's first picture must be a key frame: ask the encoder for one now.
        GstPad* pad = gst_element_get_static_pad(valve, "sink");
        if (pad) {
            gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
            gst_object_unref(pad);
        }
    }

    void shutGate()
    {
        open = false;
        if (feed)
            feed->setOpen(false);
        if (valve)
            g_object_set(valve, "drop", TRUE, nullptr);
    }
};

class GstTrackInfo final : public MediaStreamTrack {
public:
    GstTrackInfo(std::string id, std::string kind) : id_(std::move(id)), kind_(std::move(kind)) {}
    std::string id() const override { return id_; }
    std::string kind() const override { return kind_; }
    std::string label() const override { return "remote"; }
    bool enabled() const override { return true; }
    Value settings() const override { return Value::object(); }

private:
    std::string id_, kind_;
};

class GstSender final : public RtpSender {
public:
    GstSender(std::weak_ptr<GstConnection> owner, std::shared_ptr<MediaStreamTrack> track,
              std::shared_ptr<VideoBranch> branch, RtpParameters parameters)
        : owner_(std::move(owner)), track_(std::move(track)), branch_(std::move(branch)), parameters_(std::move(parameters))
    {
    }
    std::shared_ptr<MediaStreamTrack> track() const override { return track_; }
    RtpParameters parameters() const override { return parameters_; }
    QCoro::Task<bool> setParameters(RtpParameters parameters) override;

    const std::shared_ptr<VideoBranch>& branch() const { return branch_; }

    // Applies the encoding to the branch (scale, bitrate, frame rate). The caller checked it.
    void apply(const RtpParameters& parameters)
    {
        const auto& e = parameters.encodings.front();
        branch_->feed->setScale(e.scaleResolutionDownBy.value_or(1.0));
        if (e.maxFramerate)
            branch_->feed->setMaxFramerate(*e.maxFramerate);
        if (e.maxBitrate)
            g_object_set(branch_->encoder, "target-bitrate", static_cast<gint>(*e.maxBitrate), nullptr);
        parameters_ = parameters;
    }

private:
    std::weak_ptr<GstConnection> owner_;
    std::shared_ptr<MediaStreamTrack> track_;
    std::shared_ptr<VideoBranch> branch_;
    RtpParameters parameters_;
};

class GstTransceiver final : public RtpTransceiver {
public:
    explicit GstTransceiver(std::shared_ptr<GstSender> sender) : sender_(std::move(sender)) {}
    std::optional<std::string> mid() const override { return sender_->branch()->mid(); }
    TransceiverDirection direction() const override { return TransceiverDirection::sendOnly; }
    std::shared_ptr<RtpSender> sender() const override { return sender_; }

private:
    std::shared_ptr<GstSender> sender_;
};

class GstDataChannelHandle final : public DataChannel {
public:
    explicit GstDataChannelHandle(GstWebRTCDataChannel* channel) : channel_(channel) {}
    ~GstDataChannelHandle() override { gst_object_unref(channel_); }
    std::string label() const override
    {
        gchar* label = nullptr;
        g_object_get(channel_, "label", &label, nullptr);
        std::string out = label ? label : "";
        g_free(label);
        return out;
    }
    void close() override { gst_webrtc_data_channel_close(channel_); }

private:
    GstWebRTCDataChannel* channel_;
};

using WeakBox = std::weak_ptr<GstConnection>;

void freeWeakBox(gpointer data, GClosure*)
{
    delete static_cast<WeakBox*>(data);
}

class GstConnection final : public PeerConnection, public std::enable_shared_from_this<GstConnection> {
public:
    GstConnection() { gLiveConnections.fetch_add(1); }
    ~GstConnection() override { teardown(); }

    void build(const std::vector<std::string>& iceAddresses)
    {
        pipeline_ = gst_pipeline_new(nullptr);
        webrtc_ = makeElement("webrtcbin");
        g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        gst_bin_add(GST_BIN(pipeline_), webrtc_);

        if (const auto refused = limitIceGathering(webrtc_, iceAddresses))
            throw RtcError("ICE address refused: " + *refused);

        connect("on-ice-candidate", G_CALLBACK(&GstConnection::onIceCandidateNative));
        connect("notify::connection-state", G_CALLBACK(&GstConnection::onConnectionStateNative));
        connect("notify::ice-connection-state", G_CALLBACK(&GstConnection::onIceStateNative));
        connect("on-data-channel", G_CALLBACK(&GstConnection::onDataChannelNative));
        connect("pad-added", G_CALLBACK(&GstConnection::onPadAddedNative));
        // "on-negotiation-needed" is left unconnected: the owner decides when to offer.

        GstBus* bus = gst_element_get_bus(pipeline_);
        gst_bus_set_sync_handler(bus, &GstConnection::onBusMessage, new WeakBox(weak_from_this()),
                                 [](gpointer data) { delete static_cast<WeakBox*>(data); });
        gst_object_unref(bus);

        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            throw RtcError("WebRTC pipeline did not start");
    }

    void setEvents(Events events) override { events_ = closed_ ? Events{} : std::move(events); }

    QCoro::Task<std::shared_ptr<RtpTransceiver>> addTransceiver(std::shared_ptr<MediaStreamTrack> track,
                                                                TransceiverInit init) override
    {
        ensureOpen();
        if (!track || track->kind() != "video")
            throw RtcError("Only video tracks can be sent");
        if (init.direction != TransceiverDirection::sendOnly)
            throw RtcError("Only send-only transceivers are supported");
        RtpParameters parameters{DegradationPreference::balanced, init.sendEncodings};
        if (parameters.encodings.empty())
            parameters.encodings.push_back(RtpEncodingParameters{});
        if (!acceptable(parameters))
            throw RtcError("Unsupported send encodings");
        const auto& encoding = parameters.encodings.front();

        auto branch = std::make_shared<VideoBranch>();
        branch->appsrc = makeElement("appsrc");
        branch->scale = makeElement("videoscale");
        branch->capsfilter = makeElement("capsfilter");
        branch->encoder = makeElement("vp8enc");
        branch->payloader = makeElement("rtpvp8pay");
        branch->valve = makeElement("valve");

        g_object_set(branch->appsrc, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME, "block", FALSE,
                     "max-buffers", static_cast<guint64>(kSenderQueueFrames), nullptr);
        gst_util_set_object_arg(G_OBJECT(branch->appsrc), "leaky-type", "downstream");
        g_object_set(branch->scale, "add-borders", FALSE, nullptr);
        ScaledRepeatCache::attach(branch->scale, branch->repeats);
        gst_util_set_object_arg(G_OBJECT(branch->encoder), "end-usage", "cbr");
        g_object_set(branch->encoder, "deadline", static_cast<gint64>(1), "lag-in-frames", 0, "cpu-used", kVp8CpuUsed,
                     "keyframe-max-dist", kVp8KeyframeMaxDistance, "static-threshold", kVp8StaticThreshold,
                     "target-bitrate",
                     static_cast<gint>(encoding.maxBitrate.value_or(2'000'000)), nullptr);
        g_object_set(branch->encoder, "threads", kVp8Threads, nullptr);
        g_object_set(branch->payloader, "pt", kVideoPayloadType, nullptr);
        gst_util_set_object_arg(G_OBJECT(branch->payloader), "picture-id-mode", "15-bit");
        gst_util_set_object_arg(G_OBJECT(branch->valve), "drop-mode", "forward-sticky-events");
        g_object_set(branch->valve, "drop", TRUE, nullptr);

        gst_bin_add_many(GST_BIN(pipeline_), branch->appsrc, branch->scale, branch->capsfilter, branch->encoder,
                         branch->payloader, branch->valve, nullptr);
        if (!gst_element_link_many(branch->appsrc, branch->scale, branch->capsfilter, branch->encoder,
                                   branch->payloader, branch->valve, nullptr))
            throw RtcError("Video sender did not link");

        branch->webrtcPad = gst_element_request_pad_simple(webrtc_, "sink_%u");
        if (!branch->webrtcPad)
            throw RtcError("No sender pad");
        GstPad* valveSrc = gst_element_get_static_pad(branch->valve, "src");
        GstPadLinkReturn linked = gst_pad_link(valveSrc, branch->webrtcPad);
        gst_object_unref(valveSrc);
        if (linked != GST_PAD_LINK_OK)
            throw RtcError("Video sender did not link");
        g_object_get(branch->webrtcPad, "transceiver", &branch->transceiver, nullptr);
        if (!branch->transceiver)
            throw RtcError("No transceiver");
        GstCaps* codec = gst_caps_from_string(
            "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,"
            "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true");
        gst_caps_set_simple(codec, "payload", G_TYPE_INT, kVideoPayloadType, nullptr);
        g_object_set(branch->transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                     "codec-preferences", codec, nullptr);
        gst_caps_unref(codec);

        // Frames counted where the encoder hands them on.
        GstPad* encoded = gst_element_get_static_pad(branch->encoder, "src");
        gst_pad_add_probe(
            encoded, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo*, gpointer data) {
                (*static_cast<std::shared_ptr<std::atomic<std::uint64_t>>*>(data))->fetch_add(1);
                return GST_PAD_PROBE_OK;
            },
            new std::shared_ptr<std::atomic<std::uint64_t>>(branch->framesEncoded),
            [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<std::uint64_t>>*>(data); });
        gst_object_unref(encoded);

        branch->feed = std::make_shared<SenderFeed>(branch->appsrc, branch->capsfilter,
                                                    encoding.scaleResolutionDownBy.value_or(1.0),
                                                    encoding.maxFramerate.value_or(30.0));
        for (GstElement* e : {branch->appsrc, branch->scale, branch->capsfilter, branch->encoder, branch->payloader,
                              branch->valve})
            gst_element_sync_state_with_parent(e);
        if (!attachFeed(track->id(), branch->feed))
            throw RtcError("Only locally published video can be sent");

        auto sender = std::make_shared<GstSender>(weak_from_this(), track, branch, parameters);
        sender->apply(parameters);
        senders_.push_back(sender);
        co_return std::make_shared<GstTransceiver>(sender);
    }

    QCoro::Task<SessionDescription> createOffer(Value constraints) override
    {
        // Keeps the connection alive across the wait, whoever drops it meanwhile.
        auto self = shared_from_this();
        ensureOpen();
        if (constraints.is_object() && constraints.contains("mandatory") && constraints["mandatory"].is_object()) {
            for (const char* key : {"OfferToReceiveAudio", "OfferToReceiveVideo"}) {
                const auto& m = constraints["mandatory"];
                if (m.contains(key) && m[key] == true)
                    throw RtcError("Receiving media is not supported");
            }
        }
        auto wait = newWait();
        GstPromise* promise = wait->makePromise();
        g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
        gst_promise_unref(promise);
        const GstStructure* reply = co_await *wait;
        ensureOpen();
        GstWebRTCSessionDescription* offer = nullptr;
        if (!reply || !gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr) || !offer)
            throw RtcError("No offer created");
        gchar* text = gst_sdp_message_as_text(offer->sdp);
        SessionDescription out{"offer", text ? text : ""};
        g_free(text);
        gst_webrtc_session_description_free(offer);
        co_return out;
    }

    QCoro::Task<void> setLocalDescription(SessionDescription description) override
    {
        auto self = shared_from_this();
        auto setDescriptionTask = setDescription(std::move(description), "set-local-description");
        co_await std::move(setDescriptionTask);
        // Candidates gathered meanwhile go out only after the caller's continuation (which sends
        // the description) has run, so the other side never sees a candidate before the offer.
        postToUi([weak = weak_from_this()] {
            if (auto s = weak.lock(); s && !s->closed_) {
                s->localDescriptionSet_ = true;
                for (auto& [mline, text] : std::exchange(s->heldCandidates_, {}))
                    s->onIceCandidate(mline, text);
            }
        });
    }

    QCoro::Task<void> setRemoteDescription(SessionDescription description) override
    {
        // Keeps the connection alive across the wait, whoever drops it meanwhile.
        auto self = shared_from_this();
        std::optional<std::vector<unsigned char>> fingerprint = sdpSha256Fingerprint(description.sdp);
        if (!fingerprint)
            throw RtcError("Remote description lacks a SHA-256 fingerprint");
        auto setDescriptionTask = setDescription(std::move(description), "set-remote-description");
        co_await std::move(setDescriptionTask);
        remoteFingerprint_ = std::move(fingerprint);
    }

    QCoro::Task<void> addCandidate(IceCandidate candidate) override
    {
        ensureOpen();
        if (candidate.candidate.empty())
            co_return; // end of candidates
        guint mline = 0;
        if (candidate.sdpMLineIndex) {
            if (*candidate.sdpMLineIndex < 0)
                throw RtcError("Invalid candidate line");
            mline = static_cast<guint>(*candidate.sdpMLineIndex);
        } else if (candidate.sdpMid) {
            bool found = false;
            for (std::size_t i = 0; i < senders_.size(); ++i) {
                if (senders_[i]->branch()->mid() == candidate.sdpMid) {
                    mline = static_cast<guint>(i);
                    found = true;
                }
            }
            if (!found)
                throw RtcError("Unknown candidate media");
        } else {
            throw RtcError("Candidate names no media");
        }
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.candidate.c_str());
        co_return;
    }

    QCoro::Task<std::vector<StatsReport>> getStats() override
    {
        // Keeps the connection alive across the wait, whoever drops it meanwhile.
        auto self = shared_from_this();
        ensureOpen();
        auto wait = newWait();
        GstPromise* promise = wait->makePromise();
        g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
        gst_promise_unref(promise);
        const GstStructure* reply = co_await *wait;
        ensureOpen();
        std::vector<StatsReport> reports;
        if (reply) {
            gst_structure_foreach(
                reply,
                [](GQuark field, const GValue* value, gpointer data) -> gboolean {
                    if (!GST_VALUE_HOLDS_STRUCTURE(value))
                        return TRUE;
                    const GstStructure* s = gst_value_get_structure(value);
                    StatsReport report;
                    report.id = g_quark_to_string(field);
                    GstWebRTCStatsType type;
                    if (gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr))
                        report.type = statsTypeName(type);
                    for (int i = 0; i < gst_structure_n_fields(s); ++i) {
                        const char* name = gst_structure_nth_field_name(s, i);
                        if (std::string_view(name) == "type")
                            continue;
                        Value v = valueFromGValue(gst_structure_get_value(s, name));
                        if (!v.is_null())
                            report.values[name] = std::move(v);
                    }
                    static_cast<std::vector<StatsReport>*>(data)->push_back(std::move(report));
                    return TRUE;
                },
                &reports);
        }
        // webrtcbin's own outbound report knows neither the frames encoded nor their size: the
        // layer reports them from the encoder of each sender.
        int index = 0;
        for (const auto& sender : senders_) {
            const auto& branch = sender->branch();
            StatsReport report;
            report.id = "quenlo-outbound-video-" + std::to_string(index++);
            report.type = "outbound-rtp";
            report.values["kind"] = "video";
            report.values["mediaType"] = "video";
            report.values["trackIdentifier"] = sender->track() ? sender->track()->id() : "";
            if (auto mid = branch->mid())
                report.values["mid"] = *mid;
            report.values["framesEncoded"] = branch->framesEncoded->load();
            report.values["framesScaled"] = branch->repeats->pictures();
            report.values["framesHeldBack"] = branch->feed ? branch->feed->heldBack() : std::uint64_t{0};
            if (auto size = branch->encodedSize()) {
                report.values["frameWidth"] = size->width;
                report.values["frameHeight"] = size->height;
            }
            reports.push_back(std::move(report));
        }
        co_return reports;
    }

    QCoro::Task<std::vector<std::shared_ptr<RtpSender>>> getSenders() override
    {
        ensureOpen();
        std::vector<std::shared_ptr<RtpSender>> out(senders_.begin(), senders_.end());
        co_return out;
    }

    PeerConnectionState connectionState() const override { return reported_; }
    IceConnectionState iceConnectionState() const override { return ice_; }

    QCoro::Task<void> close() override
    {
        closeNow();
        co_return;
    }

    QCoro::Task<void> dispose() override
    {
        teardown();
        co_return;
    }

    bool closed() const { return closed_; }
    void ensureOpen() const
    {
        if (closed_)
            throw RtcError(kClosedMessage);
    }

private:
    void connect(const char* signal, GCallback callback)
    {
        handlers_.push_back(g_signal_connect_data(webrtc_, signal, callback, new WeakBox(weak_from_this()),
                                                  &freeWeakBox, GConnectFlags(0)));
    }

    std::shared_ptr<PromiseWait> newWait()
    {
        auto wait = std::make_shared<PromiseWait>();
        std::erase_if(waits_, [](const auto& w) { return w.expired(); });
        waits_.push_back(wait);
        return wait;
    }

    QCoro::Task<void> setDescription(SessionDescription description, const char* signal)
    {
        // Keeps the connection alive across the wait, whoever drops it meanwhile.
        auto self = shared_from_this();
        ensureOpen();
        GstWebRTCSDPType type;
        if (description.type == "offer")
            type = GST_WEBRTC_SDP_TYPE_OFFER;
        else if (description.type == "answer")
            type = GST_WEBRTC_SDP_TYPE_ANSWER;
        else if (description.type == "pranswer")
            type = GST_WEBRTC_SDP_TYPE_PRANSWER;
        else
            throw RtcError("Unsupported description type");
        GstSDPMessage* sdp = nullptr;
        if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK || !sdp)
            throw RtcError("Unreadable session description");
        GstWebRTCSessionDescription* native = gst_webrtc_session_description_new(type, sdp);
        auto wait = newWait();
        GstPromise* promise = wait->makePromise();
        g_signal_emit_by_name(webrtc_, signal, native, promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(native);
        co_await *wait;
        ensureOpen();
    }

    // ---- native callbacks (GStreamer threads): only post ----

    static void onIceCandidateNative(GstElement*, guint mline, gchar* candidate, gpointer data)
    {
        std::string text = candidate ? candidate : "";
        postToUi([weak = *static_cast<WeakBox*>(data), mline, text] {
            if (auto self = weak.lock(); self && !self->closed_)
                self->onIceCandidate(mline, text);
        });
    }

    static void onConnectionStateNative(GstElement* webrtc, GParamSpec*, gpointer data)
    {
        GstWebRTCPeerConnectionState state;
        g_object_get(webrtc, "connection-state", &state, nullptr);
        postToUi([weak = *static_cast<WeakBox*>(data), state] {
            if (auto self = weak.lock(); self && !self->closed_)
                self->onNativeState(fromGst(state));
        });
    }

    static void onIceStateNative(GstElement* webrtc, GParamSpec*, gpointer data)
    {
        GstWebRTCICEConnectionState state;
        g_object_get(webrtc, "ice-connection-state", &state, nullptr);
        postToUi([weak = *static_cast<WeakBox*>(data), state] {
            if (auto self = weak.lock(); self && !self->closed_) {
                self->ice_ = fromGst(state);
                if (self->events_.onIceConnectionState)
                    self->events_.onIceConnectionState(self->ice_);
            }
        });
    }

    static void onDataChannelNative(GstElement*, GstWebRTCDataChannel* channel, gpointer data)
    {
        auto handle = std::make_shared<GstDataChannelHandle>(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)));
        postToUi([weak = *static_cast<WeakBox*>(data), handle] {
            auto self = weak.lock();
            if (!self || self->closed_) {
                handle->close();
                return;
            }
            if (self->events_.onDataChannel)
                self->events_.onDataChannel(handle);
            else
                handle->close();
        });
    }

    static void onPadAddedNative(GstElement* webrtc, GstPad* pad, gpointer data)
    {
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
            return;
        // Whatever the other side sends is discarded; the owner hears of it and decides.
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        if (sink) {
            GstObject* parent = gst_element_get_parent(webrtc);
            if (parent) {
                gst_bin_add(GST_BIN(parent), sink);
                GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
                gst_pad_link(pad, sinkPad);
                gst_object_unref(sinkPad);
                gst_element_sync_state_with_parent(sink);
                gst_object_unref(parent);
            } else {
                gst_object_unref(sink);
            }
        }
        std::string id = GST_PAD_NAME(pad);
        GstCaps* caps = gst_pad_get_current_caps(pad);
        std::string kind = "video";
        if (caps && gst_caps_get_size(caps) > 0) {
            const char* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
            if (media)
                kind = media;
        }
        if (caps)
            gst_caps_unref(caps);
        postToUi([weak = *static_cast<WeakBox*>(data), id, kind] {
            if (auto self = weak.lock(); self && !self->closed_ && self->events_.onTrack)
                self->events_.onTrack(std::make_shared<GstTrackInfo>(id, kind));
        });
    }

    // A sync handler that answers GST_BUS_DROP owns the message and must unref it: each message
    // holds its source element, so a kept one would keep the whole pipeline (and its ICE sockets)
    // alive after the connection was disposed.
    static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data)
    {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            postToUi([weak = *static_cast<WeakBox*>(data)] {
                if (auto self = weak.lock(); self && !self->closed_) {
                    self->nativeError_ = true;
                    self->shutGates();
                    self->publishState();
                }
            });
        }
        gst_message_unref(message);
        return GST_BUS_DROP;
    }

    // ---- UI thread ----

    void onIceCandidate(guint mline, const std::string& text)
    {
        if (!localDescriptionSet_) {
            heldCandidates_.emplace_back(mline, text);
            return;
        }
        if (!events_.onIceCandidate)
            return;
        IceCandidate candidate;
        candidate.candidate = text.starts_with("a=") ? text.substr(2) : text;
        candidate.sdpMLineIndex = static_cast<int>(mline);
        if (mline < senders_.size())
            candidate.sdpMid = senders_[mline]->branch()->mid();
        events_.onIceCandidate(candidate);
    }

    void onNativeState(PeerConnectionState state)
    {
        native_ = state;
        if (state == PeerConnectionState::connected && !verified_ && !mismatch_)
            verifyPeerCertificate();
        if (state == PeerConnectionState::failed || state == PeerConnectionState::disconnected
            || state == PeerConnectionState::closed)
            shutGates();
        publishState();
    }

    // webrtcbin takes any DTLS certificate; the answer's fingerprint is what the phone vouched
    // for over the authenticated line, so media flows only to the holder of that certificate.
    void verifyPeerCertificate()
    {
        if (senders_.empty())
            return;
        bool match = remoteFingerprint_.has_value();
        for (const auto& sender : senders_) {
            auto pem = sender->branch()->remoteCertificate();
            auto digest = pem ? pemCertificateSha256(*pem) : std::nullopt;
            if (!digest || !remoteFingerprint_ || *digest != *remoteFingerprint_)
                match = false;
        }
        if (!match) {
            mismatch_ = true;
            shutGates();
            return;
        }
        verified_ = true;
        for (const auto& sender : senders_)
            sender->branch()->openGate();
    }

    void shutGates()
    {
        for (const auto& sender : senders_)
            sender->branch()->shutGate();
    }

    PeerConnectionState effectiveState() const
    {
        if (closed_)
            return PeerConnectionState::closed;
        if (mismatch_ || nativeError_)
            return PeerConnectionState::failed;
        if (native_ == PeerConnectionState::connected)
            return verified_ ? PeerConnectionState::connected : PeerConnectionState::connecting;
        return native_;
    }

    void publishState()
    {
        PeerConnectionState state = effectiveState();
        if (state == reported_)
            return;
        reported_ = state;
        if (events_.onConnectionState)
            events_.onConnectionState(state);
    }

    void closeNow()
    {
        if (closed_)
            return;
        closed_ = true;
        events_ = {};
        reported_ = PeerConnectionState::closed;
        for (auto& weak : waits_) {
            if (auto wait = weak.lock())
                wait->cancel(kClosedMessage);
        }
        waits_.clear();
        for (const auto& sender : senders_) {
            sender->branch()->shutGate();
            sender->branch()->feed->close();
        }
        if (pipeline_)
            gst_element_set_state(pipeline_, GST_STATE_NULL);
    }

    void teardown()
    {
        closeNow();
        if (disposed_)
            return;
        disposed_ = true;
        if (webrtc_) {
            for (gulong id : handlers_)
                g_signal_handler_disconnect(webrtc_, id);
            handlers_.clear();
        }
        senders_.clear();
        if (pipeline_) {
            GstBus* bus = gst_element_get_bus(pipeline_);
            gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
            gst_object_unref(bus);
            gst_object_unref(pipeline_);
            pipeline_ = nullptr;
            webrtc_ = nullptr;
        }
        gLiveConnections.fetch_sub(1);
    }

    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    std::vector<gulong> handlers_;
    Events events_;
    bool closed_ = false;
    bool disposed_ = false;
    PeerConnectionState native_ = PeerConnectionState::newState;
    PeerConnectionState reported_ = PeerConnectionState::newState;
    IceConnectionState ice_ = IceConnectionState::newState;
    bool verified_ = false;
    bool mismatch_ = false;
    bool nativeError_ = false;
    std::optional<std::vector<unsigned char>> remoteFingerprint_;
    std::vector<std::shared_ptr<GstSender>> senders_;
    std::vector<std::weak_ptr<PromiseWait>> waits_;
    bool localDescriptionSet_ = false;
    std::vector<std::pair<guint, std::string>> heldCandidates_;
};

QCoro::Task<bool> GstSender::setParameters(RtpParameters parameters)
{
    auto owner = owner_.lock();
    if (!owner || owner->closed())
        throw RtcError(kClosedMessage);
    if (!acceptable(parameters))
        co_return false;
    apply(parameters);
    co_return true;
}

} // namespace

std::shared_ptr<PeerConnection> makeGstPeerConnection(const std::vector<std::string>& iceAddresses)
{
    auto connection = std::make_shared<GstConnection>();
    connection->build(iceAddresses);
    return connection;
}

int livePeerConnections()
{
    return gLiveConnections.load();
}

} // namespace quenlo::rtc::detail
