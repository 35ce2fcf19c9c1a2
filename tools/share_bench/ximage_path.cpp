// The baseline: GStreamer's own screen grabber into a publication of the layer, sent by a plain
// video-only connection of the layer with the preset's encoding.
#include "quenlo/rtc/webrtc_runtime.h"
#include "share_paths.h"
#include "support/run_task.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <QObject>

#include <cstdio>

namespace quenlo::sharebench {
namespace {

using namespace std::chrono_literals;

class XimagePath final : public SharePath {
public:
    XimagePath(BenchPage& page, remote::VideoQuality quality, std::string display, int width, int height)
        : page_(page), quality_(quality), display_(std::move(display)), width_(width), height_(height)
    {
    }
    ~XimagePath() override { stop(); }

    bool start(std::string* error) override
    {
        publication_ = rtc::LocalMediaRegistry::instance().publishVideo([] { return true; });
        if (!publication_.source) {
            *error = "publishing the baseline's video failed";
            return false;
        }
        const auto limits = remote::limitsOf(quality_);
        const std::string description =
            "ximagesrc display-name=" + display_ + " use-damage=false show-pointer=false ! video/x-raw,framerate="
            + std::to_string(limits.maxFrameRate)
            + "/1 ! videoconvert ! video/x-raw,format=I420 ! appsink name=sink sync=false max-buffers=2 drop=true";
        GError* parseError = nullptr;
        pipeline_ = gst_parse_launch(description.c_str(), &parseError);
        if (!pipeline_ || parseError) {
            *error = std::string("the ximagesrc pipeline: ") + (parseError ? parseError->message : "not made");
            if (parseError)
                g_error_free(parseError);
            return false;
        }
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &XimagePath::onSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, publication_.source.get(), nullptr);
        gst_object_unref(sink);
        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            *error = "the ximagesrc pipeline did not start";
            return false;
        }

        try {
            connection_ = test::runTask(rtc::createVideoOnlyPeerConnection(), 20s);
        } catch (const std::exception& e) {
            *error = std::string("no peer connection: ") + e.what();
            return false;
        }
        rtc::PeerConnection::Events events;
        events.onIceCandidate = [this](const rtc::IceCandidate& c) {
            Json message = {{"type", "ice"},
                            {"candidate", c.candidate},
                            {"sdpMid", c.sdpMid ? Json(*c.sdpMid) : Json(nullptr)},
                            {"sdpMLineIndex", c.sdpMLineIndex.value_or(0)}};
            if (offerSent_)
                page_.send(message);
            else
                held_.push_back(message);
        };
        connection_->setEvents(events);
        page_.onSignal = [this](const Json& message) { fromPage(message); };

        Json settings = {{"width", width_}, {"height", height_}};
        Json stream = {{"streamId", publication_.streamId},
                       {"ownerTag", "local"},
                       {"audioTracks", Json::array()},
                       {"videoTracks", Json::array({{{"id", publication_.trackId},
                                                     {"label", "Baseline screen"},
                                                     {"kind", "video"},
                                                     {"enabled", true},
                                                     {"settings", settings}}})}};
        const auto encoding = remote::encodingFor(quality_, settings);
        rtc::RtpEncodingParameters native;
        native.maxBitrate = encoding.maxBitrate;
        native.maxFramerate = encoding.maxFramerate;
        native.scaleResolutionDownBy = encoding.scaleResolutionDownBy;
        native.numTemporalLayers = encoding.numTemporalLayers;
        native.priority = encoding.priority;
        try {
            auto media = rtc::quenloNativeStream(stream);
            test::runTask(connection_->addTransceiver(media->getVideoTracks().front(),
                                                      {rtc::TransceiverDirection::sendOnly, {media}, {native}}),
                          20s);
            auto offer = test::runTask(connection_->createOffer(Json::object()), 20s);
            test::runTask(connection_->setLocalDescription(offer), 20s);
            page_.send({{"type", "offer"}, {"sdp", offer.sdp}});
            offerSent_ = true;
            for (const auto& message : std::exchange(held_, {}))
                page_.send(message);
            if (!test::pumpUntil([this] { return answer_.has_value(); }, 30s)) {
                *error = "the page never answered";
                return false;
            }
            test::runTask(connection_->setRemoteDescription({"answer", *answer_}), 20s);
            answered_ = true;
            for (const auto& candidate : std::exchange(pageCandidates_, {}))
                applyCandidate(candidate);
        } catch (const std::exception& e) {
            *error = std::string("the baseline's negotiation failed: ") + e.what();
            return false;
        }
        return true;
    }

    void stop() override
    {
        page_.onSignal = nullptr;
        if (pipeline_) {
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            gst_object_unref(pipeline_);
            pipeline_ = nullptr;
        }
        if (connection_) {
            try {
                test::runTask(connection_->close(), 15s);
                test::runTask(connection_->dispose(), 15s);
            } catch (...) {
            }
            connection_.reset();
        }
        if (publication_.source) {
            rtc::LocalMediaRegistry::instance().withdraw(publication_.streamId, publication_.trackId);
            publication_ = {};
        }
        page_.send({{"type", "close"}});
    }

private:
    static GstFlowReturn onSample(GstAppSink* sink, gpointer data)
    {
        auto* source = static_cast<rtc::LocalVideoSource*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample)
            return GST_FLOW_OK;
        GstVideoInfo info;
        GstVideoFrame frame;
        if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample))
            && gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
            source->pushI420(GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame),
                             static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                             GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
                             static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1)),
                             GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1),
                             static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 2)),
                             GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 2));
            gst_video_frame_unmap(&frame);
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    void fromPage(const Json& message)
    {
        const std::string type = message.value("type", "");
        if (type == "answer") {
            answer_ = message.at("sdp").get<std::string>();
        } else if (type == "ice") {
            rtc::IceCandidate candidate{message.at("candidate").get<std::string>(),
                                        message.at("sdpMid").is_null()
                                            ? std::nullopt
                                            : std::optional<std::string>(message.at("sdpMid").get<std::string>()),
                                        message.at("sdpMLineIndex").is_null()
                                            ? std::nullopt
                                            : std::optional<int>(message.at("sdpMLineIndex").get<int>())};
            if (answered_)
                applyCandidate(candidate);
            else
                pageCandidates_.push_back(candidate);
        } else if (type == "log") {
            std::fprintf(stderr, "page: %s\n", message.value("text", "").c_str());
        }
    }

    void applyCandidate(const rtc::IceCandidate& candidate)
    {
        auto task = connection_->addCandidate(candidate);
        (void)task;
    }

    BenchPage& page_;
    remote::VideoQuality quality_;
    std::string display_;
    int width_;
    int height_;
    rtc::LocalVideoPublication publication_;
    GstElement* pipeline_ = nullptr;
    std::shared_ptr<rtc::PeerConnection> connection_;
    bool offerSent_ = false;
    bool answered_ = false;
    std::vector<Json> held_;
    std::optional<std::string> answer_;
    std::vector<rtc::IceCandidate> pageCandidates_;
};

} // namespace

std::unique_ptr<SharePath> makeXimagePath(BenchPage& page, remote::VideoQuality quality, const std::string& display,
                                          int screenWidth, int screenHeight)
{
    return std::make_unique<XimagePath>(page, quality, display, screenWidth, screenHeight);
}

} // namespace quenlo::sharebench
