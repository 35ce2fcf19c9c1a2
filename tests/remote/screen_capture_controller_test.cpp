// The capture controller and the preparation owner over the real capture client and a scripted
// host end of the channel: states and failures, the first-frame expiry on the fake clock, the
// removed-source report, releases that fail and are retried, and a start superseded by close.
#include "remote/capture_test_helpers.h"
#include "remote/fake_capture_host.h"
#include "remote/screen_capture_controller.h"

#include "support/fake_clock.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using core::EncodableMap;
using core::EncodableValue;
using remote::ScreenCaptureController;
using remote::ScreenCaptureError;
using remote::ScreenCaptureState;
using remote::ScreenPreparationOwner;
using remote::VideoQuality;
using remote::WindowsScopedCaptureBackend;

const std::string kSource(32, 'a');
const std::string kScope = "0123456789abcdef0123456789abcdef";

class CaptureController : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend = WindowsScopedCaptureBackend::create(host.messenger, clock, webrtc.runtime(), [] { return kScope; });
        controller = ScreenCaptureController::create(backend, VideoQuality::balanced, clock);
        controller->setOnChanged([this] {
            states.push_back(controller->state());
            failures.push_back(controller->failure());
        });
    }

    bool start(const std::string& source = kSource) { return runHost(controller->start(source), clock); }

    FakeCaptureHost host;
    FakeClock clock;
    FakeWebRtc webrtc;
    std::shared_ptr<WindowsScopedCaptureBackend> backend;
    std::shared_ptr<ScreenCaptureController> controller;
    std::vector<ScreenCaptureState> states;
    std::vector<std::optional<ScreenCaptureError>> failures;
};

TEST_F(CaptureController, StartAwaitsTheFirstFrameThenGoesLiveAndCloseReleasesEverything)
{
    EXPECT_TRUE(controller->canStart());
    ASSERT_TRUE(start());
    EXPECT_EQ(controller->state(), ScreenCaptureState::awaitingFrame);
    EXPECT_EQ(controller->source(), kSource);
    ASSERT_TRUE(controller->stream());
    EXPECT_FALSE(controller->canStart());
    ASSERT_TRUE(controller->geometry());
    EXPECT_EQ(controller->geometry()->screen().width, 1920);
    EXPECT_EQ(states.front(), ScreenCaptureState::starting);

    auto other = std::make_shared<FakeCaptureStream>("x", 1, 0, webrtc.log);
    EXPECT_FALSE(controller->firstFrame(other)) << "only the current stream counts";
    EXPECT_TRUE(controller->firstFrame(controller->stream()));
    EXPECT_EQ(controller->state(), ScreenCaptureState::live);
    EXPECT_FALSE(controller->firstFrame(controller->stream()));
    advanceSettled(clock, ScreenCaptureController::kFirstFrameTimeoutMicros * 2);
    settleEvents();
    EXPECT_EQ(controller->state(), ScreenCaptureState::live) << "no expiry once live";

    auto session = controller->createInputSession(1, std::string(48, 'c'));
    ASSERT_TRUE(session);
    EXPECT_TRUE(runHost(session->grant(), clock));

    host.clearCalls();
    states.clear();
    EXPECT_TRUE(runHost(controller->close(), clock));
    EXPECT_EQ(controller->state(), ScreenCaptureState::closed);
    EXPECT_TRUE(states.empty()) << "no change reports after close";
    EXPECT_EQ(host.methods(), (std::vector<std::string>{"quenloQuiesceScreen", "quenloCancelScreens"}));
    EXPECT_EQ(webrtc.log->trackStops, 1);
    EXPECT_EQ(webrtc.log->disposals, 1);
    EXPECT_EQ(controller->heldStreamCount(), 0u);
    EXPECT_TRUE(session->hostCleared());
    EXPECT_FALSE(controller->geometry());
    EXPECT_FALSE(controller->createInputSession(2, std::string(48, 'c')));

    // After close a start is refused and the failure stays as it was.
    EXPECT_FALSE(start());
    EXPECT_FALSE(controller->failure());
    EXPECT_EQ(controller->state(), ScreenCaptureState::closed);
}

TEST_F(CaptureController, FailedStartsRecordWhy)
{
    struct Case {
        const char* name;
        std::function<void(FakeCaptureHost&, FakeWebRtc&)> script;
        std::string source;
        ScreenCaptureError failure;
        std::optional<std::string> code;
    };
    const std::vector<Case> cases{
        {"unknown source", [](FakeCaptureHost&, FakeWebRtc&) {}, std::string(32, 'c'), ScreenCaptureError::sourceUnavailable,
         std::nullopt},
        {"empty source", [](FakeCaptureHost&, FakeWebRtc&) {}, "", ScreenCaptureError::sourceUnavailable, std::nullopt},
        {"host busy", [](FakeCaptureHost& h, FakeWebRtc&) { h.fail("quenloPrepareScreens", "capture_busy"); }, kSource,
         ScreenCaptureError::captureFailed, "capture_busy"},
        {"capture refused", [](FakeCaptureHost& h, FakeWebRtc&) { h.fail("quenloCaptureScreen", "capture_source_unavailable"); },
         kSource, ScreenCaptureError::captureFailed, "capture_source_unavailable"},
        {"input code is not a capture code", [](FakeCaptureHost& h, FakeWebRtc&) { h.fail("quenloCaptureScreen", "input_busy"); },
         kSource, ScreenCaptureError::captureFailed, std::nullopt},
        {"capture silent (a time-out)", [](FakeCaptureHost& h, FakeWebRtc&) { h.hold("quenloCaptureScreen"); }, kSource,
         ScreenCaptureError::captureFailed, std::nullopt},
        {"bad reply",
         [](FakeCaptureHost& h, FakeWebRtc&) {
             h.responders["quenloCaptureScreen"] = [](CaptureCall& call) {
                 call.result->success(FakeCaptureHost::captureReply(call.text("scope"), call.text("sourceId"), 640, 480));
             };
         },
         kSource, ScreenCaptureError::captureFailed, "capture_reply_invalid"},
        {"stream with two video tracks", [](FakeCaptureHost&, FakeWebRtc& w) { w.extraVideoTracks = 1; }, kSource,
         ScreenCaptureError::captureFailed, std::nullopt},
        {"stream with an audio track", [](FakeCaptureHost&, FakeWebRtc& w) { w.extraAudioTracks = 1; }, kSource,
         ScreenCaptureError::captureFailed, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCaptureHost h;
        FakeWebRtc w;
        c.script(h, w);
        auto b = WindowsScopedCaptureBackend::create(h.messenger, clock, w.runtime(), [] { return kScope; });
        auto controller = ScreenCaptureController::create(b, VideoQuality::detail, clock);
        EXPECT_FALSE(runHost(controller->start(c.source), clock));
        EXPECT_EQ(controller->state(), ScreenCaptureState::failed);
        EXPECT_EQ(controller->failure(), c.failure);
        EXPECT_EQ(controller->failureCode(), c.code);
        EXPECT_FALSE(controller->stream());
        EXPECT_EQ(controller->heldStreamCount(), 0u) << "whatever arrived was released";
        EXPECT_EQ(w.log->disposals, static_cast<int>(w.made.size()));
        EXPECT_TRUE(runHost(controller->close(), clock));
    }
}

TEST_F(CaptureController, NoFirstFrameWithinEightSecondsStopsTheCaptureAsFrameTimeout)
{
    ASSERT_TRUE(start());
    states.clear();
    failures.clear();
    host.clearCalls();
    advanceSettled(clock, ScreenCaptureController::kFirstFrameTimeoutMicros - 1);
    settleEvents();
    EXPECT_EQ(controller->state(), ScreenCaptureState::awaitingFrame);
    advanceSettled(clock, 1);
    pumpUntil([&] { return controller->state() == ScreenCaptureState::failed; });
    // The state passes through idle, and the failure is already known there: the share closes the
    // controller at that report and reads the failure afterwards.
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), ScreenCaptureState::idle);
    EXPECT_EQ(failures.front(), ScreenCaptureError::frameTimeout);
    EXPECT_EQ(controller->failure(), ScreenCaptureError::frameTimeout);
    EXPECT_EQ(host.count("quenloQuiesceScreen"), 1);
    EXPECT_EQ(webrtc.log->disposals, 1);
    EXPECT_TRUE(controller->canStart());
}

TEST_F(CaptureController, FrameTimeoutSurvivesTheShareClosingAtTheIdleReport)
{
    ASSERT_TRUE(start());
    // What the share does: close the controller as soon as the capture reports it ended.
    std::optional<Started<bool>> closing;
    controller->setOnChanged([this, &closing] {
        if (!closing && controller->state() == ScreenCaptureState::idle)
            closing = begin(controller->close());
    });
    advanceSettled(clock, ScreenCaptureController::kFirstFrameTimeoutMicros);
    pumpUntil([&] { return closing && closing->done(); });
    ASSERT_TRUE(closing);
    EXPECT_TRUE(closing->get());
    EXPECT_EQ(controller->state(), ScreenCaptureState::closed);
    EXPECT_EQ(controller->failure(), ScreenCaptureError::frameTimeout);
}

TEST_F(CaptureController, AFailedReleaseOverridesFrameTimeoutAndKeepsTheStreamUntilARetry)
{
    ASSERT_TRUE(start());
    webrtc.log->failDispose = true;
    advanceSettled(clock, ScreenCaptureController::kFirstFrameTimeoutMicros);
    pumpUntil([&] { return controller->failure() == ScreenCaptureError::cleanupFailed; });
    EXPECT_EQ(controller->state(), ScreenCaptureState::failed);
    EXPECT_EQ(controller->heldStreamCount(), 1u);
    EXPECT_FALSE(controller->canStart());
    EXPECT_FALSE(start());
    EXPECT_EQ(controller->failure(), ScreenCaptureError::busy);

    webrtc.log->failDispose = false;
    EXPECT_TRUE(runHost(controller->stop(), clock));
    EXPECT_EQ(controller->heldStreamCount(), 0u);
    EXPECT_EQ(controller->state(), ScreenCaptureState::idle);
    EXPECT_TRUE(controller->canStart());
}

TEST_F(CaptureController, ATrackThatWillNotStopFailsTheReleaseButTheOthersAreStillTried)
{
    webrtc.extraVideoTracks = 0;
    ASSERT_TRUE(start());
    webrtc.log->failTrackStop = true;
    EXPECT_FALSE(runHost(controller->close(), clock));
    EXPECT_EQ(controller->failure(), ScreenCaptureError::cleanupFailed);
    EXPECT_EQ(webrtc.log->disposals, 0) << "a stream is disposed only when every track stopped";
    EXPECT_EQ(host.count("quenloCancelScreens"), 0) << "the scope is kept while a stream is held";
    webrtc.log->failTrackStop = false;
    EXPECT_TRUE(runHost(controller->close(), clock));
    EXPECT_EQ(host.count("quenloCancelScreens"), 1);
    EXPECT_EQ(controller->state(), ScreenCaptureState::closed);
}

TEST_F(CaptureController, TheRemovedSourceStopsOnlyItsOwnCapture)
{
    host.responders["quenloScreenStatus"] = [](CaptureCall& call) {
        call.result->success(EncodableMap{{"scope", call.text("scope")}, {"sourceId", call.text("sourceId")}, {"alive", true}});
    };
    ASSERT_TRUE(start());
    ASSERT_TRUE(controller->firstFrame(controller->stream()));
    advanceSettled(clock, 500'000);
    settleEvents();
    EXPECT_EQ(controller->state(), ScreenCaptureState::live);

    host.responders["quenloScreenStatus"] = [](CaptureCall& call) {
        call.result->success(EncodableMap{{"scope", call.text("scope")}, {"sourceId", call.text("sourceId")}, {"alive", false}});
    };
    advanceSettled(clock, 100'000);
    pumpUntil([&] { return controller->state() == ScreenCaptureState::idle && controller->heldStreamCount() == 0; });
    EXPECT_EQ(controller->state(), ScreenCaptureState::idle);
    EXPECT_FALSE(controller->failure());
    EXPECT_FALSE(controller->stream());
}

TEST_F(CaptureController, CloseWhileTheCaptureIsOnItsWayReleasesWhatArrives)
{
    host.hold("quenloCaptureScreen");
    auto starting = begin(controller->start(kSource));
    settleEvents();
    auto call = host.last("quenloCaptureScreen");
    ASSERT_TRUE(call);
    // A second start meanwhile is busy.
    EXPECT_FALSE(start());
    EXPECT_EQ(controller->failure(), ScreenCaptureError::busy);

    auto closing = begin(controller->close());
    settleEvents();
    EXPECT_EQ(host.count("quenloQuiesceScreen"), 1) << "a start without a stream yet is stopped on the host";
    call->result->success(FakeCaptureHost::captureReply(kScope, kSource, 1920, 1080));
    pumpUntil([&] { return starting.done() && closing.done(); });
    EXPECT_FALSE(starting.get());
    EXPECT_TRUE(closing.get());
    EXPECT_FALSE(controller->stream());
    // The backend saw the discard while the capture waited, so the late reply is cancelled, not
    // used; nothing is held.
    EXPECT_EQ(controller->heldStreamCount(), 0u);
    EXPECT_TRUE(webrtc.made.empty());
    EXPECT_EQ(controller->state(), ScreenCaptureState::closed);
}

TEST_F(CaptureController, AStreamThatArrivesAfterStopIsReleased)
{
    host.hold("quenloCaptureScreen");
    auto starting = begin(controller->start(kSource));
    settleEvents();
    auto call = host.last("quenloCaptureScreen");
    ASSERT_TRUE(call);
    EXPECT_TRUE(runHost(controller->stop(), clock));
    // quiesce does not make the backend stale: the reply is still screened and handed over, and
    // the superseded start releases it.
    call->result->success(FakeCaptureHost::captureReply(kScope, kSource, 1920, 1080));
    pumpUntil([&] { return starting.done(); });
    EXPECT_FALSE(starting.get());
    ASSERT_EQ(webrtc.made.size(), 1u);
    EXPECT_EQ(webrtc.log->disposals, 1);
    EXPECT_EQ(controller->heldStreamCount(), 0u);
    EXPECT_EQ(controller->state(), ScreenCaptureState::idle);
    EXPECT_TRUE(runHost(controller->close(), clock));
}

TEST_F(CaptureController, PreparationOwnerEndsTheScopeInExactlyOnePlace)
{
    // Transferred: a later discard touches nothing.
    {
        ScreenPreparationOwner owner(backend);
        runHost(backend->screens(), clock);
        EXPECT_TRUE(owner.transfer());
        EXPECT_FALSE(owner.transfer()) << "once";
        host.clearCalls();
        EXPECT_TRUE(runHost(owner.discard().wait(), clock));
        EXPECT_TRUE(host.calls.empty());
        EXPECT_FALSE(backend->closed());
    }
    // A failed discard forbids the transfer for good; callers share one discard; a retry works.
    auto b = WindowsScopedCaptureBackend::create(host.messenger, clock, webrtc.runtime(), [] { return kScope; });
    ScreenPreparationOwner owner(b);
    runHost(b->screens(), clock);
    host.answer("quenloCancelScreens", false);
    auto first = owner.discard();
    EXPECT_TRUE(first.sameAs(owner.discard()));
    EXPECT_FALSE(runHost(first.wait(), clock));
    EXPECT_FALSE(owner.transfer());
    EXPECT_TRUE(owner.discarding());
    EXPECT_FALSE(owner.discarded());
    host.answer("quenloCancelScreens", true);
    EXPECT_TRUE(runHost(owner.discard().wait(), clock));
    EXPECT_TRUE(owner.discarded());
    EXPECT_FALSE(owner.transfer());
    host.clearCalls();
    EXPECT_TRUE(runHost(owner.discard().wait(), clock));
    EXPECT_TRUE(host.calls.empty());
}

} // namespace
} // namespace quenlo::test
