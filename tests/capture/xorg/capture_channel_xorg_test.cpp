// The capture channel on several real monitors: Xorg with the dummy driver (DUMMY0 … DUMMY15),
// laid out and re-moded with xrandr while the real coordinator, dispatcher and capture threads
// prepare and capture through the in-process channel. Needs root (Xorg with a video driver);
// skips with the reason otherwise.
#include "capture/capture_test_support.h"
#include "capture/screen_painter.h"
#include "remote_capture/windows_capture_coordinator.h"
#include "support/run_task.h"
#include "support/xorg_dummy.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quenlo::test {
namespace {

using core::EncodableList;
using core::EncodableMap;
using core::EncodableValue;
using core::MethodReply;

struct Output {
    std::string name;
    int width, height, x, y;
};

// Three monitors whose names sort DUMMY0, DUMMY10, DUMMY2 by code unit (not by number); the
// desktop is their union, 2080 × 600.
const std::vector<Output> kThreeMonitors{
    {"DUMMY0", 640, 480, 0, 0}, {"DUMMY2", 800, 600, 640, 0}, {"DUMMY10", 640, 360, 1440, 0}};

XorgDummyServer* server = nullptr;
std::string serverError;

// Switches exactly these outputs on, with these modes and places, and every other one off.
void applyLayout(const std::vector<Output>& outputs)
{
    std::vector<std::string> args;
    for (int n = 0; n < 16; ++n) {
        const std::string name = "DUMMY" + std::to_string(n);
        args.insert(args.end(), {"--output", name});
        bool on = false;
        for (const auto& o : outputs)
            if (o.name == name) {
                args.insert(args.end(), {"--mode", std::to_string(o.width) + "x" + std::to_string(o.height), "--pos",
                                         std::to_string(o.x) + "x" + std::to_string(o.y)});
                on = true;
            }
        if (!on)
            args.push_back("--off");
    }
    std::string output;
    ASSERT_EQ(server->xrandr(args, &output), 0) << output;
}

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

class CaptureChannelXorg : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto started = XorgDummyServer::start(&serverError);
        if (!started)
            return;
        server = started.release();
        // Before any X connection of this process: every capture thread opens its own.
        setenv("DISPLAY", server->display().c_str(), 1);
        // The dummy outputs other than DUMMY0 start disconnected, without modes of their own.
        const std::vector<std::string> modes{"640x360", "640x480", "800x600"};
        for (int n = 1; n < 16; ++n)
            for (const auto& mode : modes)
                server->xrandr({"--addmode", "DUMMY" + std::to_string(n), mode});
    }

    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        if (!server)
            GTEST_SKIP() << "no Xorg dummy server for this test: " << serverError;
        applyLayout(kThreeMonitors);
        coordinator = std::make_unique<host::WindowsCaptureCoordinator>(&messenger, &instance, instance.GetTaskPoster(), true);
        channel = std::make_unique<core::MethodChannel>(messenger, host::kCaptureChannelName);
    }

    void TearDown() override
    {
        if (coordinator)
            coordinator->Shutdown();
    }

    MethodReply call(const std::string& method, EncodableMap arguments)
    {
        auto reply = callChannel(*channel, method, EncodableValue(std::move(arguments)));
        if (!reply)
            throw std::runtime_error("no reply to " + method);
        return *reply;
    }

    EncodableList prepare()
    {
        auto reply = call("quenloPrepareScreens", {{"scope", kScope}, {"ownerOpenedPicker", true}});
        if (!reply.isSuccess())
            throw std::runtime_error("prepare failed: " + reply.errorCode);
        return valueAs<EncodableList>(reply.value, "sources");
    }

    MethodReply capture(const std::string& id)
    {
        return call("quenloCaptureScreen", {{"scope", kScope}, {"sourceId", id}, {"ownerConfirmed", true}, {"quality", "balanced"}});
    }

    bool alive(const std::string& id)
    {
        return valueAs<bool>(call("quenloScreenStatus", {{"scope", kScope}, {"sourceId", id}}).value, "alive");
    }

    core::BinaryMessenger messenger;
    RecordingSharedInstance instance;
    std::unique_ptr<host::WindowsCaptureCoordinator> coordinator;
    std::unique_ptr<core::MethodChannel> channel;
};

TEST_F(CaptureChannelXorg, MonitorsAreListedInCodeUnitOrderOfTheirNames)
{
    struct Case {
        const char* what;
        std::vector<Output> layout;
        std::vector<std::string> expected; // the source names, in list order
    };
    // Every output on: DUMMY10 and DUMMY2 stand out by their size, so their places show the
    // order DUMMY0, DUMMY1, DUMMY10 … DUMMY15, DUMMY2 … DUMMY9.
    std::vector<Output> sixteen;
    for (int n = 0; n < 16; ++n) {
        const int width = n == 2 ? 800 : 640, height = n == 2 ? 600 : n == 10 ? 480 : 360;
        sixteen.push_back({"DUMMY" + std::to_string(n), width, height, (n % 8) * 800, (n / 8) * 600});
    }
    std::vector<std::string> sixteenNames;
    for (int n = 1; n <= 16; ++n)
        sixteenNames.push_back("Display " + std::to_string(n) + (n == 3 ? " (640 \u00d7 480)" : n == 9 ? " (800 \u00d7 600)" : " (640 \u00d7 360)"));
    const Case cases[] = {
        {"three monitors", kThreeMonitors, {"Display 1 (640 \u00d7 480)", "Display 2 (640 \u00d7 360)", "Display 3 (800 \u00d7 600)"}},
        {"every output on", sixteen, sixteenNames},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        applyLayout(c.layout);
        const auto sources = prepare();
        std::vector<std::string> names;
        for (const auto& source : sources)
            names.push_back(valueAs<std::string>(source, "name"));
        EXPECT_EQ(names, c.expected);
        EXPECT_TRUE(call("quenloCancelScreens", {{"scope", kScope}}).value == EncodableValue(true));
    }
}

TEST_F(CaptureChannelXorg, TheChosenMonitorIsCapturedWithItsPlaceOnTheDesktop)
{
    constexpr std::uint32_t kWhite = 0xFFFFFF, kBlack = 0x000000, kRed = 0xFF0000;
    ScreenPainter painter; // covers the whole 2080 × 600 desktop
    ASSERT_EQ(painter.width(), 2080);
    painter.paint({{0, 640, kWhite}, {640, 800, kBlack}, {1440, 640, kRed}});

    const auto sources = prepare();
    ASSERT_EQ(sources.size(), 3u);
    // The second in the list is DUMMY10, the right-most monitor.
    const std::string id = valueAs<std::string>(sources[1], "id");
    EXPECT_EQ(valueAs<std::int32_t>(sources[1], "width"), 640);
    EXPECT_EQ(valueAs<std::int32_t>(sources[1], "height"), 360);
    auto captured = capture(id);
    ASSERT_TRUE(captured.isSuccess()) << captured.errorCode;
    const EncodableValue expectedGeometry = EncodableMap{
        {"screen", EncodableMap{{"left", 1440}, {"top", 0}, {"width", 640}, {"height", 360}}},
        {"desktop", EncodableMap{{"left", 0}, {"top", 0}, {"width", 2080}, {"height", 600}}}};
    EXPECT_TRUE(at(captured.value, "geometry") == expectedGeometry);

    ASSERT_TRUE(pumpUntil([&] { return instance.sink->count() > 0; }, std::chrono::seconds(10)));
    auto frame = instance.sink->last();
    ASSERT_EQ(frame->width(), 640);
    ASSERT_EQ(frame->height(), 360);
    // Only the red monitor's pixels: its left edge is not the black monitor beside it.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{639, 359}, std::pair{320, 180}})
        EXPECT_EQ(sample(*frame, x, y), (Yuv{82, 90, 240})) << x << "," << y;
    EXPECT_TRUE(alive(id));
    EXPECT_TRUE(call("quenloCancelScreens", {{"scope", kScope}}).value == EncodableValue(true));
}

TEST_F(CaptureChannelXorg, ALayoutChangeAfterPrepareFailsTheClaim)
{
    const auto sources = prepare();
    ASSERT_EQ(sources.size(), 3u);
    // DUMMY0 itself stays as it was; another monitor moves.
    std::string output;
    ASSERT_EQ(server->xrandr({"--output", "DUMMY2", "--pos", "640x100"}, &output), 0) << output;
    auto refused = capture(valueAs<std::string>(sources[0], "id"));
    EXPECT_EQ(refused.errorCode, "capture_source_unavailable");
    EXPECT_TRUE(call("quenloCancelScreens", {{"scope", kScope}}).value == EncodableValue(true));

    // A new preparation sees the new layout and captures.
    const auto again = prepare();
    ASSERT_EQ(again.size(), 3u);
    EXPECT_TRUE(capture(valueAs<std::string>(again[0], "id")).isSuccess());
    EXPECT_TRUE(call("quenloCancelScreens", {{"scope", kScope}}).value == EncodableValue(true));
}

TEST_F(CaptureChannelXorg, AModeChangeDuringCaptureEndsTheSession)
{
    const auto sources = prepare();
    const std::string id = valueAs<std::string>(sources[0], "id"); // DUMMY0, 640 × 480
    ASSERT_TRUE(capture(id).isSuccess());
    ASSERT_TRUE(pumpUntil([&] { return instance.sink->count() > 0; }, std::chrono::seconds(10)));
    ASSERT_TRUE(alive(id));

    std::string output;
    ASSERT_EQ(server->xrandr({"--output", "DUMMY0", "--mode", "800x600"}, &output), 0) << output;
    ASSERT_TRUE(pumpUntil([&] { return !alive(id); }, std::chrono::seconds(10)));
    // No frame of the new size was ever handed on.
    for (const auto& frame : instance.sink->frames())
        EXPECT_EQ(frame->width(), 640);
    EXPECT_TRUE(call("quenloCancelScreens", {{"scope", kScope}}).value == EncodableValue(true));
}

} // namespace
} // namespace quenlo::test
