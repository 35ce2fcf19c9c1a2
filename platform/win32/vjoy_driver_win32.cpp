// The virtual-joystick driver on Windows: the driver's client library vJoyInterface.dll, loaded
// from a file path and bound by function name on first use.
#include "quenlo/platform/vjoy_driver.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace quenlo::platform {

namespace {

constexpr wchar_t kBesideProgram[] = L"\\drivers\\vJoyInterface.dll";
constexpr wchar_t kInProgramFiles[] = L"\\vJoy\\x64\\vJoyInterface.dll";
constexpr wchar_t kDefaultProgramFiles[] = L"C:\\Program Files";

// Sizes of the readers' output records; the fields are read at fixed offsets.
constexpr std::size_t kEffectReportSize = 28;
constexpr std::size_t kPeriodicSize = 20;
constexpr std::size_t kEnvelopeSize = 20;
constexpr std::size_t kSmallRecordSize = 32;

std::wstring wide(const std::u16string& text)
{
    return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

std::u16string utf16(const std::wstring& text)
{
    return std::u16string(reinterpret_cast<const char16_t*>(text.data()), text.size());
}

template <typename T>
T fieldAt(const unsigned char* record, std::size_t offset)
{
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

std::wstring programFolder()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        if (path.size() >= 32768)
            return {};
        path.resize(path.size() * 2);
    }
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The Program Files folder from the shell's known-folder table, which the process environment
// cannot redirect.
std::wstring programFilesFolder()
{
    PWSTR folder = nullptr;
    std::wstring result;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, KF_FLAG_DEFAULT, nullptr, &folder)) && folder != nullptr)
        result = folder;
    CoTaskMemFree(folder);
    return result.empty() ? std::wstring(kDefaultProgramFiles) : result;
}

class Win32VJoyLibrary final : public VJoyLibrary {
public:
    Win32VJoyLibrary(HMODULE module, std::u16string path) : module_(module), path_(std::move(path)) {}
    ~Win32VJoyLibrary() override { FreeLibrary(module_); }
    Win32VJoyLibrary(const Win32VJoyLibrary&) = delete;
    Win32VJoyLibrary& operator=(const Win32VJoyLibrary&) = delete;

    std::u16string path() const override { return path_; }
    bool provides(std::string_view exportName) override { return lookup(std::string(exportName)) != nullptr; }
    bool pin() override
    {
        HMODULE pinned = nullptr;
        return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, wide(path_).c_str(), &pinned) != 0;
    }

    bool enabled() override { return bind<BOOL (*)()>("vJoyEnabled")() != 0; }
    bool driverMatch(std::uint16_t* libraryVersion, std::uint16_t* driverVersion) override
    {
        return bind<BOOL (*)(WORD*, WORD*)>("DriverMatch")(libraryVersion, driverVersion) != 0;
    }
    std::int32_t status(std::uint32_t id) override { return bind<int (*)(UINT)>("GetVJDStatus")(id); }
    std::int32_t buttonCount(std::uint32_t id) override { return bind<int (*)(UINT)>("GetVJDButtonNumber")(id); }
    std::int32_t contPovCount(std::uint32_t id) override { return bind<int (*)(UINT)>("GetVJDContPovNumber")(id); }
    bool axisExists(std::uint32_t id, std::uint32_t usage) override
    {
        return bind<BOOL (*)(UINT, UINT)>("GetVJDAxisExist")(id, usage) != 0;
    }
    bool axisMin(std::uint32_t id, std::uint32_t usage, std::int32_t* minimum) override
    {
        LONG cell = 0;
        const bool ok = bind<BOOL (*)(UINT, UINT, LONG*)>("GetVJDAxisMin")(id, usage, &cell) != 0;
        *minimum = cell;
        return ok;
    }
    bool axisMax(std::uint32_t id, std::uint32_t usage, std::int32_t* maximum) override
    {
        LONG cell = 0;
        const bool ok = bind<BOOL (*)(UINT, UINT, LONG*)>("GetVJDAxisMax")(id, usage, &cell) != 0;
        *maximum = cell;
        return ok;
    }
    bool acquire(std::uint32_t id) override { return bind<BOOL (*)(UINT)>("AcquireVJD")(id) != 0; }
    void relinquish(std::uint32_t id) override { bind<VOID (*)(UINT)>("RelinquishVJD")(id); }
    bool setAxis(std::int32_t value, std::uint32_t id, std::uint32_t usage) override
    {
        return bind<BOOL (*)(LONG, UINT, UINT)>("SetAxis")(value, id, usage) != 0;
    }
    bool setButton(bool pressed, std::uint32_t id, std::uint8_t button) override
    {
        return bind<BOOL (*)(BOOL, UINT, UCHAR)>("SetBtn")(pressed ? TRUE : FALSE, id, button) != 0;
    }
    bool setContPov(std::uint32_t value, std::uint32_t id, std::uint8_t hat) override
    {
        return bind<BOOL (*)(DWORD, UINT, UCHAR)>("SetContPov")(value, id, hat) != 0;
    }

    bool isDeviceFfb(std::uint32_t id) override { return bind<BOOL (*)(UINT)>("IsDeviceFfb")(id) != 0; }
    bool isDeviceFfbEffect(std::uint32_t id, std::uint32_t usage) override
    {
        return bind<BOOL (*)(UINT, UINT)>("IsDeviceFfbEffect")(id, usage) != 0;
    }
    void registerFeedbackCallback(VJoyFeedbackCallback callback, void* userData) override
    {
        // The driver calls back with its packet record, whose first fields are those of
        // VJoyFeedbackPacket.
        using DriverCallback = void (*)(PVOID packet, PVOID data);
        bind<VOID (*)(DriverCallback, PVOID)>("FfbRegisterGenCB")(reinterpret_cast<DriverCallback>(callback), userData);
    }

    bool readDeviceId(const VJoyFeedbackPacket* p, std::uint32_t* id) override { return readInt("Ffb_h_DeviceID", p, id); }
    bool readType(const VJoyFeedbackPacket* p, std::uint32_t* type) override { return readInt("Ffb_h_Type", p, type); }
    bool readBlockIndex(const VJoyFeedbackPacket* p, std::uint32_t* index) override
    {
        return readInt("Ffb_h_EffectBlockIndex", p, index);
    }
    bool readEffectReport(const VJoyFeedbackPacket* p, VJoyEffectReport* out) override
    {
        unsigned char r[kEffectReportSize] = {};
        if (!readRecord("Ffb_h_Eff_Report", p, r))
            return false;
        out->blockIndex = r[0];
        out->effectType = fieldAt<std::uint32_t>(r, 4);
        out->duration = fieldAt<std::uint16_t>(r, 8);
        out->startDelay = fieldAt<std::uint16_t>(r, 14);
        out->gain = r[16];
        out->triggerButton = r[17];
        return true;
    }
    bool readConstant(const VJoyFeedbackPacket* p, VJoyConstantReport* out) override
    {
        unsigned char r[kSmallRecordSize] = {};
        if (!readRecord("Ffb_h_Eff_Constant", p, r))
            return false;
        out->blockIndex = r[0];
        out->magnitude = fieldAt<std::int32_t>(r, 4);
        return true;
    }
    bool readRamp(const VJoyFeedbackPacket* p, VJoyRampReport* out) override
    {
        unsigned char r[kSmallRecordSize] = {};
        if (!readRecord("Ffb_h_Eff_Ramp", p, r))
            return false;
        out->blockIndex = r[0];
        out->start = fieldAt<std::int32_t>(r, 4);
        out->end = fieldAt<std::int32_t>(r, 8);
        return true;
    }
    bool readPeriodic(const VJoyFeedbackPacket* p, VJoyPeriodicReport* out) override
    {
        unsigned char r[kPeriodicSize] = {};
        if (!readRecord("Ffb_h_Eff_Period", p, r))
            return false;
        out->blockIndex = r[0];
        out->magnitude = fieldAt<std::uint32_t>(r, 4);
        out->offset = fieldAt<std::int32_t>(r, 8);
        return true;
    }
    bool readEnvelope(const VJoyFeedbackPacket* p, VJoyEnvelopeReport* out) override
    {
        unsigned char r[kEnvelopeSize] = {};
        if (!readRecord("Ffb_h_Eff_Envlp", p, r))
            return false;
        out->blockIndex = r[0];
        out->attackLevel = fieldAt<std::uint32_t>(r, 4);
        out->fadeLevel = fieldAt<std::uint32_t>(r, 8);
        out->attackTime = fieldAt<std::uint32_t>(r, 12);
        out->fadeTime = fieldAt<std::uint32_t>(r, 16);
        return true;
    }
    bool readEffectOperation(const VJoyFeedbackPacket* p, VJoyEffectOperation* out) override
    {
        unsigned char r[kSmallRecordSize] = {};
        if (!readRecord("Ffb_h_EffOp", p, r))
            return false;
        out->blockIndex = r[0];
        out->operation = fieldAt<std::uint32_t>(r, 4);
        out->loopCount = r[8];
        return true;
    }
    bool readDeviceControl(const VJoyFeedbackPacket* p, std::uint32_t* control) override
    {
        return readInt("Ffb_h_DevCtrl", p, control);
    }
    bool readDeviceGain(const VJoyFeedbackPacket* p, std::uint8_t* gain) override
    {
        BYTE value = 0;
        if (bind<DWORD (*)(const void*, BYTE*)>("Ffb_h_DevGain")(p, &value) != 0)
            return false;
        *gain = value;
        return true;
    }
    bool readNewEffect(const VJoyFeedbackPacket* p, VJoyNewEffect* out) override
    {
        int type = 0;
        int index = 0;
        if (bind<DWORD (*)(const void*, int*, int*)>("Ffb_h_CreateNewEffect")(p, &type, &index) != 0)
            return false;
        out->effectType = static_cast<std::uint32_t>(type);
        out->blockIndex = static_cast<std::uint32_t>(index);
        return true;
    }

private:
    void* lookup(const std::string& name)
    {
        std::lock_guard lock(mutex_);
        auto it = functions_.find(name);
        if (it == functions_.end())
            it = functions_.emplace(name, reinterpret_cast<void*>(GetProcAddress(module_, name.c_str()))).first;
        return it->second;
    }

    template <typename F>
    F bind(const char* name)
    {
        void* function = lookup(name);
        if (function == nullptr)
            throw VJoyMissingFunction(name);
        return reinterpret_cast<F>(function);
    }

    bool readInt(const char* name, const VJoyFeedbackPacket* p, std::uint32_t* out)
    {
        int value = 0;
        if (bind<DWORD (*)(const void*, int*)>(name)(p, &value) != 0)
            return false;
        *out = static_cast<std::uint32_t>(value);
        return true;
    }

    bool readRecord(const char* name, const VJoyFeedbackPacket* p, unsigned char* record)
    {
        return bind<DWORD (*)(const void*, void*)>(name)(p, record) == 0;
    }

    HMODULE module_;
    std::u16string path_;
    std::mutex mutex_;
    std::map<std::string, void*> functions_;
};

class Win32VJoyLoader final : public VJoyLoader {
public:
    std::vector<std::u16string> candidates() override
    {
        std::vector<std::u16string> places;
        const auto beside = programFolder();
        if (!beside.empty())
            places.push_back(utf16(beside + kBesideProgram));
        places.push_back(utf16(programFilesFolder() + kInProgramFiles));
        return places;
    }

    bool present(const std::u16string& path) override
    {
        const DWORD attributes = GetFileAttributesW(wide(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }

    std::shared_ptr<VJoyLibrary> open(const std::u16string& path) override
    {
        if (!isAbsoluteLocalPath(path))
            return nullptr;
        HMODULE module =
            LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr)
            return nullptr;
        return std::make_shared<Win32VJoyLibrary>(module, path);
    }
};

} // namespace

VJoyLoader& systemVJoyLoader()
{
    static Win32VJoyLoader loader;
    return loader;
}

bool isAbsoluteLocalPath(std::u16string_view path)
{
    if (path.size() < 3)
        return false;
    const char16_t drive = path[0];
    const bool letter = (drive >= u'A' && drive <= u'Z') || (drive >= u'a' && drive <= u'z');
    return letter && path[1] == u':' && path[2] == u'\\';
}

void* ownExport(const char* name)
{
    if (name == nullptr)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), name));
}

} // namespace quenlo::platform
