#include "remote_capture/wgc_frame_session.h"

#include <chrono>
#include <limits>
#include <stdexcept>

namespace quenlo::host {

// --- Conversion -----------------------------------------------------------------------------------

namespace {

// Gives the frame planes of this size. Planes of the size they already have keep their buffers (a
// session converts every frame into the same ones); new ones are written through (zeros).
void sizePlanes(I420Frame& frame, std::int32_t width, std::int32_t height)
{
    frame.width = width;
    frame.height = height;
    frame.chromaWidth = (width + 1) / 2;
    frame.chromaHeight = (height + 1) / 2;
    frame.yPlane.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    frame.uPlane.resize(static_cast<std::size_t>(frame.chromaWidth) * static_cast<std::size_t>(frame.chromaHeight));
    frame.vPlane.resize(frame.uPlane.size());
}

// The arithmetic runs in 16-bit lanes, which compilers vectorise widely: every luma sum fits
// (at most 66·255 + 129·255 + 25·255 + 4224 = 60,324).
inline std::uint8_t luma(std::uint16_t b, std::uint16_t g, std::uint16_t r)
{
    return static_cast<std::uint8_t>(static_cast<std::uint16_t>(66 * r + 129 * g + 25 * b + 4224) >> 8);
}

// Luma of a last, unpaired row.
void lumaRow(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, std::int32_t width)
{
    for (std::int32_t col = 0; col < width; ++col) {
        const std::uint8_t* p = src + 4 * col;
        dst[col] = luma(p[0], p[1], p[2]);
    }
}

// U and V of block means. Both sums lie between 4,336 and 61,456 for any means of 0…255, so they
// are computed modulo 2^16 (16-bit lanes) and come out exact.
inline void chroma(std::uint16_t b, std::uint16_t g, std::uint16_t r, std::uint8_t& u, std::uint8_t& v)
{
    u = static_cast<std::uint8_t>(static_cast<std::uint16_t>(112 * b - 74 * g - 38 * r + 32896) >> 8);
    v = static_cast<std::uint8_t>(static_cast<std::uint16_t>(112 * r - 94 * g - 18 * b + 32896) >> 8);
}

// The full 2 × 2 blocks of a row pair, `pairs` of them: four luma values and one U and V each,
// every pixel read once. Written as one straight block body so the compiler vectorises it.
void blockRowPair(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom, std::uint8_t* __restrict y0,
                  std::uint8_t* __restrict y1, std::uint8_t* __restrict u, std::uint8_t* __restrict v, std::int32_t pairs)
{
    for (std::int32_t i = 0; i < pairs; ++i) {
        const std::uint8_t* a = top + 8 * i;
        const std::uint8_t* c = bottom + 8 * i;
        const std::uint16_t b0 = a[0], g0 = a[1], r0 = a[2], b1 = a[4], g1 = a[5], r1 = a[6];
        const std::uint16_t b2 = c[0], g2 = c[1], r2 = c[2], b3 = c[4], g3 = c[5], r3 = c[6];
        y0[2 * i] = luma(b0, g0, r0);
        y0[2 * i + 1] = luma(b1, g1, r1);
        y1[2 * i] = luma(b2, g2, r2);
        y1[2 * i + 1] = luma(b3, g3, r3);
        chroma(static_cast<std::uint16_t>((b0 + b1 + b2 + b3 + 2) >> 2), static_cast<std::uint16_t>((g0 + g1 + g2 + g3 + 2) >> 2),
               static_cast<std::uint16_t>((r0 + r1 + r2 + r3 + 2) >> 2), u[i], v[i]);
    }
}

// Chroma of the 2 × 1 blocks of a last, unpaired row.
void chromaLastRow(const std::uint8_t* __restrict row, std::uint8_t* __restrict u, std::uint8_t* __restrict v, std::int32_t pairs)
{
    for (std::int32_t i = 0; i < pairs; ++i) {
        const std::uint8_t* t = row + 8 * i;
        const auto sb = static_cast<std::uint16_t>(t[0] + t[4]);
        const auto sg = static_cast<std::uint16_t>(t[1] + t[5]);
        const auto sr = static_cast<std::uint16_t>(t[2] + t[6]);
        chroma(static_cast<std::uint16_t>((sb + 1) >> 1), static_cast<std::uint16_t>((sg + 1) >> 1),
               static_cast<std::uint16_t>((sr + 1) >> 1), u[i], v[i]);
    }
}

} // namespace

std::optional<I420Frame> ConvertBgraToI420(const BgraImage& image)
{
    I420Frame frame;
    if (!ConvertBgraToI420Into(image, frame))
        return std::nullopt;
    return frame;
}

bool ConvertBgraToI420Into(const BgraImage& image, I420Frame& frame)
{
    const std::int32_t width = image.width, height = image.height;
    if (width < 1 || width > kMaxCaptureSide || height < 1 || height > kMaxCaptureSide || !image.pixels)
        return false;
    if (static_cast<std::int64_t>(width) * height > kMaxCapturePixels)
        return false;
    const std::uint64_t rowBytes = 4ull * static_cast<std::uint64_t>(width);
    if (image.stride < rowBytes)
        return false;
    const std::uint64_t rows = static_cast<std::uint64_t>(height - 1);
    if (rows != 0 && image.stride > (std::numeric_limits<std::uint64_t>::max() - rowBytes) / rows)
        return false;
    if (rows * image.stride + rowBytes > image.size)
        return false;

    sizePlanes(frame, width, height);

    // One pass per row pair: both rows' luma, then their chroma, while the rows are in cache.
    const std::int32_t pairs = width / 2;
    for (std::int32_t cy = 0; cy < frame.chromaHeight; ++cy) {
        const std::int32_t row = cy * 2;
        const std::uint8_t* top = image.pixels + static_cast<std::uint64_t>(row) * image.stride;
        const std::uint8_t* bottom = row + 1 < height ? top + image.stride : nullptr;
        std::uint8_t* y = frame.yPlane.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(width);
        std::uint8_t* u = frame.uPlane.data() + static_cast<std::size_t>(cy) * static_cast<std::size_t>(frame.chromaWidth);
        std::uint8_t* v = frame.vPlane.data() + static_cast<std::size_t>(cy) * static_cast<std::size_t>(frame.chromaWidth);
        if (bottom) {
            blockRowPair(top, bottom, y, y + width, u, v, pairs);
        } else {
            lumaRow(top, y, width);
            chromaLastRow(top, u, v, pairs);
        }
        if (width % 2 == 1) {
            // The right edge's blocks hold one column: two pixels, or one at the bottom corner.
            const std::int32_t col = width - 1;
            const std::uint8_t* a = top + 4 * col;
            std::uint16_t sb = a[0], sg = a[1], sr = a[2];
            if (bottom) {
                const std::uint8_t* c = bottom + 4 * col;
                y[col] = luma(a[0], a[1], a[2]);
                y[width + col] = luma(c[0], c[1], c[2]);
                sb = static_cast<std::uint16_t>((sb + c[0] + 1) >> 1);
                sg = static_cast<std::uint16_t>((sg + c[1] + 1) >> 1);
                sr = static_cast<std::uint16_t>((sr + c[2] + 1) >> 1);
            }
            chroma(sb, sg, sr, u[pairs], v[pairs]);
        }
    }
    return true;
}

// --- Budget ---------------------------------------------------------------------------------------

bool FrameBudget::validShape(std::int32_t w, std::int32_t h, std::int32_t rate)
{
    return w >= 1 && w <= kMaxCaptureSide && h >= 1 && h <= kMaxCaptureSide
        && static_cast<std::int64_t>(w) * h <= kMaxCapturePixels && (rate == 15 || rate == 30);
}

bool FrameBudget::check(std::int64_t now) const
{
    if (!started || invalid)
        return false;
    const std::int64_t base = published ? lastAcceptTime : startTime;
    const std::int64_t limit = published ? kFrameAllowanceMicros : kFirstFrameAllowanceMicros;
    return now >= base && now - base < limit;
}

bool FrameBudget::InputWindowOpen(std::int64_t now)
{
    if (!started || invalid)
        return false;
    if (!check(now) || !published) {
        invalid = true;
        return false;
    }
    if (now < lastPublishedTimestamp || now - lastPublishedTimestamp >= kFrameAllowanceMicros) {
        invalid = true;
        return false;
    }
    return true;
}

// --- Shared state and the capture thread ----------------------------------------------------------

class WgcFrameState : public std::enable_shared_from_this<WgcFrameState> {
public:
    WgcFrameState(CaptureEnvironment environment_, ClaimedCaptureTarget target_, std::int32_t frameRate_,
                  WgcFrameSession::OnFrame onFrame_, WgcFrameSession::OnStatus onStatus_,
                  WgcFrameSession::OnInputRevoked onInputRevoked_, WgcFrameSession::OnInputSettled onInputSettled_)
        : environment(std::move(environment_)),
          target(std::move(target_)),
          queue([env = environment] { return CaptureClockMicros(env); }),
          frameRate(frameRate_),
          onFrame(std::move(onFrame_)),
          onStatus(std::move(onStatus_)),
          onInputRevoked(std::move(onInputRevoked_)),
          onInputSettled(std::move(onInputSettled_))
    {
    }

    void wake()
    {
        {
            std::lock_guard lock(mutex);
            frameArrived = true;
        }
        condition.notify_all();
    }

    void Run(std::promise<bool> startResult);
    void ReleaseUnstarted();
    void waitFinished()
    {
        std::unique_lock lock(finishedMutex);
        finishedCondition.wait(lock, [this] { return finished; });
    }

    const CaptureEnvironment environment;
    ClaimedCaptureTarget target;
    NativeInputQueue queue;
    const std::int32_t frameRate;
    WgcFrameSession::OnFrame onFrame;
    WgcFrameSession::OnStatus onStatus;
    WgcFrameSession::OnInputRevoked onInputRevoked;
    WgcFrameSession::OnInputSettled onInputSettled;
    std::atomic<bool> stop{false};
    std::atomic<bool> startRequested{false};
    std::atomic<std::int32_t> status{static_cast<std::int32_t>(WgcSessionStatus::Created)};

    std::mutex mutex;
    std::condition_variable condition;
    bool frameArrived = false;

private:
    void raiseFinished()
    {
        {
            std::lock_guard lock(finishedMutex);
            if (finished)
                return;
            finished = true;
        }
        finishedCondition.notify_all();
    }
    void drainQueue()
    {
        queue.Close();
        while (queue.RunOne([] { return false; })) {
        }
    }
    bool desktopOk() { return InteractiveDesktop(environment); }
    void loop(platform::FrameSource& source, FrameBudget& budget);
    // Hands the last picture to onFrame. The callback takes it by move; the coordinator's only reads
    // the planes (it copies them into the video track), and then the session keeps them: the
    // keep-alive hands the same buffers on again and the next frame is converted into them, so a
    // publication costs no allocation. Whether the callback leaves the planes is seen at the first
    // publication, which hands it a copy; a callback that takes them gets a copy every time.
    void publishLast();

    std::mutex finishedMutex;
    std::condition_variable finishedCondition;
    bool finished = false;
    bool delivered = false;
    std::optional<I420Frame> lastPicture;
    // The copy the first publication hands on (see publishLast), in buffers made before the first frame.
    I420Frame scratch;
    bool callbackChecked = false;
    bool callbackTakesPlanes = false;
};

namespace {

struct CaptureError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const char* text)
{
    throw CaptureError(text);
}

} // namespace

namespace {

struct PlanesHeld {
    const std::uint8_t* y;
    const std::uint8_t* u;
    const std::uint8_t* v;
    std::size_t ySize, uSize, vSize;
    std::int32_t width, height;

    explicit PlanesHeld(const I420Frame& f)
        : y(f.yPlane.data()), u(f.uPlane.data()), v(f.vPlane.data()), ySize(f.yPlane.size()), uSize(f.uPlane.size()),
          vSize(f.vPlane.size()), width(f.width), height(f.height)
    {
    }
    bool same(const I420Frame& f) const
    {
        return f.yPlane.data() == y && f.uPlane.data() == u && f.vPlane.data() == v && f.yPlane.size() == ySize
            && f.uPlane.size() == uSize && f.vPlane.size() == vSize && f.width == width && f.height == height;
    }
};

} // namespace

void WgcFrameState::publishLast()
{
    if (!onFrame || !lastPicture)
        fail("capture invalid before publish");
    if (!callbackChecked || callbackTakesPlanes) {
        // Copied into buffers that already exist where the sizes allow, so the copy touches no
        // fresh memory (see sizePlanes).
        scratch = *lastPicture;
        const PlanesHeld held(scratch);
        onFrame(std::move(scratch));
        callbackTakesPlanes = !held.same(scratch);
        callbackChecked = true;
    } else {
        I420Frame& picture = *lastPicture;
        const PlanesHeld held(picture);
        onFrame(std::move(picture));
        if (!held.same(picture)) {
            // Taken after all: that picture is gone; the next frame brings one, copied from then on.
            callbackTakesPlanes = true;
            lastPicture.reset();
        }
    }
    delivered = true;
}

void WgcFrameState::Run(std::promise<bool> startResult)
{
    bool resolved = false;
    auto resolve = [&](bool value) {
        if (!resolved) {
            resolved = true;
            startResult.set_value(value);
        }
    };
    bool failed = false;
    std::unique_ptr<platform::CaptureThreadScope> scope;
    std::unique_ptr<platform::FrameSource> source;
    try {
        if (stop.load())
            fail("capture cancelled");
        scope = environment.port ? environment.port->enterThread() : nullptr;
        if (!scope)
            fail("capture thread setup failed");
        // Best effort: where the system refuses, the share runs as before, only less sure of its
        // frame deadline on a busy computer.
        environment.port->raiseCaptureThreadPriority();
        if (!target.IsClaimedAndValid() || !desktopOk())
            fail("capture target unavailable");
        const MonitorIdentity identity = target.Identity();
        FrameBudget budget;
        budget.width = identity.right - identity.left;
        budget.height = identity.bottom - identity.top;
        budget.frameRate = frameRate;
        const std::int64_t start = CaptureClockMicros(environment);
        if (!FrameBudget::validShape(budget.width, budget.height, frameRate) || start < 0)
            fail("capture budget invalid");
        // Every buffer a frame passes through is made and written once now, while the first frame's
        // allowance runs: memory a process touches for the first time costs a page fault a page,
        // and a picture's worth of those on a busy computer outlasts the frame deadline that the
        // first accepted frame starts.
        lastPicture.emplace();
        sizePlanes(*lastPicture, budget.width, budget.height);
        sizePlanes(scratch, budget.width, budget.height);
        budget.started = true;
        budget.startTime = start;
        auto item = target.GetItem();
        if (!item)
            fail("capture target closed");
        std::weak_ptr<WgcFrameState> weak = weak_from_this();
        source = environment.port->openFrameSource(item, [weak] {
            if (auto self = weak.lock())
                self->wake();
        });
        if (stop.load() || !target.IsClaimedAndValid() || !desktopOk())
            fail("capture cancelled");
        source->start();
        status.store(static_cast<std::int32_t>(WgcSessionStatus::Running));
        resolve(true);
        loop(*source, budget);
    } catch (...) {
        failed = true;
    }
    // End of the capture thread.
    drainQueue();
    try {
        if (source)
            source->close();
    } catch (...) {
    }
    source.reset();
    target.Retire();
    onFrame = nullptr;
    onInputRevoked = nullptr;
    onInputSettled = nullptr;
    resolve(false);
    lastPicture.reset();
    scope.reset();
    status.store(static_cast<std::int32_t>(failed ? WgcSessionStatus::Failed : WgcSessionStatus::Stopped));
    auto report = std::move(onStatus);
    onStatus = nullptr;
    if (report) {
        try {
            report(failed ? WgcSessionStatus::Failed : WgcSessionStatus::Stopped);
        } catch (...) {
        }
    }
    raiseFinished();
}

void WgcFrameState::loop(platform::FrameSource& source, FrameBudget& budget)
{
    const std::int64_t interval = budget.interval();
    std::int64_t lastReport = CaptureClockMicros(environment);
    std::int64_t lastSourceCheck = lastReport;
    std::uint32_t lastRevoked = 0;
    std::uint64_t lastSettledKey = 0;
    // A frame the pacing held back, published at its turn when nothing newer came.
    std::unique_ptr<platform::CapturedFrame> deferred;

    auto permission = [&] {
        if (stop.load() || !delivered)
            return false;
        std::int64_t now = 0;
        try {
            now = CaptureClockMicros(environment);
        } catch (...) {
            return false;
        }
        return budget.InputWindowOpen(now) && target.IsClaimedAndValid() && desktopOk();
    };

    for (;;) {
        {
            std::unique_lock lock(mutex);
            condition.wait_for(lock, std::chrono::milliseconds(kCaptureWakeMillis),
                               [&] { return frameArrived || stop.load() || queue.PendingCount() > 0; });
            frameArrived = false;
        }
        if (stop.load())
            return;
        const std::int64_t now = CaptureClockMicros(environment);
        if (!budget.check(now))
            fail("capture frame deadline");
        for (int ran = 0; ran < kInputJobsPerPass && !stop.load(); ++ran)
            if (!queue.RunOne(permission))
                break;
        if (stop.load())
            return;
        const auto revoked = queue.RevokedGeneration();
        if (now < lastReport || now - lastReport >= kSignalReportMicros) {
            if (revoked && *revoked > lastRevoked) {
                if (!onInputRevoked || onInputRevoked(*revoked))
                    lastRevoked = *revoked;
            }
            lastReport = now;
            if (const auto settled = queue.SettledAction()) {
                const std::uint64_t key = (static_cast<std::uint64_t>(settled->first) << 32) | settled->second;
                if (key > lastSettledKey) {
                    if (!onInputSettled || onInputSettled(settled->first, settled->second))
                        lastSettledKey = key;
                }
            }
        }
        if (now - lastSourceCheck >= kSourceCheckMicros) {
            if (!target.IsClaimedAndValid() || !desktopOk())
                fail("capture source changed");
            lastSourceCheck = now;
        }

        std::unique_ptr<platform::CapturedFrame> frame;
        for (int n = 0; n < kFramesPerWake; ++n) {
            auto next = source.tryGetNextFrame();
            if (!next)
                break;
            frame = std::move(next); // an older one is closed here
        }
        bool revisit = false;
        if (frame) {
            deferred.reset();
        } else if (deferred && now >= budget.nextDue - kPacingSlackMicros) {
            frame = std::move(deferred);
            revisit = true;
        }
        if (!frame) {
            // Keep-alive: a still screen gives no frame; hand the last picture on again once per
            // interval so the share stays live.
            if (budget.published && lastPicture && now >= budget.nextDue - kPacingSlackMicros) {
                const std::int64_t now3 = CaptureClockMicros(environment);
                if (!budget.check(now3) || !target.IsClaimedAndValid() || !desktopOk())
                    fail("capture invalid before publish");
                if (stop.load())
                    return;
                // On schedule: the wake-up granularity does not slow the rate down.
                budget.nextDue = now3 - budget.nextDue < interval ? budget.nextDue + interval : now3 + interval;
                budget.lastAcceptTime = now3;
                budget.lastPublishedTimestamp = now3;
                publishLast();
            }
            continue;
        }

        const auto content = frame->contentSize();
        const std::int64_t time100ns = frame->systemRelativeTime100ns();
        if (time100ns < 0)
            fail("capture timestamp invalid");
        const std::int64_t now2 = CaptureClockMicros(environment);
        const std::int64_t frameTime = time100ns / 10;
        const bool rising = revisit ? frameTime >= budget.lastFrameTimestamp : frameTime > budget.lastFrameTimestamp;
        if (!budget.check(now2) || !target.IsClaimedAndValid() || content.width != budget.width
            || content.height != budget.height || frameTime > now2 || !rising || now2 - frameTime >= kFrameAllowanceMicros)
            fail("capture frame invalid");
        budget.lastFrameTimestamp = frameTime;
        constexpr std::int64_t maxTime = std::numeric_limits<std::int64_t>::max();
        if (frameTime > maxTime - interval || budget.nextDue > maxTime - interval)
            fail("capture frame invalid");
        if (!revisit && budget.published && frameTime < budget.nextDue - kPacingSlackMicros) {
            if (!budget.check(CaptureClockMicros(environment)))
                fail("capture frame invalid");
            deferred = std::move(frame);
            continue;
        }
        budget.nextDue = (budget.published ? std::max(budget.nextDue, frameTime - kPacingSlackMicros) : frameTime) + interval;
        budget.published = true;
        budget.lastAcceptTime = now2;

        const auto surface = frame->surface();
        if (surface.width != budget.width || surface.height != budget.height || surface.format != platform::kBgraSurfaceFormat
            || surface.sampleCount != 1 || surface.arraySize != 1 || surface.mipLevels != 1)
            fail("capture texture changed");
        const platform::BgraView view = frame->map();
        BgraImage image{budget.width, budget.height, view.stride, view.data,
                        view.stride * static_cast<std::uint64_t>(budget.height)};
        if (view.size < image.size)
            image.size = view.size;
        if (!lastPicture)
            lastPicture.emplace();
        const bool converted = ConvertBgraToI420Into(image, *lastPicture);
        frame->unmap();
        if (!converted)
            fail("capture conversion failed");
        if (stop.load())
            return;
        const std::int64_t now3 = CaptureClockMicros(environment);
        if (!budget.check(now3) || !budget.published || now3 < budget.lastFrameTimestamp
            || now3 - budget.lastFrameTimestamp >= kFrameAllowanceMicros || !target.IsClaimedAndValid() || !desktopOk())
            fail("capture invalid before publish");
        budget.lastPublishedTimestamp = frameTime;
        publishLast();
        frame.reset();
    }
}

void WgcFrameState::ReleaseUnstarted()
{
    drainQueue();
    target.Retire();
    onFrame = nullptr;
    onStatus = nullptr;
    onInputRevoked = nullptr;
    onInputSettled = nullptr;
    raiseFinished();
}

// --- Session --------------------------------------------------------------------------------------

WgcFrameSession::WgcFrameSession(CaptureEnvironment environment, ClaimedCaptureTarget target, std::int32_t frameRate,
                                 OnFrame onFrame, OnStatus onStatus, OnInputRevoked onInputRevoked,
                                 OnInputSettled onInputSettled)
    : state_(std::make_shared<WgcFrameState>(std::move(environment), std::move(target), frameRate, std::move(onFrame),
                                             std::move(onStatus), std::move(onInputRevoked), std::move(onInputSettled)))
{
}

WgcFrameSession::~WgcFrameSession()
{
    CloseFrameSession();
}

std::future<bool> WgcFrameSession::StartFrameSession()
{
    std::unique_lock lock(mutex_);
    std::promise<bool> promise;
    auto future = promise.get_future();
    if (state_->startRequested.exchange(true)) {
        promise.set_value(false);
        return future;
    }
    if (state_->stop.load() || !state_->target || !state_->onFrame || (state_->frameRate != 15 && state_->frameRate != 30)) {
        state_->status.store(static_cast<std::int32_t>(state_->stop.load() ? WgcSessionStatus::Stopped : WgcSessionStatus::Failed));
        const bool release = !released_;
        if (release) {
            released_ = true;
            releasedBy_ = std::this_thread::get_id();
        }
        lock.unlock();
        if (release)
            state_->ReleaseUnstarted();
        promise.set_value(false);
        return future;
    }
    state_->status.store(static_cast<std::int32_t>(WgcSessionStatus::Starting));
    auto state = state_;
    thread_ = std::thread([state, promise = std::move(promise)]() mutable { state->Run(std::move(promise)); });
    threadId_ = thread_.get_id();
    launched_ = true;
    return future;
}

void WgcFrameSession::RequestFrameSessionStop()
{
    state_->stop.store(true);
    state_->queue.Close();
    state_->wake();
}

void WgcFrameSession::CloseFrameSession()
{
    RequestFrameSessionStop();
    std::unique_lock lock(mutex_);
    std::thread handle = std::move(thread_);
    const bool onCaptureThread = launched_ && std::this_thread::get_id() == threadId_;
    bool release = false;
    if (!launched_ && !released_) {
        released_ = true;
        releasedBy_ = std::this_thread::get_id();
        if (FrameSessionStatus() != WgcSessionStatus::Failed)
            state_->status.store(static_cast<std::int32_t>(WgcSessionStatus::Stopped));
        release = true;
    }
    const bool waitOthers = !handle.joinable() && !release
        && (launched_ || (released_ && releasedBy_ != std::this_thread::get_id()));
    lock.unlock();
    if (release)
        state_->ReleaseUnstarted();
    if (handle.joinable()) {
        if (onCaptureThread)
            handle.detach();
        else
            handle.join();
    } else if (waitOthers && !onCaptureThread) {
        state_->waitFinished();
    }
}

WgcSessionStatus WgcFrameSession::FrameSessionStatus() const
{
    return static_cast<WgcSessionStatus>(state_->status.load());
}

std::future<bool> WgcFrameSession::QueueGrantInput(const std::string& token, std::uint32_t generation, bool permitted)
{
    const bool ok = permitted && !state_->stop.load() && FrameSessionStatus() == WgcSessionStatus::Running;
    auto future = state_->queue.EnqueueGrant(token, generation, ok);
    state_->wake();
    return future;
}

namespace {
std::future<bool> ready(bool value)
{
    std::promise<bool> p;
    p.set_value(value);
    return p.get_future();
}
} // namespace

std::future<bool> WgcFrameSession::QueueMoveInput(const std::string& token, std::uint32_t generation, std::uint32_t sequence,
                                                  PlainInputAction action, std::int64_t deadline)
{
    if (state_->stop.load() || FrameSessionStatus() != WgcSessionStatus::Running)
        return ready(false);
    auto future = state_->queue.EnqueueMove(token, generation, sequence, std::move(action), deadline);
    state_->wake();
    return future;
}

std::future<bool> WgcFrameSession::QueueTypedInput(const std::string& token, std::uint32_t generation, std::uint32_t sequence,
                                                   CheckedInputAction action, std::int64_t deadline)
{
    if (state_->stop.load() || FrameSessionStatus() != WgcSessionStatus::Running)
        return ready(false);
    auto future = state_->queue.EnqueueTyped(token, generation, sequence, std::move(action), deadline);
    state_->wake();
    return future;
}

bool WgcFrameSession::FrameSessionInputIdle()
{
    return state_->queue.Idle();
}

void WgcFrameSession::CancelFrameSessionInput()
{
    state_->queue.Cancel();
}

} // namespace quenlo::host
