// The whole screen-share chain with nothing faked but the phone: the host program's real capture
// coordinator publishing through the WebRTC layer's shared instance on the process's private X
// server, the application's real capture client over the in-process channel, and the share exactly
// as the workspace makes it (makeHostScreenShare: capture controller and screen peer on the layer's
// video-only connection). The phone speaks the media signalling from its side (its own binding
// reassembling the computer's fragment lines and cutting its own) and answers with a receiving
// webrtcbin on 127.0.0.1 that decodes the video, answers frame probes with its decoded-frame count
// and sends remote input once the desktop user granted control.
#include "core/control_session.h"
#include "core/frame.h"
#include "core/method_channel.h"
#include "core/random_id.h"
#include "core/session_guard.h"
#include "core/shared_result.h"
#include "remote/host_screen_share.h"
#include "remote/host_share_parts.h"
#include "remote/remote_messages.h"
#include "remote/remote_signaling.h"
#include "remote/webrtc_receiver.h"
#include "remote/windows_scoped_capture_backend.h"

#include "quenlo/rtc/webrtc_runtime.h"
#include "remote_capture/rtc_shared_instance.h"
#include "remote_capture/windows_capture_coordinator.h"
#include "support/run_task.h"
#include "support/x_client_window.h"
#include "support/xvfb.h"

#include <QObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quenlo::test {
namespace {

using namespace std::chrono_literals;
using remote::HostScreenShare;
using remote::HostShareState;
using remote::RemoteSignaling;
using remote::VideoQuality;

const std::string kSession = "phone-1";

QCoro::Task<bool> awaitShared(SharedResult<bool> result)
{
    co_return co_await result;
}

std::int64_t stopwatch()
{
    return systemClock().nowMicros();
}

// The phone: its end of the media signalling and a receiving webrtcbin. Messages travel through
// both bindings as fragment lines, one event-loop turn per line, as they would over the phone's
// line; nothing reaches the share except what the computer's binding reassembled and checked.
class SignalingPhone {
public:
    explicit SignalingPhone(const std::string& epoch)
        : desk_(epoch, stopwatch, kSession), phone_(epoch, stopwatch, kSession)
    {
        receiver.onCandidate = [this](const std::string& candidate, int mline) {
            Json message = Json::object();
            message["type"] = "ice";
            message["candidate"] = candidate;
            message["sdpMid"] = nullptr;
            message["sdpMLineIndex"] = mline;
            send(message);
        };
    }

    // The share's send function: the computer's binding cuts the message into lines for the phone.
    bool fromComputer(const Json& message)
    {
        std::vector<Json> lines;
        try {
            lines = desk_.encode(message);
        } catch (...) {
            return false;
        }
        for (auto& line : lines)
            post([this, line] {
                std::optional<Json> whole;
                try {
                    whole = phone_.accept(line);
                } catch (...) {
                    ++brokenLines;
                }
                if (whole)
                    handle(*whole);
            });
        return true;
    }

    // One message of the phone to the computer, through both bindings to the share.
    void send(const Json& message)
    {
        std::vector<Json> lines;
        try {
            lines = phone_.encode(message);
        } catch (...) {
            ++refusedByPhoneBinding;
            return;
        }
        for (auto& line : lines)
            post([this, line] {
                std::optional<Json> whole;
                try {
                    whole = desk_.accept(line);
                } catch (...) {
                    ++brokenLines;
                }
                if (whole && share) {
                    auto task = share->receive(std::move(*whole));
                    (void)task;
                }
            });
    }

    void input(std::int64_t sequence, const std::string& command, Json payload)
    {
        Json message = Json::object();
        message["type"] = "remote_input";
        message["epoch"] = phone_.epoch();
        message["source"] = source;
        message["revision"] = 1;
        message["token"] = token;
        message["sequence"] = sequence;
        message["command"] = command;
        message["payload"] = std::move(payload);
        send(message);
    }

    int count(const std::string& type) const
    {
        const auto it = received.find(type);
        return it == received.end() ? 0 : it->second;
    }

    WebRtcReceiver receiver;
    HostScreenShare* share = nullptr;
    bool answerProbes = true;
    int receiptsSent = 0;
    int brokenLines = 0;
    int refusedByPhoneBinding = 0;
    std::map<std::string, int> received;
    std::optional<Json> screenInfo;
    std::string source;
    std::string token;
    std::int64_t generation = 0;
    std::map<std::int64_t, bool> inputResults;
    std::vector<std::int64_t> revokedGenerations;

private:
    void post(std::function<void()> work)
    {
        QMetaObject::invokeMethod(&context_, std::move(work), Qt::QueuedConnection);
    }

    void handle(const Json& message)
    {
        const auto type = message.at("type").get<std::string>();
        ++received[type];
        if (type == "offer") {
            auto task = answer(message.at("sdp").get<std::string>());
            (void)task;
        } else if (type == "ice") {
            const auto& index = message.at("sdpMLineIndex");
            receiver.addCandidate(message.at("candidate").get<std::string>(), index.is_null() ? 0 : index.get<int>());
        } else if (type == "frame_probe") {
            // A receipt proves a frame decoded since the last one; with none new the phone stays quiet.
            const std::int64_t decoded = receiver.framesDecoded();
            if (!answerProbes || decoded <= lastReceipt_)
                return;
            lastReceipt_ = decoded;
            Json receipt = Json::object();
            receipt["type"] = "frame_receipt";
            receipt["nonce"] = message.at("nonce");
            receipt["decodedCount"] = decoded;
            ++receiptsSent;
            send(receipt);
        } else if (type == "screen_info") {
            screenInfo = message;
            source = message.at("source").get<std::string>();
        } else if (type == "control_grant") {
            token = message.at("token").get<std::string>();
            generation = message.at("generation").get<std::int64_t>();
        } else if (type == "control_revoke") {
            revokedGenerations.push_back(message.at("generation").get<std::int64_t>());
        } else if (type == "input_result") {
            inputResults[message.at("sequence").get<std::int64_t>()] = message.at("accepted").get<bool>();
        }
    }

    QCoro::Task<void> answer(std::string offer)
    {
        auto answering = receiver.answer(std::move(offer));
        std::string sdp = co_await std::move(answering);
        Json message = Json::object();
        message["type"] = "answer";
        message["sdp"] = sdp;
        send(message);
    }

    RemoteSignaling desk_;  // the computer's binding for this phone
    RemoteSignaling phone_; // the phone's own
    std::int64_t lastReceipt_ = 0;
    QObject context_; // queued lines die with the phone
};

class HostShareChainXvfb : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!WebRtcReceiver::available(&why))
            GTEST_SKIP() << why;
        // The process's own X server (1280×800), shared with the other X tests of this program:
        // the system input port is opened once per process on the display it first finds.
        if (!sharedXvfbDisplay(&why))
            GTEST_SKIP() << "no X server for this test: " << why;
        rtc::setIceAddresses({"127.0.0.1"});
        instance_ = std::make_unique<host::RtcSharedInstance>();
        coordinator_ = std::make_unique<host::WindowsCaptureCoordinator>(&messenger_, instance_.get(),
                                                                         instance_->GetTaskPoster(), true);
    }

    void TearDown() override
    {
        if (phone)
            phone->share = nullptr;
        if (share) {
            runTask(awaitShared(share->close()), 10s);
            share.reset();
        }
        phone.reset();
        if (coordinator_)
            coordinator_->Shutdown();
        coordinator_.reset();
        instance_.reset();
    }

    std::shared_ptr<remote::WindowsScopedCaptureBackend> backend()
    {
        return remote::WindowsScopedCaptureBackend::create(messenger_, systemClock());
    }

    // The picker's preparation, then the share the workspace makes for the chosen screen, started.
    // False (with a skip) where the WebRTC layer does not come up here.
    bool startShare(VideoQuality quality)
    {
        auto prepared = backend();
        const auto screens = runTask(prepared->screens());
        EXPECT_EQ(screens.size(), 1u);
        if (screens.size() != 1)
            return false;
        const std::string epoch = randomId();
        phone = std::make_unique<SignalingPhone>(epoch);
        share = remote::makeHostScreenShare(
            prepared, epoch, [] {}, [this](const std::string&) { ++stops; }, quality,
            [this](const Json& message) { return phone->fromComputer(message); }, kSession, screens[0].id,
            systemClock());
        phone->share = share.get();
        const bool started = runTask(awaitShared(share->start()), 20s);
        EXPECT_TRUE(started) << share->supportCode().value_or("no failure");
        return started;
    }

    // The share is closed honestly, and the host holds no scope: a new preparation lists the screen.
    void closeAndExpectAllFreed()
    {
        phone->share = nullptr;
        EXPECT_TRUE(runTask(awaitShared(share->close()), 10s));
        EXPECT_TRUE(share->released());
        EXPECT_EQ(share->state(), HostShareState::closed);
        EXPECT_EQ(stops, 1);
        EXPECT_EQ(rtc::livePeerConnectionCount(), 0);
        share.reset();
        auto next = backend();
        EXPECT_EQ(runTask(next->screens()).size(), 1u) << "the host's scope was freed";
        runTask(next->discardPreparation().wait());
    }

    bool watching()
    {
        return share->state() == HostShareState::sending && share->viewerCurrent() && phone->receiptsSent >= 3
               && phone->receiver.framesDecoded() >= 10;
    }

    std::unique_ptr<SignalingPhone> phone;
    std::unique_ptr<HostScreenShare> share;
    int stops = 0;

private:
    core::BinaryMessenger messenger_;
    std::unique_ptr<host::RtcSharedInstance> instance_;
    std::unique_ptr<host::WindowsCaptureCoordinator> coordinator_;
};

TEST_F(HostShareChainXvfb, ThePhoneDecodesTheScreenAtThePresetSizeAndItsReceiptsKeepTheViewCurrent)
{
    // The 1280×800 screen scaled down until both sides fit the preset's bounds, sides even.
    struct Case {
        VideoQuality quality;
        int width;
        int height;
    };
    const Case cases[] = {
        {VideoQuality::economy, 864, 540},  // 800 / 540: the short side binds
        {VideoQuality::balanced, 1152, 720}, // 800 / 720
        {VideoQuality::detail, 1280, 800},  // fits 1920×1080 as it is
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(remote::qualityName(c.quality)));
        stops = 0;
        ASSERT_TRUE(startShare(c.quality));
        ASSERT_TRUE(phone->screenInfo);
        const auto geometry = remote::RemoteScreenGeometry::fromMap(phone->screenInfo->at("geometry"));
        EXPECT_EQ(geometry.screen(), (remote::RemoteRect{0, 0, 1280, 800}));

        ASSERT_TRUE(pumpUntil([&] { return watching(); }, 30s))
            << "state " << remote::hostShareStateName(share->state()) << ", decoded "
            << phone->receiver.framesDecoded() << ", receipts " << phone->receiptsSent << ", support code "
            << share->supportCode().value_or("none");
        EXPECT_EQ(phone->count("offer"), 1);
        EXPECT_EQ(phone->count("screen_info"), 1);
        EXPECT_EQ(phone->receiver.lastWidth(), c.width);
        EXPECT_EQ(phone->receiver.lastHeight(), c.height);
        EXPECT_TRUE(share->viewerConfirmed());

        // The view is current for a second after each answered challenge: well past that, the
        // phone's receipts still hold it, and the video keeps coming.
        const int decodedBefore = phone->receiver.framesDecoded();
        pumpFor(1500ms);
        EXPECT_TRUE(share->viewerCurrent());
        EXPECT_TRUE(share->probing());
        EXPECT_GT(phone->receiver.framesDecoded(), decodedBefore);
        EXPECT_EQ(phone->brokenLines, 0);
        EXPECT_FALSE(share->failure());

        closeAndExpectAllFreed();
    }
}

TEST_F(HostShareChainXvfb, TheDesktopUsersGrantLetsThePhoneMoveTheRealPointerUntilItStopsWatching)
{
    ASSERT_TRUE(startShare(VideoQuality::balanced));
    ASSERT_TRUE(pumpUntil([&] { return watching(); }, 30s)) << share->supportCode().value_or("no failure");

    // The phone's control session on the phone host, kept alive by its heartbeats.
    SessionGuard guard(systemClock(), [](ControlSession&) {}, [](ControlSession&) {},
                       std::set<ControlMode>{ControlMode::mouse, ControlMode::keyboard});
    auto control = guard.approve({ControlMode::mouse, ControlMode::keyboard}, "device-1", randomId(), kSession,
                                 "account-1", true);
    ASSERT_TRUE(control);
    std::int64_t beat = 0;
    QTimer heartbeats;
    QObject::connect(&heartbeats, &QTimer::timeout, [&] {
        guard.accept(Frame(control->id(), control->epoch(), ++beat, Command::heartbeat, Json::object()), false);
    });
    heartbeats.start(100);

    // Only the desktop user's grant gives control; the phone learns its token from "control_grant".
    ASSERT_TRUE(share->canGrantControl());
    const auto token = runTask(share->grantOwnedControl(guard), 10s);
    ASSERT_TRUE(token);
    ASSERT_TRUE(pumpUntil([&] { return phone->token == *token; }, 5s));
    EXPECT_EQ(phone->generation, share->controlGeneration());
    EXPECT_TRUE(guard.externalLease()) << "desktop input is borrowed for the grant";

    XClientWindow window(nullptr, 100, 100, 400, 300);
    std::int64_t sequence = 0;
    for (auto [x, y] : {std::pair{150, 170}, {1279, 799}, {0, 0}, {733, 411}}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        phone->input(++sequence, "point", Json{{"x", x}, {"y", y}});
        const auto answered = sequence;
        ASSERT_TRUE(pumpUntil([&] { return phone->inputResults.count(answered) == 1; }, 5s));
        EXPECT_TRUE(phone->inputResults[answered]);
        EXPECT_TRUE(pumpUntil([&] { return window.pointer() == std::make_pair(x, y); }, 2s))
            << "pointer at " << window.pointer().first << "," << window.pointer().second;
    }
    // A point off the captured screen is refused and control stays.
    phone->input(++sequence, "point", Json{{"x", 1280}, {"y", 0}});
    const auto offScreen = sequence;
    ASSERT_TRUE(pumpUntil([&] { return phone->inputResults.count(offScreen) == 1; }, 5s));
    EXPECT_FALSE(phone->inputResults[offScreen]);
    EXPECT_EQ(window.pointer(), std::make_pair(733, 411));
    EXPECT_TRUE(share->remainingInputLifetime());
    EXPECT_TRUE(phone->revokedGenerations.empty());

    // The phone stops proving it watches: within a second or so the view lapses, control is
    // revoked towards the phone and the borrowed input goes back, while the video goes on.
    phone->answerProbes = false;
    ASSERT_TRUE(pumpUntil([&] { return !share->viewerCurrent() && !phone->revokedGenerations.empty(); }, 5s));
    EXPECT_EQ(phone->revokedGenerations, std::vector<std::int64_t>{phone->generation});
    EXPECT_TRUE(pumpUntil([&] { return !share->controlCleanupPending() && !guard.externalLease(); }, 5s));
    EXPECT_FALSE(share->remainingInputLifetime());
    EXPECT_FALSE(share->canGrantControl());
    const int decodedAtLapse = phone->receiver.framesDecoded();
    pumpFor(600ms);
    EXPECT_GT(phone->receiver.framesDecoded(), decodedAtLapse) << "the video goes on";
    EXPECT_EQ(share->state(), HostShareState::sending);
    EXPECT_FALSE(share->failure());
    heartbeats.stop();

    closeAndExpectAllFreed();
}

} // namespace
} // namespace quenlo::test
