#include "quenlo/platform/web_browser.h"

#include <windows.h>
#include <shellapi.h>

#include <string>

namespace quenlo::platform {

bool openInDefaultBrowser(const std::string& address)
{
    if (address.empty())
        return false;
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, address.data(), int(address.size()), nullptr, 0);
    if (length <= 0)
        return false;
    std::wstring wide(std::size_t(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, address.data(), int(address.size()), wide.data(), length)
        != length)
        return false;
    // Values above 32 mean success (the documented contract of ShellExecute's return value).
    const HINSTANCE result = ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(result) > 32;
}

} // namespace quenlo::platform
