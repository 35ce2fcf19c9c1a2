#include "remote_capture/rtc_shared_instance.h"

#include "quenlo/rtc/webrtc_runtime.h"

namespace quenlo::host {

namespace {

// The video sink of one published track: hands each frame's planes to the layer's source, which
// copies them into every sender's queue without blocking.
class RegistrySink final : public LocalVideoSink {
public:
    explicit RegistrySink(std::shared_ptr<rtc::LocalVideoSource> source) : source_(std::move(source)) {}
    void OnFrame(const std::shared_ptr<const RtcVideoFrame>& frame) override
    {
        if (!frame)
            return;
        const int cw = (frame->width() + 1) / 2;
        if (!source_->pushI420(frame->width(), frame->height(), frame->y().data(), frame->width(), frame->u().data(),
                               cw, frame->v().data(), cw))
            throw std::runtime_error("local video track withdrawn");
    }

private:
    std::shared_ptr<rtc::LocalVideoSource> source_;
};

} // namespace

RtcSharedInstance::RtcSharedInstance() = default;
RtcSharedInstance::~RtcSharedInstance() = default;

PublishedLocalVideo RtcSharedInstance::PublishLocalVideo(bool, std::function<bool()> onClosed)
{
    auto published = rtc::LocalMediaRegistry::instance().publishVideo(std::move(onClosed));
    PublishedLocalVideo out{published.streamId, published.trackId, nullptr};
    if (!published.source)
        return out;
    out.publication = std::make_shared<StreamPublication>();
    out.publication->sink = std::make_shared<RegistrySink>(published.source);
    return out;
}

bool RtcSharedInstance::IsLocalTrackLive(const std::string& trackId)
{
    return rtc::LocalMediaRegistry::instance().isTrackLive(trackId);
}

bool RtcSharedInstance::WithdrawLocalStream(const std::string& streamId, const std::string& trackId)
{
    return rtc::LocalMediaRegistry::instance().withdraw(streamId, trackId);
}

} // namespace quenlo::host
