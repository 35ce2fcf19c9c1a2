#include "receiver_peer.h"

#include "quenlo/rtc/ice_gathering.h"

#include <gst/app/gstappsink.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <stdexcept>

namespace quenlo::test {

ReceiverPeer::ReceiverPeer()
{
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc_)
        throw std::runtime_error("webrtcbin missing");
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    if (rtc::limitIceGathering(webrtc_, {"127.0.0.1"}))
        throw std::runtime_error("the receiver's ICE agent refused 127.0.0.1");
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&ReceiverPeer::onCandidate), this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&ReceiverPeer::onPadAdded), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

ReceiverPeer::~ReceiverPeer()
{
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    gst_object_unref(pipeline_);
}

std::string ReceiverPeer::answer(const std::string& offerSdp)
{
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offerSdp.c_str(), &sdp);
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", offer, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(offer);

    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
    gst_promise_wait(promise);
    GstWebRTCSessionDescription* answer = nullptr;
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply)
        gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(promise);
    if (!answer)
        throw std::runtime_error("receiver made no answer");

    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", answer, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(answer);
    return out;
}

void ReceiverPeer::addCandidate(int mline, const std::string& candidate)
{
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline), candidate.c_str());
}

std::vector<std::pair<int, std::string>> ReceiverPeer::takeCandidates()
{
    std::lock_guard lock(mutex_);
    return std::exchange(candidates_, {});
}

rtc::FrameSize ReceiverPeer::lastSize() const
{
    std::lock_guard lock(mutex_);
    return last_;
}

std::set<std::pair<int, int>> ReceiverPeer::sizesSeen() const
{
    std::lock_guard lock(mutex_);
    return sizes_;
}

bool ReceiverPeer::requestKeyFrame()
{
    GstPad* pad = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (depay_)
            pad = gst_element_get_static_pad(depay_, "sink");
    }
    if (!pad)
        return false;
    const bool sent = gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(pad);
    return sent;
}

void ReceiverPeer::onCandidate(GstElement*, guint mline, gchar* candidate, gpointer self)
{
    auto* peer = static_cast<ReceiverPeer*>(self);
    std::lock_guard lock(peer->mutex_);
    peer->candidates_.emplace_back(static_cast<int>(mline), candidate);
}

void ReceiverPeer::onPadAdded(GstElement*, GstPad* pad, gpointer self)
{
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    auto* peer = static_cast<ReceiverPeer*>(self);
    GstElement* depay = gst_element_factory_make("rtpvp8depay", nullptr);
    GstElement* decoder = gst_element_factory_make("vp8dec", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    g_object_set(sink, "sync", FALSE, "max-buffers", 4u, "drop", TRUE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
        auto* p = static_cast<ReceiverPeer*>(data);
        GstSample* sample = gst_app_sink_pull_sample(appsink);
        if (!sample)
            return GST_FLOW_OK;
        GstCaps* caps = gst_sample_get_caps(sample);
        int w = 0, h = 0;
        if (caps && gst_caps_get_size(caps) > 0) {
            const GstStructure* s = gst_caps_get_structure(caps, 0);
            gst_structure_get_int(s, "width", &w);
            gst_structure_get_int(s, "height", &h);
        }
        {
            std::lock_guard lock(p->mutex_);
            p->last_ = {w, h};
            p->sizes_.emplace(w, h);
        }
        p->frames_.fetch_add(1);
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, peer, nullptr);
    GstPad* depaySrc = gst_element_get_static_pad(depay, "src");
    gst_pad_add_probe(
        depaySrc, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            if (!GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DELTA_UNIT))
                static_cast<ReceiverPeer*>(data)->keyFrames_.fetch_add(1);
            return GST_PAD_PROBE_OK;
        },
        peer, nullptr);
    gst_object_unref(depaySrc);
    {
        std::lock_guard lock(peer->mutex_);
        peer->depay_ = depay;
    }
    gst_bin_add_many(GST_BIN(peer->pipeline_), depay, decoder, sink, nullptr);
    gst_element_link_many(depay, decoder, sink, nullptr);
    GstPad* depaySink = gst_element_get_static_pad(depay, "sink");
    gst_pad_link(pad, depaySink);
    gst_object_unref(depaySink);
    for (GstElement* e : {depay, decoder, sink})
        gst_element_sync_state_with_parent(e);
}

} // namespace quenlo::test
