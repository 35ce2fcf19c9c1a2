#pragma once
// The WebRTC layer's shared instance as the capture coordinator sees it: frames the coordinator
// publishes go into the layer's local media registry, and from there into the appsrc of every
// peer connection that sends the track.
#include "remote_capture/webrtc_shared_instance.h"

#include <QObject>

namespace quenlo::host {

class RtcSharedInstance final : public WebRtcSharedInstance {
public:
    // The task poster runs tasks on the thread this instance is created on (the UI thread).
    RtcSharedInstance();
    ~RtcSharedInstance() override;

    TaskPoster* GetTaskPoster() override { return &poster_; }
    PublishedLocalVideo PublishLocalVideo(bool screen, std::function<bool()> onClosed) override;
    bool IsLocalTrackLive(const std::string& trackId) override;
    bool WithdrawLocalStream(const std::string& streamId, const std::string& trackId) override;

private:
    QObject target_;
    QtTaskPoster poster_{&target_};
};

} // namespace quenlo::host
