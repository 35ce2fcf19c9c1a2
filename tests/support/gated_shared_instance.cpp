#include "support/gated_shared_instance.h"

#include "quenlo/rtc/webrtc_runtime.h"

#include <stdexcept>

namespace quenlo::test {

namespace {

// The frames of one published track, passed on to the layer's sink unless the gate is shut.
class GateSink final : public host::LocalVideoSink {
public:
    GateSink(std::shared_ptr<host::LocalVideoSink> inner, std::string trackId,
             std::shared_ptr<std::atomic<bool>> shut, std::shared_ptr<std::atomic<std::int64_t>> dropped)
        : inner_(std::move(inner)), trackId_(std::move(trackId)), shut_(std::move(shut)), dropped_(std::move(dropped))
    {
    }

    void OnFrame(const std::shared_ptr<const host::RtcVideoFrame>& frame) override
    {
        if (!shut_->load()) {
            inner_->OnFrame(frame);
            return;
        }
        // A withdrawn track still refuses, as the layer's own sink does, so the host's frame
        // session ends the same way with the gate shut.
        if (!rtc::LocalMediaRegistry::instance().isTrackLive(trackId_))
            throw std::runtime_error("local video track withdrawn");
        ++*dropped_;
    }

private:
    std::shared_ptr<host::LocalVideoSink> inner_;
    std::string trackId_;
    std::shared_ptr<std::atomic<bool>> shut_;
    std::shared_ptr<std::atomic<std::int64_t>> dropped_;
};

} // namespace

host::PublishedLocalVideo GatedSharedInstance::PublishLocalVideo(bool screen, std::function<bool()> onClosed)
{
    auto published = inner_.PublishLocalVideo(screen, std::move(onClosed));
    if (published.publication && published.publication->sink)
        published.publication->sink =
            std::make_shared<GateSink>(published.publication->sink, published.trackId, shut_, dropped_);
    return published;
}

} // namespace quenlo::test
