// The whole screen-share chain with nothing faked but the phone (share_chain_rig.h): the host
// program's real capture coordinator on the process's private X server, the application's real
// capture client, the share exactly as the workspace makes it, and a phone that speaks the media
// signalling through its own binding and answers with a receiving webrtcbin on 127.0.0.1.
#include "core/protocol/control_session.h"
#include "core/protocol/frame.h"
#include "core/random_id.h"
#include "core/protocol/session_guard.h"
#include "remote/remote_messages.h"
#include "remote/share_chain_rig.h"

#include "support/run_task.h"
#include "support/x_client_window.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quenlo::test {
namespace {

using namespace std::chrono_literals;
using remote::HostShareState;
using remote::VideoQuality;

const std::string& kSession = kChainSession;

using HostShareChainXvfb = ShareChainTest;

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
        ASSERT_TRUE(startShare(c.quality)) << outcome();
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
        // A frame decoded since, however many a loaded machine managed meanwhile.
        EXPECT_TRUE(pumpUntil([&] { return phone->receiver.framesDecoded() > decodedBefore; }, 20s))
            << "no frame decoded in 20 s after the view's second";
        EXPECT_EQ(phone->brokenLines, 0);
        EXPECT_FALSE(share->failure());

        closeAndExpectAllFreed();
    }
}

TEST_F(HostShareChainXvfb, TheDesktopUsersGrantLetsThePhoneMoveTheRealPointerUntilItStopsWatching)
{
    ASSERT_TRUE(startShare(VideoQuality::balanced)) << outcome();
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
        EXPECT_TRUE(pumpUntil([&, x = x, y = y] { return window.pointer() == std::make_pair(x, y); }, 2s))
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
    EXPECT_TRUE(pumpUntil([&] { return phone->receiver.framesDecoded() > decodedAtLapse; }, 20s))
        << "the video goes on: no frame decoded in 20 s after the view lapsed";
    EXPECT_EQ(share->state(), HostShareState::sending);
    EXPECT_FALSE(share->failure());
    heartbeats.stop();

    closeAndExpectAllFreed();
}

} // namespace
} // namespace quenlo::test
