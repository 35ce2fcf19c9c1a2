// Screen capture on Windows: the monitors from display enumeration (GDI device name, the display
// device's registry key, the current mode), capture threads in the multithreaded COM apartment,
// random bytes from the system-preferred generator, and the frames through
// Windows.Graphics.Capture: a capture item per monitor from the item's interop factory, a
// Direct3D 11 device with BGRA support, a free-threaded frame pool of two buffers whose
// FrameArrived wakes the capture thread, and one staging texture per source that each frame is
// copied into and mapped for reading.
//
// The toolchain has no Windows.Graphics.Capture header, so the few ABI interfaces used here are
// declared below from their documented definitions (interface identifiers and method order).
// The runtime entry points (combase, d3d11) are looked up at run time: a system without them, or
// without the capture classes (Wine registers none), reports capture unsupported and lists no
// screens instead of failing to start.
#include "quenlo/platform/screen_capture.h"

#include <windows.h>

#include <bcrypt.h>
#include <d3d11.h>
#include <dxgi.h>
#include <inspectable.h>
#include <objbase.h>
#include <winstring.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <mutex>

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

// --- Windows.Graphics.Capture ABI, declared from its documented definitions ---------------------

namespace wgc {

struct SizeInt32 {
    INT32 Width;
    INT32 Height;
};
struct TimeSpan {
    INT64 Duration; // 100 ns units
};
struct EventToken {
    INT64 value;
};

// DirectXPixelFormat.B8G8R8A8UIntNormalized, the same value as DXGI_FORMAT_B8G8R8A8_UNORM.
constexpr INT32 kPixelFormatBgra = 87;
// Frames the pool holds: one being read, one being filled.
constexpr INT32 kFramePoolBuffers = 2;

constexpr GUID kIidItemInterop{0x3628e81b, 0x3cac, 0x4c60, {0xb7, 0xf4, 0x23, 0xce, 0x0e, 0x0c, 0x33, 0x56}};
constexpr GUID kIidItem{0x79c3f95b, 0x31f7, 0x4ec2, {0xa4, 0x64, 0x63, 0x2e, 0xf5, 0xd3, 0x07, 0x60}};
constexpr GUID kIidSessionStatics{0x2224a540, 0x5974, 0x49aa, {0xb2, 0x32, 0x08, 0x82, 0x53, 0x6f, 0x4c, 0xb5}};
constexpr GUID kIidFramePoolStatics2{0x589b103f, 0x6bbc, 0x5df5, {0xa9, 0x91, 0x02, 0xe2, 0x8b, 0x3b, 0x66, 0xd5}};
constexpr GUID kIidDirect3DDevice{0xa37624ab, 0x8d5f, 0x4650, {0x9d, 0x3e, 0x9e, 0xae, 0x3d, 0x9b, 0xc6, 0x70}};
constexpr GUID kIidDxgiInterfaceAccess{0xa9b3d012, 0x3df2, 0x4ee3, {0xb8, 0xd1, 0x86, 0x95, 0xf4, 0x57, 0xd3, 0xc1}};
constexpr GUID kIidClosable{0x30d5a829, 0x7fa4, 0x4026, {0x83, 0xbb, 0xd7, 0x5b, 0xae, 0x4e, 0xa9, 0x9e}};
constexpr GUID kIidAgileObject{0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};
constexpr GUID kIidUnknown{0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The parameterised handler interfaces, TypedEventHandler<Direct3D11CaptureFramePool, Object> and
// TypedEventHandler<GraphicsCaptureItem, Object>; identifiers derived from their type signatures.
constexpr GUID kIidFrameArrivedHandler{0x51a947f7, 0x79cf, 0x5a3e, {0xa3, 0xa5, 0x12, 0x89, 0xcf, 0xa6, 0xdf, 0xe8}};
constexpr GUID kIidItemClosedHandler{0xe9c610c0, 0xa68c, 0x5bd9, {0x80, 0x21, 0x85, 0x89, 0x34, 0x6e, 0xee, 0xe2}};

// Both handler interfaces have this shape: IUnknown, then Invoke(sender, args).
struct IEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(IInspectable* sender, IInspectable* args) = 0;
};

struct IGraphicsCaptureItemInterop : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID iid, void** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID iid, void** result) = 0;
};

struct IGraphicsCaptureItem : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Size(SizeInt32* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_Closed(IEventHandler* handler, EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Closed(EventToken token) = 0;
};

struct IGraphicsCaptureSession : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
};

struct IGraphicsCaptureSessionStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE IsSupported(boolean* value) = 0;
};

struct IDirect3DDevice : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Trim() = 0;
};

struct IDirect3DDxgiInterfaceAccess : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** result) = 0;
};

struct IDirect3D11CaptureFrame : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Surface(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(TimeSpan* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32* value) = 0;
};

struct IDirect3D11CaptureFramePool : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Recreate(IDirect3DDevice* device, INT32 pixelFormat, INT32 numberOfBuffers, SizeInt32 size) = 0;
    virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(IDirect3D11CaptureFrame** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(IEventHandler* handler, EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(IGraphicsCaptureItem* item, IGraphicsCaptureSession** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable** value) = 0;
};

struct IDirect3D11CaptureFramePoolStatics2 : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(IDirect3DDevice* device, INT32 pixelFormat, INT32 numberOfBuffers,
                                                         SizeInt32 size, IDirect3D11CaptureFramePool** result) = 0;
};

struct IClosable : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

bool sameGuid(REFIID a, const GUID& b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// An owned interface reference.
template <typename T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    Ref(const Ref& o) : p_(o.p_)
    {
        if (p_)
            p_->AddRef();
    }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref o) noexcept
    {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { reset(); }
    void reset()
    {
        if (p_)
            p_->Release();
        p_ = nullptr;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out parameters: releases what is held and answers the slot.
    T** put()
    {
        reset();
        return &p_;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
    template <typename U>
    Ref<U> as(const GUID& iid) const
    {
        Ref<U> out;
        if (p_)
            p_->QueryInterface(iid, out.putVoid());
        return out;
    }

private:
    T* p_ = nullptr;
};

// Closes a runtime object that is closable (frames, sessions, pools); errors are of no use here.
template <typename T>
void closeObject(const Ref<T>& object)
{
    if (auto closable = object.template as<IClosable>(kIidClosable))
        closable->Close();
}

// The runtime entry points, looked up once in the system's own libraries.
struct Runtime {
    using GetActivationFactoryFn = HRESULT(WINAPI*)(HSTRING, REFIID, void**);
    using CreateStringReferenceFn = HRESULT(WINAPI*)(PCWSTR, UINT32, HSTRING_HEADER*, HSTRING*);
    using CreateDeviceFn = HRESULT(WINAPI*)(IDXGIAdapter*, D3D_DRIVER_TYPE, HMODULE, UINT, const D3D_FEATURE_LEVEL*, UINT, UINT,
                                            ID3D11Device**, D3D_FEATURE_LEVEL*, ID3D11DeviceContext**);
    using WrapDeviceFn = HRESULT(WINAPI*)(IDXGIDevice*, IInspectable**);

    GetActivationFactoryFn getActivationFactory = nullptr;
    CreateStringReferenceFn createStringReference = nullptr;
    CreateDeviceFn createDevice = nullptr;
    WrapDeviceFn wrapDevice = nullptr;

    bool complete() const { return getActivationFactory && createStringReference && createDevice && wrapDevice; }

    static const Runtime& get()
    {
        static const Runtime runtime = [] {
            Runtime r;
            HMODULE combase = LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
            HMODULE d3d11 = LoadLibraryExW(L"d3d11.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
            if (combase) {
                r.getActivationFactory = bind<GetActivationFactoryFn>(combase, "RoGetActivationFactory");
                r.createStringReference = bind<CreateStringReferenceFn>(combase, "WindowsCreateStringReference");
            }
            if (d3d11) {
                r.createDevice = bind<CreateDeviceFn>(d3d11, "D3D11CreateDevice");
                r.wrapDevice = bind<WrapDeviceFn>(d3d11, "CreateDirect3D11DeviceFromDXGIDevice");
            }
            return r; // both libraries stay loaded for the life of the process
        }();
        return runtime;
    }

private:
    template <typename F>
    static F bind(HMODULE module, const char* name)
    {
        return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    }
};

// The activation factory (or statics) of a runtime class, asked for one interface; empty when the
// class is not registered on this system.
template <typename T>
Ref<T> activationFactory(const wchar_t* className, const GUID& iid)
{
    const Runtime& rt = Runtime::get();
    Ref<T> out;
    if (!rt.getActivationFactory || !rt.createStringReference)
        return out;
    HSTRING_HEADER header;
    HSTRING name = nullptr;
    if (FAILED(rt.createStringReference(className, static_cast<UINT32>(wcslen(className)), &header, &name)))
        return out;
    if (FAILED(rt.getActivationFactory(name, iid, out.putVoid())))
        out.reset();
    return out;
}

constexpr const wchar_t* kItemClass = L"Windows.Graphics.Capture.GraphicsCaptureItem";
constexpr const wchar_t* kSessionClass = L"Windows.Graphics.Capture.GraphicsCaptureSession";
constexpr const wchar_t* kFramePoolClass = L"Windows.Graphics.Capture.Direct3D11CaptureFramePool";

// An event handler around a plain callback. Agile: the free-threaded pool and the item raise
// their events on threads of their own choosing.
class EventHandler final : public IEventHandler {
public:
    EventHandler(const GUID& iid, std::function<void()> callback) : iid_(iid), callback_(std::move(callback)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (!out)
            return E_POINTER;
        if (sameGuid(iid, kIidUnknown) || sameGuid(iid, iid_) || sameGuid(iid, kIidAgileObject)) {
            *out = static_cast<IEventHandler*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(IInspectable*, IInspectable*) override
    {
        // Nothing may escape into the system's thread.
        try {
            if (callback_)
                callback_();
        } catch (...) {
        }
        return S_OK;
    }

private:
    ~EventHandler() = default;
    GUID iid_;
    std::function<void()> callback_;
    std::atomic<ULONG> refs_{1};
};

Ref<IEventHandler> makeHandler(const GUID& iid, std::function<void()> callback)
{
    return Ref<IEventHandler>(new EventHandler(iid, std::move(callback)));
}

// COM for the length of one call on a thread that may not have entered it yet.
class ComForCall {
public:
    ComForCall() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComForCall()
    {
        if (SUCCEEDED(hr_))
            CoUninitialize();
    }
    ComForCall(const ComForCall&) = delete;
    ComForCall& operator=(const ComForCall&) = delete;

private:
    HRESULT hr_;
};

} // namespace wgc

// One monitor's capture item. Its own Closed watch marks it closed, so size() answers nothing
// for a monitor that went away.
class WgcCaptureItem final : public CaptureItem {
public:
    explicit WgcCaptureItem(wgc::Ref<wgc::IGraphicsCaptureItem> item) : item_(std::move(item))
    {
        auto closed = closed_;
        auto handler = wgc::makeHandler(wgc::kIidItemClosedHandler, [closed] { closed->store(true); });
        if (FAILED(item_->add_Closed(handler.get(), &ownWatch_)))
            throw CaptureFailure("capture item unavailable");
    }

    ~WgcCaptureItem() override { item_->remove_Closed(ownWatch_); }

    std::optional<CaptureSize> size() override
    {
        if (closed_->load())
            return std::nullopt;
        wgc::SizeInt32 size{};
        if (FAILED(item_->get_Size(&size)))
            throw CaptureFailure("capture item unavailable");
        if (closed_->load())
            return std::nullopt;
        return CaptureSize{size.Width, size.Height};
    }

    std::uint64_t subscribeClosed(std::function<void()> handler) override
    {
        if (closed_->load()) {
            // Closed before anyone listened: the system raises Closed only once.
            if (handler)
                handler();
            return 0;
        }
        auto wrapped = wgc::makeHandler(wgc::kIidItemClosedHandler, std::move(handler));
        wgc::EventToken token{};
        if (FAILED(item_->add_Closed(wrapped.get(), &token)))
            throw CaptureFailure("capture item unavailable");
        return static_cast<std::uint64_t>(token.value);
    }

    void unsubscribeClosed(std::uint64_t registration) override
    {
        if (registration != 0)
            item_->remove_Closed(wgc::EventToken{static_cast<INT64>(registration)});
    }

    wgc::IGraphicsCaptureItem* raw() const { return item_.get(); }

private:
    wgc::Ref<wgc::IGraphicsCaptureItem> item_;
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
    wgc::EventToken ownWatch_{};
};

class WgcFrameSource;

// One frame of the pool; closed (its buffer handed back to the pool) when destroyed.
class WgcCapturedFrame final : public CapturedFrame {
public:
    WgcCapturedFrame(wgc::Ref<wgc::IDirect3D11CaptureFrame> frame, WgcFrameSource& source);
    ~WgcCapturedFrame() override
    {
        unmap();
        texture_.reset();
        wgc::closeObject(frame_);
    }

    CaptureSize contentSize() const override { return content_; }
    std::int64_t systemRelativeTime100ns() const override { return time_; }
    SurfaceInfo surface() const override;
    BgraView map() override;
    void unmap() override;

private:
    // The Direct3D texture behind the frame's surface.
    ID3D11Texture2D* texture() const;

    wgc::Ref<wgc::IDirect3D11CaptureFrame> frame_;
    WgcFrameSource& source_;
    CaptureSize content_;
    std::int64_t time_ = 0;
    mutable wgc::Ref<ID3D11Texture2D> texture_;
    bool mapped_ = false;
};

// The frames of one item on the capture thread: a Direct3D 11 device with BGRA support, a
// free-threaded frame pool whose FrameArrived wakes the thread, the capture session, and one
// staging texture (made for the first frame read, kept until the source closes) through which
// each frame reaches the CPU.
class WgcFrameSource final : public FrameSource {
public:
    WgcFrameSource(const std::shared_ptr<WgcCaptureItem>& item, std::function<void()> frameArrived) : item_(item)
    {
        const wgc::Runtime& rt = wgc::Runtime::get();
        if (!rt.complete())
            throw CaptureFailure("capture unsupported");
        if (FAILED(rt.createDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                                   D3D11_SDK_VERSION, device_.put(), nullptr, context_.put())))
            throw CaptureFailure("capture device unavailable");
        auto dxgi = device_.as<IDXGIDevice>(__uuidof(IDXGIDevice));
        wgc::Ref<IInspectable> wrapped;
        if (!dxgi || FAILED(rt.wrapDevice(dxgi.get(), wrapped.put())))
            throw CaptureFailure("capture device unavailable");
        runtimeDevice_ = wrapped.as<wgc::IDirect3DDevice>(wgc::kIidDirect3DDevice);
        if (!runtimeDevice_)
            throw CaptureFailure("capture device unavailable");

        auto size = item->size();
        if (!size)
            throw CaptureFailure("capture target closed");
        auto statics = wgc::activationFactory<wgc::IDirect3D11CaptureFramePoolStatics2>(wgc::kFramePoolClass, wgc::kIidFramePoolStatics2);
        if (!statics
            || FAILED(statics->CreateFreeThreaded(runtimeDevice_.get(), wgc::kPixelFormatBgra, wgc::kFramePoolBuffers,
                                                  wgc::SizeInt32{size->width, size->height}, pool_.put())))
            throw CaptureFailure("capture frame pool unavailable");
        auto handler = wgc::makeHandler(wgc::kIidFrameArrivedHandler, std::move(frameArrived));
        if (FAILED(pool_->add_FrameArrived(handler.get(), &arrivedToken_))) {
            release();
            throw CaptureFailure("capture frame pool unavailable");
        }
        arrivedRegistered_ = true;
        if (FAILED(pool_->CreateCaptureSession(item->raw(), session_.put()))) {
            release();
            throw CaptureFailure("capture session unavailable");
        }
    }

    ~WgcFrameSource() override { release(); }

    void start() override
    {
        // Cursor capture and the capture border are left as the system sets them.
        if (!session_ || FAILED(session_->StartCapture()))
            throw CaptureFailure("capture session unavailable");
    }

    std::unique_ptr<CapturedFrame> tryGetNextFrame() override
    {
        if (!pool_)
            return nullptr;
        wgc::Ref<wgc::IDirect3D11CaptureFrame> frame;
        if (FAILED(pool_->TryGetNextFrame(frame.put())))
            throw CaptureFailure("capture frame unavailable");
        if (!frame)
            return nullptr;
        return std::make_unique<WgcCapturedFrame>(std::move(frame), *this);
    }

    void close() override { release(); }

    // Copies `texture` into the staging texture and maps it for reading.
    BgraView mapTexture(ID3D11Texture2D* texture)
    {
        D3D11_TEXTURE2D_DESC desc{};
        texture->GetDesc(&desc);
        if (!staging_) {
            D3D11_TEXTURE2D_DESC stagingDesc = desc;
            stagingDesc.Usage = D3D11_USAGE_STAGING;
            stagingDesc.BindFlags = 0;
            stagingDesc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
            stagingDesc.MiscFlags = 0;
            if (FAILED(device_->CreateTexture2D(&stagingDesc, nullptr, staging_.put())))
                throw CaptureFailure("capture staging unavailable");
            stagingWidth_ = desc.Width;
            stagingHeight_ = desc.Height;
        }
        if (desc.Width != stagingWidth_ || desc.Height != stagingHeight_)
            throw CaptureFailure("capture texture changed");
        context_->CopyResource(staging_.get(), texture);
        D3D11_MAPPED_SUBRESOURCE mapped{};
        if (FAILED(context_->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &mapped)) || !mapped.pData)
            throw CaptureFailure("capture map failed");
        BgraView view;
        view.width = static_cast<std::int32_t>(desc.Width);
        view.height = static_cast<std::int32_t>(desc.Height);
        view.stride = mapped.RowPitch;
        view.data = static_cast<const std::uint8_t*>(mapped.pData);
        view.size = static_cast<std::uint64_t>(mapped.RowPitch) * desc.Height;
        return view;
    }

    void unmapTexture()
    {
        if (staging_)
            context_->Unmap(staging_.get(), 0);
    }

private:
    void release()
    {
        if (pool_ && arrivedRegistered_)
            pool_->remove_FrameArrived(arrivedToken_);
        arrivedRegistered_ = false;
        if (session_)
            wgc::closeObject(session_);
        if (pool_)
            wgc::closeObject(pool_);
        session_.reset();
        pool_.reset();
        staging_.reset();
        runtimeDevice_.reset();
        context_.reset();
        device_.reset();
    }

    std::shared_ptr<WgcCaptureItem> item_;
    wgc::Ref<ID3D11Device> device_;
    wgc::Ref<ID3D11DeviceContext> context_;
    wgc::Ref<wgc::IDirect3DDevice> runtimeDevice_;
    wgc::Ref<wgc::IDirect3D11CaptureFramePool> pool_;
    wgc::Ref<wgc::IGraphicsCaptureSession> session_;
    wgc::EventToken arrivedToken_{};
    bool arrivedRegistered_ = false;
    wgc::Ref<ID3D11Texture2D> staging_;
    UINT stagingWidth_ = 0;
    UINT stagingHeight_ = 0;
};

WgcCapturedFrame::WgcCapturedFrame(wgc::Ref<wgc::IDirect3D11CaptureFrame> frame, WgcFrameSource& source)
    : frame_(std::move(frame)), source_(source)
{
    wgc::SizeInt32 size{};
    wgc::TimeSpan time{};
    if (FAILED(frame_->get_ContentSize(&size)) || FAILED(frame_->get_SystemRelativeTime(&time))) {
        wgc::closeObject(frame_);
        throw CaptureFailure("capture frame unavailable");
    }
    content_ = CaptureSize{size.Width, size.Height};
    time_ = time.Duration;
}

ID3D11Texture2D* WgcCapturedFrame::texture() const
{
    if (!texture_) {
        wgc::Ref<IInspectable> surface;
        if (FAILED(frame_->get_Surface(surface.put())) || !surface)
            throw CaptureFailure("capture surface unavailable");
        auto access = surface.as<wgc::IDirect3DDxgiInterfaceAccess>(wgc::kIidDxgiInterfaceAccess);
        if (!access || FAILED(access->GetInterface(__uuidof(ID3D11Texture2D), texture_.putVoid())) || !texture_)
            throw CaptureFailure("capture surface unavailable");
    }
    return texture_.get();
}

SurfaceInfo WgcCapturedFrame::surface() const
{
    D3D11_TEXTURE2D_DESC desc{};
    texture()->GetDesc(&desc);
    return SurfaceInfo{static_cast<std::int32_t>(desc.Width), static_cast<std::int32_t>(desc.Height),
                       static_cast<std::uint32_t>(desc.Format), desc.SampleDesc.Count, desc.ArraySize, desc.MipLevels};
}

BgraView WgcCapturedFrame::map()
{
    unmap();
    BgraView view = source_.mapTexture(texture());
    mapped_ = true;
    return view;
}

void WgcCapturedFrame::unmap()
{
    if (mapped_)
        source_.unmapTexture();
    mapped_ = false;
}

// A frame session's thread runs ahead of the process's ordinary threads (the encoder among them).
constexpr int kCaptureThreadPriority = THREAD_PRIORITY_ABOVE_NORMAL;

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

    // Windows.Graphics.Capture answers that sessions are supported, and everything a capture
    // needs is there: the item interop, the free-threaded frame pool (Windows 10 1809 on) and the
    // Direct3D entry points. Under Wine the classes are not registered, so this is false there.
    bool captureSupported() override
    {
        wgc::ComForCall com;
        if (!wgc::Runtime::get().complete())
            return false;
        auto statics = wgc::activationFactory<wgc::IGraphicsCaptureSessionStatics>(wgc::kSessionClass, wgc::kIidSessionStatics);
        boolean supported = 0;
        if (!statics || FAILED(statics->IsSupported(&supported)) || !supported)
            return false;
        return wgc::activationFactory<wgc::IGraphicsCaptureItemInterop>(wgc::kItemClass, wgc::kIidItemInterop)
            && wgc::activationFactory<wgc::IDirect3D11CaptureFramePoolStatics2>(wgc::kFramePoolClass, wgc::kIidFramePoolStatics2);
    }

    std::shared_ptr<CaptureItem> createItem(const MonitorRecord& monitor) override
    {
        auto interop = wgc::activationFactory<wgc::IGraphicsCaptureItemInterop>(wgc::kItemClass, wgc::kIidItemInterop);
        if (!interop)
            throw CaptureFailure("capture unsupported");
        wgc::Ref<wgc::IGraphicsCaptureItem> item;
        if (FAILED(interop->CreateForMonitor(reinterpret_cast<HMONITOR>(monitor.handle), wgc::kIidItem, item.putVoid())) || !item)
            throw CaptureFailure("capture item unavailable");
        return std::make_shared<WgcCaptureItem>(std::move(item));
    }

    std::unique_ptr<CaptureThreadScope> enterThread() override
    {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(hr))
            return nullptr;
        return std::make_unique<ComApartment>();
    }

    bool raiseCaptureThreadPriority() override
    {
        return SetThreadPriority(GetCurrentThread(), kCaptureThreadPriority) != 0;
    }

    std::unique_ptr<FrameSource> openFrameSource(const std::shared_ptr<CaptureItem>& item,
                                                 std::function<void()> frameArrived) override
    {
        auto wgcItem = std::dynamic_pointer_cast<WgcCaptureItem>(item);
        if (!wgcItem)
            throw CaptureFailure("capture target closed");
        return std::make_unique<WgcFrameSource>(wgcItem, std::move(frameArrived));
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
