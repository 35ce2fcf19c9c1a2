// The screen peer over the real WebRTC layer, answered by a receiving webrtcbin in this process on
// 127.0.0.1: the video is decoded at the preset's size, the encoded-frame count rises, and an
// answer whose DTLS fingerprint was changed ends as a transport failure with nothing decoded.
#include "core/random_id.h"
#include "remote/remote_peer.h"
#include "remote/webrtc_receiver.h"
#include "support/run_task.h"
#include "support/udp_sockets.h"

#include "quenlo/rtc/webrtc_runtime.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::test {
namespace {

using remote::RemotePeer;
using remote::RemotePeerError;
using remote::RemotePeerState;
using remote::VideoQuality;
using namespace std::chrono_literals;

// A moving test picture pushed into the published track at about 30 frames a second.
class FramePump {
public:
    FramePump(std::shared_ptr<rtc::LocalVideoSource> source, int width, int height)
        : source_(std::move(source)), width_(width), height_(height),
          y_(static_cast<std::size_t>(width * height)),
          u_(static_cast<std::size_t>(((width + 1) / 2) * ((height + 1) / 2)), 128),
          v_(u_.size(), 128)
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { push(); });
        timer_.start(33);
    }

private:
    void push()
    {
        ++tick_;
        for (int row = 0; row < height_; ++row)
            for (int col = 0; col < width_; ++col)
                y_[static_cast<std::size_t>(row * width_ + col)] = static_cast<std::uint8_t>((col + row + tick_ * 8) & 0xff);
        source_->pushI420(width_, height_, y_.data(), width_, u_.data(), (width_ + 1) / 2, v_.data(), (width_ + 1) / 2);
    }

    std::shared_ptr<rtc::LocalVideoSource> source_;
    int width_;
    int height_;
    std::vector<std::uint8_t> y_, u_, v_;
    int tick_ = 0;
    QTimer timer_;
};

// Replaces the first byte of the answer's DTLS fingerprint: the certificate the receiver really
// presents no longer matches what the answer claims.
std::string tamperedFingerprint(std::string sdp)
{
    const std::string key = "a=fingerprint:sha-256 ";
    const auto at = sdp.find(key);
    if (at == std::string::npos)
        return sdp;
    const auto hex = at + key.size();
    sdp[hex] = sdp[hex] == '0' ? '1' : '0';
    return sdp;
}

struct RealRig {
    std::string epoch = randomId();
    WebRtcReceiver receiver;
    rtc::LocalVideoPublication publication;
    std::unique_ptr<FramePump> pump;
    std::unique_ptr<RemotePeer> peer;
    std::vector<std::int64_t> frames;
    int stopped = 0;
    bool captureReleased = false;
    bool tamper = false;
    bool answers = true; // false: the phone takes the offer and never answers
    int answersRefused = 0;

    void make(VideoQuality quality, int width, int height)
    {
        rtc::setIceAddresses({"127.0.0.1"});
        publication = rtc::LocalMediaRegistry::instance().publishVideo([] { return true; });
        ASSERT_TRUE(publication.source);
        pump = std::make_unique<FramePump>(publication.source, width, height);

        RemotePeer::Callbacks callbacks;
        callbacks.send = [this](const Json& message) { return route(message); };
        callbacks.connectionFactory = [] { return rtc::createVideoOnlyPeerConnection(); };
        callbacks.frames = [this](const std::string&, std::int64_t count) { frames.push_back(count); };
        callbacks.stopped = [this](const std::string&) { ++stopped; };
        callbacks.releaseCapture = [this]() -> QCoro::Task<void> {
            pump.reset();
            rtc::LocalMediaRegistry::instance().withdraw(publication.streamId, publication.trackId);
            captureReleased = true;
            co_return;
        };
        peer = std::make_unique<RemotePeer>("phone-1", epoch, quality, std::move(callbacks), systemClock());
        receiver.onCandidate = [this](const std::string& candidate, int mline) {
            if (!peer)
                return;
            auto taken = peer->receive(Json{{"type", "ice"}, {"candidate", candidate}, {"sdpMid", nullptr},
                                            {"sdpMLineIndex", mline}});
            (void)taken;
        };
    }

    Json streamDescription(int width, int height) const
    {
        return Json{{"streamId", publication.streamId},
                    {"ownerTag", "quenlo-capture"},
                    {"audioTracks", Json::array()},
                    {"videoTracks",
                     Json::array({Json{{"id", publication.trackId},
                                       {"label", "screen"},
                                       {"kind", "video"},
                                       {"enabled", true},
                                       {"settings", Json{{"width", width}, {"height", height}}}}})}};
    }

    // The phone's side of the signalling: the offer is answered by the receiver, candidates go to it.
    bool route(const Json& message)
    {
        const auto type = message.at("type").get<std::string>();
        if (type == "offer") {
            if (answers)
                answer(message.at("sdp").get<std::string>());
        } else if (type == "ice") {
            const auto& index = message.at("sdpMLineIndex");
            receiver.addCandidate(message.at("candidate").get<std::string>(), index.is_null() ? 0 : index.get<int>());
        }
        return true;
    }

    QCoro::Task<void> answerTask(std::string offer)
    {
        auto answering = receiver.answer(std::move(offer));
        std::string sdp = co_await std::move(answering);
        if (tamper)
            sdp = tamperedFingerprint(sdp);
        if (!peer)
            co_return;
        // Built outside the await: g++ 12 mis-compiles a braced JSON literal inside co_await.
        Json message = Json::object();
        message["type"] = "answer";
        message["sdp"] = sdp;
        auto receiving = peer->receive(std::move(message));
        const bool taken = co_await std::move(receiving);
        if (!taken)
            ++answersRefused;
    }

    void answer(std::string offer)
    {
        auto task = answerTask(std::move(offer));
        (void)task;
    }
};

class RemotePeerWebRtcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!WebRtcReceiver::available(&why))
            GTEST_SKIP() << why;
    }
};

TEST_F(RemotePeerWebRtcTest, AReceivingPeerDecodesThePresetSizeAndTheEncodedCountRises)
{
    struct Case {
        VideoQuality quality;
        int width;
        int height;
        int decodedWidth;
        int decodedHeight;
    };
    const Case cases[] = {
        {VideoQuality::economy, 1920, 1080, 960, 540},
        {VideoQuality::balanced, 2560, 1440, 1280, 720},
    };
    for (const auto& c : cases) {
        const auto name = std::string(remote::qualityName(c.quality));
        RealRig rig;
        rig.make(c.quality, c.width, c.height);
        ASSERT_TRUE(runTask(rig.peer->start(rtc::quenloNativeStream(rig.streamDescription(c.width, c.height))), 10s))
            << name;
        EXPECT_TRUE(pumpUntil([&] { return rig.peer->state() == RemotePeerState::connected; }, 10s))
            << name << ": " << remote::remotePeerStateName(rig.peer->state());
        EXPECT_TRUE(pumpUntil([&] { return rig.receiver.framesDecoded() >= 10 && rig.frames.size() >= 3; }, 15s))
            << name << ": decoded " << rig.receiver.framesDecoded() << ", reports " << rig.frames.size();
        EXPECT_EQ(rig.receiver.lastWidth(), c.decodedWidth) << name;
        EXPECT_EQ(rig.receiver.lastHeight(), c.decodedHeight) << name;
        for (std::size_t i = 1; i < rig.frames.size(); ++i)
            EXPECT_GT(rig.frames[i], rig.frames[i - 1]) << name;
        EXPECT_EQ(rig.peer->failure(), std::nullopt) << name;
        EXPECT_EQ(rig.peer->mediaId().has_value(), true) << name;

        EXPECT_TRUE(runTask(rig.peer->close(), 10s)) << name;
        EXPECT_EQ(rig.stopped, 1) << name;
        EXPECT_TRUE(rig.captureReleased) << name;
        EXPECT_EQ(rig.peer->state(), RemotePeerState::closed) << name;
        EXPECT_EQ(rtc::livePeerConnectionCount(), 0) << name;
    }
}

TEST_F(RemotePeerWebRtcTest, AnAnswerWithAnotherFingerprintFailsTheTransportAndNothingIsDecoded)
{
    RealRig rig;
    rig.tamper = true;
    rig.make(VideoQuality::economy, 640, 360);
    ASSERT_TRUE(runTask(rig.peer->start(rtc::quenloNativeStream(rig.streamDescription(640, 360))), 10s));
    EXPECT_TRUE(pumpUntil([&] { return rig.peer->state() == RemotePeerState::failed; }, 15s))
        << remote::remotePeerStateName(rig.peer->state());
    EXPECT_EQ(rig.peer->failure(), RemotePeerError::transport);
    EXPECT_EQ(rig.receiver.framesDecoded(), 0);
    EXPECT_TRUE(rig.frames.empty()) << "never connected, so no frames were reported";
    EXPECT_EQ(rig.stopped, 1);
    EXPECT_TRUE(pumpUntil([&] { return rig.captureReleased; }, 10s));
    EXPECT_TRUE(runTask(rig.peer->close(), 10s));
    EXPECT_EQ(rtc::livePeerConnectionCount(), 0);
}

TEST_F(RemotePeerWebRtcTest, WithoutAnAnswerThePeerAloneTimesOutAndItsCloseLeavesNothing)
{
    // On its own the peer's 8-second start wait is what ends a session the phone never answered
    // (inside a share the capture's first-frame wait, begun earlier, ends it first).
    const int socketsBefore = openUdpSockets();
    RealRig rig;
    rig.answers = false;
    rig.make(VideoQuality::economy, 640, 360);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(runTask(rig.peer->start(rtc::quenloNativeStream(rig.streamDescription(640, 360))), 10s));
    ASSERT_TRUE(pumpUntil([&] { return rig.peer->state() == RemotePeerState::failed; }, 15s))
        << remote::remotePeerStateName(rig.peer->state());
    EXPECT_GE(clock.elapsed(), RemotePeer::kStartTimeoutMicros / 1000);
    EXPECT_EQ(rig.peer->failure(), RemotePeerError::timeout);
    EXPECT_EQ(rig.receiver.framesDecoded(), 0);
    EXPECT_TRUE(rig.frames.empty());
    EXPECT_EQ(rig.stopped, 1);
    EXPECT_TRUE(pumpUntil([&] { return rig.captureReleased; }, 10s));
    EXPECT_TRUE(runTask(rig.peer->close(), 10s));
    EXPECT_EQ(rtc::livePeerConnectionCount(), 0);
    rig.peer.reset();
    EXPECT_TRUE(pumpUntil([&] { return openUdpSockets() == socketsBefore; }, 5s))
        << openUdpSockets() << " UDP sockets open, " << socketsBefore << " before";
}

} // namespace
} // namespace quenlo::test
