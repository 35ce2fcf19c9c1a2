// The X capture port's frames on a real X server: a frame keeps its own pixels for as long as it
// lives, also after newer grabs (the frame session holds one back for its pacing turn).
#include "capture/screen_painter.h"
#include "quenlo/platform/screen_capture.h"
#include "support/thread_faults.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quenlo::test {
namespace {

constexpr std::uint32_t kPortRed = 0xFF0000, kPortBlue = 0x0000FF, kPortGreen = 0x00FF00;

// The pixel's 0xRRGGBB from a BGRX frame.
std::uint32_t pixelOf(platform::CapturedFrame& frame, int x, int y)
{
    const platform::BgraView view = frame.map();
    const std::uint8_t* p = view.data + static_cast<std::uint64_t>(y) * view.stride + 4u * static_cast<std::uint64_t>(x);
    const std::uint32_t rgb = (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    frame.unmap();
    return rgb;
}

// Whether the process's effective capability set holds `capability` (/proc/self/status, CapEff).
bool hasEffectiveCapability(int capability)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> capability) & 1u;
    }
    return false;
}

class XCapturePortXvfb : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        if (!sharedXvfbDisplay(&error))
            GTEST_SKIP() << "no X server for this test: " << error;
        painter = std::make_unique<ScreenPainter>();
        port = platform::systemCapturePort();
        scope = port->enterThread();
        const auto monitors = port->enumerateMonitors();
        ASSERT_FALSE(monitors.empty());
        item = port->createItem(monitors[0]);
        ASSERT_TRUE(item);
        source = port->openFrameSource(item, [] {});
        source->start();
    }

    void TearDown() override
    {
        if (source)
            source->close();
        source.reset();
        item.reset();
        scope.reset();
    }

    // Paints the whole screen in one colour and waits for the grab that shows it.
    std::unique_ptr<platform::CapturedFrame> grabShowing(std::uint32_t rgb)
    {
        painter->paint({{0, painter->width(), rgb}});
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            if (auto frame = source->tryGetNextFrame(); frame && pixelOf(*frame, 10, 10) == rgb)
                return frame;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return nullptr;
    }

    std::unique_ptr<ScreenPainter> painter;
    std::shared_ptr<platform::CapturePort> port;
    std::unique_ptr<platform::CaptureThreadScope> scope;
    std::shared_ptr<platform::CaptureItem> item;
    std::unique_ptr<platform::FrameSource> source;
};

TEST_F(XCapturePortXvfb, AHeldFrameKeepsItsOwnPixelsWhileNewerOnesAreGrabbed)
{
    auto red = grabShowing(kPortRed);
    ASSERT_TRUE(red) << "no red frame";
    const auto redTime = red->systemRelativeTime100ns();
    auto blue = grabShowing(kPortBlue);
    ASSERT_TRUE(blue) << "no blue frame";
    auto green = grabShowing(kPortGreen);
    ASSERT_TRUE(green) << "no green frame";

    // Each held frame still shows what the screen showed at its own time.
    EXPECT_EQ(pixelOf(*red, 10, 10), kPortRed);
    EXPECT_EQ(pixelOf(*red, painter->width() - 1, painter->height() - 1), kPortRed);
    EXPECT_EQ(pixelOf(*blue, 10, 10), kPortBlue);
    EXPECT_EQ(pixelOf(*green, 10, 10), kPortGreen);
    EXPECT_EQ(red->systemRelativeTime100ns(), redTime);

    // Images of frames that were let go are used again; the frames still held stay as they were.
    blue.reset();
    green.reset();
    for (std::uint32_t rgb : {kPortBlue, kPortGreen, kPortBlue}) {
        auto next = grabShowing(rgb);
        ASSERT_TRUE(next) << std::hex << rgb;
        EXPECT_EQ(pixelOf(*red, 10, 10), kPortRed);
    }
}

TEST_F(XCapturePortXvfb, AChangeWhileEveryImageIsHeldIsGrabbedOnceOneIsLetGo)
{
    std::vector<std::unique_ptr<platform::CapturedFrame>> held;
    for (std::uint32_t rgb : {kPortRed, kPortBlue, kPortGreen, kPortRed}) {
        auto frame = grabShowing(rgb);
        ASSERT_TRUE(frame) << std::hex << rgb;
        held.push_back(std::move(frame));
    }
    // Every image is held: a new change gives no frame, and the held ones are untouched. (The
    // change's notice may come later than these tries on a busy machine; then they only show that
    // a held image is never grabbed into.)
    painter->paint({{0, painter->width(), kPortBlue}});
    for (int attempt = 0; attempt < 20; ++attempt) {
        EXPECT_FALSE(source->tryGetNextFrame());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(pixelOf(*held[0], 10, 10), kPortRed);
    EXPECT_EQ(pixelOf(*held[2], 10, 10), kPortGreen);

    // One let go: the change noted meanwhile is grabbed without a further change of the screen.
    held.erase(held.begin());
    std::unique_ptr<platform::CapturedFrame> late;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!late && std::chrono::steady_clock::now() < until) {
        late = source->tryGetNextFrame();
        if (!late)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(late) << "the change was never grabbed once an image was free";
    EXPECT_EQ(pixelOf(*late, 10, 10), kPortBlue);
    EXPECT_EQ(pixelOf(*held[0], 10, 10), kPortBlue);
    EXPECT_EQ(pixelOf(*held[1], 10, 10), kPortGreen);
}

// Every grab image is made and written when the source opens: the last one free, taken only while
// frames hold all the others, touches no fresh memory in the middle of a share. Counted in this
// thread's minor page faults; one image is a screen of BGRA pages.
TEST_F(XCapturePortXvfb, EveryGrabImageIsReadyBeforeTheFirstFrame)
{
    std::vector<std::unique_ptr<platform::CapturedFrame>> held;
    for (std::uint32_t rgb : {kPortRed, kPortBlue, kPortGreen}) {
        auto frame = grabShowing(rgb);
        ASSERT_TRUE(frame) << std::hex << rgb;
        held.push_back(std::move(frame));
    }
    const long before = threadMinorFaults();
    auto last = grabShowing(kPortBlue);
    const long faults = threadMinorFaults() - before;
    ASSERT_TRUE(last);
    const long imagePages = static_cast<long>(painter->width()) * painter->height() * 4 / 4096;
    EXPECT_LT(faults, imagePages / 2) << "faults of the grab into the last free image; an image is " << imagePages
                                      << " pages";
}

// A frame session's thread runs ahead of ordinary work where the system allows it (root, or a
// nice limit that does); only that thread, and a refusal leaves it as it was.
TEST_F(XCapturePortXvfb, TheCaptureThreadAloneRunsAtAHigherPriorityWhereAllowed)
{
    const auto niceOf = [](pid_t thread) {
        errno = 0;
        const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
        return errno == 0 ? value : 99;
    };
    const int mainBefore = niceOf(::gettid());
    rlimit limit{};
    ::getrlimit(RLIMIT_NICE, &limit);
    // Being root is not enough: a container's root often runs without CAP_SYS_NICE. The kernel
    // allows the capability, or a nice limit whose value n allows nice values down to 20 - n; a
    // thread already there needs neither.
    const bool allowed = mainBefore <= -5 || hasEffectiveCapability(CAP_SYS_NICE)
                         || limit.rlim_cur == RLIM_INFINITY || 20 - static_cast<long>(limit.rlim_cur) <= -5;
    int before = 99, after = 99;
    bool raised = false;
    std::thread capture([&] {
        before = niceOf(::gettid());
        raised = port->raiseCaptureThreadPriority();
        after = niceOf(::gettid());
    });
    capture.join();
    EXPECT_EQ(raised, allowed);
    EXPECT_EQ(after, allowed ? std::min(before, -5) : before);
    EXPECT_EQ(niceOf(::gettid()), mainBefore) << "the calling thread's neighbours keep their priority";
}

} // namespace
} // namespace quenlo::test
