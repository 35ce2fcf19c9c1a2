// Screen capture on Windows: the monitors from display enumeration (GDI device name, the display
// device's registry key, the current mode), capture threads in the multithreaded COM apartment,
// and random bytes from the system-preferred generator.
//
// Not yet here: the frame source through Windows.Graphics.Capture (capture item interop
// CreateForMonitor, a Direct3D 11 device with BGRA support, a free-threaded frame pool and a
// staging texture). Until it lands, captureSupported() answers false, so preparation lists no
// screens on Windows and nothing is captured.
#include "quenlo/platform/screen_capture.h"

#include <windows.h>

#include <bcrypt.h>
#include <objbase.h>

#include <cwchar>

namespace quenlo::platform {

namespace {

constexpr int kMaxListedMonitors = 16;
constexpr DWORD kMaxDisplayDevices = 128;

// The text of a fixed buffer up to its terminating zero; false when empty or unterminated.
template <std::size_t N>
bool terminatedText(const WCHAR (&buffer)[N], std::u16string& out)
{
    const std::size_t length = wcsnlen(buffer, N);
    if (length == 0 || length == N)
        return false;
    out.assign(reinterpret_cast<const char16_t*>(buffer), length);
    return true;
}

struct Enumeration {
    std::vector<MonitorRecord> monitors;
    const char* refusal = nullptr;
};

BOOL CALLBACK monitorEnumProc(HMONITOR monitor, HDC, LPRECT, LPARAM data)
{
    auto* e = reinterpret_cast<Enumeration*>(data);
    auto refuse = [e](const char* why) {
        e->refusal = why;
        return FALSE;
    };
    if (e->monitors.size() >= kMaxListedMonitors)
        return refuse("too many screens");
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info))
        return refuse("monitor absent");
    MonitorRecord record;
    record.handle = reinterpret_cast<std::uint64_t>(monitor);
    if (!terminatedText(info.szDevice, record.deviceName))
        return refuse("invalid display text");
    bool matched = false;
    for (DWORD n = 0; n < kMaxDisplayDevices; ++n) {
        DISPLAY_DEVICEW device{};
        device.cb = sizeof device;
        if (!EnumDisplayDevicesW(nullptr, n, &device, 0))
            break;
        std::u16string name;
        if (!terminatedText(device.DeviceName, name))
            return refuse("invalid display text");
        if (name != record.deviceName)
            continue;
        if (!(device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) || (device.StateFlags & DISPLAY_DEVICE_MIRRORING_DRIVER))
            break;
        if (!terminatedText(device.DeviceKey, record.deviceKey))
            return refuse("invalid display text");
        matched = true;
        break;
    }
    if (!matched)
        return refuse("screen identity unavailable");
    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    if (!EnumDisplaySettingsExW(info.szDevice, ENUM_CURRENT_SETTINGS, &mode, 0))
        return refuse("screen mode unavailable");
    const DWORD needed = DM_POSITION | DM_PELSWIDTH | DM_PELSHEIGHT;
    record.modeComplete = (mode.dmFields & needed) == needed;
    record.x = mode.dmPosition.x;
    record.y = mode.dmPosition.y;
    record.width = static_cast<std::int32_t>(mode.dmPelsWidth);
    record.height = static_cast<std::int32_t>(mode.dmPelsHeight);
    record.orientation = static_cast<std::int32_t>(mode.dmDisplayOrientation);
    e->monitors.push_back(std::move(record));
    return TRUE;
}

class ComApartment final : public CaptureThreadScope {
public:
    ~ComApartment() override { CoUninitialize(); }
};

class Win32CapturePort final : public CapturePort {
public:
    std::vector<MonitorRecord> enumerateMonitors() override
    {
        Enumeration e;
        if (!EnumDisplayMonitors(nullptr, nullptr, monitorEnumProc, reinterpret_cast<LPARAM>(&e)) || e.refusal)
            throw CaptureFailure(e.refusal ? e.refusal : "screen layout unavailable");
        return e.monitors;
    }

    bool captureSupported() override { return false; }

    std::shared_ptr<CaptureItem> createItem(const MonitorRecord&) override
    {
        throw CaptureFailure("capture unsupported");
    }

    std::unique_ptr<CaptureThreadScope> enterThread() override
    {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(hr))
            return nullptr;
        return std::make_unique<ComApartment>();
    }

    std::unique_ptr<FrameSource> openFrameSource(const std::shared_ptr<CaptureItem>&, std::function<void()>) override
    {
        throw CaptureFailure("capture unsupported");
    }

    bool randomBytes(std::uint8_t* out, std::size_t count) override
    {
        if (count > 0xFFFFFFFFu)
            return false;
        return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
    }
};

} // namespace

std::shared_ptr<CapturePort> systemCapturePort()
{
    static const std::shared_ptr<CapturePort> port = std::make_shared<Win32CapturePort>();
    return port;
}

} // namespace quenlo::platform
