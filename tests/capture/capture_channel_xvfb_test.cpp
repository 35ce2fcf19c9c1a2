// The capture channel end to end on a real X server: real coordinator, dispatcher and capture
// threads, real MIT-SHM grabs, a recording WebRTC shared instance, every call through the
// in-process method channel.
#include "capture/capture_test_support.h"
#include "capture/screen_painter.h"
#include "remote_capture/windows_capture_coordinator.h"
#include "support/run_task.h"
#include "support/xvfb.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <thread>

namespace quenlo::test {
namespace {

using core::EncodableList;
using core::EncodableMap;
using core::EncodableValue;
using core::MethodReply;

constexpr std::uint32_t kWhite = 0xFFFFFF, kBlack = 0x000000, kRed = 0xFF0000, kBlue = 0x0000FF;

struct Yuv {
    int y, u, v;
    friend bool operator==(const Yuv&, const Yuv&) = default;
};

std::ostream& operator<<(std::ostream& os, const Yuv& c)
{
    return os << "Y" << c.y << " U" << c.u << " V" << c.v;
}

Yuv sample(const host::RtcVideoFrame& f, int x, int y)
{
    const int cw = (f.width() + 1) / 2;
    return {f.y()[static_cast<std::size_t>(y * f.width() + x)], f.u()[static_cast<std::size_t>((y / 2) * cw + x / 2)],
            f.v()[static_cast<std::size_t>((y / 2) * cw + x / 2)]};
}

class CaptureChannelXvfb : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        if (!sharedXvfbDisplay(&error))
            GTEST_SKIP() << "no X server for this test: " << error;
        painter = std::make_unique<ScreenPainter>();
        painter->paint({{0, 426, kWhite}, {426, 426, kBlack}, {852, 428, kRed}});
        coordinator = std::make_unique<host::WindowsCaptureCoordinator>(&messenger, &instance, instance.GetTaskPoster(), true);
        channel = std::make_unique<core::MethodChannel>(messenger, host::kCaptureChannelName);
    }

    MethodReply call(const std::string& method, EncodableMap arguments)
    {
        auto reply = callChannel(*channel, method, EncodableValue(std::move(arguments)));
        if (!reply)
            throw std::runtime_error("no reply to " + method);
        return *reply;
    }

    std::string prepare(const std::string& scope = kScope)
    {
        auto reply = call("quenloPrepareScreens", {{"scope", scope}, {"ownerOpenedPicker", true}});
        if (!reply.isSuccess())
            throw std::runtime_error("prepare failed: " + reply.errorCode);
        const auto& sources = valueAs<EncodableList>(reply.value, "sources");
        if (sources.empty())
            throw std::runtime_error("no sources");
        return valueAs<std::string>(sources[0], "id");
    }

    std::unique_ptr<ScreenPainter> painter;
    core::BinaryMessenger messenger;
    RecordingSharedInstance instance;
    std::unique_ptr<host::WindowsCaptureCoordinator> coordinator;
    std::unique_ptr<core::MethodChannel> channel;
};

TEST_F(CaptureChannelXvfb, MainRoadAtEveryQuality)
{
    struct Case {
        const char* quality;
        int rate;
    };
    for (const Case& c : {Case{"economy", 15}, Case{"balanced", 30}, Case{"detail", 30}}) {
        SCOPED_TRACE(c.quality);
        auto prepared = call("quenloPrepareScreens", {{"scope", kScope}, {"ownerOpenedPicker", true}});
        ASSERT_TRUE(prepared.isSuccess()) << prepared.errorCode;
        const auto& sources = valueAs<EncodableList>(prepared.value, "sources");
        ASSERT_EQ(sources.size(), 1u);
        const std::string id = valueAs<std::string>(sources[0], "id");
        ASSERT_TRUE(host::IsCaptureToken(id));
        const EncodableValue expectedPrepare = EncodableMap{
            {"scope", kScope},
            {"sources", EncodableList{EncodableMap{{"id", id},
                                                   {"name", "Display 1 (1280 \u00d7 800)"},
                                                   {"width", std::int32_t{1280}},
                                                   {"height", std::int32_t{800}}}}}};
        EXPECT_TRUE(prepared.value == expectedPrepare);

        const std::size_t framesBefore = instance.sink->count();
        auto captured = call("quenloCaptureScreen",
                             {{"scope", kScope}, {"sourceId", id}, {"ownerConfirmed", true}, {"quality", c.quality}});
        ASSERT_TRUE(captured.isSuccess()) << captured.errorCode;
        const std::string n = std::to_string(instance.publishCount.load());
        const EncodableMap rect{{"left", 0}, {"top", 0}, {"width", 1280}, {"height", 800}};
        const EncodableValue expectedCapture = EncodableMap{
            {"scope", kScope},
            {"sourceId", id},
            {"geometry", EncodableMap{{"screen", rect}, {"desktop", rect}}},
            {"stream", EncodableMap{{"streamId", "stream-" + n},
                                    {"ownerTag", "local"},
                                    {"audioTracks", EncodableList{}},
                                    {"videoTracks", EncodableList{EncodableMap{
                                                        {"id", "track-" + n},
                                                        {"label", "Approved screen"},
                                                        {"kind", "video"},
                                                        {"enabled", true},
                                                        {"settings", EncodableMap{{"width", 1280}, {"height", 800}}}}}}}}};
        EXPECT_TRUE(captured.value == expectedCapture);

        // The screen is still: frames keep coming at the chosen rate.
        ASSERT_TRUE(pumpUntil([&] { return instance.sink->count() > framesBefore; }, std::chrono::seconds(5)));
        // Never above the rate over the time the count took, measured around it in this run: a
        // loaded machine only lengthens that time and lowers the count, so load cannot fail the
        // bound. The exact rate is proven on a fake clock; here the frames only have to keep
        // coming: a second's worth more arrives, however long a loaded machine takes for it.
        QElapsedTimer window;
        window.start();
        const std::size_t start = instance.sink->count();
        pumpFor(std::chrono::seconds(2));
        const auto got = static_cast<std::int64_t>(instance.sink->count() - start);
        const std::int64_t windowMillis = window.elapsed();
        EXPECT_LE(got, c.rate * windowMillis / 1000 + 2) << got << " frames in " << windowMillis << " ms";
        EXPECT_TRUE(pumpUntil([&] { return instance.sink->count() >= start + static_cast<std::size_t>(c.rate); },
                              std::chrono::seconds(30)))
            << "the keep-alives of a still screen stopped at " << instance.sink->count() - start;

        auto frame = instance.sink->last();
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->width(), 1280);
        ASSERT_EQ(frame->height(), 800);
        EXPECT_EQ(sample(*frame, 200, 400), (Yuv{235, 128, 128}));
        EXPECT_EQ(sample(*frame, 640, 400), (Yuv{16, 128, 128}));
        EXPECT_EQ(sample(*frame, 1060, 400), (Yuv{82, 90, 240}));

        // A change reaches the share (DAMAGE).
        painter->paint({{0, 426, kBlue}});
        ASSERT_TRUE(pumpUntil([&] { return sample(*instance.sink->last(), 200, 400).y == 41; }, std::chrono::seconds(5)));
        painter->paint({{0, 426, kWhite}});

        auto status = call("quenloScreenStatus", {{"scope", kScope}, {"sourceId", id}});
        ASSERT_TRUE(status.isSuccess());
        EXPECT_TRUE(status.value == EncodableValue(EncodableMap{{"scope", kScope}, {"sourceId", id}, {"alive", true}}));

        // Quiesce keeps the scope busy; the stream stays published.
        auto quiesced = call("quenloQuiesceScreen", {{"scope", kScope}});
        ASSERT_TRUE(quiesced.isSuccess());
        EXPECT_TRUE(quiesced.value == EncodableValue(true));
        EXPECT_FALSE(valueAs<bool>(call("quenloScreenStatus", {{"scope", kScope}, {"sourceId", id}}).value, "alive"));
        const std::size_t afterStop = instance.sink->count();
        auto busy = call("quenloPrepareScreens", {{"scope", kScope}, {"ownerOpenedPicker", true}});
        EXPECT_EQ(busy.errorCode, "capture_busy");
        EXPECT_EQ(busy.errorMessage, host::kCaptureErrorMessage);
        EXPECT_TRUE(instance.withdrawals.empty());

        // Cancel withdraws once and frees the scope.
        auto cancelled = call("quenloCancelScreens", {{"scope", kScope}});
        EXPECT_TRUE(cancelled.value == EncodableValue(true));
        ASSERT_EQ(instance.withdrawals.size(), 1u);
        EXPECT_EQ(instance.withdrawals[0].first, "stream-" + n);
        EXPECT_EQ(instance.withdrawals[0].second, "track-" + n);
        instance.withdrawals.clear();
        EXPECT_TRUE(call("quenloCancelScreens", {{"scope", kScope}}).value == EncodableValue(true));
        EXPECT_TRUE(instance.withdrawals.empty());
        EXPECT_EQ(instance.sink->count(), afterStop);
    }
}

TEST_F(CaptureChannelXvfb, ShutdownWithdrawsThePublishedStreamOnceAndClosesTheChannel)
{
    const std::string id = prepare();
    auto captured = call("quenloCaptureScreen", {{"scope", kScope}, {"sourceId", id}, {"ownerConfirmed", true}, {"quality", "economy"}});
    ASSERT_TRUE(captured.isSuccess()) << captured.errorCode;
    coordinator->Shutdown();
    ASSERT_EQ(instance.withdrawals.size(), 1u);
    coordinator->Shutdown();
    EXPECT_EQ(instance.withdrawals.size(), 1u);
    auto after = callChannel(*channel, "quenloPrepareScreens", EncodableMap{{"scope", kScope}, {"ownerOpenedPicker", true}});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->kind, MethodReply::Kind::noHandler);
}

TEST_F(CaptureChannelXvfb, ARefusedFrameEndsTheSession)
{
    const std::string id = prepare();
    auto captured = call("quenloCaptureScreen", {{"scope", kScope}, {"sourceId", id}, {"ownerConfirmed", true}, {"quality", "detail"}});
    ASSERT_TRUE(captured.isSuccess()) << captured.errorCode;
    ASSERT_TRUE(pumpUntil([&] { return instance.sink->count() > 0; }));
    {
        std::lock_guard lock(instance.publication->mutex);
        instance.publication->sink.reset(); // the plugin dropped its sink: the next frame is refused
    }
    ASSERT_TRUE(pumpUntil([&] {
        auto status = call("quenloScreenStatus", {{"scope", kScope}, {"sourceId", id}});
        return !valueAs<bool>(status.value, "alive");
    }));
    EXPECT_TRUE(call("quenloCancelScreens", {{"scope", kScope}}).value == EncodableValue(true));
}

} // namespace
} // namespace quenlo::test
