// The Windows capture port on the system it runs on: display enumeration against the system's
// own monitor list, the random source, and Windows.Graphics.Capture. Wine registers no capture
// classes, so there the port must say capture is unsupported (Windows then lists no screens)
// rather than fail; on Windows the same program captures a frame of every monitor.
#include "support/win32_test_support.h"

#include "quenlo/platform/screen_capture.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace quenlo::win32test {
namespace {

using platform::CaptureFailure;
using platform::systemCapturePort;

BOOL CALLBACK countMonitor(HMONITOR, HDC, LPRECT, LPARAM data)
{
    ++*reinterpret_cast<int*>(data);
    return TRUE;
}

TEST(Win32CapturePort, ListsEveryMonitorWithItsDeviceAndMode)
{
    auto port = systemCapturePort();
    const auto monitors = port->enumerateMonitors();
    int systemCount = 0;
    EnumDisplayMonitors(nullptr, nullptr, countMonitor, reinterpret_cast<LPARAM>(&systemCount));
    ASSERT_EQ(static_cast<int>(monitors.size()), systemCount);
    bool primarySeen = false;
    for (const auto& m : monitors) {
        SCOPED_TRACE(narrow(std::wstring(m.deviceName.begin(), m.deviceName.end())));
        EXPECT_EQ(m.deviceName.rfind(u"\\\\.\\DISPLAY", 0), 0u);
        EXPECT_FALSE(m.deviceKey.empty());
        EXPECT_TRUE(m.modeComplete);
        EXPECT_GT(m.width, 0);
        EXPECT_GT(m.height, 0);
        EXPECT_LE(m.orientation, 3);
        // The monitor's rectangle as the system gives it.
        MONITORINFO info{};
        info.cbSize = sizeof info;
        ASSERT_TRUE(GetMonitorInfoW(reinterpret_cast<HMONITOR>(m.handle), &info));
        EXPECT_EQ(m.x, info.rcMonitor.left);
        EXPECT_EQ(m.y, info.rcMonitor.top);
        EXPECT_EQ(m.width, info.rcMonitor.right - info.rcMonitor.left);
        EXPECT_EQ(m.height, info.rcMonitor.bottom - info.rcMonitor.top);
        if (m.x == 0 && m.y == 0)
            primarySeen = true;
    }
    EXPECT_TRUE(primarySeen);
}

TEST(Win32CapturePort, RandomBytesComeFromTheSystemGenerator)
{
    auto port = systemCapturePort();
    std::uint8_t a[16] = {}, b[16] = {};
    ASSERT_TRUE(port->randomBytes(a, sizeof a));
    ASSERT_TRUE(port->randomBytes(b, sizeof b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_TRUE(port->randomBytes(a, 0));
}

// A frame session's thread runs ahead of the process's other threads; only that thread.
TEST(Win32CapturePort, TheCaptureThreadAloneRunsAtAHigherPriority)
{
    auto port = systemCapturePort();
    const int mainBefore = GetThreadPriority(GetCurrentThread());
    int before = THREAD_PRIORITY_ERROR_RETURN, after = THREAD_PRIORITY_ERROR_RETURN;
    bool raised = false;
    std::thread capture([&] {
        before = GetThreadPriority(GetCurrentThread());
        raised = port->raiseCaptureThreadPriority();
        after = GetThreadPriority(GetCurrentThread());
    });
    capture.join();
    EXPECT_EQ(before, THREAD_PRIORITY_NORMAL);
    EXPECT_TRUE(raised);
    EXPECT_EQ(after, THREAD_PRIORITY_ABOVE_NORMAL);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), mainBefore);
}

TEST(Win32CapturePort, CapturesEveryMonitorWhereTheSystemSupportsIt)
{
    auto port = systemCapturePort();
    auto scope = port->enterThread();
    ASSERT_TRUE(scope);
    const auto monitors = port->enumerateMonitors();
    ASSERT_FALSE(monitors.empty());
    if (!port->captureSupported()) {
        // No capture classes (Wine): nothing is created, and the failure is the port's own.
        EXPECT_THROW(port->createItem(monitors[0]), CaptureFailure);
        if (runningUnderWine())
            GTEST_SKIP() << "Wine registers no Windows.Graphics.Capture classes: capture is reported unsupported";
        FAIL() << "Windows.Graphics.Capture unsupported on this Windows system";
    }
    for (const auto& m : monitors) {
        auto item = port->createItem(m);
        ASSERT_TRUE(item);
        const auto size = item->size();
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, m.width);
        EXPECT_EQ(size->height, m.height);
        std::atomic<int> arrived{0};
        auto source = port->openFrameSource(item, [&] { ++arrived; });
        source->start();
        std::unique_ptr<platform::CapturedFrame> frame;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!frame && std::chrono::steady_clock::now() < deadline) {
            frame = source->tryGetNextFrame();
            if (!frame)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(frame) << "no frame within 5 s";
        EXPECT_GT(arrived.load(), 0);
        EXPECT_EQ(frame->contentSize(), *size);
        const auto surface = frame->surface();
        EXPECT_EQ(surface.format, platform::kBgraSurfaceFormat);
        EXPECT_EQ(surface.width, m.width);
        EXPECT_EQ(surface.height, m.height);
        const auto view = frame->map();
        EXPECT_GE(view.stride, 4u * static_cast<std::uint64_t>(m.width));
        EXPECT_EQ(view.size, view.stride * static_cast<std::uint64_t>(m.height));
        frame->unmap();
        frame.reset();
        source->close();
        EXPECT_EQ(source->tryGetNextFrame(), nullptr);
    }
}

} // namespace
} // namespace quenlo::win32test
