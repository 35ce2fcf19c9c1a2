// Input injection on Windows: records go to user32's SendInput unchanged (they are the x64 INPUT
// layout), key state comes from GetAsyncKeyState, and the interactive-desktop check asks the
// terminal services for the session state and compares the input desktop with winsta0\default.
#include "quenlo/platform/input_port.h"

#include <windows.h>
#include <wtsapi32.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace quenlo::platform {

#if defined(_WIN64)
static_assert(sizeof(INPUT) == kNativeInputSize, "INPUT must be the 40-byte x64 record");
static_assert(offsetof(INPUT, mi) == 8 && offsetof(INPUT, ki) == 8);
static_assert(offsetof(MOUSEINPUT, dx) == 0 && offsetof(MOUSEINPUT, dy) == 4 && offsetof(MOUSEINPUT, mouseData) == 8
              && offsetof(MOUSEINPUT, dwFlags) == 12 && offsetof(MOUSEINPUT, time) == 16
              && offsetof(MOUSEINPUT, dwExtraInfo) == 24);
static_assert(offsetof(KEYBDINPUT, wVk) == 0 && offsetof(KEYBDINPUT, wScan) == 2 && offsetof(KEYBDINPUT, dwFlags) == 4
              && offsetof(KEYBDINPUT, time) == 8 && offsetof(KEYBDINPUT, dwExtraInfo) == 16);
#endif

namespace {

using SendInputFn = UINT(WINAPI*)(UINT, LPINPUT, int);
using GetAsyncKeyStateFn = SHORT(WINAPI*)(int);
using WtsQuerySessionInformationFn = BOOL(WINAPI*)(HANDLE, DWORD, WTS_INFO_CLASS, LPWSTR*, DWORD*);
using WtsFreeMemoryFn = void(WINAPI*)(PVOID);

HMODULE systemLibrary(const wchar_t* name)
{
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <typename Fn>
Fn bind(HMODULE module, const char* name)
{
    if (!module)
        return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Whether the calling process's session is the active one (console or remote).
bool sessionIsActive()
{
    static HMODULE wtsapi = systemLibrary(L"wtsapi32.dll");
    static auto query = bind<WtsQuerySessionInformationFn>(wtsapi, "WTSQuerySessionInformationW");
    static auto release = bind<WtsFreeMemoryFn>(wtsapi, "WTSFreeMemory");
    if (query && release) {
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        if (query(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSConnectState, &buffer, &bytes)) {
            bool active = false;
            if (buffer && bytes >= sizeof(INT)) {
                INT state = 0;
                memcpy(&state, buffer, sizeof(state));
                active = state == WTSActive;
            }
            if (buffer)
                release(buffer);
            return active;
        }
    }
    DWORD sessionId = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &sessionId))
        return false;
    return sessionId == WTSGetActiveConsoleSessionId();
}

// The name of a window station or desktop, when the reported size is 2..128 bytes, even, and the
// text ends exactly at its terminating zero.
bool objectName(HANDLE object, wchar_t (&name)[64])
{
    DWORD needed = 0;
    ZeroMemory(name, sizeof(name));
    if (!object || !GetUserObjectInformationW(object, UOI_NAME, name, sizeof(name), &needed))
        return false;
    if (needed < 2 || needed > 128 || needed % 2 != 0)
        return false;
    const DWORD units = needed / 2;
    if (name[units - 1] != L'\0')
        return false;
    for (DWORD i = 0; i + 1 < units; ++i)
        if (name[i] == L'\0')
            return false;
    return true;
}

bool equalsIgnoringAsciiCase(const wchar_t* text, const wchar_t* expected)
{
    for (;; ++text, ++expected) {
        wchar_t a = *text, b = *expected;
        if (a >= L'A' && a <= L'Z')
            a = static_cast<wchar_t>(a - L'A' + L'a');
        if (b >= L'A' && b <= L'Z')
            b = static_cast<wchar_t>(b - L'A' + L'a');
        if (a != b)
            return false;
        if (a == L'\0')
            return true;
    }
}

class WindowsInputPort final : public InputPort {
public:
    WindowsInputPort()
    {
        HMODULE user32 = systemLibrary(L"user32.dll");
        if (!user32)
            throw InputPortUnavailable("user32_unavailable");
        send_ = bind<SendInputFn>(user32, "SendInput");
        keyState_ = bind<GetAsyncKeyStateFn>(user32, "GetAsyncKeyState");
        if (!send_ || !keyState_)
            throw InputPortUnavailable("user32_function_missing");
    }

    std::uint32_t sendInput(std::uint32_t count, const NativeInput* inputs, std::int32_t size) override
    {
        if (size != kNativeInputSize || (count > 0 && inputs == nullptr))
            return 0;
        // Copy into real INPUT records so the system sees properly typed, aligned memory.
        std::vector<INPUT> records(count);
        for (std::uint32_t i = 0; i < count; ++i)
            memcpy(&records[i], inputs[i].bytes().data(), kNativeInputSize);
        return send_(count, records.data(), static_cast<int>(sizeof(INPUT)));
    }

    std::int16_t asyncKeyState(std::int32_t virtualKey) override { return keyState_(virtualKey); }

    bool interactiveDesktop() override { return isInteractiveConsoleDesktop(); }

private:
    SendInputFn send_ = nullptr;
    GetAsyncKeyStateFn keyState_ = nullptr;
};

} // namespace

std::unique_ptr<InputPort> openSystemInputPort()
{
    return std::make_unique<WindowsInputPort>();
}

std::shared_ptr<InputPort> systemInputPort()
{
    static std::mutex mutex;
    static std::shared_ptr<InputPort> port;
    std::lock_guard lock(mutex);
    if (!port)
        port = openSystemInputPort();
    return port;
}

bool isInteractiveConsoleDesktop()
{
    if (!sessionIsActive())
        return false;
    HDESK input = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (!input)
        return false;
    wchar_t threadDesktop[64], inputDesktop[64], station[64];
    const bool named = objectName(GetThreadDesktop(GetCurrentThreadId()), threadDesktop)
        && objectName(input, inputDesktop) && objectName(GetProcessWindowStation(), station);
    CloseDesktop(input);
    return named && equalsIgnoringAsciiCase(station, L"winsta0") && equalsIgnoringAsciiCase(threadDesktop, L"default")
        && equalsIgnoringAsciiCase(inputDesktop, L"default");
}

} // namespace quenlo::platform
