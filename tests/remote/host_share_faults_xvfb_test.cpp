// The ways a real share goes wrong, each on the whole chain (share_chain_rig.h): a phone whose answer
// claims another DTLS certificate, a phone that never answers (the peer's timeout), a phone that answers twice, an
// encoder that never gets a frame, and the monitor switched off while it is shared. Each ends the
// share with the failure the desktop user is shown, and each close frees the host's scope and
// every WebRTC pipeline. A full-debug GStreamer run of the chain writes no detailed line of the
// WebRTC, DTLS, SRTP or ICE categories (they print keys and addresses).
#include "remote/remote_peer.h"
#include "remote/remote_peer_error.h"
#include "remote/share_chain_rig.h"
#include "remote/screen_capture_controller.h"

#include "support/gst_log_scan.h"
#include "support/run_task.h"
#include "support/xorg_dummy.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quenlo::test {
namespace {

using namespace std::chrono_literals;
using remote::HostShareError;
using remote::HostShareState;
using remote::RemotePeerError;
using remote::VideoQuality;

using HostShareFaults = ShareChainTest;

bool ended(const remote::HostScreenShare& share)
{
    return share.closing() && (share.state() == HostShareState::failed || share.state() == HostShareState::closed);
}

TEST_F(HostShareFaults, EachFaultEndsTheShareWithItsOwnFailureAndTheCloseFreesEverything)
{
    enum class Fault { none, silentEncoder, secondAnswerWhileWatching };
    struct Case {
        const char* name;
        PhoneAnswer answering;
        Fault fault;
        HostShareError failure;
        std::optional<RemotePeerError> peerFailure;
        const char* supportCode;
        bool decodes;                     // the phone decoded video before the end
        std::optional<bool> peerConnects; // the screen peer reached connected (ICE, DTLS, encoding)
    };
    const Case cases[] = {
        // DTLS comes up with a certificate other than the answer's fingerprint: the layer never
        // opens the valve, the connection fails and not one frame reaches the phone.
        {"tampered answer fingerprint", PhoneAnswer::tamperedFingerprint, Fault::none, HostShareError::media,
         RemotePeerError::transport, "RD-HOST-MEDIA", false, false},
        // No answer, so no connection and no frame: the capture's first-frame wait (begun before
        // the peer's) runs out first, but the outcome is the peer's own start timeout, the network
        // advice, not a capture that produced nothing.
        {"no answer", PhoneAnswer::never, Fault::none, HostShareError::media, RemotePeerError::timeout,
         "RD-HOST-MEDIA", false, false},
        // Only one answer per offer: a second one while the video runs is a protocol fault.
        {"second answer", PhoneAnswer::normal, Fault::secondAnswerWhileWatching, HostShareError::media,
         RemotePeerError::protocol, "RD-HOST-MEDIA", true, true},
        // The connection is up but the encoder never gets a frame (the capture delivers them all
        // along): no first frame within its wait.
        {"silent encoder", PhoneAnswer::normal, Fault::silentEncoder, HostShareError::capture, std::nullopt,
         "RD-HOST-CAPTURE:frameTimeout", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        instance->shut(c.fault == Fault::silentEncoder);
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(startShare(VideoQuality::economy, c.answering)) << outcome();
        if (c.fault == Fault::secondAnswerWhileWatching) {
            ASSERT_TRUE(pumpUntil([&] { return videoRuns(); }, 30s)) << outcome();
            ASSERT_TRUE(phone->answerAgain());
        }
        bool connected = false;
        ASSERT_TRUE(pumpUntil(
            [&] {
                connected = connected || (share->peer() && share->peer()->connected());
                return ended(*share);
            },
            20s))
            << outcome();
        const auto elapsed = std::chrono::milliseconds(clock.elapsed());

        EXPECT_EQ(share->state(), HostShareState::failed);
        EXPECT_EQ(share->failure(), c.failure) << outcome();
        EXPECT_EQ(share->peerFailure(), c.peerFailure) << outcome();
        EXPECT_EQ(share->supportCode(), std::optional<std::string>(c.supportCode)) << outcome();
        EXPECT_EQ(stops, 1) << "the workspace learns of the end once";
        EXPECT_EQ(phone->count("offer"), 1);
        if (c.decodes) {
            EXPECT_GT(phone->receiver.framesDecoded(), 0);
        } else {
            EXPECT_EQ(phone->receiver.framesDecoded(), 0) << "no frame may reach the phone";
        }
        EXPECT_EQ(connected, c.peerConnects) << "the phone's side is " << phone->receiver.connectionState();
        if (c.supportCode == std::string("RD-HOST-CAPTURE:frameTimeout")) {
            // Ended by the first-frame wait itself, not earlier by something else.
            EXPECT_GE(elapsed, std::chrono::microseconds(remote::ScreenCaptureController::kFirstFrameTimeoutMicros));
        }
        if (c.peerFailure == RemotePeerError::timeout) {
            // Ended by the peer's start wait, which outlasts the capture's first-frame wait.
            EXPECT_GE(elapsed, std::chrono::microseconds(remote::RemotePeer::kStartTimeoutMicros));
        }
        if (c.fault == Fault::silentEncoder) {
            EXPECT_GT(instance->dropped(), 0) << "the capture delivered frames while the encoder got none";
        }

        closeAndExpectAllFreed();
    }
}

// ---- The monitor switched off (Xorg with the dummy driver, in a child process) -----------------

constexpr const char* kShared = "DUMMY1";
// As the picker names it: the second monitor by device name, with its size.
constexpr const char* kSharedScreenName = "Display 2 (800 × 600)";

class HostShareMonitorOff : public ShareChainTest {
protected:
    // Two monitors side by side: DUMMY0 640×480 and DUMMY1 800×600, the one shared. Xorg must be
    // this process's X server before any X connection, so this runs only in a child process.
    bool bringUpX(std::string* why) override
    {
        server_ = XorgDummyServer::start(why);
        if (!server_)
            return false;
        setenv("DISPLAY", server_->display().c_str(), 1);
        server_->xrandr({"--addmode", kShared, "800x600"});
        std::string output;
        if (server_->xrandr({"--output", "DUMMY0", "--mode", "640x480", "--pos", "0x0", "--output", kShared, "--mode",
                             "800x600", "--pos", "640x0"},
                            &output)
            != 0) {
            *why = "xrandr could not lay out the monitors: " + output;
            return false;
        }
        return true;
    }

    void TearDown() override
    {
        ShareChainTest::TearDown();
        server_.reset();
    }

    std::unique_ptr<XorgDummyServer> server_;
};

TEST_F(HostShareMonitorOff, DISABLED_ChildMonitorSwitchedOffWhileShared)
{
    if (!isChildTest("monitor-off"))
        GTEST_SKIP() << "runs as a child of HostShareFaultsOnXorg.TheMonitorSwitchedOffEndsTheShareAsACaptureFailure";
    ASSERT_TRUE(startShare(VideoQuality::balanced, PhoneAnswer::normal, kSharedScreenName)) << outcome();
    ASSERT_EQ(listed.size(), 2u);
    ASSERT_TRUE(pumpUntil([&] { return videoRuns(); }, 30s)) << outcome();
    EXPECT_EQ(phone->receiver.lastWidth(), 800);
    EXPECT_EQ(phone->receiver.lastHeight(), 600);

    std::string output;
    ASSERT_EQ(server_->xrandr({"--output", kShared, "--off"}, &output), 0) << output;
    ASSERT_TRUE(pumpUntil([&] { return ended(*share); }, 10s)) << outcome();
    EXPECT_EQ(share->state(), HostShareState::failed);
    EXPECT_EQ(share->failure(), HostShareError::capture);
    // The capture stopped cleanly on the host's report: no capture error and no channel code.
    EXPECT_EQ(share->supportCode(), std::optional<std::string>("RD-HOST-CAPTURE")) << outcome();
    EXPECT_EQ(share->peerFailure(), std::nullopt);
    EXPECT_EQ(stops, 1);
    // The other monitor stays listed, and the host holds nothing of the share.
    closeAndExpectAllFreed(1);
}

TEST(HostShareFaultsOnXorg, TheMonitorSwitchedOffEndsTheShareAsACaptureFailure)
{
    QByteArray output;
    const int code = runChildTest("HostShareMonitorOff.DISABLED_ChildMonitorSwitchedOffWhileShared", "monitor-off",
                                  {}, &output);
    if (code == 0 && output.contains("[  SKIPPED ]"))
        GTEST_SKIP() << output.right(600).toStdString();
    EXPECT_EQ(code, 0) << output.right(6000).toStdString();
}

// ---- Full GStreamer debugging through the chain (in a child process) ----------------------------

TEST_F(HostShareFaults, DISABLED_ChildChainAtFullDebug)
{
    if (!isChildTest("logcap"))
        GTEST_SKIP() << "runs as a child of HostShareLogCap.FullDebugThroughTheChainWritesNoKeysNorDetailedMediaLines";
    // A share that runs until the phone proves it decodes, then one whose DTLS check fails.
    ASSERT_TRUE(startShare(VideoQuality::economy)) << outcome();
    ASSERT_TRUE(pumpUntil([&] { return videoRuns() && share->viewerConfirmed(); }, 120s)) << outcome();
    closeAndExpectAllFreed();
    ASSERT_TRUE(startShare(VideoQuality::economy, PhoneAnswer::tamperedFingerprint)) << outcome();
    ASSERT_TRUE(pumpUntil([&] { return ended(*share); }, 60s)) << outcome();
    EXPECT_EQ(share->peerFailure(), RemotePeerError::transport);
    closeAndExpectAllFreed();
}

TEST(HostShareLogCap, FullDebugThroughTheChainWritesNoKeysNorDetailedMediaLines)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString logPath = dir.filePath("gst.log");
    QProcessEnvironment extra;
    extra.insert("GST_DEBUG", "*:9");
    extra.insert("GST_DEBUG_FILE", logPath);
    extra.insert("GST_DEBUG_NO_COLOR", "1");
    extra.insert("G_MESSAGES_DEBUG", "all");
    QByteArray output;
    const int code = runChildTest("HostShareFaults.DISABLED_ChildChainAtFullDebug", "logcap", extra, &output);
    if (code == 0 && output.contains("[  SKIPPED ]"))
        GTEST_SKIP() << output.right(600).toStdString();
    ASSERT_EQ(code, 0) << output.right(6000).toStdString();

    const auto scan = scanGstLog(logPath);
    ASSERT_TRUE(scan);
    // Full debugging really was on for everything else.
    EXPECT_GT(scan->detailedElsewhere, 1000u) << scan->lines << " lines";
    EXPECT_TRUE(scan->findings.empty()) << scan->findings.size()
                                        << " lines broke the cap, first: " << scan->findings.front();
    EXPECT_FALSE(output.contains("libnice-DEBUG")) << "libnice wrote debug messages";
}

} // namespace
} // namespace quenlo::test
