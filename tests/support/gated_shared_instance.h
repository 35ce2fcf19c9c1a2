#pragma once
// The host's shared instance with a gate between the capture and the encoder: while shut, every
// frame the capture delivers is counted and dropped, so the capture stays alive (its frame session
// sees a sink that takes frames) while the encoder gets nothing, which is what a stalled encoder
// looks like to the share. Built into the programs that link the host program's objects (see
// tests/CMakeLists.txt), not into the shared support library.
#include "remote_capture/rtc_shared_instance.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quenlo::test {

class GatedSharedInstance final : public host::WebRtcSharedInstance {
public:
    host::TaskPoster* GetTaskPoster() override { return inner_.GetTaskPoster(); }
    host::PublishedLocalVideo PublishLocalVideo(bool screen, std::function<bool()> onClosed) override;
    bool IsLocalTrackLive(const std::string& trackId) override { return inner_.IsLocalTrackLive(trackId); }
    bool WithdrawLocalStream(const std::string& streamId, const std::string& trackId) override
    {
        return inner_.WithdrawLocalStream(streamId, trackId);
    }

    void shut(bool shut) { shut_->store(shut); }
    std::int64_t dropped() const { return dropped_->load(); }

private:
    host::RtcSharedInstance inner_;
    std::shared_ptr<std::atomic<bool>> shut_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::int64_t>> dropped_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

} // namespace quenlo::test
