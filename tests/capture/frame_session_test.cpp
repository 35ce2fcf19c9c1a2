// The frame session on a scripted source and a fake clock: pacing, the deadlines, the still
// screen, start and stop rules; and the BGRA to I420 conversion against a plain reference.
#include "capture/fake_capture_port.h"
#include "remote_capture/wgc_frame_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <random>
#include <thread>

namespace quenlo::test {
namespace {

using host::WgcFrameSession;
using host::WgcSessionStatus;

constexpr std::int32_t kW = 64, kH = 48;

struct Recorder {
    std::mutex mutex;
    std::vector<std::int64_t> frameClock; // fake clock when each frame was handed on
    std::vector<WgcSessionStatus> statuses;
    std::vector<std::uint8_t> lastY;
};

class FrameSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = std::make_shared<FakeCapturePort>();
        port->setMonitors({FakeCapturePort::monitor(1, 0, 0, kW, kH)});
        port->clock = 0;
    }

    host::ClaimedCaptureTarget claim()
    {
        auto targets = host::EnumerateCaptureTargets(port->environment(), true);
        EXPECT_EQ(targets.size(), 1u);
        return targets.at(0).Claim(targets.at(0).Id(), true);
    }

    std::shared_ptr<WgcFrameSession> makeSession(std::int32_t rate, WgcFrameSession::OnFrame onFrame = {})
    {
        if (!onFrame)
            onFrame = [this](host::I420Frame&& f) {
                std::lock_guard lock(recorder.mutex);
                recorder.frameClock.push_back(port->clock.load());
                recorder.lastY = f.yPlane;
            };
        return std::make_shared<WgcFrameSession>(
            port->environment(), claim(), rate, std::move(onFrame),
            [this](WgcSessionStatus s) {
                std::lock_guard lock(recorder.mutex);
                recorder.statuses.push_back(s);
            },
            [](std::uint32_t) { return true; }, [](std::uint32_t, std::uint32_t) { return true; });
    }

    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    }

    std::shared_ptr<FakeCapturePort> port;
    Recorder recorder;
};

TEST_F(FrameSessionTest, PacingAtThirtyTakesEveryFourthFrameOfAHundredPerSecond)
{
    // Frames every 10 ms from time 0: 0, 40, 80, 120 ms ... are published (after 40 ms the next
    // due time is 72,333 µs, so 80 ms is the first at or after 71,333 µs).
    std::atomic<int> produced{0};
    bool give = true;
    port->script = [&](const std::function<void()>& wake) -> std::optional<FakeFrameSpec> {
        // One frame per wake-up: a frame, then nothing.
        if (!give) {
            give = true;
            wake();
            return std::nullopt;
        }
        give = false;
        if (produced.load() >= 25)
            return std::nullopt;
        if (produced.load() > 0)
            port->clock += 10'000;
        ++produced;
        return FakeFrameSpec{kW, kH, port->clock.load(), 0x00808080};
    };
    auto session = makeSession(30);
    ASSERT_TRUE(session->StartFrameSession().get());
    ASSERT_TRUE(waitFor([&] { return produced.load() >= 25; }));
    session->CloseFrameSession();
    std::lock_guard lock(recorder.mutex);
    ASSERT_GE(recorder.frameClock.size(), 6u);
    const std::vector<std::int64_t> expected{0, 40'000, 80'000, 120'000, 160'000, 200'000};
    EXPECT_EQ(std::vector<std::int64_t>(recorder.frameClock.begin(), recorder.frameClock.begin() + 6), expected);
    EXPECT_EQ(recorder.statuses, std::vector<WgcSessionStatus>{WgcSessionStatus::Stopped});
}

TEST_F(FrameSessionTest, AStillScreenStaysRunningOnKeepAlives)
{
    // One real frame, then nothing for 10 s of clock: the last picture is handed on again at
    // the frame rate, and the session stays Running.
    bool first = true;
    port->script = [&](const std::function<void()>& wake) -> std::optional<FakeFrameSpec> {
        if (first) {
            first = false;
            return FakeFrameSpec{kW, kH, port->clock.load(), 0x00FFFFFF};
        }
        if (port->clock.load() < 10'000'000)
            port->clock += 5'000;
        wake();
        return std::nullopt;
    };
    auto session = makeSession(15);
    ASSERT_TRUE(session->StartFrameSession().get());
    ASSERT_TRUE(waitFor([&] { return port->clock.load() >= 10'000'000; }));
    EXPECT_EQ(session->FrameSessionStatus(), WgcSessionStatus::Running);
    session->CloseFrameSession();
    std::lock_guard lock(recorder.mutex);
    // 10 s at 15 per second, the first included.
    EXPECT_NEAR(static_cast<double>(recorder.frameClock.size()), 151.0, 2.0);
    EXPECT_EQ(recorder.lastY.at(0), 235);
    EXPECT_EQ(recorder.statuses, std::vector<WgcSessionStatus>{WgcSessionStatus::Stopped});
}

// The session's own thread asks to run ahead of ordinary work (its frame deadline is real time);
// a system that refuses leaves the share running as it was.
TEST_F(FrameSessionTest, TheSessionsThreadAsksForPriorityAndARefusalChangesNothing)
{
    for (const bool granted : {true, false}) {
        SCOPED_TRACE(granted ? "granted" : "refused");
        SetUp();
        port->priorityGranted = granted;
        port->script = [&](const std::function<void()>&) -> std::optional<FakeFrameSpec> {
            port->clock += 5'000;
            return FakeFrameSpec{kW, kH, port->clock.load(), 0x00FFFFFF};
        };
        auto session = makeSession(30);
        ASSERT_TRUE(session->StartFrameSession().get());
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard lock(recorder.mutex);
            return recorder.frameClock.size() >= 5;
        }));
        EXPECT_EQ(session->FrameSessionStatus(), WgcSessionStatus::Running);
        session->CloseFrameSession();
        const auto askedBy = port->priorityAskedBy();
        ASSERT_EQ(askedBy.size(), 1u);
        EXPECT_NE(askedBy[0], std::this_thread::get_id()) << "asked on the caller's thread, not the session's";
        std::lock_guard lock(recorder.mutex);
        recorder.frameClock.clear();
        recorder.statuses.clear();
    }
}

// A large screen's frame is megabytes. Handed on as a fresh copy at every publication (the
// keep-alives of a still screen included), its allocation and page faults kept a loaded machine's
// capture thread past its input jobs' 250 ms and its 500 ms window. A callback that only reads the
// planes gets the session's own buffers from the second publication on, across keep-alives and new
// pictures of the same size; one that takes them gets a copy of its own each time. Both see every
// picture.
TEST_F(FrameSessionTest, PublicationsReuseTheSessionsBuffersUnlessTheCallbackTakesThem)
{
    for (const bool takes : {false, true}) {
        SCOPED_TRACE(takes ? "the callback takes the planes" : "the callback reads the planes");
        SetUp();
        // White, a still second, black, another still second.
        int step = 0;
        port->script = [&](const std::function<void()>& wake) -> std::optional<FakeFrameSpec> {
            const std::int64_t clock = port->clock.load();
            if (step == 0 || (step == 1 && clock >= 1'000'000)) {
                ++step;
                return FakeFrameSpec{kW, kH, clock, step == 1 ? 0x00FFFFFFu : 0x00000000u};
            }
            if (clock < 2'000'000)
                port->clock += 5'000;
            wake();
            return std::nullopt;
        };
        // Each publication's Y, U and V planes.
        std::vector<std::array<const std::uint8_t*, 3>> planes;
        std::vector<int> lumas;
        auto session = makeSession(15, [&](host::I420Frame&& f) {
            {
                std::lock_guard lock(recorder.mutex);
                planes.push_back({f.yPlane.data(), f.uPlane.data(), f.vPlane.data()});
                lumas.push_back(f.yPlane.at(0));
            }
            if (takes) {
                const host::I420Frame mine = std::move(f);
                EXPECT_EQ(mine.yPlane.size(), static_cast<std::size_t>(kW * kH));
            }
        });
        ASSERT_TRUE(session->StartFrameSession().get());
        ASSERT_TRUE(waitFor([&] { return port->clock.load() >= 2'000'000; }));
        EXPECT_EQ(session->FrameSessionStatus(), WgcSessionStatus::Running);
        session->CloseFrameSession();
        std::lock_guard lock(recorder.mutex);
        ASSERT_GE(lumas.size(), 20u);
        // White (Y 235) until the black frame (Y 16), then black only.
        const auto firstBlack = std::find(lumas.begin(), lumas.end(), 16);
        ASSERT_NE(firstBlack, lumas.end());
        EXPECT_GE(firstBlack - lumas.begin(), 10);
        EXPECT_TRUE(std::all_of(lumas.begin(), firstBlack, [](int y) { return y == 235; }));
        EXPECT_TRUE(std::all_of(firstBlack, lumas.end(), [](int y) { return y == 16; }));
        EXPECT_GE(lumas.end() - firstBlack, 10);
        if (!takes) {
            // All three planes: a fresh chroma plane a frame is a quarter picture of fresh memory each.
            for (std::size_t plane = 0; plane < 3; ++plane) {
                SCOPED_TRACE("plane " + std::to_string(plane));
                EXPECT_TRUE(std::all_of(planes.begin() + 1, planes.end(),
                                        [&](const auto& p) { return p[plane] == planes[1][plane]; }));
            }
        }
    }
}

TEST_F(FrameSessionTest, NoFirstFrameWithinEightSecondsFails)
{
    port->script = [&](const std::function<void()>& wake) -> std::optional<FakeFrameSpec> {
        port->clock += 10'000;
        wake();
        return std::nullopt;
    };
    auto session = makeSession(30);
    ASSERT_TRUE(session->StartFrameSession().get());
    ASSERT_TRUE(waitFor([&] { return session->FrameSessionStatus() == WgcSessionStatus::Failed; }));
    EXPECT_GE(port->clock.load(), 8'000'000);
    EXPECT_LT(port->clock.load(), 8'100'000);
    session->CloseFrameSession();
    std::lock_guard lock(recorder.mutex);
    EXPECT_TRUE(recorder.frameClock.empty());
    EXPECT_EQ(recorder.statuses, std::vector<WgcSessionStatus>{WgcSessionStatus::Failed});
}

TEST_F(FrameSessionTest, AModeChangeDuringCaptureFails)
{
    bool first = true;
    port->script = [&](const std::function<void()>& wake) -> std::optional<FakeFrameSpec> {
        if (first) {
            first = false;
            return FakeFrameSpec{kW, kH, port->clock.load()};
        }
        port->clock += 10'000;
        wake();
        return std::nullopt;
    };
    auto session = makeSession(30);
    ASSERT_TRUE(session->StartFrameSession().get());
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(recorder.mutex);
        return !recorder.frameClock.empty();
    }));
    port->setMonitors({FakeCapturePort::monitor(1, 0, 0, kW * 2, kH)});
    ASSERT_TRUE(waitFor([&] { return session->FrameSessionStatus() == WgcSessionStatus::Failed; }));
    session->CloseFrameSession();
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.statuses, std::vector<WgcSessionStatus>{WgcSessionStatus::Failed});
}

TEST_F(FrameSessionTest, StartRules)
{
    {
        // A rate of 20 is refused before any thread runs: Failed, no status report.
        auto session = makeSession(20);
        EXPECT_FALSE(session->StartFrameSession().get());
        EXPECT_EQ(session->FrameSessionStatus(), WgcSessionStatus::Failed);
        session->CloseFrameSession();
        EXPECT_EQ(session->FrameSessionStatus(), WgcSessionStatus::Failed);
    }
    {
        // Stop before start: Stopped, and a later start resolves false.
        auto session = makeSession(15);
        session->CloseFrameSession();
        EXPECT_EQ(session->FrameSessionStatus(), WgcSessionStatus::Stopped);
        EXPECT_FALSE(session->StartFrameSession().get());
    }
    {
        // A second start of a running session resolves false.
        port->script = [&](const std::function<void()>&) -> std::optional<FakeFrameSpec> { return std::nullopt; };
        auto session = makeSession(15);
        EXPECT_TRUE(session->StartFrameSession().get());
        EXPECT_FALSE(session->StartFrameSession().get());
        session->CloseFrameSession();
        EXPECT_EQ(session->FrameSessionStatus(), WgcSessionStatus::Stopped);
    }
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.statuses, std::vector<WgcSessionStatus>{WgcSessionStatus::Stopped});
}

TEST_F(FrameSessionTest, StopInsideOnFrameReturnsAndTheThreadEndsOnItsOwn)
{
    port->script = [&](const std::function<void()>& wake) -> std::optional<FakeFrameSpec> {
        port->clock += 40'000;
        wake();
        return FakeFrameSpec{kW, kH, port->clock.load()};
    };
    std::shared_ptr<WgcFrameSession> session;
    std::atomic<int> frames{0};
    std::atomic<bool> returned{false};
    session = makeSession(30, [&](host::I420Frame&&) {
        ++frames;
        session->CloseFrameSession();
        returned = true;
    });
    ASSERT_TRUE(session->StartFrameSession().get());
    ASSERT_TRUE(waitFor([&] { return session->FrameSessionStatus() == WgcSessionStatus::Stopped; }));
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(frames.load(), 1);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(recorder.mutex);
        return recorder.statuses.size() == 1;
    }));
    session->CloseFrameSession();
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.statuses, std::vector<WgcSessionStatus>{WgcSessionStatus::Stopped});
}

TEST_F(FrameSessionTest, InputBeforeTheFirstFrameIsRefusedAndPendingJobsEndFalse)
{
    port->script = [&](const std::function<void()>&) -> std::optional<FakeFrameSpec> { return std::nullopt; };
    auto session = makeSession(30);
    ASSERT_TRUE(session->StartFrameSession().get());
    const std::string token(48, 'a');
    auto grant = session->QueueGrantInput(token, 1, true);
    ASSERT_EQ(grant.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(grant.get());
    session->CloseFrameSession();
    auto late = session->QueueMoveInput(token, 1, 1, [] { return true; }, 0);
    EXPECT_FALSE(late.get());
}

// --- Conversion -----------------------------------------------------------------------------------

// The formulas written out plainly, one pixel or block at a time.
host::I420Frame referenceConvert(int w, int h, const std::vector<std::uint8_t>& bgra, std::size_t stride)
{
    host::I420Frame f;
    f.width = w;
    f.height = h;
    f.chromaWidth = (w + 1) / 2;
    f.chromaHeight = (h + 1) / 2;
    auto px = [&](int x, int y, int c) { return static_cast<int>(bgra[static_cast<std::size_t>(y) * stride + 4 * static_cast<std::size_t>(x) + c]); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f.yPlane.push_back(static_cast<std::uint8_t>((66 * px(x, y, 2) + 129 * px(x, y, 1) + 25 * px(x, y, 0) + 4224) >> 8));
    for (int cy = 0; cy < f.chromaHeight; ++cy)
        for (int cx = 0; cx < f.chromaWidth; ++cx) {
            int sb = 0, sg = 0, sr = 0, n = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const int x = 2 * cx + dx, y = 2 * cy + dy;
                    if (x < w && y < h) {
                        sb += px(x, y, 0);
                        sg += px(x, y, 1);
                        sr += px(x, y, 2);
                        ++n;
                    }
                }
            const int b = (sb + n / 2) / n, g = (sg + n / 2) / n, r = (sr + n / 2) / n;
            f.uPlane.push_back(static_cast<std::uint8_t>((112 * b - 74 * g - 38 * r + 32896) >> 8));
            f.vPlane.push_back(static_cast<std::uint8_t>((112 * r - 94 * g - 18 * b + 32896) >> 8));
        }
    return f;
}

TEST(ConvertBgraToI420, ThreeByThreeAveragesTheEdgeBlocksOverTheirOwnPixels)
{
    // Bottom-right pixel red, the right column and bottom row blue, the rest white.
    std::vector<std::uint8_t> bgra(3 * 3 * 4, 0xFF);
    auto set = [&](int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        const std::size_t i = (static_cast<std::size_t>(y) * 3 + static_cast<std::size_t>(x)) * 4;
        bgra[i] = b;
        bgra[i + 1] = g;
        bgra[i + 2] = r;
    };
    set(2, 0, 255, 0, 0);
    set(2, 1, 255, 0, 0);
    set(0, 2, 255, 0, 0);
    set(1, 2, 255, 0, 0);
    set(2, 2, 0, 0, 255);
    auto out = host::ConvertBgraToI420({3, 3, 12, bgra.data(), bgra.size()});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->chromaWidth, 2);
    EXPECT_EQ(out->chromaHeight, 2);
    EXPECT_EQ(out->yPlane[0], 235);
    // Top-left block: four white pixels.
    EXPECT_EQ(out->uPlane[0], 128);
    EXPECT_EQ(out->vPlane[0], 128);
    // Right and bottom blocks: two blue pixels each; bottom-right: one red pixel.
    EXPECT_EQ(out->uPlane[1], 240);
    EXPECT_EQ(out->vPlane[1], 110);
    EXPECT_EQ(out->uPlane[2], 240);
    EXPECT_EQ(out->uPlane[3], 90);
    EXPECT_EQ(out->vPlane[3], 240);
}

TEST(ConvertBgraToI420, PureColoursAndRefusals)
{
    std::vector<std::uint8_t> white(4 * 4 * 4, 0xFF), black(4 * 4 * 4, 0);
    auto w = host::ConvertBgraToI420({4, 4, 16, white.data(), white.size()});
    auto b = host::ConvertBgraToI420({4, 4, 16, black.data(), black.size()});
    ASSERT_TRUE(w && b);
    EXPECT_EQ(std::vector<int>({w->yPlane[5], w->uPlane[0], w->vPlane[0]}), std::vector<int>({235, 128, 128}));
    EXPECT_EQ(std::vector<int>({b->yPlane[5], b->uPlane[0], b->vPlane[0]}), std::vector<int>({16, 128, 128}));

    struct Case {
        const char* what;
        host::BgraImage image;
    };
    std::vector<std::uint8_t> buffer(64 * 1024, 0);
    const Case refused[] = {
        {"stride one short", {4, 4, 15, buffer.data(), buffer.size()}},
        {"size one short", {4, 4, 20, buffer.data(), 3 * 20 + 16 - 1}},
        {"no pixels", {4, 4, 16, nullptr, 64}},
        {"zero width", {0, 4, 16, buffer.data(), buffer.size()}},
        {"8193 wide", {8193, 1, 4 * 8193, buffer.data(), buffer.size()}},
        {"too many pixels", {8192, 2049, 4 * 8192, buffer.data(), std::numeric_limits<std::uint64_t>::max()}},
        {"stride overflow", {2, 3, std::numeric_limits<std::uint64_t>::max() / 2, buffer.data(), buffer.size()}},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(host::ConvertBgraToI420(c.image)) << c.what;
    EXPECT_TRUE(host::ConvertBgraToI420({4, 4, 20, buffer.data(), 3 * 20 + 16}));
}

TEST(ConvertBgraToI420, OddSizesAndPaddedRowsMatchThePlainFormula)
{
    std::mt19937 random(7);
    // Random bytes, and 2 × 2 blocks of the colour cube's eight corners, which put the block means
    // and the U and V sums at their extremes (the conversion works in 16-bit lanes).
    const auto fillRandom = [&](int, int, std::uint8_t* p) {
        for (int c = 0; c < 4; ++c)
            p[c] = static_cast<std::uint8_t>(random());
    };
    const auto fillCorners = [](int x, int y, std::uint8_t* p) {
        const int corner = (x / 2 + 3 * (y / 2)) % 8;
        p[0] = corner & 1 ? 255 : 0;
        p[1] = corner & 2 ? 255 : 0;
        p[2] = corner & 4 ? 255 : 0;
        p[3] = 0x5A;
    };
    const std::function<void(int, int, std::uint8_t*)> fills[] = {fillRandom, fillCorners};
    for (const auto& fill : fills)
        for (auto [w, h] : {std::pair{1, 1}, {1, 7}, {7, 1}, {5, 3}, {33, 17}, {64, 49}}) {
            const std::size_t stride = 4 * static_cast<std::size_t>(w) + 12;
            std::vector<std::uint8_t> bgra(stride * static_cast<std::size_t>(h), 0xEE);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    fill(x, y, bgra.data() + static_cast<std::size_t>(y) * stride + 4 * static_cast<std::size_t>(x));
            auto out = host::ConvertBgraToI420({w, h, stride, bgra.data(), bgra.size() - 12});
            ASSERT_TRUE(out) << w << "x" << h;
            auto ref = referenceConvert(w, h, bgra, stride);
            EXPECT_EQ(out->yPlane, ref.yPlane) << w << "x" << h;
            EXPECT_EQ(out->uPlane, ref.uPlane) << w << "x" << h;
            EXPECT_EQ(out->vPlane, ref.vPlane) << w << "x" << h;
        }
}

} // namespace
} // namespace quenlo::test
