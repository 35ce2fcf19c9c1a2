#pragma once
// The operating system's screen capture, shaped after what the host's capture code needs: the
// attached monitors, one capture item per monitor (its size and a closed notice), a frame source
// on the capture thread (a wake-up when a new frame may be there, the newest frame with its
// content size, its time in 100 ns units on the monotonic clock, and a BGRA view of its pixels),
// the per-thread set-up, and random bytes. The rules around it (limits, tokens, pacing,
// conversion) stay in the host's portable code. Windows: display enumeration and
// Windows.Graphics.Capture with Direct3D 11; Linux: RandR monitors, MIT-SHM grabs and DAMAGE on
// one X connection per thread. Plain C++ so the Win32 side builds with the cross compiler.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenlo::platform {

// A capture facility failed. The text is a short fixed phrase that stays inside the host.
class CaptureFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One attached monitor as the system reports it now.
struct MonitorRecord {
    // The system's handle of the monitor (Windows: HMONITOR; Linux: the RandR monitor's name atom).
    std::uint64_t handle = 0;
    // The device name of the monitor (Windows: "\\.\DISPLAY1"; Linux: the RandR monitor name).
    std::u16string deviceName;
    // The key of the display device behind it (Windows: the registry key; Linux: its outputs).
    std::u16string deviceKey;
    // The current mode in virtual-desktop pixels; `modeComplete` is false when the mode does not
    // state its position, width and height.
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    std::int32_t orientation = 0;
    bool modeComplete = true;
};

struct CaptureSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const CaptureSize&, const CaptureSize&) = default;
};

// One monitor made ready for capture. Any thread.
class CaptureItem {
public:
    virtual ~CaptureItem() = default;
    // The item's current size; nothing once the monitor is gone (the item is then closed).
    // Throws CaptureFailure when the system cannot be asked.
    virtual std::optional<CaptureSize> size() = 0;
    // Subscribes a handler run (on any thread) when the item is closed; answers its
    // registration. Throws CaptureFailure when the subscription fails.
    virtual std::uint64_t subscribeClosed(std::function<void()> handler) = 0;
    virtual void unsubscribeClosed(std::uint64_t registration) = 0;
};

// The pixels of one frame: width × height pixels of four bytes (blue, green, red, unused),
// `stride` bytes a row, `size` readable bytes from `data`.
struct BgraView {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint64_t stride = 0;
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
};

// The pixel format of a frame surface: DXGI_FORMAT_B8G8R8A8_UNORM.
inline constexpr std::uint32_t kBgraSurfaceFormat = 87;

// Description of a frame's surface.
struct SurfaceInfo {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t format = 0;
    std::uint32_t sampleCount = 0;
    std::uint32_t arraySize = 0;
    std::uint32_t mipLevels = 0;
};

// One captured frame; valid until it is destroyed. Used on the capture thread only.
class CapturedFrame {
public:
    virtual ~CapturedFrame() = default;
    virtual CaptureSize contentSize() const = 0;
    // The frame's time on the monotonic clock, in 100 ns units.
    virtual std::int64_t systemRelativeTime100ns() const = 0;
    virtual SurfaceInfo surface() const = 0;
    // Copies the frame to CPU memory and answers its pixels, valid until unmap() or the frame
    // goes. Throws CaptureFailure.
    virtual BgraView map() = 0;
    virtual void unmap() = 0;
};

// The frames of one item, created and used on one capture thread.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Starts delivering frames.
    virtual void start() = 0;
    // The next frame, or nothing when none is waiting. Throws CaptureFailure.
    virtual std::unique_ptr<CapturedFrame> tryGetNextFrame() = 0;
    // Ends the capture; later calls answer nothing.
    virtual void close() = 0;
};

// What a capture thread holds while it runs (Windows: COM in the multithreaded apartment;
// Linux: the thread's own X connection). Released on the thread that made it.
class CaptureThreadScope {
public:
    virtual ~CaptureThreadScope() = default;
};

class CapturePort {
public:
    virtual ~CapturePort() = default;
    // Every attached monitor, in the system's order. Throws CaptureFailure with the reason
    // ("monitor absent", "invalid display text", "screen identity unavailable", "screen mode
    // unavailable") when one cannot be read.
    virtual std::vector<MonitorRecord> enumerateMonitors() = 0;
    // Whether capture sessions are possible on this system now.
    virtual bool captureSupported() = 0;
    // A capture item for one monitor. Throws CaptureFailure.
    virtual std::shared_ptr<CaptureItem> createItem(const MonitorRecord& monitor) = 0;
    // Prepares the calling thread for capture work; nothing when that failed.
    virtual std::unique_ptr<CaptureThreadScope> enterThread() = 0;
    // Runs the calling thread, a frame session's own, ahead of ordinary work: its frame deadline is
    // real time, and the encoder after it may drop a frame where the capture may not miss one.
    // Whether the system granted it; a refusal leaves the thread as it was.
    virtual bool raiseCaptureThreadPriority() { return false; }
    // A frame source for `item` on the calling (capture) thread. `frameArrived` may be called on
    // any thread when a new frame may be waiting. Throws CaptureFailure.
    virtual std::unique_ptr<FrameSource> openFrameSource(const std::shared_ptr<CaptureItem>& item,
                                                         std::function<void()> frameArrived) = 0;
    // Fills `out` with cryptographically strong random bytes; false when the source failed.
    virtual bool randomBytes(std::uint8_t* out, std::size_t count) = 0;
};

// The system's capture port (shared, thread-safe).
std::shared_ptr<CapturePort> systemCapturePort();

} // namespace quenlo::platform
