// The capture client, controller and native input session against the host program's real
// capture coordinator over the real in-process channel on a private X server: real monitor
// listing, real MIT-SHM frames published into a shared instance that counts them, the status
// watch, remote input landing on the exact pixel, and every close freeing the host's scope.
#include "remote/capture_test_helpers.h"
#include "remote/fake_capture_host.h"
#include "remote/screen_capture_controller.h"
#include "remote/windows_scoped_capture_backend.h"

#include "remote_capture/rtc_shared_instance.h"
#include "remote_capture/webrtc_shared_instance.h"

#include "quenlo/rtc/webrtc_runtime.h"
#include "remote_capture/windows_capture_coordinator.h"
#include "support/run_task.h"
#include "support/x_client_window.h"
#include "support/xvfb.h"

#include <QObject>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace quenlo::test {
namespace {

using remote::ScreenCaptureController;
using remote::ScreenCaptureState;
using remote::VideoQuality;
using remote::WindowsScopedCaptureBackend;

class CountingSink : public host::LocalVideoSink {
public:
    void OnFrame(const std::shared_ptr<const host::RtcVideoFrame>& frame) override
    {
        std::lock_guard lock(mutex);
        ++frames;
        width = frame->width();
        height = frame->height();
    }
    std::mutex mutex;
    int frames = 0;
    int width = 0;
    int height = 0;
    int count()
    {
        std::lock_guard lock(mutex);
        return frames;
    }
};

// The WebRTC plugin's shared instance as the coordinator uses it; the frames go to a counter.
class CountingSharedInstance : public host::WebRtcSharedInstance {
public:
    host::TaskPoster* GetTaskPoster() override { return &poster_; }
    host::PublishedLocalVideo PublishLocalVideo(bool, std::function<bool()>) override
    {
        const int n = ++published;
        host::PublishedLocalVideo out{"stream-" + std::to_string(n), "track-" + std::to_string(n),
                                      std::make_shared<host::StreamPublication>()};
        out.publication->sink = sink;
        return out;
    }
    bool IsLocalTrackLive(const std::string&) override { return trackLive.load(); }
    bool WithdrawLocalStream(const std::string&, const std::string&) override
    {
        ++withdrawn;
        return true;
    }

    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
    std::atomic<int> published{0};
    std::atomic<int> withdrawn{0};
    std::atomic<bool> trackLive{true};

private:
    QObject target_;
    host::QtTaskPoster poster_{&target_};
};

const std::string kXvfbToken(48, '5');

class CaptureClientXvfb : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        if (!sharedXvfbDisplay(&error))
            GTEST_SKIP() << "no X server for this test: " << error;
        coordinator = std::make_unique<host::WindowsCaptureCoordinator>(&messenger, &instance, instance.GetTaskPoster(), true);
    }
    void TearDown() override
    {
        if (coordinator)
            coordinator->Shutdown();
    }

    std::shared_ptr<WindowsScopedCaptureBackend> make()
    {
        return WindowsScopedCaptureBackend::create(messenger, systemClock(), webrtc.runtime());
    }

    core::BinaryMessenger messenger;
    CountingSharedInstance instance;
    FakeWebRtc webrtc;
    std::unique_ptr<host::WindowsCaptureCoordinator> coordinator;
};

TEST_F(CaptureClientXvfb, ShareAndControlTheRealScreenThenFreeTheScope)
{
    auto backend = make();
    remote::ScreenPreparationOwner owner(backend);
    const auto screens = runTask(backend->screens());
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].name, "Display 1 (1280 \u00d7 800)");
    ASSERT_TRUE(owner.transfer());

    auto controller = ScreenCaptureController::create(backend, VideoQuality::balanced, systemClock());
    ASSERT_TRUE(runTask(controller->start(screens[0].id)));
    EXPECT_EQ(controller->state(), ScreenCaptureState::awaitingFrame);
    ASSERT_TRUE(pumpUntil([&] { return instance.sink->count() >= 3; }));
    EXPECT_EQ(instance.sink->width, 1280);
    EXPECT_EQ(instance.sink->height, 800);
    EXPECT_TRUE(controller->firstFrame(controller->stream()));
    const auto geometry = controller->geometry();
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->screen(), (remote::RemoteRect{0, 0, 1280, 800}));

    // The watch finds the capture alive.
    pumpFor(std::chrono::milliseconds(400));
    EXPECT_EQ(controller->state(), ScreenCaptureState::live);

    XClientWindow window(nullptr, 100, 100, 400, 300);
    auto session = controller->createInputSession(1, kXvfbToken);
    ASSERT_TRUE(session);
    ASSERT_TRUE(runTask(session->grant()));
    std::int64_t sequence = 0;
    for (auto [x, y] : {std::pair{150, 170}, {1279, 799}, {0, 0}, {333, 211}}) {
        ASSERT_TRUE(runTask(session->move({x, y}, [] { return std::optional<std::int64_t>(500'000); }, ++sequence)))
            << x << "," << y;
        EXPECT_TRUE(pumpUntil([&, x = x, y = y] { return window.pointer() == std::make_pair(x, y); }, std::chrono::seconds(2)))
            << x << "," << y;
    }
    EXPECT_FALSE(runTask(session->move({1280, 0}, [] { return std::optional<std::int64_t>(500'000); }, ++sequence)));
    EXPECT_TRUE(session->active());
    // The host answers false while its capture thread still drains input work; the owner asks
    // again (the share's lease retries its release on every tick), and the session asks the host
    // again each time until it confirms.
    EXPECT_TRUE(pumpUntil([&] { return runTask(session->revoke()); }, std::chrono::seconds(5)));
    EXPECT_TRUE(session->released());
    EXPECT_FALSE(session->active());

    EXPECT_TRUE(runTask(controller->close()));
    EXPECT_EQ(controller->state(), ScreenCaptureState::closed);
    EXPECT_EQ(instance.withdrawn.load(), 1);
    EXPECT_TRUE(runTask(owner.discard().wait())) << "the transferred scope is the share's";

    // The host holds no scope any more: another attempt prepares at once.
    auto next = make();
    EXPECT_EQ(runTask(next->screens()).size(), 1u);
    runTask(next->discardPreparation().wait());
}

TEST_F(CaptureClientXvfb, OneScopeAtATimeAndAnEndedTrackStopsTheCapture)
{
    auto first = make();
    runTask(first->screens());
    auto second = make();
    EXPECT_EQ(failureCode([&] { runTask(second->screens()); }), "capture_busy");
    EXPECT_TRUE(second->closed());

    auto controller = ScreenCaptureController::create(first, VideoQuality::economy, systemClock());
    const auto sources = runTask(first->screens());
    ASSERT_TRUE(runTask(controller->start(sources[0].id)));
    ASSERT_TRUE(pumpUntil([&] { return instance.sink->count() >= 1; }));
    std::vector<std::string> removed;
    auto subscription = first->removedSources().subscribe([&](const std::string& id) { removed.push_back(id); });

    instance.trackLive = false;
    ASSERT_TRUE(pumpUntil([&] { return controller->state() == ScreenCaptureState::idle && controller->heldStreamCount() == 0; }));
    EXPECT_EQ(removed, std::vector<std::string>{sources[0].id});
    EXPECT_FALSE(controller->failure());
    EXPECT_TRUE(runTask(controller->close()));
    EXPECT_EQ(instance.withdrawn.load(), 1);
    auto third = make();
    EXPECT_EQ(runTask(third->screens()).size(), 1u);
    runTask(third->discardPreparation().wait());
}

TEST_F(CaptureClientXvfb, NoFirstFrameReportedEndsAsFrameTimeoutAndFreesTheScope)
{
    // The peer never reports an encoded frame: after 8 s the controller stops the capture.
    FakeClock clock;
    auto backend = WindowsScopedCaptureBackend::create(messenger, clock, webrtc.runtime());
    auto controller = ScreenCaptureController::create(backend, VideoQuality::detail, clock);
    // Real-time pumping: the host answers from its own threads, and the fake clock moves only here.
    const auto sources = runTask(backend->screens());
    ASSERT_TRUE(runTask(controller->start(sources[0].id)));
    advanceSettled(clock, ScreenCaptureController::kFirstFrameTimeoutMicros);
    EXPECT_EQ(instance.withdrawn.load(), 0) << "the watch found the capture alive all along";
    ASSERT_TRUE(pumpUntil([&] { return controller->state() == ScreenCaptureState::failed; }));
    EXPECT_EQ(controller->failure(), remote::ScreenCaptureError::frameTimeout);
    EXPECT_TRUE(runTask(controller->close()));
    EXPECT_EQ(controller->failure(), remote::ScreenCaptureError::frameTimeout);
    EXPECT_EQ(instance.withdrawn.load(), 1);
}

// The whole path with the WebRTC layer itself: the host publishes into the layer's local media
// registry, the client wraps the reply with the layer's quenloNativeStream, and the plugin stream
// it hands the peer carries the very track the captured frames are pushed into.
TEST(CaptureClientXvfbLayer, TheStreamHandedToThePeerIsTheLayersPublishedTrack)
{
    std::string error;
    if (!sharedXvfbDisplay(&error))
        GTEST_SKIP() << "no X server for this test: " << error;
    core::BinaryMessenger messenger;
    host::RtcSharedInstance instance;
    host::WindowsCaptureCoordinator coordinator(&messenger, &instance, instance.GetTaskPoster(), true);
    auto backend = WindowsScopedCaptureBackend::create(messenger, systemClock());
    auto controller = ScreenCaptureController::create(backend, VideoQuality::balanced, systemClock());
    const auto sources = runTask(backend->screens());
    ASSERT_EQ(sources.size(), 1u);
    const bool started = runTask(controller->start(sources[0].id));
    if (!started && controller->failureCode() == std::nullopt)
        GTEST_SKIP() << "the WebRTC layer did not initialise here";
    ASSERT_TRUE(started);
    auto plugin = controller->stream()->plugin();
    ASSERT_TRUE(plugin);
    ASSERT_EQ(plugin->getVideoTracks().size(), 1u);
    EXPECT_TRUE(plugin->getAudioTracks().empty());
    EXPECT_EQ(plugin->ownerTag(), "local");
    const std::string trackId = plugin->getVideoTracks()[0]->id();
    auto source = rtc::LocalMediaRegistry::instance().findVideo(trackId);
    ASSERT_TRUE(source);
    EXPECT_TRUE(pumpUntil([&] { return source->framesPushed() >= 3; }));

    EXPECT_TRUE(runTask(controller->close()));
    EXPECT_FALSE(rtc::LocalMediaRegistry::instance().isTrackLive(trackId)) << "the host withdrew the stream";
    coordinator.Shutdown();
}

} // namespace
} // namespace quenlo::test
