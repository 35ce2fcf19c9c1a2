#include "capture/capture_test_support.h"

#include "support/run_task.h"

namespace quenlo::test {

void RecordingSink::OnFrame(const std::shared_ptr<const host::RtcVideoFrame>& frame)
{
    std::lock_guard lock(mutex_);
    frames_.push_back(frame);
}

std::vector<std::shared_ptr<const host::RtcVideoFrame>> RecordingSink::frames()
{
    std::lock_guard lock(mutex_);
    return frames_;
}

std::size_t RecordingSink::count()
{
    std::lock_guard lock(mutex_);
    return frames_.size();
}

std::shared_ptr<const host::RtcVideoFrame> RecordingSink::last()
{
    std::lock_guard lock(mutex_);
    return frames_.empty() ? nullptr : frames_.back();
}

RecordingSharedInstance::RecordingSharedInstance() = default;
RecordingSharedInstance::~RecordingSharedInstance() = default;

host::PublishedLocalVideo RecordingSharedInstance::PublishLocalVideo(bool, std::function<bool()> closed)
{
    const int n = ++publishCount;
    onClosed = std::move(closed);
    host::PublishedLocalVideo out;
    out.streamId = "stream-" + std::to_string(n);
    out.trackId = "track-" + std::to_string(n);
    if (!publishRefuses.load()) {
        publication = std::make_shared<host::StreamPublication>();
        publication->sink = sink;
        out.publication = publication;
    }
    return out;
}

bool RecordingSharedInstance::IsLocalTrackLive(const std::string&)
{
    return trackLive.load();
}

bool RecordingSharedInstance::WithdrawLocalStream(const std::string& streamId, const std::string& trackId)
{
    withdrawals.emplace_back(streamId, trackId);
    return withdrawAnswer.load();
}

std::optional<core::MethodReply> callChannel(core::MethodChannel& channel, const std::string& method,
                                             core::EncodableValue arguments, std::chrono::milliseconds limit)
{
    auto reply = std::make_shared<std::optional<core::MethodReply>>();
    channel.invokeMethod(method, std::move(arguments), [reply](const core::MethodReply& r) { *reply = r; });
    pumpUntil([reply] { return reply->has_value(); }, limit);
    return *reply;
}

const core::EncodableValue& at(const core::EncodableValue& map, const std::string& key)
{
    const auto* m = map.as<core::EncodableMap>();
    if (!m)
        throw std::runtime_error("not a map at " + key);
    auto it = m->find(core::EncodableValue(key));
    if (it == m->end())
        throw std::runtime_error("missing " + key);
    return it->second;
}

} // namespace quenlo::test
