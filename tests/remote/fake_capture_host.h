#pragma once
// A scripted host end of the capture channel for the client's tests: it records every call with
// its exact argument map and answers through a responder per method (a default host that says yes
// to everything unless a test replaces a responder). A responder may keep the call unanswered
// (the test answers it later, or never, to run into a time limit). Plus a capture stream whose
// tracks and disposal can be told to fail.
#include "core/method_channel.h"
#include "remote/capture_media.h"
#include "remote/windows_scoped_capture_backend.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quenlo::test {

struct CaptureCall {
    std::string method;
    core::EncodableMap args;
    std::shared_ptr<core::MethodResult> result;

    const core::EncodableValue& arg(const std::string& key) const;
    std::string text(const std::string& key) const;
};

struct FakeScreen {
    std::string id;
    std::string name;
    std::int32_t width;
    std::int32_t height;
};

class FakeCaptureHost {
public:
    // Answers the call (or leaves it for later).
    using Responder = std::function<void(CaptureCall& call)>;

    FakeCaptureHost();
    ~FakeCaptureHost();

    core::BinaryMessenger messenger;
    std::vector<FakeScreen> screens{{std::string(32, 'a'), "Display 1", 1920, 1080},
                                    {std::string(32, 'b'), "Display 2", 1280, 1024}};
    std::map<std::string, Responder> responders;
    std::vector<std::shared_ptr<CaptureCall>> calls;

    std::vector<std::string> methods() const;
    int count(const std::string& method) const;
    std::shared_ptr<CaptureCall> last(const std::string& method) const;
    void clearCalls() { calls.clear(); }

    // The default answers.
    static core::EncodableValue prepareReply(const std::string& scope, const std::vector<FakeScreen>& screens);
    static core::EncodableMap streamDescription(std::int32_t width, std::int32_t height);
    static core::EncodableValue captureReply(const std::string& scope, const std::string& sourceId, std::int32_t width,
                                             std::int32_t height);
    const FakeScreen* screen(const std::string& id) const;

    // Leaves every call of `method` unanswered.
    void hold(const std::string& method);
    void answer(const std::string& method, core::EncodableValue value);
    void fail(const std::string& method, const std::string& code);

private:
    core::MethodChannel channel_{messenger, remote::kCaptureChannelName};
};

struct FakeStreamLog {
    int trackStops = 0;
    int disposals = 0;
    bool failTrackStop = false;
    bool failDispose = false;
};

class FakeCaptureStream final : public remote::CaptureMediaStream {
public:
    FakeCaptureStream(std::string id, std::size_t video, std::size_t audio, std::shared_ptr<FakeStreamLog> log)
        : id_(std::move(id)), video_(video), audio_(audio), log_(std::move(log))
    {
    }
    std::string streamId() const override { return id_; }
    std::size_t videoTrackCount() const override { return video_; }
    std::size_t audioTrackCount() const override { return audio_; }
    QCoro::Task<void> stopTrack(std::size_t index) override;
    QCoro::Task<void> dispose() override;
    std::shared_ptr<rtc::MediaStream> plugin() const override { return nullptr; }

private:
    std::string id_;
    std::size_t video_;
    std::size_t audio_;
    std::shared_ptr<FakeStreamLog> log_;
};

// A runtime that initialises at once and makes fake streams from the description's track lists;
// `extraVideoTracks` adds tracks the description did not have (a plugin that misbehaves).
struct FakeWebRtc {
    std::shared_ptr<FakeStreamLog> log = std::make_shared<FakeStreamLog>();
    std::size_t extraVideoTracks = 0;
    std::size_t extraAudioTracks = 0;
    int initializations = 0;
    std::vector<remote::CaptureStream> made;
    remote::CaptureWebRtc runtime();
};

} // namespace quenlo::test
