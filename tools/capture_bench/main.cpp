// Capture benchmark, one run:
//
// 1. Conversion, 960×540 to 3840×2160, fastest of repeated runs: ConvertBgraToI420 (planes
//    allocated per frame, as the session hands them on) against libyuv::ARGBToI420 into buffers
//    made once, and against a plain scalar loop of the same formula. ConvertBgraToI420 must give the plain loop's bytes exactly;
//    libyuv rounds its chroma differently, so only its largest difference is shown.
// 2. Grab → frame callback on a private Xvfb (1920×1080, 30 frames per second): the real frame
//    session on the system capture port, with the screen changing every 50 ms. A frame's latency
//    is its grab plus everything from reading it to the frame callback (checks, conversion,
//    hand-over); the time a frame waits for its pacing slot is shown apart. Baseline: a bare
//    XShmGetImage of the same monitor plus libyuv::ARGBToI420 per frame.
// 3. The process's resident memory sampled while the session runs.
//
//   capture_bench [--seconds N]   (default 60)
#include "quenlo/platform/monotonic_clock.h"
#include "quenlo/platform/screen_capture.h"
#include "remote_capture/capture_environment.h"
#include "remote_capture/wgc_frame_session.h"
#include "remote_capture/wgc_target.h"
#include "support/xvfb.h"

#include <libyuv.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quenlo;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// Fastest time of `run`, repeated for about `budget` (at least 5 times). The machine is shared:
// other work only ever adds time, so the fastest run is the steadiest measure of the code.
double fastestMicros(const std::function<void()>& run, std::chrono::milliseconds budget = std::chrono::milliseconds(1500))
{
    run(); // warm-up: pages touched, caches filled
    std::vector<double> times;
    const auto end = Clock::now() + budget;
    while (times.size() < 5 || Clock::now() < end) {
        const auto t0 = Clock::now();
        run();
        times.push_back(micros(Clock::now() - t0));
    }
    return percentile(times, 0.0);
}

// The formula written the obvious way: every pixel for luma, then every 2 × 2 block, visiting
// the pixels of the block that lie inside the image. A scalar loop: kept from being vectorised,
// so it stands for code not written for the vector units.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
void plainConvert(const std::uint8_t* bgra, int width, int height, std::size_t stride, std::uint8_t* y, std::uint8_t* u,
                  std::uint8_t* v)
{
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            const std::uint8_t* p = bgra + static_cast<std::size_t>(row) * stride + 4 * static_cast<std::size_t>(col);
            y[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) + static_cast<std::size_t>(col)] =
                static_cast<std::uint8_t>((66 * p[2] + 129 * p[1] + 25 * p[0] + 4224) >> 8);
        }
    for (int by = 0; by < ch; ++by)
        for (int bx = 0; bx < cw; ++bx) {
            int sb = 0, sg = 0, sr = 0, n = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const int row = 2 * by + dy, col = 2 * bx + dx;
                    if (row >= height || col >= width)
                        continue;
                    const std::uint8_t* p = bgra + static_cast<std::size_t>(row) * stride + 4 * static_cast<std::size_t>(col);
                    sb += p[0];
                    sg += p[1];
                    sr += p[2];
                    ++n;
                }
            const int b = (sb + n / 2) / n, g = (sg + n / 2) / n, r = (sr + n / 2) / n;
            const std::size_t at = static_cast<std::size_t>(by) * static_cast<std::size_t>(cw) + static_cast<std::size_t>(bx);
            u[at] = static_cast<std::uint8_t>((112 * b - 74 * g - 38 * r + 32896) >> 8);
            v[at] = static_cast<std::uint8_t>((112 * r - 94 * g - 18 * b + 32896) >> 8);
        }
}

struct Size {
    int width, height;
};

bool conversionBench()
{
    std::printf("Conversion, BGRA to I420 (fastest of repeated runs, microseconds per frame)\n");
    std::printf("%-11s %10s %10s %10s %9s %9s %6s %9s\n", "size", "ours", "libyuv", "plain", "ours/yuv", "plain/ours", "equal",
                "yuv diff");
    bool allMet = true;
    std::mt19937 random(21);
    for (Size s : {Size{960, 540}, Size{1280, 720}, Size{1920, 1080}, Size{2560, 1440}, Size{3840, 2160}}) {
        // A stride with padding, as mapped textures have.
        const std::size_t stride = 4 * static_cast<std::size_t>(s.width) + 64;
        std::vector<std::uint8_t> bgra(stride * static_cast<std::size_t>(s.height));
        for (auto& byte : bgra)
            byte = static_cast<std::uint8_t>(random());
        const int cw = (s.width + 1) / 2, ch = (s.height + 1) / 2;
        const std::size_t luma = static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height);
        const std::size_t chroma = static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch);
        std::vector<std::uint8_t> py(luma), pu(chroma), pv(chroma), ly(luma), lu(chroma), lv(chroma);
        const host::BgraImage image{s.width, s.height, stride, bgra.data(), bgra.size()};

        std::optional<host::I420Frame> ours;
        const double oursUs = fastestMicros([&] { ours = host::ConvertBgraToI420(image); });
        const double plainUs = fastestMicros([&] { plainConvert(bgra.data(), s.width, s.height, stride, py.data(), pu.data(), pv.data()); });
        const double yuvUs = fastestMicros([&] {
            libyuv::ARGBToI420(bgra.data(), static_cast<int>(stride), ly.data(), s.width, lu.data(), cw, lv.data(), cw, s.width, s.height);
        });
        bool equal = ours && ours->yPlane == py && ours->uPlane == pu && ours->vPlane == pv;
        {
            // Also 2 × 2 blocks of the colour cube's corners: extreme block means and chroma sums.
            std::vector<std::uint8_t> corners(bgra.size());
            for (int yy = 0; yy < s.height; ++yy)
                for (int xx = 0; xx < s.width; ++xx) {
                    std::uint8_t* p = corners.data() + static_cast<std::size_t>(yy) * stride + 4 * static_cast<std::size_t>(xx);
                    const int corner = (xx / 2 + 3 * (yy / 2)) % 8;
                    p[0] = corner & 1 ? 255 : 0;
                    p[1] = corner & 2 ? 255 : 0;
                    p[2] = corner & 4 ? 255 : 0;
                }
            std::vector<std::uint8_t> cy(luma), cu(chroma), cv(chroma);
            plainConvert(corners.data(), s.width, s.height, stride, cy.data(), cu.data(), cv.data());
            auto mine = host::ConvertBgraToI420({s.width, s.height, stride, corners.data(), corners.size()});
            equal = equal && mine && mine->yPlane == cy && mine->uPlane == cu && mine->vPlane == cv;
        }
        int yuvDiff = 0;
        for (std::size_t i = 0; i < luma; ++i)
            yuvDiff = std::max(yuvDiff, std::abs(int(ly[i]) - int(py[i])));
        for (std::size_t i = 0; i < chroma; ++i)
            yuvDiff = std::max({yuvDiff, std::abs(int(lu[i]) - int(pu[i])), std::abs(int(lv[i]) - int(pv[i]))});
        const double vsYuv = oursUs / yuvUs, vsPlain = plainUs / oursUs;
        std::printf("%4dx%-6d %10.0f %10.0f %10.0f %8.2fx %8.2fx %6s %9d\n", s.width, s.height, oursUs, yuvUs, plainUs, vsYuv,
                    vsPlain, equal ? "yes" : "NO", yuvDiff);
        const bool targeted = s.height >= 1080;
        if (!equal || (targeted && (vsYuv > 3.0 || vsPlain < 4.0)))
            allMet = false;
    }
    std::printf("target at 1080p and 4K: ours <= 3x libyuv, >= 4x faster than the plain loop; bytes equal everywhere: %s\n\n",
                allMet ? "met" : "MISSED");
    return allMet;
}

// --- Grab → frame callback ----------------------------------------------------------------------

// Timing shared between the port wrapper (capture thread) and the frame callback (same thread).
struct FrameTimes {
    std::int64_t grabMicros = 0;   // the grab of the frame being converted
    std::int64_t grabEnd = 0;      // when that grab returned
    std::int64_t mapStart = -1;    // when the session began reading it; -1: none since last callback
};

class TimedFrame final : public platform::CapturedFrame {
public:
    TimedFrame(std::unique_ptr<platform::CapturedFrame> inner, std::int64_t grabStart, std::int64_t grabEnd, FrameTimes& times)
        : inner_(std::move(inner)), grabStart_(grabStart), grabEnd_(grabEnd), times_(times)
    {
    }
    platform::CaptureSize contentSize() const override { return inner_->contentSize(); }
    std::int64_t systemRelativeTime100ns() const override { return inner_->systemRelativeTime100ns(); }
    platform::SurfaceInfo surface() const override { return inner_->surface(); }
    platform::BgraView map() override
    {
        times_.mapStart = platform::monotonicMicros();
        times_.grabMicros = grabEnd_ - grabStart_;
        times_.grabEnd = grabEnd_;
        return inner_->map();
    }
    void unmap() override { inner_->unmap(); }

private:
    std::unique_ptr<platform::CapturedFrame> inner_;
    std::int64_t grabStart_, grabEnd_;
    FrameTimes& times_;
};

class TimedSource final : public platform::FrameSource {
public:
    TimedSource(std::unique_ptr<platform::FrameSource> inner, FrameTimes& times) : inner_(std::move(inner)), times_(times) {}
    void start() override { inner_->start(); }
    std::unique_ptr<platform::CapturedFrame> tryGetNextFrame() override
    {
        const std::int64_t t0 = platform::monotonicMicros();
        auto frame = inner_->tryGetNextFrame();
        if (!frame)
            return nullptr;
        return std::make_unique<TimedFrame>(std::move(frame), t0, platform::monotonicMicros(), times_);
    }
    void close() override { inner_->close(); }

private:
    std::unique_ptr<platform::FrameSource> inner_;
    FrameTimes& times_;
};

class TimedPort final : public platform::CapturePort {
public:
    explicit TimedPort(std::shared_ptr<platform::CapturePort> inner) : inner_(std::move(inner)) {}
    std::vector<platform::MonitorRecord> enumerateMonitors() override { return inner_->enumerateMonitors(); }
    bool captureSupported() override { return inner_->captureSupported(); }
    std::shared_ptr<platform::CaptureItem> createItem(const platform::MonitorRecord& m) override { return inner_->createItem(m); }
    std::unique_ptr<platform::CaptureThreadScope> enterThread() override { return inner_->enterThread(); }
    std::unique_ptr<platform::FrameSource> openFrameSource(const std::shared_ptr<platform::CaptureItem>& item,
                                                           std::function<void()> frameArrived) override
    {
        return std::make_unique<TimedSource>(inner_->openFrameSource(item, std::move(frameArrived)), times);
    }
    bool randomBytes(std::uint8_t* out, std::size_t count) override { return inner_->randomBytes(out, count); }
    FrameTimes times;

private:
    std::shared_ptr<platform::CapturePort> inner_;
};

long residentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Changes the whole screen every `period` from a client of its own.
class Painter {
public:
    explicit Painter(std::chrono::milliseconds period) : period_(period), thread_([this] { run(); }) {}
    ~Painter()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void run()
    {
        Display* d = XOpenDisplay(nullptr);
        if (!d)
            return;
        const int screen = DefaultScreen(d);
        const Window root = RootWindow(d, screen);
        GC gc = XCreateGC(d, root, 0, nullptr);
        std::uint32_t colour = 0x204060;
        while (!stop_) {
            colour = colour * 1103515245u + 12345u;
            XSetForeground(d, gc, colour & 0xFFFFFF);
            XFillRectangle(d, root, gc, 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)), static_cast<unsigned>(DisplayHeight(d, screen)));
            XSync(d, False);
            std::this_thread::sleep_for(period_);
        }
        XFreeGC(d, gc);
        XCloseDisplay(d);
    }

    std::chrono::milliseconds period_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Bare {
    std::vector<double> latencies, grabs;
};

// The same monitor grabbed bare: XShmGetImage of its rectangle and libyuv into buffers made once.
bool bareGrab(int frames, Bare& out)
{
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    const int screen = DefaultScreen(d);
    const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
    XShmSegmentInfo shm{};
    XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, nullptr, &shm,
                                    static_cast<unsigned>(w), static_cast<unsigned>(h));
    shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(h), IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    XShmAttach(d, &shm);
    XSync(d, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<std::uint8_t> y(static_cast<std::size_t>(w) * static_cast<std::size_t>(h)),
        u(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch)), v(u.size());
    for (int i = 0; i < frames; ++i) {
        const auto t0 = Clock::now();
        XShmGetImage(d, RootWindow(d, screen), image, 0, 0, AllPlanes);
        out.grabs.push_back(micros(Clock::now() - t0));
        libyuv::ARGBToI420(reinterpret_cast<const std::uint8_t*>(image->data), image->bytes_per_line, y.data(), w, u.data(), cw, v.data(),
                           cw, w, h);
        out.latencies.push_back(micros(Clock::now() - t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    XShmDetach(d, &shm);
    image->data = nullptr;
    XDestroyImage(image);
    shmdt(shm.shmaddr);
    XCloseDisplay(d);
    return true;
}

bool latencyBench(int seconds)
{
    std::string error;
    auto xvfb = test::XvfbServer::start(&error, "1920x1080x24");
    if (!xvfb) {
        std::printf("latency: no Xvfb (%s)\n", error.c_str());
        return false;
    }
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    constexpr int kRate = 30;
    const double intervalUs = 1'000'000.0 / kRate;

    Bare bare;
    {
        Painter painter(std::chrono::milliseconds(50));
        if (!bareGrab(300, bare)) {
            std::printf("latency: cannot open the display\n");
            return false;
        }
    }

    auto port = std::make_shared<TimedPort>(platform::systemCapturePort());
    // This thread's own X connection, closed before the server goes.
    auto threadScope = port->enterThread();
    host::CaptureEnvironment environment = host::systemCaptureEnvironment();
    environment.port = port;
    auto targets = host::EnumerateCaptureTargets(environment, true);
    if (targets.empty()) {
        std::printf("latency: no capture target\n");
        return false;
    }
    auto claimed = targets[0].Claim(targets[0].Id(), true);
    std::mutex mutex;
    std::vector<double> latencies, holds, grabs;
    long published = 0, keepAlives = 0;
    std::atomic<int> finalStatus{-1};
    host::WgcFrameSession session(
        environment, std::move(claimed), kRate,
        [&](host::I420Frame&&) {
            FrameTimes& t = port->times;
            const std::int64_t now = platform::monotonicMicros();
            std::lock_guard lock(mutex);
            ++published;
            if (t.mapStart < 0) {
                ++keepAlives;
                return;
            }
            latencies.push_back(static_cast<double>(t.grabMicros + (now - t.mapStart)));
            grabs.push_back(static_cast<double>(t.grabMicros));
            holds.push_back(static_cast<double>(t.mapStart - t.grabEnd));
            t.mapStart = -1;
        },
        [&](host::WgcSessionStatus status) { finalStatus = static_cast<int>(status); }, nullptr, nullptr);

    std::vector<std::pair<int, long>> rss;
    {
        Painter painter(std::chrono::milliseconds(50));
        if (!session.StartFrameSession().get()) {
            std::printf("latency: the session did not start\n");
            return false;
        }
        const auto start = Clock::now();
        for (int s = 0; s <= seconds; s += 5) {
            std::this_thread::sleep_until(start + std::chrono::seconds(s));
            rss.emplace_back(s, residentKiB());
        }
        session.CloseFrameSession();
    }

    const double p50 = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
    const double b50 = percentile(bare.latencies, 0.5), b99 = percentile(bare.latencies, 0.99);
    std::printf("Grab to frame callback, 1920x1080 at %d per second, screen changing every 50 ms (%d s)\n", kRate, seconds);
    std::printf("%-34s %8s %10s %10s %10s\n", "", "frames", "p50 us", "p99 us", "max us");
    std::printf("%-34s %8zu %10.0f %10.0f %10.0f\n", "session (grab + read..callback)", latencies.size(), p50, p99,
                percentile(latencies, 1.0));
    std::printf("%-34s %8zu %10.0f %10.0f %10.0f\n", "  of it the grab", grabs.size(), percentile(grabs, 0.5),
                percentile(grabs, 0.99), percentile(grabs, 1.0));
    std::printf("%-34s %8zu %10.0f %10.0f %10.0f\n", "bare XShm grab + libyuv", bare.latencies.size(), b50, b99,
                percentile(bare.latencies, 1.0));
    std::printf("%-34s %8zu %10.0f %10.0f %10.0f\n", "  of it the grab ", bare.grabs.size(), percentile(bare.grabs, 0.5),
                percentile(bare.grabs, 0.99), percentile(bare.grabs, 1.0));
    std::printf("%-34s %8zu %10.0f %10.0f %10.0f\n", "wait for the pacing slot", holds.size(), percentile(holds, 0.5),
                percentile(holds, 0.99), percentile(holds, 1.0));
    std::printf("published %ld frames, of them %ld keep-alives; final status %d\n", published, keepAlives, finalStatus.load());
    std::printf("resident memory (KiB) by second:");
    long lowest = rss.empty() ? 0 : rss.front().second, highest = lowest;
    for (auto [s, kib] : rss) {
        std::printf(" %d:%ld", s, kib);
        if (s >= 5) {
            lowest = std::min(lowest, kib);
            highest = std::max(highest, kib);
        }
    }
    std::printf("\n");
    // Flat: after the first seconds (allocator warm-up) the resident size moves by under 5 %.
    const bool flat = rss.size() >= 3 && static_cast<double>(rss.back().second) <= 1.05 * static_cast<double>(rss[1].second);
    const bool met = p50 <= 1.5 * b50 && p99 < intervalUs && flat;
    std::printf("target: p50 <= 1.5x bare (%.2fx), p99 < %.0f us, memory flat (%ld..%ld KiB after 5 s): %s\n", p50 / b50, intervalUs,
                lowest, highest, met ? "met" : "MISSED");
    return met;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 60;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(5, std::atoi(argv[i + 1]));
    const bool conversion = conversionBench();
    const bool latency = latencyBench(seconds);
    return conversion && latency ? 0 : 1;
}
