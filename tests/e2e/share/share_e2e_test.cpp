// The screen share end to end, with Chromium as the phone's video view (see share_e2e_fixture.h):
// each preset's decoded size, the screen description, the phone's receipts holding the view, the
// desktop user's grant of control with points, keys and text landing on the X server, the refusals
// and releases, control revoked while the video goes on, and every close leaving nothing behind.
#include "share_e2e_fixture.h"

#include "remote/remote_messages.h"
#include "support/child_program.h"
#include "support/run_task.h"
#include "support/x_client_window.h"
#include "support/xvfb.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <optional>

#include <X11/keysym.h>

namespace quenlo::test {
namespace {

using namespace std::chrono_literals;
using remote::VideoQuality;

// ---------------------------------------------------------------------------------------------
// The launcher: every other case of this program once more, inside a loopback-only namespace.

// The inode of an X display's socket file in the shared folder (display ":N"), or none.
std::optional<std::uint64_t> displaySocketInode(const std::string& display)
{
    const std::string path = std::string(kXSocketFolder) + "/X" + display.substr(1);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_ino);
}

TEST(ShareE2eNamespace, EveryCaseInALoopbackOnlyNamespace)
{
    if (inShareNamespace())
        GTEST_SKIP() << "the launcher itself does not run inside the namespace";
    const QString unshare = QStandardPaths::findExecutable("unshare");
    const QString ip = QStandardPaths::findExecutable("ip", {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
    if (!phonesim::ChromiumRunner::available())
        GTEST_SKIP() << "chromium is not installed";
    if (unshare.isEmpty() || ip.isEmpty() || ::geteuid() != 0)
        GTEST_SKIP() << "needs root, unshare and ip for a loopback-only network namespace";
    // The cases this run was asked for, without the launcher.
    std::string filter = ::testing::GTEST_FLAG(filter);
    const auto dash = filter.find('-');
    std::string positive = filter.substr(0, dash);
    std::string negative = dash == std::string::npos ? std::string() : filter.substr(dash + 1);
    // The launcher's own pattern only selects the launcher: the others name the cases to run inside
    // (all of them when none does).
    std::string inside;
    for (std::size_t from = 0; from <= positive.size();) {
        const auto colon = std::min(positive.find(':', from), positive.size());
        const std::string pattern = positive.substr(from, colon - from);
        if (!pattern.empty() && pattern.find("ShareE2eNamespace") == std::string::npos)
            inside += (inside.empty() ? "" : ":") + pattern;
        from = colon + 1;
    }
    positive = inside.empty() ? "*" : inside;
    negative = negative.empty() ? "ShareE2eNamespace.*" : negative + ":ShareE2eNamespace.*";
    // A mount namespace too, with the X sockets' folder of its own (loopbackNamespaceScript).
    QStringList arguments{"-n", "-m", "sh", "-c", QString::fromStdString(loopbackNamespaceScript(ip.toStdString())),
                          QCoreApplication::applicationFilePath(),
                          QString::fromStdString("--gtest_filter=" + positive + "-" + negative)};
    // The measurements kept out of the test run (ShareHold) run when asked for by hand.
    if (::testing::GTEST_FLAG(also_run_disabled_tests))
        arguments << "--gtest_also_run_disabled_tests";
    // An X server outside, as another program's would be: its display socket must outlast the run.
    std::string outsideError;
    const auto outside = XvfbServer::start(&outsideError, "640x480x24");
    ASSERT_TRUE(outside) << outsideError;
    // Only its own: other programs' servers may come and go meanwhile.
    const auto socketBefore = displaySocketInode(outside->display());
    ASSERT_TRUE(socketBefore) << outside->display();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUENLO_SHARE_E2E_NAMESPACE", "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(unshare, arguments);
    ASSERT_TRUE(child.waitForStarted());
    // Its output as it comes, so a long run shows where it is.
    QByteArray output;
    QObject::connect(&child, &QProcess::readyRead, [&] {
        const QByteArray chunk = child.readAll();
        output += chunk;
        std::fwrite(chunk.constData(), 1, static_cast<std::size_t>(chunk.size()), stdout);
        std::fflush(stdout);
    });
    ASSERT_TRUE(pumpUntil([&] { return child.state() == QProcess::NotRunning; }, 840s))
        << "the namespace run did not finish";
    output += child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << "cases failed inside the namespace (output above)";
    EXPECT_TRUE(output.contains("[  PASSED  ]")) << output.right(4000).toStdString();
    EXPECT_EQ(displaySocketInode(outside->display()), socketBefore)
        << "the display socket of " << outside->display() << " outside the namespace was replaced or removed";
}

// ---------------------------------------------------------------------------------------------
// Viewing

TEST_F(ShareE2e, EachPresetReachesThePageAtItsSizeAndTheReceiptsKeepTheViewCurrent)
{
    // The 2560×1440 screen down-scaled to each preset's bounds.
    struct Case {
        VideoQuality quality;
        int width;
        int height;
    };
    const Case cases[] = {
        {VideoQuality::economy, 960, 540},
        {VideoQuality::balanced, 1280, 720},
        {VideoQuality::detail, 1920, 1080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(remote::qualityName(c.quality)));
        ASSERT_TRUE(watchShare(c.quality, c.width, c.height))
            << describe() << "\n" << flows->videoMessage().value_or("no message");
        EXPECT_EQ(picker->views.back().screens.size(), 1u);
        EXPECT_EQ(bridge->receivedCount("offer"), 1);
        EXPECT_EQ(bridge->receivedCount("screen_info"), 1);
        EXPECT_GE(bridge->sentCount("frame_receipt"), 1);
        EXPECT_EQ(bridge->connectionState(), "connected");
        EXPECT_TRUE(bridge->signalErrors().empty());

        // The screen description names the shared monitor and the whole desktop.
        ASSERT_TRUE(bridge->screenInfo());
        const auto& info = *bridge->screenInfo();
        EXPECT_EQ(info.at("epoch"), bridge->epoch());
        const auto geometry = remote::RemoteScreenGeometry::fromMap(info.at("geometry"));
        EXPECT_EQ(geometry.screen(), (remote::RemoteRect{0, 0, kShareScreenWidth, kShareScreenHeight}));
        EXPECT_EQ(geometry.desktop(), (remote::RemoteRect{0, 0, kShareScreenWidth, kShareScreenHeight}));

        // A view is current for a second after an answered probe: well past that, the page's
        // receipts still hold it and the video keeps coming. The subject is that time limit of the
        // program itself (a view's currency), so the pause must outlast it; a page whose receipts
        // a machine delays past the second is, truthfully, no longer current.
        const auto decoded = bridge->framesDecoded();
        pumpFor(1500ms);
        EXPECT_TRUE(share->viewerCurrent()) << describe();
        EXPECT_TRUE(share->sending());
        // A frame decoded since, however many a loaded machine managed meanwhile.
        EXPECT_TRUE(pumpUntil([&] { return bridge->framesDecoded() > decoded; }, 20s))
            << "no frame decoded in 20 s after the view's second; " << describe();
        EXPECT_FALSE(share->failure());

        stopAndExpectFreed();
    }
}

// ---------------------------------------------------------------------------------------------
// Control

TEST_F(ShareE2e, TheGrantedPhonePointsTypesAndReleasesOnTheRealDisplay)
{
    ASSERT_TRUE(watchShare(VideoQuality::balanced, 1280, 720)) << describe();
    // Before the desktop user's grant the phone has no token; its input is not even sent.
    EXPECT_TRUE(bridge->controlToken().empty());

    ASSERT_TRUE(grantControl()) << describe();
    EXPECT_EQ(bridge->controlGeneration(), 1);
    EXPECT_TRUE(h.host->guard().externalLease()) << "desktop input is borrowed for the grant";

    XClientWindow window(nullptr, 100, 100, 600, 400);
    // Points land on the exact pixel, corners of the screen included.
    for (auto [x, y] : {std::pair{150, 170}, {kShareScreenWidth - 1, kShareScreenHeight - 1}, {0, 0}, {1733, 911}}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        EXPECT_EQ(inputResult(bridge->point(x, y)), true) << describe();
        EXPECT_TRUE(pumpUntil([&, x = x, y = y] { return window.pointer() == std::make_pair(x, y); }, 2s))
            << "pointer at " << window.pointer().first << "," << window.pointer().second;
    }

    // A point off the shared screen is refused; the pointer stays and so does control.
    const auto offScreen = bridge->point(kShareScreenWidth, 0);
    EXPECT_EQ(inputResult(offScreen), false);
    EXPECT_EQ(window.pointer(), std::make_pair(1733, 911));
    EXPECT_TRUE(share->controlActive());
    EXPECT_TRUE(bridge->revokedGenerations().empty());

    // Keys and text reach the focused X client. One input at a time: each must be admitted within
    // 500 ms of its arrival, which a loaded machine cannot promise for a queue of them.
    window.clear();
    EXPECT_EQ(inputResult(bridge->key("A", true)), true) << describe();
    EXPECT_EQ(inputResult(bridge->key("A", false)), true) << describe();
    EXPECT_EQ(inputResult(bridge->text("Qş€ 42")), true) << describe();
    window.waitFor([](const std::vector<XInputEvent>& events) {
        int presses = 0;
        for (const auto& e : events)
            presses += e.kind == XInputEvent::Kind::keyPress && e.character != 0 ? 1 : 0;
        return presses >= 7;
    });
    EXPECT_EQ(window.typedText(), "aQş€ 42");
    EXPECT_FALSE(window.anyKeyDown());

    // The phone gives control back: answered cleaned, the borrowed input returns, the video goes on.
    bridge->releaseControl();
    ASSERT_TRUE(pumpUntil([&] { return !bridge->releaseResults().empty(); }, 5s)) << describe();
    EXPECT_EQ(bridge->releaseResults().front(), (std::pair<std::int64_t, bool>{1, true}));
    EXPECT_TRUE(pumpUntil([&] { return !share->controlActive() && !share->controlCleanupPending(); }, 5s));
    EXPECT_TRUE(pumpUntil([&] { return !h.host->guard().externalLease(); }, 5s));
    // Input after the release is refused.
    EXPECT_EQ(inputResult(bridge->point(10, 10)), false);
    EXPECT_TRUE(share->sending());
    EXPECT_FALSE(share->failure());

    stopAndExpectFreed();
}

// The phone falls silent one way or the other: control is revoked towards the phone and the
// borrowed input goes back, while the video goes on.
TEST_F(ShareE2e, ControlIsRevokedWhenReceiptsOrHeartbeatsStopWhileTheVideoGoesOn)
{
    struct Case {
        const char* name;
        phonesim::BridgeFaults faults;
        bool viewLapses;
    };
    const Case cases[] = {
        {"no receipts for a second", {.withholdReceipts = true}, true},
        {"no heartbeat for 400 ms", {.silenceHeartbeats = true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(watchShare(VideoQuality::economy, 960, 540)) << describe();
        ASSERT_TRUE(grantControl()) << describe();
        const auto generation = bridge->controlGeneration();
        EXPECT_EQ(inputResult(bridge->point(20, 30)), true);

        bridge->setFaults(c.faults);
        ASSERT_TRUE(pumpUntil([&] { return !bridge->revokedGenerations().empty(); }, 5s)) << describe();
        EXPECT_EQ(bridge->revokedGenerations(), std::vector<std::int64_t>{generation});
        EXPECT_TRUE(pumpUntil([&] { return !share->controlActive() && !share->controlCleanupPending(); }, 5s));
        EXPECT_TRUE(pumpUntil([&] { return !h.host->guard().externalLease(); }, 5s));
        EXPECT_EQ(share->viewerCurrent(), !c.viewLapses);

        const auto decoded = bridge->framesDecoded();
        EXPECT_TRUE(pumpUntil([&] { return bridge->framesDecoded() > decoded; }, 20s))
            << "the video goes on: no frame decoded in 20 s after control ended; " << describe();
        EXPECT_TRUE(share->sending());
        EXPECT_FALSE(share->failure());

        bridge->setFaults({});
        stopAndExpectFreed();
    }
}

// ---------------------------------------------------------------------------------------------
// The command-line phone, as a person tries the share by hand

class ShareE2eCommandLine : public ShareE2e {
protected:
    ShareE2eCommandLine() { pairPhoneInSetUp = false; }
};

TEST_F(ShareE2eCommandLine, TheCommandLinePhoneViewsTheShareAndItsCommandsReachTheDisplay)
{
    const QString program = toolPath(QStringLiteral("phone_sim/quenlo-phone-sim"));
    if (program.isEmpty())
        GTEST_SKIP() << "quenlo-phone-sim is not built";
    QTemporaryDir identity;
    ASSERT_TRUE(identity.isValid());
    const auto account = h.ownerPhone();
    ChildProgram cli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUENLO_PHONE_SIM_TOKEN"), QString::fromStdString(account.token));
    cli.process.setProcessEnvironment(env);
    cli.process.start(program, {"--port", QString::number(h.host->port()), "--fingerprint",
                                QString::fromStdString(h.identity.fingerprint()), "--code",
                                QString::fromStdString(h.host->invite().code()), "--uid",
                                QString::fromStdString(account.uid), "--scope",
                                QString::fromStdString(h.api.persistenceKey()), "--identity", identity.path(),
                                "--activate", "", "--share-view", "headless", "--show-progress"});
    ASSERT_FALSE(cli.waitFor("* share-page started headless").empty());
    ASSERT_FALSE(cli.waitFor("* welcomed").empty());
    ASSERT_TRUE(h.waitFor([&] { return h.host->phones().size() == 1; }));
    session = h.host->phones().front().id;
    ASSERT_TRUE(h.waitFor([&] { return h.host->remoteSignalsReady(session); }));
    ASSERT_FALSE(cli.waitFor("* share-page connected", 60000).empty());

    ASSERT_TRUE(startWatched(VideoQuality::balanced, [&] { return share && share->sending() && share->viewerCurrent(); }))
        << describe();
    EXPECT_FALSE(cli.waitFor("* share-screen 0,0 2560x1440").empty());
    ASSERT_FALSE(cli.waitFor("* share-frame-size 1280x720", 40000).empty());
    EXPECT_FALSE(cli.waitFor("* share-frames ").empty());

    // Before the grant the phone has nothing to send input with.
    cli.process.write("share-point 5 5\n");
    EXPECT_FALSE(cli.waitFor("* share-input 1 not-sent no_control").empty());

    ASSERT_TRUE(flows->canGrant(*share));
    runTask([](std::shared_ptr<workspace::WorkspaceShareFlows> f,
               std::shared_ptr<workspace::ScreenShareControl> s) -> QCoro::Task<void> {
        auto granting = f->grantHostVideoControl(s);
        co_await std::move(granting);
    }(flows, share));
    ASSERT_FALSE(cli.waitFor("* share-control granted 1").empty());

    XClientWindow window(nullptr, 200, 200, 500, 300);
    // One input at a time, as a person taps: each must be admitted within its lateness from its
    // arrival, which a loaded machine cannot promise for the second of two sent together.
    // What the phone said about the share (no secrets: states, counts and input answers), for a
    // failed wait.
    const auto shareLines = [&cli] {
        std::string out;
        for (const auto& line : cli.linesStarting("* share-"))
            if (line.rfind("* share-frames", 0) != 0)
                out += "\n  " + line;
        return out;
    };
    cli.process.write("share-point 321 234\n");
    EXPECT_FALSE(cli.waitFor("* share-input 2 accepted").empty()) << shareLines() << "\n" << describe();
    cli.process.write("share-text Merhaba\n");
    EXPECT_FALSE(cli.waitFor("* share-input 3 accepted").empty()) << shareLines() << "\n" << describe();
    EXPECT_TRUE(pumpUntil([&] { return window.pointer() == std::make_pair(321, 234); }, 2s));
    window.waitFor([](const std::vector<XInputEvent>& events) {
        return std::count_if(events.begin(), events.end(),
                             [](const XInputEvent& e) { return e.kind == XInputEvent::Kind::keyPress; })
            >= 7;
    });
    EXPECT_EQ(window.typedText(), "Merhaba");

    cli.process.write("share-release\n");
    EXPECT_FALSE(cli.waitFor("* share-release 1 cleaned=true").empty());
    EXPECT_TRUE(pumpUntil([&] { return !share->controlActive(); }, 5s));

    // "Durdur" on the computer: the phone sees its binding revoked, and quits cleanly.
    const std::size_t beforeStop = cli.lines.size();
    runTask([](std::shared_ptr<workspace::WorkspaceShareFlows> f,
               std::shared_ptr<workspace::ScreenShareControl> s) -> QCoro::Task<void> {
        auto stopping = f->stopHostVideo(s);
        co_await std::move(stopping);
    }(flows, share));
    EXPECT_FALSE(cli.waitForAfter(beforeStop, "* share-state revoked").empty());
    share.reset();
    cli.process.write("quit\n");
    EXPECT_EQ(cli.waitExit(), 0);
}

// The phone's view in a browser window on the display, as a person watches it: the window is on
// the shared screen itself, so the capture sees it change all the time.
class ShareE2eWindowed : public ShareE2e {
protected:
    ShareE2eWindowed() { bridgeOptions.headless = false; }
};

TEST_F(ShareE2eWindowed, AWindowedViewDecodesTheShareToo)
{
    EXPECT_NE(std::find(bridge->events().begin(), bridge->events().end(), "share-page started window"),
              bridge->events().end());
    ASSERT_TRUE(watchShare(VideoQuality::economy, 960, 540)) << describe();
    stopAndExpectFreed();
}

// ---------------------------------------------------------------------------------------------
// The fingerprint fault of the bridge: one hex digit of the first fingerprint changed, nothing
// else; an answer without one stays as it is.

TEST(ShareBridgeFaults, TamperingChangesOneDigitOfTheFirstFingerprintOnly)
{
    const std::string lower = "v=0\r\na=fingerprint:sha-256 AB:cd:01\r\na=fingerprint:sha-256 00:00\r\n";
    const std::string tampered = phonesim::tamperedFingerprint(lower);
    EXPECT_EQ(tampered, "v=0\r\na=fingerprint:sha-256 0B:cd:01\r\na=fingerprint:sha-256 00:00\r\n");
    const std::string zero = "a=fingerprint:sha-256 0F:11\n";
    EXPECT_EQ(phonesim::tamperedFingerprint(zero), "a=fingerprint:sha-256 1F:11\n");
    for (const std::string unchanged : {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n", "a=fingerprint:sha-256\r\n", ""})
        EXPECT_EQ(phonesim::tamperedFingerprint(unchanged), unchanged);
}

} // namespace
} // namespace quenlo::test
