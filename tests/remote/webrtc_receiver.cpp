#define GST_USE_UNSTABLE_API
#include "remote/webrtc_receiver.h"

#include "core/shared_result.h"
#include "quenlo/rtc/ice_gathering.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

namespace quenlo::test {
namespace {

void initGstreamer()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gst_init(nullptr, nullptr);
        // Keys of the media session are printed at INFO: never let them reach a test log.
        for (const char* name : {"webrtc*", "dtls*", "srtp*", "nice*", "libnice*"})
            gst_debug_set_threshold_for_name(name, GST_LEVEL_WARNING);
    });
}

} // namespace

struct WebRtcReceiver::Native {
    WebRtcReceiver* owner = nullptr;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::mutex mutex;
    QObject* context = nullptr; // read under mutex; cleared before the context dies

    struct AnswerCall {
        Native* native;
        SharedResult<std::string> result;
    };

    // Runs `fn` on the UI thread unless the receiver is gone by then.
    void post(std::function<void()> fn)
    {
        std::lock_guard lock(mutex);
        if (context)
            QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
    }
};

bool WebRtcReceiver::available(std::string* why)
{
    initGstreamer();
    for (const char* name : {"webrtcbin", "decodebin", "fakesink", "rtpvp8depay", "vp8dec", "nicesrc", "dtlssrtpdec"}) {
        GstElementFactory* factory = gst_element_factory_find(name);
        if (!factory) {
            if (why)
                *why = std::string("GStreamer element missing: ") + name;
            return false;
        }
        gst_object_unref(factory);
    }
    return true;
}

WebRtcReceiver::WebRtcReceiver() : context_(std::make_unique<QObject>()), native_(std::make_unique<Native>())
{
    initGstreamer();
    native_->owner = this;
    native_->context = context_.get();
    native_->pipeline = gst_pipeline_new("receiver");
    native_->webrtc = gst_element_factory_make("webrtcbin", "answerer");
    g_object_set(native_->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(native_->pipeline), native_->webrtc);

    if (rtc::limitIceGathering(native_->webrtc, {"127.0.0.1"}))
        throw std::runtime_error("the receiver's ICE agent refused 127.0.0.1");

    g_signal_connect(native_->webrtc, "on-ice-candidate",
                     G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
                         auto* native = static_cast<Native*>(data);
                         std::string text = candidate ? candidate : "";
                         auto* owner = native->owner;
                         native->post([owner, text, mline] {
                             if (owner->onCandidate)
                                 owner->onCandidate(text, static_cast<int>(mline));
                         });
                     }),
                     native_.get());

    g_signal_connect(native_->webrtc, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                         auto* native = static_cast<Native*>(data);
                         if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
                             return;
                         GstElement* decode = gst_element_factory_make("decodebin", nullptr);
                         g_signal_connect(decode, "pad-added",
                                          G_CALLBACK(+[](GstElement*, GstPad* decoded, gpointer data2) {
                                              auto* n = static_cast<Native*>(data2);
                                              GstCaps* caps = gst_pad_get_current_caps(decoded);
                                              if (!caps)
                                                  caps = gst_pad_query_caps(decoded, nullptr);
                                              const bool video = caps && gst_caps_get_size(caps) > 0
                                                  && g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)),
                                                                      "video/");
                                              if (caps)
                                                  gst_caps_unref(caps);
                                              if (!video)
                                                  return;
                                              GstElement* sink = gst_element_factory_make("fakesink", nullptr);
                                              g_object_set(sink, "sync", FALSE, "async", FALSE, "signal-handoffs", TRUE,
                                                           nullptr);
                                              g_signal_connect(
                                                  sink, "handoff",
                                                  G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad* sinkPad, gpointer d) {
                                                      auto* owner = static_cast<Native*>(d)->owner;
                                                      if (GstCaps* c = gst_pad_get_current_caps(sinkPad)) {
                                                          const GstStructure* s = gst_caps_get_structure(c, 0);
                                                          int w = 0;
                                                          int h = 0;
                                                          if (gst_structure_get_int(s, "width", &w)
                                                              && gst_structure_get_int(s, "height", &h)) {
                                                              owner->width_.store(w);
                                                              owner->height_.store(h);
                                                          }
                                                          gst_caps_unref(c);
                                                      }
                                                      owner->decoded_.fetch_add(1);
                                                  }),
                                                  n);
                                              GstElement* parent = gst_pad_get_parent_element(decoded);
                                              GstObject* pipeline = gst_element_get_parent(parent);
                                              gst_object_unref(parent);
                                              gst_bin_add(GST_BIN(pipeline), sink);
                                              gst_object_unref(pipeline);
                                              gst_element_sync_state_with_parent(sink);
                                              GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
                                              gst_pad_link(decoded, sinkPad);
                                              gst_object_unref(sinkPad);
                                          }),
                                          native);
                         gst_bin_add(GST_BIN(native->pipeline), decode);
                         gst_element_sync_state_with_parent(decode);
                         GstPad* sink = gst_element_get_static_pad(decode, "sink");
                         gst_pad_link(pad, sink);
                         gst_object_unref(sink);
                     }),
                     native_.get());

    gst_element_set_state(native_->pipeline, GST_STATE_PLAYING);
}

WebRtcReceiver::~WebRtcReceiver()
{
    {
        std::lock_guard lock(native_->mutex);
        native_->context = nullptr;
    }
    gst_element_set_state(native_->pipeline, GST_STATE_NULL);
    gst_object_unref(native_->pipeline);
}

std::string WebRtcReceiver::connectionState() const
{
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(native_->webrtc, "connection-state", &state, nullptr);
    switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
        return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
        return "closed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        return "disconnected";
    default:
        return "new";
    }
}

QCoro::Task<std::string> WebRtcReceiver::answer(std::string offerSdp)
{
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offerSdp.c_str(), &sdp);
    if (!sdp)
        co_return std::string();
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    g_signal_emit_by_name(native_->webrtc, "set-remote-description", offer, nullptr);
    gst_webrtc_session_description_free(offer);

    auto* call = new Native::AnswerCall{native_.get(), SharedResult<std::string>()};
    SharedResult<std::string> result = call->result;
    GstPromise* promise = gst_promise_new_with_change_func(
        +[](GstPromise* p, gpointer data) {
            auto* c = static_cast<Native::AnswerCall*>(data);
            std::string text;
            if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
                const GstStructure* reply = gst_promise_get_reply(p);
                GstWebRTCSessionDescription* answer = nullptr;
                if (reply && gst_structure_has_field(reply, "answer"))
                    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
                if (answer) {
                    g_signal_emit_by_name(c->native->webrtc, "set-local-description", answer, nullptr);
                    gchar* raw = gst_sdp_message_as_text(answer->sdp);
                    text = raw;
                    g_free(raw);
                    gst_webrtc_session_description_free(answer);
                }
            }
            auto shared = c->result;
            c->native->post([shared, text]() mutable { shared.resolve(text); });
        },
        call, +[](gpointer data) { delete static_cast<Native::AnswerCall*>(data); });
    g_signal_emit_by_name(native_->webrtc, "create-answer", nullptr, promise);
    gst_promise_unref(promise);
    co_return co_await result;
}

void WebRtcReceiver::addCandidate(const std::string& candidate, int mlineIndex)
{
    if (candidate.empty())
        return;
    g_signal_emit_by_name(native_->webrtc, "add-ice-candidate", static_cast<guint>(mlineIndex), candidate.c_str());
}

} // namespace quenlo::test
