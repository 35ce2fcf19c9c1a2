// Screen capture on an X display. Monitors come from RandR 1.5 (XRRGetMonitors, the active
// ones), frames are MIT-SHM grabs of the monitor's rectangle of the root window, and DAMAGE on
// the root window makes frames come only when the screen changed, as a change-driven system
// capture does (without DAMAGE a frame is grabbed at most every kUndamagedGrabMicros).
//
// Xlib connections are not shared between threads: every thread that asks (the dispatcher that
// lists monitors and checks items, the capture thread that grabs) gets its own connection, kept
// until the thread ends. X errors on these connections are counted instead of ending the process
// (Xlib's default handler calls exit()); the handler chains to the one installed before it, so
// other modules keep their own routing.
#include "quenlo/platform/monotonic_clock.h"
#include "quenlo/platform/screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/random.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace quenlo::platform {

namespace {

// Without DAMAGE, the shortest time between two grabs (one frame at 60 per second).
constexpr std::int64_t kUndamagedGrabMicros = 16'666;
// Grab images of one frame source: the newest grab, one the capture's pacing holds back and the
// one being replaced while several frames are drained, with one to spare.
constexpr std::size_t kMaxShmImages = 4;
// madvise's "populate (prefault) page tables writable" (Linux 5.14); older kernels refuse it with
// EINVAL and the pages are written instead.
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;
#endif
// The nice value a frame session's thread asks for. Raising a priority needs CAP_SYS_NICE or a
// nice limit that allows it; without either the thread keeps its own.
constexpr int kCaptureThreadNice = -5;

// --- X error routing for the capture connections ----------------------------------------------

std::mutex errorMutex;
std::map<Display*, std::atomic<unsigned>*> captureDisplays;
XErrorHandler previousHandler = nullptr;
bool handlerInstalled = false;

int onXError(Display* display, XErrorEvent* event)
{
    {
        std::lock_guard lock(errorMutex);
        auto it = captureDisplays.find(display);
        if (it != captureDisplays.end()) {
            it->second->fetch_add(1);
            return 0;
        }
    }
    return previousHandler ? previousHandler(display, event) : 0;
}

// One active RandR monitor as the server reported it.
struct RawMonitor {
    Atom name = 0;
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<RROutput> outputs;
};

// The calling thread's own connection. It listens for RandR's change notices, so the monitor
// list is asked of the server only after a change (every validity check lists the monitors, and
// a round trip each time would cost several per frame), and it collects DAMAGE notices for the
// thread's frame source.
struct ThreadConnection {
    Display* display = nullptr;
    std::atomic<unsigned> errors{0};
    std::atomic<bool> lost{false};
    int randrEventBase = -1;
    int damageEventBase = -1;
    bool damaged = false;
    std::optional<std::vector<RawMonitor>> monitors;
    std::map<Atom, std::u16string> atomNames;

    ~ThreadConnection() { close(); }

    static void onLost(Display*, void* self) { static_cast<ThreadConnection*>(self)->lost.store(true); }

    Display* get()
    {
        if (display && lost.load())
            close();
        if (display)
            return display;
        Display* d = XOpenDisplay(nullptr);
        if (!d)
            return nullptr;
        {
            std::lock_guard lock(errorMutex);
            if (!handlerInstalled) {
                handlerInstalled = true;
                previousHandler = XSetErrorHandler(onXError);
            }
            captureDisplays[d] = &errors;
        }
        XSetIOErrorExitHandler(d, &ThreadConnection::onLost, this);
        display = d;
        lost.store(false);
        errors.store(0);
        monitors.reset();
        atomNames.clear();
        damageEventBase = -1;
        damaged = false;
        int errorBase = 0;
        randrEventBase = -1;
        if (XRRQueryExtension(d, &randrEventBase, &errorBase))
            XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        else
            randrEventBase = -1;
        return display;
    }

    // Reads the notices that arrived (no round trip): a RandR change drops the monitor list, a
    // DAMAGE notice marks the screen changed.
    void drain()
    {
        while (display && !lost.load() && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (randrEventBase >= 0 && (event.type == randrEventBase + RRScreenChangeNotify || event.type == randrEventBase + RRNotify)) {
                XRRUpdateConfiguration(&event);
                monitors.reset();
            } else if (damageEventBase >= 0 && event.type == damageEventBase + XDamageNotify) {
                damaged = true;
            }
        }
    }

    // The active monitors now: the list kept since the last change notice, or asked afresh.
    // Nothing when the server does not answer.
    const std::vector<RawMonitor>* activeMonitors()
    {
        if (!display || lost.load())
            return nullptr;
        drain();
        if (monitors)
            return &*monitors;
        int count = 0;
        XRRMonitorInfo* list = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
        if (!list || lost.load()) {
            if (list)
                XRRFreeMonitors(list);
            return nullptr;
        }
        std::vector<RawMonitor> fresh;
        for (int i = 0; i < count; ++i) {
            RawMonitor m{list[i].name, list[i].x, list[i].y, list[i].width, list[i].height, {}};
            m.outputs.assign(list[i].outputs, list[i].outputs + list[i].noutput);
            fresh.push_back(std::move(m));
        }
        XRRFreeMonitors(list);
        // Without change notices nothing may be kept.
        if (randrEventBase < 0) {
            scratch = std::move(fresh);
            return &scratch;
        }
        monitors = std::move(fresh);
        return &*monitors;
    }

    // An atom's name; atoms never change their names, so each is asked once.
    const std::u16string& atomName(Atom atom)
    {
        auto it = atomNames.find(atom);
        if (it != atomNames.end())
            return it->second;
        std::u16string text;
        char* name = XGetAtomName(display, atom);
        for (const char* p = name; p && *p; ++p)
            text.push_back(static_cast<unsigned char>(*p));
        if (name)
            XFree(name);
        if (lost.load())
            return atomNames[0] = text; // not kept under a real atom
        return atomNames.emplace(atom, std::move(text)).first->second;
    }

    std::vector<RawMonitor> scratch;

    void close()
    {
        if (!display)
            return;
        XCloseDisplay(display);
        {
            std::lock_guard lock(errorMutex);
            captureDisplays.erase(display);
        }
        display = nullptr;
        monitors.reset();
        atomNames.clear();
    }
};

thread_local ThreadConnection threadConnection;

Display* threadDisplay()
{
    Display* d = threadConnection.get();
    if (!d)
        throw CaptureFailure("screen layout unavailable");
    return d;
}

std::u16string widen(const char* text)
{
    std::u16string out;
    for (const char* p = text; p && *p; ++p)
        out.push_back(static_cast<unsigned char>(*p));
    return out;
}

struct MonitorRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// The active monitor named `nameAtom` on the calling thread's connection now, or nothing.
std::optional<MonitorRect> findMonitor(Atom nameAtom)
{
    const auto* monitors = threadConnection.activeMonitors();
    if (!monitors)
        return std::nullopt;
    std::optional<MonitorRect> found;
    for (const auto& m : *monitors)
        if (m.name == nameAtom)
            found = MonitorRect{m.x, m.y, m.width, m.height};
    return found;
}

// The root window's pixels are 32-bit little-endian words of 0x00RRGGBB: blue, green, red, pad
// in memory, which is what the conversion reads.
bool rootIsBgrx(Display* display)
{
    const int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    if (DefaultDepth(display, screen) != 24 && DefaultDepth(display, screen) != 32)
        return false;
    if (!visual || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF)
        return false;
    int formats = 0;
    XPixmapFormatValues* list = XListPixmapFormats(display, &formats);
    bool bpp32 = false;
    for (int i = 0; i < formats; ++i)
        if (list[i].depth == DefaultDepth(display, screen))
            bpp32 = list[i].bits_per_pixel == 32;
    if (list)
        XFree(list);
    return bpp32 && ImageByteOrder(display) == LSBFirst;
}

class XCaptureItem final : public CaptureItem {
public:
    explicit XCaptureItem(Atom name) : name_(name) {}

    std::optional<CaptureSize> size() override
    {
        if (closed_.load())
            return std::nullopt;
        threadDisplay();
        auto rect = findMonitor(name_);
        if (threadConnection.lost.load())
            throw CaptureFailure("screen layout unavailable");
        if (!rect) {
            close();
            return std::nullopt;
        }
        return CaptureSize{rect->width, rect->height};
    }

    std::uint64_t subscribeClosed(std::function<void()> handler) override
    {
        std::function<void()> runNow;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            id = ++nextId_;
            if (closed_.load())
                runNow = handler;
            else
                handlers_[id] = std::move(handler);
        }
        if (runNow)
            runNow();
        return id;
    }

    void unsubscribeClosed(std::uint64_t registration) override
    {
        std::lock_guard lock(mutex_);
        handlers_.erase(registration);
    }

    Atom name() const { return name_; }

private:
    void close()
    {
        if (closed_.exchange(true))
            return;
        std::map<std::uint64_t, std::function<void()>> handlers;
        {
            std::lock_guard lock(mutex_);
            handlers.swap(handlers_);
        }
        for (auto& [id, handler] : handlers)
            handler();
    }

    Atom name_;
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::uint64_t nextId_ = 0;
    std::map<std::uint64_t, std::function<void()>> handlers_;
};

// One MIT-SHM image of the monitor's size. A frame holds the image it was grabbed into, so its
// pixels stay its own while it lives: the next grab goes into another image. The memory stays
// mapped until the last holder lets go, even after the source was closed (the X side is detached
// then, so the server no longer writes into it).
struct ShmImage {
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    bool attached = false;
    ~ShmImage()
    {
        if (shm.shmaddr)
            shmdt(shm.shmaddr);
    }
};

class XCapturedFrame final : public CapturedFrame {
public:
    XCapturedFrame(CaptureSize content, std::int64_t time100ns, BgraView view, std::shared_ptr<ShmImage> pixels)
        : content_(content), time_(time100ns), view_(view), pixels_(std::move(pixels))
    {
    }
    CaptureSize contentSize() const override { return content_; }
    std::int64_t systemRelativeTime100ns() const override { return time_; }
    SurfaceInfo surface() const override
    {
        return SurfaceInfo{view_.width, view_.height, kBgraSurfaceFormat, 1, 1, 1};
    }
    BgraView map() override { return view_; }
    void unmap() override {}

private:
    CaptureSize content_;
    std::int64_t time_;
    BgraView view_;
    std::shared_ptr<ShmImage> pixels_;
};

class XFrameSource final : public FrameSource {
public:
    XFrameSource(std::shared_ptr<XCaptureItem> item, std::function<void()> frameArrived)
        : item_(std::move(item)), frameArrived_(std::move(frameArrived))
    {
        display_ = threadDisplay();
        int major = 0, minor = 0;
        Bool pixmaps = False;
        if (!XShmQueryVersion(display_, &major, &minor, &pixmaps))
            throw CaptureFailure("capture shared memory unavailable");
        if (!rootIsBgrx(display_))
            throw CaptureFailure("capture pixel format unsupported");
        auto rect = findMonitor(item_->name());
        if (!rect)
            throw CaptureFailure("capture target closed");
        rect_ = *rect;
        // Every image the source may use is made now, before the first frame: one made later would
        // meet fresh memory in the middle of a share (see createImage).
        for (std::size_t i = 0; i < kMaxShmImages; ++i)
            images_.push_back(createImage());
        int errorBase = 0;
        int damageMajor = 1, damageMinor = 1;
        // The version must be agreed before the server takes any other DAMAGE request.
        if (XDamageQueryExtension(display_, &damageEventBase_, &errorBase) && XDamageQueryVersion(display_, &damageMajor, &damageMinor)) {
            damage_ = XDamageCreate(display_, DefaultRootWindow(display_), XDamageReportNonEmpty);
            XSync(display_, False);
            threadConnection.damageEventBase = damageEventBase_;
            threadConnection.damaged = false;
        }
    }

    ~XFrameSource() override { release(); }

    void start() override { started_ = true; }

    std::unique_ptr<CapturedFrame> tryGetNextFrame() override
    {
        if (!started_ || closed_)
            return nullptr;
        if (threadConnection.lost.load())
            throw CaptureFailure("capture display lost");
        threadConnection.drain();
        bool changed = !grabbedOnce_ || pendingChange_ || threadConnection.damaged;
        threadConnection.damaged = false;
        if (damage_ && changed)
            XDamageSubtract(display_, damage_, None, None);
        const std::int64_t now = monotonicMicros();
        if (!damage_)
            changed = !grabbedOnce_ || pendingChange_ || now - lastGrab_ >= kUndamagedGrabMicros;
        if (!changed)
            return nullptr;
        auto rect = findMonitor(item_->name());
        if (!rect)
            throw CaptureFailure("capture target closed");
        const CaptureSize content{rect->width, rect->height};
        BgraView view;
        std::shared_ptr<ShmImage> target;
        if (rect->width == rect_.width && rect->height == rect_.height) {
            target = freeImage();
            if (!target) {
                // Every image is held by a living frame: grab once one is let go (the change
                // stays noted, so it is not lost).
                pendingChange_ = true;
                return nullptr;
            }
            const unsigned errorsBefore = threadConnection.errors.load();
            if (!XShmGetImage(display_, DefaultRootWindow(display_), target->image, rect->x, rect->y, AllPlanes)
                || threadConnection.errors.load() != errorsBefore)
                throw CaptureFailure("capture grab failed");
            view.width = rect_.width;
            view.height = rect_.height;
            view.stride = static_cast<std::uint64_t>(target->image->bytes_per_line);
            view.data = reinterpret_cast<const std::uint8_t*>(target->image->data);
            view.size = view.stride * static_cast<std::uint64_t>(rect_.height);
        }
        pendingChange_ = false;
        grabbedOnce_ = true;
        lastGrab_ = now;
        // Stamped after the grab: the picture is at most this old.
        return std::make_unique<XCapturedFrame>(content, monotonicMicros() * 10, view, std::move(target));
    }

    void close() override
    {
        closed_ = true;
        release();
    }

private:
    [[noreturn]] void fail(const char* text)
    {
        release();
        throw CaptureFailure(text);
    }

    // An image of the monitor's size, attached to the server. Throws CaptureFailure.
    std::shared_ptr<ShmImage> createImage()
    {
        auto made = std::make_shared<ShmImage>();
        const int screen = DefaultScreen(display_);
        made->image = XShmCreateImage(display_, DefaultVisual(display_, screen), static_cast<unsigned>(DefaultDepth(display_, screen)),
                                      ZPixmap, nullptr, &made->shm, static_cast<unsigned>(rect_.width),
                                      static_cast<unsigned>(rect_.height));
        if (!made->image || made->image->bits_per_pixel != 32) {
            if (made->image)
                XDestroyImage(made->image);
            made->image = nullptr;
            fail("capture pixel format unsupported");
        }
        made->shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(made->image->bytes_per_line) * static_cast<std::size_t>(made->image->height),
                                 IPC_CREAT | 0600);
        if (made->shm.shmid < 0) {
            dropUnattached(*made);
            fail("capture shared memory unavailable");
        }
        made->shm.shmaddr = made->image->data = static_cast<char*>(shmat(made->shm.shmid, nullptr, 0));
        if (made->shm.shmaddr == reinterpret_cast<char*>(-1)) {
            made->shm.shmaddr = made->image->data = nullptr;
            shmctl(made->shm.shmid, IPC_RMID, nullptr);
            dropUnattached(*made);
            fail("capture shared memory unavailable");
        }
        made->shm.readOnly = False;
        const unsigned errorsBefore = threadConnection.errors.load();
        XShmAttach(display_, &made->shm);
        XSync(display_, False);
        made->attached = threadConnection.errors.load() == errorsBefore;
        // Marked for removal now: the segment goes with the last detach, even after a crash.
        shmctl(made->shm.shmid, IPC_RMID, nullptr);
        if (!made->attached) {
            dropUnattached(*made);
            fail("capture shared memory unavailable");
        }
        // Made present on both sides of the segment, on ours and by a grab of the server: memory
        // touched for the first time costs a page fault a page on each side, too slow for the frame
        // deadline when it falls on a frame of a busy computer.
        prefault(made->shm.shmaddr, static_cast<std::size_t>(made->image->bytes_per_line) * static_cast<std::size_t>(made->image->height));
        const unsigned grabErrorsBefore = threadConnection.errors.load();
        if (!XShmGetImage(display_, DefaultRootWindow(display_), made->image, rect_.x, rect_.y, AllPlanes)
            || threadConnection.errors.load() != grabErrorsBefore) {
            images_.push_back(made); // released with the others
            fail("capture grab failed");
        }
        return made;
    }

    // Makes every page of our side of a segment present: the kernel fills them in one call where it
    // can, else they are written. On two busy cores a 2560×1440 image took 7-10 ms of CPU this way
    // against 50-57 ms written, a fault a page.
    static void prefault(char* data, std::size_t size)
    {
        if (::madvise(data, size, kPopulateWrite) == 0)
            return;
        std::memset(data, 0, size);
    }

    static void dropUnattached(ShmImage& image)
    {
        if (image.image) {
            image.image->data = nullptr;
            XDestroyImage(image.image);
            image.image = nullptr;
        }
    }

    // An image no living frame holds, made when all are held and fewer than kMaxShmImages exist;
    // none when all kMaxShmImages are held.
    std::shared_ptr<ShmImage> freeImage()
    {
        for (const auto& held : images_)
            if (held.use_count() == 1)
                return held;
        if (images_.size() >= kMaxShmImages)
            return nullptr;
        images_.push_back(createImage());
        return images_.back();
    }

    void release()
    {
        if (!display_)
            return;
        if (damage_) {
            XDamageDestroy(display_, damage_);
            damage_ = 0;
            threadConnection.damageEventBase = -1;
            threadConnection.damaged = false;
        }
        for (const auto& held : images_) {
            if (held->attached) {
                XShmDetach(display_, &held->shm);
                held->attached = false;
            }
            if (held->image) {
                held->image->data = nullptr; // the segment is not Xlib's to free
                XDestroyImage(held->image);
                held->image = nullptr;
            }
        }
        XSync(display_, False);
        // A frame still alive keeps its image's memory until it goes.
        images_.clear();
        display_ = nullptr;
    }

    std::shared_ptr<XCaptureItem> item_;
    std::function<void()> frameArrived_;
    Display* display_ = nullptr;
    MonitorRect rect_;
    std::vector<std::shared_ptr<ShmImage>> images_;
    bool pendingChange_ = false;
    Damage damage_ = 0;
    int damageEventBase_ = 0;
    bool started_ = false;
    bool closed_ = false;
    bool grabbedOnce_ = false;
    std::int64_t lastGrab_ = 0;
};

class XThreadScope final : public CaptureThreadScope {
public:
    ~XThreadScope() override { threadConnection.close(); }
};

class XCapturePort final : public CapturePort {
public:
    std::vector<MonitorRecord> enumerateMonitors() override
    {
        threadDisplay();
        const auto* monitors = threadConnection.activeMonitors();
        if (!monitors || threadConnection.lost.load())
            throw CaptureFailure("monitor absent");
        std::vector<MonitorRecord> out;
        for (const auto& m : *monitors) {
            MonitorRecord record;
            record.handle = m.name;
            record.deviceName = threadConnection.atomName(m.name);
            std::string key = "randr";
            for (RROutput output : m.outputs) {
                key += ':';
                key += std::to_string(output);
            }
            record.deviceKey = widen(key.c_str());
            record.x = m.x;
            record.y = m.y;
            record.width = m.width;
            record.height = m.height;
            out.push_back(std::move(record));
        }
        if (threadConnection.lost.load())
            throw CaptureFailure("monitor absent");
        return out;
    }

    bool captureSupported() override
    {
        Display* display = threadConnection.get();
        if (!display)
            return false;
        int major = 0, minor = 0, eventBase = 0, errorBase = 0;
        Bool pixmaps = False;
        return XShmQueryVersion(display, &major, &minor, &pixmaps)
            && XRRQueryExtension(display, &eventBase, &errorBase) && XRRQueryVersion(display, &major, &minor)
            && (major > 1 || (major == 1 && minor >= 5)) && rootIsBgrx(display);
    }

    std::shared_ptr<CaptureItem> createItem(const MonitorRecord& monitor) override
    {
        return std::make_shared<XCaptureItem>(static_cast<Atom>(monitor.handle));
    }

    std::unique_ptr<CaptureThreadScope> enterThread() override
    {
        if (!threadConnection.get())
            return nullptr;
        return std::make_unique<XThreadScope>();
    }

    bool raiseCaptureThreadPriority() override
    {
        // Linux keeps a nice value per thread: this one, not the process.
        const auto thread = static_cast<id_t>(::gettid());
        errno = 0;
        const int current = ::getpriority(PRIO_PROCESS, thread);
        if (errno != 0)
            return false;
        if (current <= kCaptureThreadNice)
            return true;
        return ::setpriority(PRIO_PROCESS, thread, kCaptureThreadNice) == 0;
    }

    std::unique_ptr<FrameSource> openFrameSource(const std::shared_ptr<CaptureItem>& item,
                                                 std::function<void()> frameArrived) override
    {
        auto xItem = std::dynamic_pointer_cast<XCaptureItem>(item);
        if (!xItem)
            throw CaptureFailure("capture target closed");
        return std::make_unique<XFrameSource>(std::move(xItem), std::move(frameArrived));
    }

    bool randomBytes(std::uint8_t* out, std::size_t count) override
    {
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n = getrandom(out + done, count - done, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
};

} // namespace

std::shared_ptr<CapturePort> systemCapturePort()
{
    static const std::shared_ptr<CapturePort> port = std::make_shared<XCapturePort>();
    return port;
}

} // namespace quenlo::platform
