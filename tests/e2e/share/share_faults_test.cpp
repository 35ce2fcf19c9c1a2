// The share's faults end to end, with Chromium as the phone (see share_e2e_fixture.h): a phone whose
// answer claims another DTLS certificate, a phone that never answers, one that answers twice, an
// encoder that never gets a frame, and the shared monitor switched off (on Xorg with two monitors,
// in a child process of its own). Each ends the share with the message the desktop user is shown,
// nothing reaches the page that should not, and the end leaves nothing behind: the phone's binding
// revoked, no WebRTC pipeline or ICE socket of the share in this process, the host program's
// capture scope freed. (The chain at full GStreamer debugging runs in tests/remote.)
#include "share_e2e_fixture.h"

#include "help/support_texts.h"
#include "quenlo/rtc/webrtc_runtime.h"
#include "remote/windows_scoped_capture_backend.h"
#include "support/gated_shared_instance.h"
#include "support/run_task.h"
#include "support/udp_sockets.h"
#include "workspace/workspace_share.h"


#include <QCoreApplication>
#include <QProcess>

#include <gtest/gtest.h>

#include <string>

namespace quenlo::test {
namespace {

using namespace std::chrono_literals;
using remote::RemotePeerError;
using remote::VideoQuality;

class ShareFaultsE2e : public ShareE2e {
protected:
    // The gate stays open unless a case shuts it.
    ShareFaultsE2e() { gatedInstance = true; }

    // Until the workspace has closed the failed share and shows why.
    bool waitEnded(std::chrono::milliseconds limit = 30s)
    {
        return pumpUntil([&] { return !flows->hostShare() && flows->videoMessage().has_value(); }, limit);
    }

    // After a share that ended by itself: the phone's binding revoked, no peer connection and no
    // ICE socket of this process left, and the host holds no scope (the screen is listed again).
    void expectFreed(int socketsBefore)
    {
        EXPECT_TRUE(pumpUntil([&] { return !bridge->granted(); }, 5s)) << "the phone's binding was revoked";
        EXPECT_TRUE(pumpUntil([&] { return rtc::livePeerConnectionCount() == 0; }, 5s))
            << rtc::livePeerConnectionCount() << " peer connections alive";
        EXPECT_TRUE(pumpUntil([&] { return openUdpSockets() == socketsBefore; }, 5s))
            << openUdpSockets() << " UDP sockets open, " << socketsBefore << " before the share";
        auto next = remote::WindowsScopedCaptureBackend::create(appMessenger, systemClock());
        EXPECT_EQ(runTask(next->screens(), 20s).size(), 1u) << "the host's capture scope was freed";
        runTask(next->discardPreparation().wait(), 20s);
    }
};

TEST_F(ShareFaultsE2e, EachFaultEndsTheShareWithItsMessageAndLeavesNothingBehind)
{
    struct Case {
        const char* name;
        phonesim::BridgeFaults faults;
        bool silentEncoder; // the capture runs, the encoder gets no frame
        std::optional<RemotePeerError> peerFailure;
        // The share's own code when the peer has no failure (the message then names it).
        std::optional<std::string> code;
        bool answered;      // the page's answer reached the computer
        bool mustNotDecode; // not one frame may reach the page
    };
    const auto faults = [](auto set) {
        phonesim::BridgeFaults f;
        set(f);
        return f;
    };
    const Case cases[] = {
        // The page's DTLS certificate is not the one its answer announced: the computer never
        // opens the video to it.
        {"tampered answer fingerprint", faults([](auto& f) { f.tamperFingerprint = true; }), false,
         RemotePeerError::transport, std::nullopt, true, true},
        // No answer: the page never connects, so the peer's start wait ends the share with the
        // network advice (RD-TIMEOUT), although the capture's first-frame wait ran out first.
        {"no answer", faults([](auto& f) { f.withholdAnswer = true; }), false, RemotePeerError::timeout,
         std::nullopt, false, true},
        // One answer per offer: the second one is a protocol fault.
        {"second answer", faults([](auto& f) { f.secondAnswer = true; }), false, RemotePeerError::protocol,
         std::nullopt, true, false},
        // The page answers and connects, the capture delivers frames all along, but the encoder
        // never gets one: no first frame within the capture's wait.
        {"silent encoder", {}, true, std::nullopt, "RD-HOST-CAPTURE:frameTimeout", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int socketsBefore = openUdpSockets();
        bridge->setFaults(c.faults);
        gate->shut(c.silentEncoder);
        const auto droppedBefore = gate->dropped();
        ASSERT_TRUE(startShare(VideoQuality::economy)) << flows->videoMessage().value_or("no message");
        const auto ended = share;
        ASSERT_TRUE(waitEnded()) << describe();
        bridge->setFaults({});
        gate->shut(false);
        if (c.silentEncoder) {
            EXPECT_GT(gate->dropped(), droppedBefore) << "the capture delivered frames while the encoder got none";
        }

        const auto failure = ended->failure();
        ASSERT_TRUE(failure) << describe();
        EXPECT_EQ(failure->peer, c.peerFailure);
        if (c.peerFailure) {
            EXPECT_EQ(failure->kind, "media");
            // The help text of the peer's failure (it carries its RD- code).
            EXPECT_EQ(*flows->videoMessage(), std::string(help::remoteConnectionHelp(c.peerFailure)));
            EXPECT_TRUE(flows->videoMessageValues().empty());
        } else {
            EXPECT_EQ(*flows->videoMessage(), std::string(workspace::sharetext::kShareFailed));
            EXPECT_EQ(flows->videoMessageValues().at("code"), *c.code);
            EXPECT_EQ(workspace::shareFailureCode(*failure), *c.code);
        }
        if (c.mustNotDecode) {
            EXPECT_EQ(bridge->framesDecoded(), 0) << "no frame may reach the phone";
        }
        EXPECT_EQ(bridge->receivedCount("offer"), 1);
        EXPECT_EQ(bridge->sentCount("answer") > 0, c.answered);
        EXPECT_FALSE(ended->sending());
        EXPECT_TRUE(ended->closing());
        expectFreed(socketsBefore);
        share.reset();
    }
}

// ---- The shared monitor switched off (Xorg with the dummy driver, in a child process) -----------

constexpr const char* kXorgChildVariable = "QUENLO_SHARE_E2E_XORG_CHILD";

class ShareMonitorOffE2e : public ShareFaultsE2e {
protected:
    ShareMonitorOffE2e() { twoMonitorsOnXorg = true; }

    void SetUp() override
    {
        if (qEnvironmentVariable(kXorgChildVariable) != QLatin1String("1"))
            GTEST_SKIP() << "runs as a child of ShareFaultsOnXorg.TheMonitorSwitchedOffEndsTheShareWithTheCaptureMessage";
        ShareFaultsE2e::SetUp();
    }
};

TEST_F(ShareMonitorOffE2e, DISABLED_ChildMonitorSwitchedOffWhileWatched)
{
    const int socketsBefore = openUdpSockets();
    picker->screenName = kXorgSharedScreenName;
    ASSERT_TRUE(watchShare(VideoQuality::balanced, 800, 600)) << describe();
    ASSERT_EQ(picker->views.back().screens.size(), 2u);

    std::string output;
    ASSERT_EQ(xorgXrandr({"--output", kXorgSharedOutput, "--off"}, &output), 0) << output;
    const auto ended = share;
    ASSERT_TRUE(waitEnded(20s)) << describe();

    const auto failure = ended->failure();
    ASSERT_TRUE(failure) << describe();
    // The capture stopped cleanly on the host's report: no capture error, no channel code.
    EXPECT_EQ(failure->kind, "capture");
    EXPECT_FALSE(failure->peer.has_value());
    EXPECT_EQ(workspace::shareFailureCode(*failure), "RD-HOST-CAPTURE");
    EXPECT_EQ(*flows->videoMessage(), std::string(workspace::sharetext::kShareFailed));
    EXPECT_EQ(flows->videoMessageValues().at("code"), "RD-HOST-CAPTURE");
    EXPECT_FALSE(ended->sending());
    EXPECT_TRUE(ended->closing());
    // The other monitor is listed again, alone.
    expectFreed(socketsBefore);
    share.reset();
}

TEST(ShareFaultsOnXorg, TheMonitorSwitchedOffEndsTheShareWithTheCaptureMessage)
{
    if (!inShareNamespace())
        GTEST_SKIP() << "runs inside the loopback-only namespace (ShareE2eNamespace.EveryCaseInALoopbackOnlyNamespace)";
    // Xorg must be the child's X server before any X connection; the child stays in this
    // loopback-only namespace.
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kXorgChildVariable, "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests", "--gtest_filter=ShareMonitorOffE2e.DISABLED_ChildMonitorSwitchedOffWhileWatched"});
    ASSERT_TRUE(child.waitForStarted());
    const bool finished = child.waitForFinished(240'000);
    if (!finished) {
        child.kill();
        child.waitForFinished();
    }
    const QByteArray output = child.readAll();
    ASSERT_TRUE(finished) << "the child did not finish: " << output.right(6000).toStdString();
    if (child.exitCode() == 0 && output.contains("[  SKIPPED ]"))
        GTEST_SKIP() << output.right(600).toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.right(6000).toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.right(4000).toStdString();
}

} // namespace
} // namespace quenlo::test
