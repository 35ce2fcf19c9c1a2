#include "remote/fake_capture_host.h"

#include "remote/capture_channel_values.h"

#include <stdexcept>

namespace quenlo::test {

using core::EncodableList;
using core::EncodableMap;
using core::EncodableValue;

const EncodableValue& CaptureCall::arg(const std::string& key) const
{
    const auto* value = remote::findEntry(args, key);
    if (!value)
        throw std::runtime_error("missing argument " + key);
    return *value;
}

std::string CaptureCall::text(const std::string& key) const
{
    const auto* value = arg(key).as<std::string>();
    return value ? *value : std::string();
}

FakeCaptureHost::FakeCaptureHost()
{
    responders["quenloPrepareScreens"] = [this](CaptureCall& call) {
        call.result->success(prepareReply(call.text("scope"), screens));
    };
    responders["quenloCaptureScreen"] = [this](CaptureCall& call) {
        const FakeScreen* s = screen(call.text("sourceId"));
        if (!s) {
            call.result->error("capture_source_unavailable", remote::kCaptureUnavailableMessage);
            return;
        }
        call.result->success(captureReply(call.text("scope"), s->id, s->width, s->height));
    };
    responders["quenloScreenStatus"] = [](CaptureCall& call) {
        call.result->success(EncodableMap{{"scope", call.text("scope")}, {"sourceId", call.text("sourceId")}, {"alive", true}});
    };
    for (const char* yes : {"quenloQuiesceScreen", "quenloCancelScreens", "quenloGrantInput", "quenloRevokeInput",
                            "quenloMoveInput", "quenloDispatchInput"})
        responders[yes] = [](CaptureCall& call) { call.result->success(true); };
    responders["quenloInputClock"] = [](CaptureCall& call) { call.result->success(EncodableValue(std::int64_t{5'000'000})); };

    channel_.setMethodCallHandler([this](const core::MethodCall& methodCall, std::unique_ptr<core::MethodResult> result) {
        auto call = std::make_shared<CaptureCall>();
        call->method = methodCall.method;
        if (const auto* map = methodCall.arguments.as<EncodableMap>())
            call->args = *map;
        call->result = std::shared_ptr<core::MethodResult>(std::move(result));
        calls.push_back(call);
        auto it = responders.find(call->method);
        if (it == responders.end()) {
            call->result->notImplemented();
            return;
        }
        auto responder = it->second;
        responder(*call);
    });
}

FakeCaptureHost::~FakeCaptureHost()
{
    channel_.setMethodCallHandler({});
}

std::vector<std::string> FakeCaptureHost::methods() const
{
    std::vector<std::string> out;
    for (const auto& call : calls)
        out.push_back(call->method);
    return out;
}

int FakeCaptureHost::count(const std::string& method) const
{
    int n = 0;
    for (const auto& call : calls)
        n += call->method == method ? 1 : 0;
    return n;
}

std::shared_ptr<CaptureCall> FakeCaptureHost::last(const std::string& method) const
{
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if ((*it)->method == method)
            return *it;
    return nullptr;
}

const FakeScreen* FakeCaptureHost::screen(const std::string& id) const
{
    for (const auto& s : screens)
        if (s.id == id)
            return &s;
    return nullptr;
}

EncodableValue FakeCaptureHost::prepareReply(const std::string& scope, const std::vector<FakeScreen>& screens)
{
    EncodableList sources;
    for (const auto& s : screens)
        sources.push_back(EncodableMap{{"id", s.id}, {"name", s.name}, {"width", s.width}, {"height", s.height}});
    return EncodableMap{{"scope", scope}, {"sources", sources}};
}

EncodableMap FakeCaptureHost::streamDescription(std::int32_t width, std::int32_t height)
{
    return EncodableMap{{"streamId", "stream-1"},
                        {"ownerTag", "local"},
                        {"audioTracks", EncodableList{}},
                        {"videoTracks", EncodableList{EncodableMap{{"id", "track-1"},
                                                                   {"label", "Approved screen"},
                                                                   {"kind", "video"},
                                                                   {"enabled", true},
                                                                   {"settings", EncodableMap{{"width", width}, {"height", height}}}}}}};
}

EncodableValue FakeCaptureHost::captureReply(const std::string& scope, const std::string& sourceId, std::int32_t width,
                                             std::int32_t height)
{
    const EncodableMap screenRect{{"left", 0}, {"top", 0}, {"width", width}, {"height", height}};
    const EncodableMap desktopRect{{"left", 0}, {"top", 0}, {"width", width + 1280}, {"height", height}};
    return EncodableMap{{"scope", scope},
                        {"sourceId", sourceId},
                        {"geometry", EncodableMap{{"screen", screenRect}, {"desktop", desktopRect}}},
                        {"stream", streamDescription(width, height)}};
}

void FakeCaptureHost::hold(const std::string& method)
{
    responders[method] = [](CaptureCall&) {};
}

void FakeCaptureHost::answer(const std::string& method, EncodableValue value)
{
    responders[method] = [value](CaptureCall& call) { call.result->success(value); };
}

void FakeCaptureHost::fail(const std::string& method, const std::string& code)
{
    responders[method] = [code](CaptureCall& call) { call.result->error(code, remote::kCaptureUnavailableMessage); };
}

QCoro::Task<void> FakeCaptureStream::stopTrack(std::size_t)
{
    ++log_->trackStops;
    if (log_->failTrackStop)
        throw std::runtime_error("track did not stop");
    co_return;
}

QCoro::Task<void> FakeCaptureStream::dispose()
{
    ++log_->disposals;
    if (log_->failDispose)
        throw std::runtime_error("stream not disposed");
    co_return;
}

remote::CaptureWebRtc FakeWebRtc::runtime()
{
    return remote::CaptureWebRtc{
        [this]() -> QCoro::Task<void> {
            ++initializations;
            co_return;
        },
        [this](const EncodableMap& description) -> remote::CaptureStream {
            const auto* video = remote::findEntry(description, "videoTracks")->as<EncodableList>();
            const auto* audio = remote::findEntry(description, "audioTracks")->as<EncodableList>();
            const auto* id = remote::findEntry(description, "streamId")->as<std::string>();
            auto stream = std::make_shared<FakeCaptureStream>(*id, video->size() + extraVideoTracks,
                                                              audio->size() + extraAudioTracks, log);
            made.push_back(stream);
            return stream;
        },
    };
}

} // namespace quenlo::test
