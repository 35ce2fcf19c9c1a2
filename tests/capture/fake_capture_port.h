#pragma once
// A capture port the test scripts: the monitor list (changeable at any time), capture items that
// follow it, and a frame source whose frames come from a test function, with a fake microsecond
// clock shared by the capture code and the frames.
#include "remote_capture/capture_environment.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quenlo::test {

struct FakeFrameSpec {
    std::int32_t width = 0, height = 0;
    std::int64_t timeMicros = 0;
    std::uint32_t bgrx = 0x00FFFFFF; // every pixel
};

class FakeCapturePort : public platform::CapturePort, public std::enable_shared_from_this<FakeCapturePort> {
public:
    // One monitor record "\\.\DISPLAYn" at (x, y) of w × h.
    static platform::MonitorRecord monitor(int n, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);

    void setMonitors(std::vector<platform::MonitorRecord> monitors);
    std::vector<platform::MonitorRecord> monitors();

    std::vector<platform::MonitorRecord> enumerateMonitors() override;
    bool captureSupported() override { return supported.load(); }
    std::shared_ptr<platform::CaptureItem> createItem(const platform::MonitorRecord& monitor) override;
    std::unique_ptr<platform::CaptureThreadScope> enterThread() override;
    std::unique_ptr<platform::FrameSource> openFrameSource(const std::shared_ptr<platform::CaptureItem>& item,
                                                           std::function<void()> frameArrived) override;
    bool randomBytes(std::uint8_t* out, std::size_t count) override;
    bool raiseCaptureThreadPriority() override;

    // Called on the capture thread for every tryGetNextFrame; nothing means no frame. The wake
    // function makes the capture thread look again at once.
    std::function<std::optional<FakeFrameSpec>(const std::function<void()>& wake)> script;
    std::atomic<bool> supported{true};
    std::atomic<bool> randomFails{false};
    std::atomic<std::int64_t> clock{1'000'000};
    // What raiseCaptureThreadPriority answers, and the threads that asked.
    std::atomic<bool> priorityGranted{true};
    std::vector<std::thread::id> priorityAskedBy();

    host::CaptureEnvironment environment(std::function<bool()> desktop = [] { return true; });

private:
    std::mutex mutex_;
    std::vector<platform::MonitorRecord> monitors_;
    std::uint64_t randomCounter_ = 0;
    std::vector<std::thread::id> priorityAskedBy_;
};

} // namespace quenlo::test
