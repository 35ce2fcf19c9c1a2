// openh264 for comparison: the layer sends VP8 only, so this is a plain webrtcbin pipeline of the
// benchmark's own, shaped like the baseline (ximagesrc of the same monitor, the preset's size,
// frame rate and bitrate cap), with openh264enc in place of vp8enc. Its figures compare the
// encoders on the same source and page; they say nothing of the share's own chain.
#include "share_paths.h"
#include "support/run_task.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <QObject>

#include <cmath>
#include <cstdio>

namespace quenlo::sharebench {

bool openh264Available()
{
    GstElementFactory* factory = gst_element_factory_find("openh264enc");
    if (!factory)
        return false;
    gst_object_unref(factory);
    return true;
}

namespace {

using namespace std::chrono_literals;

constexpr int kH264PayloadType = 102;

class H264Path final : public SharePath {
public:
    H264Path(BenchPage& page, remote::VideoQuality quality, std::string display, int width, int height)
        : page_(page), quality_(quality), display_(std::move(display)), width_(width), height_(height)
    {
    }
    ~H264Path() override { stop(); }

    bool start(std::string* error) override
    {
        const auto limits = remote::limitsOf(quality_);
        const double scale = remote::scaleFor(quality_, width_, height_);
        const int w = std::max(2, static_cast<int>(std::floor(width_ / scale + 0.001)) & ~1);
        const int h = std::max(2, static_cast<int>(std::floor(height_ / scale + 0.001)) & ~1);
        const std::string description =
            "webrtcbin name=w bundle-policy=max-bundle ximagesrc display-name=" + display_
            + " use-damage=false show-pointer=false ! video/x-raw,framerate=" + std::to_string(limits.maxFrameRate)
            + "/1 ! queue leaky=downstream max-size-buffers=2 ! videoconvert ! videoscale ! video/x-raw,format=I420,width="
            + std::to_string(w) + ",height=" + std::to_string(h)
            + " ! openh264enc usage-type=screen rate-control=bitrate complexity=low gop-size=300 multi-thread=4 bitrate="
            + std::to_string(limits.maxBitrate)
            + " ! rtph264pay config-interval=-1 aggregate-mode=zero-latency pt=" + std::to_string(kH264PayloadType)
            + " ! application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload="
            + std::to_string(kH264PayloadType) + " ! w.";
        GError* parseError = nullptr;
        pipeline_ = gst_parse_launch(description.c_str(), &parseError);
        if (!pipeline_ || parseError) {
            *error = std::string("the openh264 pipeline: ") + (parseError ? parseError->message : "not made");
            if (parseError)
                g_error_free(parseError);
            return false;
        }
        webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "w");

        GObject* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        if (ice) {
            gboolean added = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
            g_object_unref(ice);
        }
        GstCaps* codec = gst_caps_from_string(
            "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,packetization-mode=(string)1,"
            "profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1,rtcp-fb-nack-pli=(boolean)true");
        gst_caps_set_simple(codec, "payload", G_TYPE_INT, kH264PayloadType, nullptr);
        // The transceiver of the linked pad: send-only, offering packetization mode 1 so the
        // browser's H.264 decoder takes it.
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_signal_emit_by_name(webrtc_, "get-transceiver", 0, &transceiver);
        if (!transceiver) {
            gst_caps_unref(codec);
            *error = "webrtcbin made no transceiver for the openh264 stream";
            return false;
        }
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", codec,
                     nullptr);
        gst_caps_unref(codec);
        gst_object_unref(transceiver);
        g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&H264Path::onIceCandidate), this);
        page_.onSignal = [this](const Json& message) { fromPage(message); };
        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            *error = "the openh264 pipeline did not start";
            return false;
        }
        GstPromise* promise = gst_promise_new_with_change_func(&H264Path::onOffer, this, nullptr);
        g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
        if (!test::pumpUntil([this] { return answered_ || failed_; }, 30s) || failed_) {
            *error = failed_ ? failure_ : "the page never answered the openh264 offer";
            return false;
        }
        return true;
    }

    void stop() override
    {
        page_.onSignal = nullptr;
        if (pipeline_) {
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            gst_object_unref(webrtc_);
            gst_object_unref(pipeline_);
            pipeline_ = nullptr;
            webrtc_ = nullptr;
            context_ = std::make_unique<QObject>(); // drops what the pipeline posted
            page_.send({{"type", "close"}});
        }
    }

private:
    void post(std::function<void()> work)
    {
        QMetaObject::invokeMethod(context_.get(), std::move(work), Qt::QueuedConnection);
    }

    // Streaming or signalling threads: everything goes to the benchmark's thread.
    static void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data)
    {
        auto* self = static_cast<H264Path*>(data);
        Json message = {{"type", "ice"}, {"candidate", candidate}, {"sdpMid", nullptr}, {"sdpMLineIndex", mline}};
        self->post([self, message] {
            if (self->offerSent_)
                self->page_.send(message);
            else
                self->held_.push_back(message);
        });
    }

    static void onOffer(GstPromise* promise, gpointer data)
    {
        auto* self = static_cast<H264Path*>(data);
        GstWebRTCSessionDescription* offer = nullptr;
        if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED)
            gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer,
                              nullptr);
        gst_promise_unref(promise);
        if (!offer) {
            self->post([self] { self->fail("webrtcbin made no openh264 offer"); });
            return;
        }
        g_signal_emit_by_name(self->webrtc_, "set-local-description", offer, nullptr);
        gchar* text = gst_sdp_message_as_text(offer->sdp);
        std::string sdp = text;
        g_free(text);
        gst_webrtc_session_description_free(offer);
        self->post([self, sdp] {
            self->page_.send({{"type", "offer"}, {"sdp", sdp}});
            self->offerSent_ = true;
            for (const auto& message : std::exchange(self->held_, {}))
                self->page_.send(message);
        });
    }

    void fromPage(const Json& message)
    {
        const std::string type = message.value("type", "");
        if (type == "answer") {
            GstSDPMessage* sdp = nullptr;
            gst_sdp_message_new(&sdp);
            const std::string text = message.at("sdp").get<std::string>();
            if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                             static_cast<guint>(text.size()), sdp)
                != GST_SDP_OK) {
                gst_sdp_message_free(sdp);
                fail("the page's answer does not parse");
                return;
            }
            GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
            g_signal_emit_by_name(webrtc_, "set-remote-description", answer, nullptr);
            gst_webrtc_session_description_free(answer);
            answered_ = true;
        } else if (type == "ice" && webrtc_) {
            const std::string candidate = message.at("candidate").get<std::string>();
            const auto& index = message.at("sdpMLineIndex");
            g_signal_emit_by_name(webrtc_, "add-ice-candidate", index.is_null() ? 0U : index.get<unsigned>(),
                                  candidate.c_str());
        } else if (type == "log") {
            std::fprintf(stderr, "page: %s\n", message.value("text", "").c_str());
        }
    }

    void fail(const std::string& why)
    {
        failed_ = true;
        failure_ = why;
    }

    BenchPage& page_;
    remote::VideoQuality quality_;
    std::string display_;
    int width_;
    int height_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    bool offerSent_ = false;
    bool answered_ = false;
    bool failed_ = false;
    std::string failure_;
    std::vector<Json> held_;
    std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
};

} // namespace

std::unique_ptr<SharePath> makeH264Path(BenchPage& page, remote::VideoQuality quality, const std::string& display,
                                        int screenWidth, int screenHeight)
{
    return std::make_unique<H264Path>(page, quality, display, screenWidth, screenHeight);
}

} // namespace quenlo::sharebench
