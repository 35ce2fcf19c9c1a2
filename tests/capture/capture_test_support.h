#pragma once
// Shared pieces of the capture tests: a recording WebRTC shared instance (real task poster onto
// the test's event loop, a sink that keeps every frame), a blocking channel call that pumps the
// event loop, and small builders for argument maps.
#include "core/method_channel.h"
#include "remote_capture/webrtc_shared_instance.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::test {

class RecordingSink : public host::LocalVideoSink {
public:
    void OnFrame(const std::shared_ptr<const host::RtcVideoFrame>& frame) override;
    std::vector<std::shared_ptr<const host::RtcVideoFrame>> frames();
    std::size_t count();
    std::shared_ptr<const host::RtcVideoFrame> last();

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<const host::RtcVideoFrame>> frames_;
};

class RecordingSharedInstance : public host::WebRtcSharedInstance {
public:
    RecordingSharedInstance();
    ~RecordingSharedInstance() override;

    host::TaskPoster* GetTaskPoster() override { return &poster_; }
    host::PublishedLocalVideo PublishLocalVideo(bool screen, std::function<bool()> onClosed) override;
    bool IsLocalTrackLive(const std::string& trackId) override;
    bool WithdrawLocalStream(const std::string& streamId, const std::string& trackId) override;

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::atomic<int> publishCount{0};
    std::atomic<bool> publishRefuses{false};
    std::atomic<bool> trackLive{true};
    std::atomic<bool> withdrawAnswer{true};
    std::vector<std::pair<std::string, std::string>> withdrawals;
    std::function<bool()> onClosed;
    std::shared_ptr<host::StreamPublication> publication;

private:
    QObject target_;
    host::QtTaskPoster poster_{&target_};
};

// Calls one method and pumps the event loop until its reply (or nothing after `limit`).
std::optional<core::MethodReply> callChannel(core::MethodChannel& channel, const std::string& method,
                                             core::EncodableValue arguments,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10));

inline const std::string kScope = "0123456789abcdef0123456789abcdef";
inline const std::string kOtherScope = "fedcba9876543210fedcba9876543210";

// Reads a nested value of a reply map; throws std::runtime_error when absent or of another kind.
const core::EncodableValue& at(const core::EncodableValue& map, const std::string& key);
template <typename T>
const T& valueAs(const core::EncodableValue& map, const std::string& key)
{
    const auto* v = at(map, key).as<T>();
    if (!v)
        throw std::runtime_error("wrong kind at " + key);
    return *v;
}

} // namespace quenlo::test
