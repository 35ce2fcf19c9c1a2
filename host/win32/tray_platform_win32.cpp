// The tray on Windows: the shell's notification icon (Shell_NotifyIconW with the full icon data)
// and a popup menu tracked at the anchor. The window's messages reach TrayController::HandleMessage
// through the host window's message hook.
#include "tray_controller.h"

#include <windows.h>

#include <shellapi.h>

namespace quenlo::host {

namespace {

// The shell reads the full structure: 976 bytes on 64-bit Windows.
static_assert(sizeof(NOTIFYICONDATAW) == 976);

class ShellTrayPlatform final : public TrayPlatform {
public:
    bool NotifyIcon(TrayIconMessage message, const TrayIconData& data) override
    {
        NOTIFYICONDATAW icon{};
        icon.cbSize = sizeof(NOTIFYICONDATAW);
        icon.hWnd = reinterpret_cast<HWND>(data.window);
        icon.uID = data.iconId;
        icon.uFlags = data.flags;
        icon.uCallbackMessage = data.callbackMessage;
        icon.hIcon = reinterpret_cast<HICON>(data.icon);
        const std::size_t units = data.tip.size() < 127 ? data.tip.size() : 127;
        for (std::size_t i = 0; i < units; ++i)
            icon.szTip[i] = static_cast<wchar_t>(data.tip[i]);
        icon.szTip[units] = L'\0';
        DWORD command = NIM_ADD;
        switch (message) {
        case TrayIconMessage::add:
            command = NIM_ADD;
            break;
        case TrayIconMessage::modify:
            command = NIM_MODIFY;
            break;
        case TrayIconMessage::remove:
            command = NIM_DELETE;
            break;
        case TrayIconMessage::setVersion:
            command = NIM_SETVERSION;
            icon.uVersion = data.version;
            break;
        }
        return Shell_NotifyIconW(command, &icon) != FALSE;
    }

    void ShowMainWindow(std::uintptr_t window) override
    {
        const HWND hwnd = reinterpret_cast<HWND>(window);
        ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
        SetForegroundWindow(hwnd);
    }

    void HideMainWindow(std::uintptr_t window) override { ShowWindow(reinterpret_cast<HWND>(window), SW_HIDE); }

    int ShowMenu(std::uintptr_t window, const TrayConfiguration& c, int anchorX, int anchorY) override
    {
        const HWND hwnd = reinterpret_cast<HWND>(window);
        HMENU menu = CreatePopupMenu();
        if (!menu)
            return 0;
        const auto text = [](const std::u16string& label) { return reinterpret_cast<const wchar_t*>(label.c_str()); };
        AppendMenuW(menu, MF_STRING, 1, text(c.openLabel));
        AppendMenuW(menu, MF_STRING | (c.canControl ? 0u : MF_GRAYED), 3, text(c.pauseLabel));
        AppendMenuW(menu, MF_STRING | (c.canPair ? 0u : MF_GRAYED), 4, text(c.pairLabel));
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu, MF_STRING, 2, text(c.exitLabel));
        SetMenuDefaultItem(menu, 1, FALSE);
        POINT at{anchorX, anchorY};
        if (anchorX == -1 && anchorY == -1)
            GetCursorPos(&at);
        SetForegroundWindow(hwnd);
        const int chosen = static_cast<int>(
            TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd, nullptr));
        DestroyMenu(menu);
        PostMessageW(hwnd, WM_NULL, 0, 0);
        return chosen;
    }
};

} // namespace

// The shell's platform, for the host window to hand to its TrayController.
TrayPlatform& shellTrayPlatform()
{
    static ShellTrayPlatform platform;
    return platform;
}

} // namespace quenlo::host
