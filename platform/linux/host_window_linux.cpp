// Linux: the window manager draws the title bar and the process keeps its terminal and has no
// COM, so there is nothing to do.
#include "quenlo/platform/host_window.h"

namespace quenlo::platform {

ThreadComApartment::ThreadComApartment(Kind) {}
ThreadComApartment::~ThreadComApartment() = default;

bool attachHostConsole()
{
    return false;
}

bool attachConsoleWhenWanted()
{
    return false;
}

std::optional<bool> userAppsUseDarkMode()
{
    return std::nullopt;
}

bool applyTitleBarTheme(std::uintptr_t)
{
    return false;
}

bool isTitleBarThemeMessage(const void*, std::uintptr_t*)
{
    return false;
}

} // namespace quenlo::platform
