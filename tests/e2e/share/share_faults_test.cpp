// The share's faults end to end, with Chromium as the phone (see share_e2e_fixture.h): a phone whose
// answer claims another DTLS certificate, a phone that never answers and one that answers twice.
// Each ends the share with the message the desktop user is shown, nothing reaches the page that
// should not, and the end leaves nothing behind: the phone's binding revoked, no WebRTC pipeline or
// ICE socket of the share in this process, the host program's capture scope freed. (The monitor
// switched off, an encoder without frames and the chain at full GStreamer debugging need the host's
// own X server and shared instance, or a lighter screen than this fixture's: the chain's runs in
// tests/remote prove them.)
#include "share_e2e_fixture.h"

#include "help/support_texts.h"
#include "quenlo/rtc/webrtc_runtime.h"
#include "remote/windows_scoped_capture_backend.h"
#include "support/run_task.h"
#include "support/udp_sockets.h"
#include "workspace/workspace_share.h"


#include <gtest/gtest.h>

#include <string>

namespace quenlo::test {
namespace {

using namespace std::chrono_literals;
using remote::RemotePeerError;
using remote::VideoQuality;

class ShareFaultsE2e : public ShareE2e {
protected:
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

TEST_F(ShareFaultsE2e, EachPhoneFaultEndsTheShareWithItsMessageAndLeavesNothingBehind)
{
    struct Case {
        const char* name;
        phonesim::BridgeFaults faults;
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
        {"tampered answer fingerprint", faults([](auto& f) { f.tamperFingerprint = true; }),
         RemotePeerError::transport, std::nullopt, true, true},
        // No answer: the capture's first-frame wait (begun when the capture reply came, before the
        // peer's own start wait) ends the share first.
        {"no answer", faults([](auto& f) { f.withholdAnswer = true; }), std::nullopt,
         "RD-HOST-CAPTURE:frameTimeout", false, true},
        // One answer per offer: the second one is a protocol fault.
        {"second answer", faults([](auto& f) { f.secondAnswer = true; }), RemotePeerError::protocol, std::nullopt,
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int socketsBefore = openUdpSockets();
        bridge->setFaults(c.faults);
        ASSERT_TRUE(startShare(VideoQuality::economy)) << flows->videoMessage().value_or("no message");
        const auto ended = share;
        ASSERT_TRUE(waitEnded()) << describe();
        bridge->setFaults({});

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

} // namespace
} // namespace quenlo::test
