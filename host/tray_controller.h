#pragma once
// The notification-area icon of the main window. The application decides everything the icon
// shows and allows (one complete configuration at a time); this controller holds that
// configuration, keeps the icon in the shell, turns the window's close into hiding when asked,
// and reports the user's menu choices back with the action epoch that was current when the menu
// opened. Every shell and window operation goes through `TrayPlatform`, so the logic runs the
// same over the Windows shell, the Linux tray and a recording fake.
//
// Messages use the Windows numbering on every platform (the Linux tray turns its signals into
// the same messages), so one algorithm serves both.
//
// Plain C++: the Windows build compiles this file without Qt.
#include <cstdint>
#include <functional>
#include <string>

namespace quenlo::host {

struct TrayConfiguration {
    bool enabled = false;
    bool closeToTray = false;
    std::u16string tooltip;
    std::u16string openLabel;
    std::u16string exitLabel;
    bool canControl = false;
    bool canPair = false;
    bool paused = false;
    std::int32_t actionEpoch = 0;
    std::u16string pauseLabel;
    std::u16string pairLabel;
};

enum class TrayAction : int {
    exitRequested = 0,
    unavailable = 1,
    pauseRequested = 2,
    resumeRequested = 3,
    pairRequested = 4,
};

// The shell's icon messages.
enum class TrayIconMessage : std::uint32_t { add = 0, modify = 1, remove = 2, setVersion = 4 };

// What one shell call carries about the icon.
struct TrayIconData {
    std::uintptr_t window = 0;
    std::uint32_t iconId = 1;
    std::uint32_t flags = 0;
    std::uint32_t callbackMessage = 0;
    std::uintptr_t icon = 0;
    std::u16string tip; // at most 127 units
    std::uint32_t version = 0;
};

class TrayPlatform {
public:
    virtual ~TrayPlatform() = default;
    virtual bool NotifyIcon(TrayIconMessage message, const TrayIconData& data) = 0;
    // Restores the window when minimised, else shows it; then brings it to the foreground.
    virtual void ShowMainWindow(std::uintptr_t window) = 0;
    virtual void HideMainWindow(std::uintptr_t window) = 0;
    // Shows the menu modally and gives the chosen command (1 open, 2 exit, 3 pause/resume,
    // 4 pair), 0 when dismissed. An anchor of (-1, -1) means the cursor position.
    virtual int ShowMenu(std::uintptr_t window, const TrayConfiguration& configuration, int anchorX, int anchorY) = 0;
    // Whether a tray host is there to show the icon right now. A shell that only says so later
    // (the Windows shell's restart message) answers true; a Linux tray host can vanish silently.
    virtual bool TrayHostPresent() { return true; }
};

namespace tray_message {
inline constexpr std::uint32_t close = 0x0010;
inline constexpr std::uint32_t iconCallback = 0x8052;
inline constexpr std::uint32_t select = 0x0400;        // NIN_SELECT
inline constexpr std::uint32_t keySelect = 0x0401;     // NIN_KEYSELECT
inline constexpr std::uint32_t contextMenu = 0x007B;   // WM_CONTEXTMENU
inline constexpr std::uint32_t iconDataFlags = 135;   // message, icon, tip and show-tip
inline constexpr std::uint32_t iconVersion = 4;
inline constexpr std::size_t maxTooltipUnits = 127;
inline constexpr std::size_t maxLabelUnits = 64;
// The shell dropped the icon because its tray host went away (a Linux tray host ended): the
// controller switches the tray off and reports it unavailable, as when the shell refuses the icon.
inline constexpr std::uint32_t iconLost = 0x8053;

// The icon callback's long parameter for a notification of icon 1.
constexpr std::int64_t iconCallbackParameter(std::uint32_t notification)
{
    return static_cast<std::int64_t>((1u << 16) | (notification & 0xFFFFu));
}
// The context-menu anchor packed as the word parameter (signed low and high words).
constexpr std::uint64_t anchorParameter(int x, int y)
{
    return (static_cast<std::uint64_t>(static_cast<std::uint16_t>(y)) << 16) | static_cast<std::uint16_t>(x);
}
} // namespace tray_message

class TrayController {
public:
    using ActionCallback = std::function<void(TrayAction action, std::int32_t epoch)>;

    // `platform` must outlive the controller. `taskbarCreatedMessage` is the id the system gave
    // the shell-restart message, 0 where there is none.
    TrayController(std::uintptr_t window, std::uintptr_t icon, ActionCallback onAction, TrayPlatform& platform,
                   std::uint32_t taskbarCreatedMessage = 0);
    ~TrayController();
    TrayController(const TrayController&) = delete;
    TrayController& operator=(const TrayController&) = delete;

    bool Configure(const TrayConfiguration& configuration);
    bool HideToTray();
    void ShowFromTray();
    // True when the message was handled and the window must not act on it.
    bool HandleMessage(std::uint32_t message, std::uint64_t wordParameter, std::int64_t longParameter);

    void BeginExit() { exiting_ = true; }
    void CancelExit() { exiting_ = false; }

    const TrayConfiguration& configuration() const { return configuration_; }
    bool iconAdded() const { return iconAdded_; }
    bool hidden() const { return hidden_; }
    bool exiting() const { return exiting_; }

private:
    TrayIconData iconData(bool withContent) const;
    bool addOrUpdateIcon();
    void removeIcon();
    void failSafe();
    // False once the tray host is gone: nothing to hide the window to; the loss runs the
    // fail-safe (the window shown, the tray off, the application told).
    bool iconShown();
    void iconLost();

    std::uintptr_t window_;
    std::uintptr_t icon_;
    ActionCallback onAction_;
    TrayPlatform& platform_;
    std::uint32_t taskbarCreated_;
    TrayConfiguration configuration_;
    bool iconAdded_ = false;
    bool hidden_ = false;
    bool exiting_ = false;
};

} // namespace quenlo::host
