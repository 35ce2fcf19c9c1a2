#pragma once
// What the host program does to its own process and main window around the toolkit: COM for the
// calling thread, a console for a debugging session, and the title bar's colours following the
// user's app mode. Driven by the toolkit window's native handle (an HWND on Windows).
//
// Windows: CoInitializeEx/CoUninitialize; AttachConsole(ATTACH_PARENT_PROCESS), IsDebuggerPresent,
// AllocConsole with the C streams reopened on "CONOUT$"; the DWORD AppsUseLightTheme under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize and the window attribute
// DWMWA_USE_IMMERSIVE_DARK_MODE (20). Linux: the window manager draws the title bar and the
// process already has its terminal, so everything here does nothing and answers "nothing done".
#include <cstdint>
#include <optional>

namespace quenlo::platform {

// COM for the calling thread for as long as the object lives, uninitialised again only when this
// object's call started it (a thread already in the other apartment kind keeps its own).
class ThreadComApartment {
public:
    enum class Kind { singleThreaded, multiThreaded };
    explicit ThreadComApartment(Kind kind);
    ~ThreadComApartment();
    ThreadComApartment(const ThreadComApartment&) = delete;
    ThreadComApartment& operator=(const ThreadComApartment&) = delete;
    // Whether this object's call initialised COM (also when the thread already had the same kind,
    // which the system counts and this object balances).
    bool started() const { return started_; }

private:
    bool started_ = false;
};

// Opens a new console and points standard output and standard error at it; false (and nothing
// changed) when no console can be made, for example because the process already has one.
bool attachHostConsole();

// The start-up's rule: the parent's console when there is one, else a new one only while a
// debugger is present. Answers whether a new console was made.
bool attachConsoleWhenWanted();

// The user's app mode as Windows stores it: true for dark (AppsUseLightTheme is 0), false for any
// other number; nothing when the value is absent or not a DWORD.
std::optional<bool> userAppsUseDarkMode();

// Sets the window's dark title bar to the user's app mode; false when the mode cannot be read
// (the title bar keeps the system default) or the system refuses the attribute.
bool applyTitleBarTheme(std::uintptr_t window);

// Whether a native message of the toolkit's event filter (an MSG on Windows) says the system
// colours changed, so the title bar theme is applied again to `*window` (its target).
bool isTitleBarThemeMessage(const void* nativeMessage, std::uintptr_t* window);

} // namespace quenlo::platform
