// The frame session on a real X server touches no fresh memory once its first frame is accepted.
// The first accepted frame starts the 500 ms frame deadline, and on a busy computer (a virtual
// machine above all) the first touch of a page costs a page fault of tens of microseconds: a
// picture's worth of fresh buffers (the grab image on both sides, the converted planes, the copy
// handed on) outlasted the deadline and ended shares before the phone saw a frame. Counted in the
// capture thread's own minor page faults, which no load changes.
#include "remote_capture/wgc_frame_session.h"
#include "capture/screen_painter.h"
#include "support/thread_faults.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

// AddressSanitizer's switch for its stack-use-after-return check, read at every instrumented
// function's entry; absent from builds without it.
extern "C" __attribute__((weak)) int __asan_option_detect_stack_use_after_return;

namespace quenlo::test {
namespace {

// Under the stack-use-after-return check every call's frame comes from a fake stack that the
// sanitizer walks through round by round, touching fresh pages for thousands of frames: faults of
// its own, none a buffer's. Off while this test counts, on again after.
class FakeStackOff {
public:
    FakeStackOff()
    {
        if (&__asan_option_detect_stack_use_after_return) {
            saved_ = __asan_option_detect_stack_use_after_return;
            __asan_option_detect_stack_use_after_return = 0;
        }
    }
    ~FakeStackOff()
    {
        if (&__asan_option_detect_stack_use_after_return)
            __asan_option_detect_stack_use_after_return = saved_;
    }
    FakeStackOff(const FakeStackOff&) = delete;
    FakeStackOff& operator=(const FakeStackOff&) = delete;

private:
    int saved_ = 0;
};

using host::WgcFrameSession;
using host::WgcSessionStatus;

// What the capture thread's faults were at each point, written without allocating (the recording
// must not fault itself).
struct FaultLog {
    static constexpr std::size_t kFrames = 40;
    std::atomic<long> atFirstFrameReturned{-1};
    std::array<std::atomic<long>, kFrames> afterFrameHandedOn{};
    std::atomic<std::size_t> framesHandedOn{0};
};

class CountingSource final : public platform::FrameSource {
public:
    CountingSource(std::unique_ptr<platform::FrameSource> inner, FaultLog& log) : inner_(std::move(inner)), log_(log) {}
    void start() override { inner_->start(); }
    std::unique_ptr<platform::CapturedFrame> tryGetNextFrame() override
    {
        auto frame = inner_->tryGetNextFrame();
        if (frame && log_.atFirstFrameReturned.load() < 0)
            log_.atFirstFrameReturned.store(threadMinorFaults());
        return frame;
    }
    void close() override { inner_->close(); }

private:
    std::unique_ptr<platform::FrameSource> inner_;
    FaultLog& log_;
};

// The system's capture port with the frame source wrapped.
class CountingPort final : public platform::CapturePort {
public:
    CountingPort(std::shared_ptr<platform::CapturePort> inner, FaultLog& log) : inner_(std::move(inner)), log_(log) {}
    std::vector<platform::MonitorRecord> enumerateMonitors() override { return inner_->enumerateMonitors(); }
    bool captureSupported() override { return inner_->captureSupported(); }
    std::shared_ptr<platform::CaptureItem> createItem(const platform::MonitorRecord& monitor) override
    {
        return inner_->createItem(monitor);
    }
    std::unique_ptr<platform::CaptureThreadScope> enterThread() override { return inner_->enterThread(); }
    bool raiseCaptureThreadPriority() override { return inner_->raiseCaptureThreadPriority(); }
    std::unique_ptr<platform::FrameSource> openFrameSource(const std::shared_ptr<platform::CaptureItem>& item,
                                                           std::function<void()> frameArrived) override
    {
        return std::make_unique<CountingSource>(inner_->openFrameSource(item, std::move(frameArrived)), log_);
    }
    bool randomBytes(std::uint8_t* out, std::size_t count) override { return inner_->randomBytes(out, count); }

private:
    std::shared_ptr<platform::CapturePort> inner_;
    FaultLog& log_;
};

TEST(FrameSessionMemoryXvfb, NoFreshMemoryIsTouchedFromTheFirstAcceptedFrameOn)
{
    std::string error;
    if (!sharedXvfbDisplay(&error))
        GTEST_SKIP() << "no X server for this test: " << error;
    const FakeStackOff fakeStackOff;
    ScreenPainter painter;
    FaultLog log;
    auto environment = host::systemCaptureEnvironment();
    environment.port = std::make_shared<CountingPort>(environment.port, log);
    auto targets = host::EnumerateCaptureTargets(environment, true);
    ASSERT_FALSE(targets.empty());
    auto target = targets.at(0).Claim(targets.at(0).Id(), true);

    std::atomic<bool> failed{false};
    auto session = std::make_shared<WgcFrameSession>(
        environment, std::move(target), 30,
        [&log](host::I420Frame&&) {
            const std::size_t n = log.framesHandedOn.load();
            if (n < FaultLog::kFrames) {
                log.afterFrameHandedOn[n].store(threadMinorFaults());
                log.framesHandedOn.store(n + 1);
            }
        },
        [&failed](WgcSessionStatus s) { failed = s == WgcSessionStatus::Failed; }, [](std::uint32_t) { return true; },
        [](std::uint32_t, std::uint32_t) { return true; });
    ASSERT_TRUE(session->StartFrameSession().get());

    // A screen that changes faster than the frame rate: the pacing holds frames back and several
    // grab images are in use at once, as in a share of a moving picture.
    const std::array<std::uint32_t, 3> colours{0xFF0000, 0x00FF00, 0x0000FF};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (std::size_t i = 0; log.framesHandedOn.load() < FaultLog::kFrames && std::chrono::steady_clock::now() < until; ++i) {
        painter.paint({{0, painter.width() / (1 + static_cast<int>(i % 4)), colours[i % colours.size()]}});
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
    session->CloseFrameSession();
    ASSERT_FALSE(failed.load()) << "the capture ended by itself";
    ASSERT_EQ(log.framesHandedOn.load(), FaultLog::kFrames) << "frames handed on";

    // One picture's I420 planes in pages; every buffer of a frame is at least that large, so one
    // fresh buffer anywhere on the frame's way shows as about that many faults. Small objects made
    // per frame (and the sanitizer's quarantine, which never hands memory straight back) stay far
    // below half of it.
    const long framePages = static_cast<long>(painter.width()) * painter.height() * 3 / 2 / 4096;
    constexpr long kAfterFirstPictures = 2;
    const long first = log.afterFrameHandedOn[0].load() - log.atFirstFrameReturned.load();
    // Later frames from the tenth on: by then the thread's own code paths have run, which under the
    // sanitizer's stack-use-after-return check touch its fake stack's fresh pages once (about a
    // thousand faults at first, none a buffer's). A fresh buffer is written whole on one frame's
    // way, so it shows between two hand-ons; the small objects of each grab come from fresh memory
    // too under the sanitizer (its quarantine holds freed memory back), a few pages at a time, and
    // on a busy computer the pacing drops more grabs between two hand-ons, so their sum over the
    // thirty frames says nothing of buffers (276 faults once on two busy cores).
    constexpr std::size_t kSteadyFrom = 10;
    long steadiest = 0;
    std::size_t worstFrame = 0;
    for (std::size_t i = kSteadyFrom; i < FaultLog::kFrames; ++i) {
        const long step = log.afterFrameHandedOn[i].load() - log.afterFrameHandedOn[i - 1].load();
        if (step > steadiest) {
            steadiest = step;
            worstFrame = i + 1;
        }
    }
    // And all frames after the first together: a buffer made afresh on every frame's way, however
    // small (a chroma plane is a quarter picture), adds up to many pictures over 39 frames (a fresh
    // U and V plane a frame: 5,908 faults at 1280 × 800), while the sanitizer's small objects and
    // the grabs the pacing drops stay within a couple of pictures' worth however busy the machine
    // (182 to 193 on two cores beside two busy loops; a picture is 375 pages).
    const long afterFirst = log.afterFrameHandedOn[FaultLog::kFrames - 1].load() - log.afterFrameHandedOn[0].load();
    EXPECT_LT(afterFirst, kAfterFirstPictures * framePages)
        << "faults over frames 2 to " << FaultLog::kFrames << "; one picture is " << framePages << " pages";
    EXPECT_LT(first, framePages / 2) << "faults from the first frame's grab to its hand-on; one picture is "
                                     << framePages << " pages";
    EXPECT_LT(steadiest, framePages / 2) << "faults on the way of frame " << worstFrame << "; one picture is "
                                         << framePages << " pages";
}

} // namespace
} // namespace quenlo::test
