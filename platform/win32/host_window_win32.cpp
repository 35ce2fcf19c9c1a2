// The host process's COM apartment, console and title bar on Windows.
#include "quenlo/platform/host_window.h"

#include <windows.h>

#include <dwmapi.h>
#include <objbase.h>

#include <cstdio>
#include <io.h>
#include <iostream>

namespace quenlo::platform {

namespace {

constexpr DWORD kImmersiveDarkMode = 20;            // DWMWA_USE_IMMERSIVE_DARK_MODE
constexpr UINT kColorizationChanged = 0x0320;       // WM_DWMCOLORIZATIONCOLORCHANGED
constexpr const wchar_t* kPersonalizeKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// One C stream onto the console; when it cannot be reopened, the descriptor `fallback` (standard
// output's) is duplicated onto `descriptor` so the stream still reaches somewhere.
void pointAtConsole(FILE* stream, int descriptor, int fallback)
{
    FILE* reopened = nullptr;
    if (freopen_s(&reopened, "CONOUT$", "w", stream) != 0 || reopened == nullptr)
        _dup2(fallback, descriptor);
}

} // namespace

ThreadComApartment::ThreadComApartment(Kind kind)
{
    const DWORD model = kind == Kind::singleThreaded ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    // S_OK and S_FALSE both count a reference this object gives back; RPC_E_CHANGED_MODE (the
    // thread is in the other kind) counts none.
    started_ = SUCCEEDED(CoInitializeEx(nullptr, model));
}

ThreadComApartment::~ThreadComApartment()
{
    if (started_)
        CoUninitialize();
}

bool attachHostConsole()
{
    if (!AllocConsole())
        return false;
    pointAtConsole(stdout, 1, _fileno(stdout));
    pointAtConsole(stderr, 2, _fileno(stdout));
    // The C++ streams follow the reopened C streams.
    std::ios::sync_with_stdio(true);
    std::cout.clear();
    std::cerr.clear();
    return true;
}

bool attachConsoleWhenWanted()
{
    if (AttachConsole(ATTACH_PARENT_PROCESS) || !IsDebuggerPresent())
        return false;
    return attachHostConsole();
}

std::optional<bool> userAppsUseDarkMode()
{
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, L"AppsUseLightTheme", RRF_RT_REG_DWORD, &type, &value, &size)
            != ERROR_SUCCESS
        || size != sizeof value)
        return std::nullopt;
    return value == 0;
}

bool applyTitleBarTheme(std::uintptr_t window)
{
    const HWND hwnd = reinterpret_cast<HWND>(window);
    if (hwnd == nullptr)
        return false;
    const std::optional<bool> dark = userAppsUseDarkMode();
    if (!dark)
        return false;
    const BOOL value = *dark ? TRUE : FALSE;
    return SUCCEEDED(DwmSetWindowAttribute(hwnd, kImmersiveDarkMode, &value, sizeof value));
}

bool isTitleBarThemeMessage(const void* nativeMessage, std::uintptr_t* window)
{
    const MSG* message = static_cast<const MSG*>(nativeMessage);
    if (message == nullptr || message->message != kColorizationChanged)
        return false;
    if (window != nullptr)
        *window = reinterpret_cast<std::uintptr_t>(message->hwnd);
    return true;
}

} // namespace quenlo::platform
