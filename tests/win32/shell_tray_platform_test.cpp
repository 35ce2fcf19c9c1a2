// The tray on the shell itself: the notification icon added, changed and removed through
// Shell_NotifyIconW, the main window shown and hidden, and the popup menu with its items, their
// order, greyed state and default, answered with the chosen command.
#include "support/win32_test_support.h"

#include "tray_controller.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quenlo::host {

// Defined beside the shell platform; the host window hands it to its TrayController.
TrayPlatform& shellTrayPlatform();

namespace {

using win32test::pumpUntil;

HWND trayWindow()
{
    static HWND window = [] {
        WNDCLASSW type{};
        type.lpfnWndProc = DefWindowProcW;
        type.hInstance = GetModuleHandleW(nullptr);
        type.lpszClassName = L"QuenloTrayProbe";
        RegisterClassW(&type);
        return CreateWindowExW(0, L"QuenloTrayProbe", L"tray probe", WS_OVERLAPPEDWINDOW, 600, 300, 300, 200, nullptr,
                               nullptr, type.hInstance, nullptr);
    }();
    return window;
}

TrayIconData iconData(const std::u16string& tip)
{
    TrayIconData data;
    data.window = reinterpret_cast<std::uintptr_t>(trayWindow());
    data.iconId = 1;
    data.flags = tray_message::iconDataFlags;
    data.callbackMessage = tray_message::iconCallback;
    data.icon = reinterpret_cast<std::uintptr_t>(LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION)));
    data.tip = tip;
    data.version = tray_message::iconVersion;
    return data;
}

TEST(ShellTray, TheIconIsAddedChangedAndRemoved)
{
    auto& tray = shellTrayPlatform();
    ASSERT_NE(trayWindow(), nullptr);
    ASSERT_TRUE(tray.NotifyIcon(TrayIconMessage::add, iconData(u"Quenlo")));
    EXPECT_TRUE(tray.NotifyIcon(TrayIconMessage::setVersion, iconData(u"Quenlo")));
    // A tip longer than the shell's 127 units is cut, not refused.
    EXPECT_TRUE(tray.NotifyIcon(TrayIconMessage::modify, iconData(std::u16string(300, u'\u00e7'))));
    EXPECT_TRUE(tray.NotifyIcon(TrayIconMessage::remove, iconData(u"")));
    // Gone: changing or removing it again is refused.
    EXPECT_FALSE(tray.NotifyIcon(TrayIconMessage::modify, iconData(u"again")));
    EXPECT_FALSE(tray.NotifyIcon(TrayIconMessage::remove, iconData(u"")));
}

TEST(ShellTray, TheMainWindowIsShownRestoredAndHidden)
{
    auto& tray = shellTrayPlatform();
    const HWND window = trayWindow();
    const auto handle = reinterpret_cast<std::uintptr_t>(window);
    tray.ShowMainWindow(handle);
    EXPECT_TRUE(pumpUntil([&] { return IsWindowVisible(window) != FALSE; }));
    ShowWindow(window, SW_MINIMIZE);
    ASSERT_TRUE(pumpUntil([&] { return IsIconic(window) != FALSE; }));
    tray.ShowMainWindow(handle);
    EXPECT_TRUE(pumpUntil([&] { return IsIconic(window) == FALSE && IsWindowVisible(window) != FALSE; }));
    tray.HideMainWindow(handle);
    EXPECT_TRUE(pumpUntil([&] { return IsWindowVisible(window) == FALSE; }));
}

struct MenuItem {
    std::wstring text;
    bool separator = false;
    bool greyed = false;
    UINT id = 0;
    bool operator==(const MenuItem&) const = default;
};

void PrintTo(const MenuItem& item, std::ostream* out)
{
    *out << "{" << win32test::narrow(item.text) << (item.separator ? " separator" : "") << (item.greyed ? " greyed" : "")
         << " id " << item.id << "}";
}

// Waits on another thread for the popup menu, reads its items, then presses `keys` into it.
class MenuWatcher {
public:
    explicit MenuWatcher(std::vector<WORD> keys)
        : thread_([this, keys] {
              HWND popup = nullptr;
              for (int i = 0; i < 500 && popup == nullptr; ++i) {
                  popup = FindWindowW(L"#32768", nullptr);
                  if (popup == nullptr)
                      Sleep(10);
              }
              if (popup == nullptr)
                  return;
              HMENU menu = reinterpret_cast<HMENU>(SendMessageW(popup, 0x01E1 /* MN_GETHMENU */, 0, 0));
              const int count = menu != nullptr ? GetMenuItemCount(menu) : 0;
              for (int i = 0; i < count; ++i) {
                  MenuItem item;
                  const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
                  item.separator = (state & MF_SEPARATOR) != 0;
                  item.greyed = !item.separator && (state & MF_GRAYED) != 0;
                  item.id = GetMenuItemID(menu, i);
                  wchar_t text[128] = {};
                  GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
                  item.text = text;
                  items.push_back(item);
              }
              defaultItem = menu != nullptr ? GetMenuDefaultItem(menu, FALSE, 0) : static_cast<UINT>(-1);
              for (WORD key : keys) {
                  INPUT press[2]{};
                  press[0].type = press[1].type = INPUT_KEYBOARD;
                  press[0].ki.wVk = press[1].ki.wVk = key;
                  press[1].ki.dwFlags = KEYEVENTF_KEYUP;
                  SendInput(2, press, sizeof(INPUT));
                  Sleep(30);
              }
              found = true;
          })
    {
    }
    ~MenuWatcher() { join(); }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

    std::vector<MenuItem> items;
    UINT defaultItem = 0;
    std::atomic<bool> found{false};

private:
    std::thread thread_;
};

TEST(ShellTray, TheMenuListsItsItemsAndAnswersTheChoice)
{
    auto& tray = shellTrayPlatform();
    const auto handle = reinterpret_cast<std::uintptr_t>(trayWindow());
    tray.ShowMainWindow(handle);
    TrayConfiguration configuration;
    configuration.enabled = true;
    configuration.openLabel = u"A\u00e7";
    configuration.exitLabel = u"\u00c7\u0131k\u0131\u015f";
    configuration.pauseLabel = u"Duraklat";
    configuration.pairLabel = u"E\u015fle\u015ftir";
    configuration.canControl = false;
    configuration.canPair = true;

    MenuWatcher watcher({VK_DOWN, VK_RETURN});
    const int chosen = tray.ShowMenu(handle, configuration, 200, 200);
    watcher.join();
    ASSERT_TRUE(watcher.found) << "no popup menu appeared";
    // The items as the shell holds them: order, labels, greyed state, and Open as the default.
    const std::vector<MenuItem> expected = {
        {L"A\u00e7", false, false, 1}, {L"Duraklat", false, true, 3}, {L"E\u015fle\u015ftir", false, false, 4},
        {L"", true, false, 0}, {L"\u00c7\u0131k\u0131\u015f", false, false, 2}};
    EXPECT_EQ(watcher.items, expected);
    EXPECT_EQ(watcher.defaultItem, 1u);
    EXPECT_EQ(chosen, 1) << "the first item, chosen with the keyboard";

    MenuWatcher dismiss({VK_ESCAPE});
    EXPECT_EQ(tray.ShowMenu(handle, configuration, -1, -1), 0);
    dismiss.join();
    tray.HideMainWindow(handle);
}

} // namespace
} // namespace quenlo::host
