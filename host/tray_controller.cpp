#include "tray_controller.h"

namespace quenlo::host {

namespace {

constexpr int kCommandOpen = 1;
constexpr int kCommandExit = 2;
constexpr int kCommandPause = 3;
constexpr int kCommandPair = 4;

bool validLabel(const std::u16string& label)
{
    return !label.empty() && label.size() <= tray_message::maxLabelUnits;
}

} // namespace

TrayController::TrayController(std::uintptr_t window, std::uintptr_t icon, ActionCallback onAction,
                               TrayPlatform& platform, std::uint32_t taskbarCreatedMessage)
    : window_(window)
    , icon_(icon)
    , onAction_(std::move(onAction))
    , platform_(platform)
    , taskbarCreated_(taskbarCreatedMessage)
{
}

TrayController::~TrayController()
{
    removeIcon();
}

TrayIconData TrayController::iconData(bool withContent) const
{
    TrayIconData data;
    data.window = window_;
    data.iconId = 1;
    if (withContent) {
        data.flags = tray_message::iconDataFlags;
        data.callbackMessage = tray_message::iconCallback;
        data.icon = icon_;
        data.tip = configuration_.tooltip.substr(0, tray_message::maxTooltipUnits);
    }
    return data;
}

bool TrayController::Configure(const TrayConfiguration& c)
{
    if (c.tooltip.size() > tray_message::maxTooltipUnits || !validLabel(c.openLabel) || !validLabel(c.exitLabel)
        || !validLabel(c.pauseLabel) || !validLabel(c.pairLabel) || c.actionEpoch < 0
        || ((c.canControl || c.canPair) && c.actionEpoch == 0) || (c.closeToTray && !c.enabled))
        return false;
    configuration_ = c;
    if (!c.enabled) {
        removeIcon();
        if (hidden_) {
            platform_.ShowMainWindow(window_);
            hidden_ = false;
        }
        return true;
    }
    // A tray host that went away under the icon before its loss was reported: the loss answers
    // this call (reported once, as the fail-safe).
    if (iconAdded_ && !platform_.TrayHostPresent()) {
        iconLost();
        return false;
    }
    if (!addOrUpdateIcon()) {
        failSafe();
        return false;
    }
    return true;
}

bool TrayController::addOrUpdateIcon()
{
    if (iconAdded_)
        return platform_.NotifyIcon(TrayIconMessage::modify, iconData(true));
    if (!platform_.NotifyIcon(TrayIconMessage::add, iconData(true)))
        return false;
    iconAdded_ = true;
    TrayIconData version = iconData(false);
    version.version = tray_message::iconVersion;
    if (!platform_.NotifyIcon(TrayIconMessage::setVersion, version)) {
        removeIcon();
        return false;
    }
    return true;
}

void TrayController::removeIcon()
{
    if (!iconAdded_)
        return;
    platform_.NotifyIcon(TrayIconMessage::remove, iconData(false));
    iconAdded_ = false;
}

void TrayController::failSafe()
{
    removeIcon();
    configuration_.enabled = false;
    configuration_.closeToTray = false;
    platform_.ShowMainWindow(window_);
    hidden_ = false;
    if (onAction_)
        onAction_(TrayAction::unavailable, 0);
}

bool TrayController::iconShown()
{
    if (iconAdded_ && !platform_.TrayHostPresent())
        iconLost();
    return iconAdded_;
}

void TrayController::iconLost()
{
    if (!iconAdded_)
        return;
    // The icon went with its tray host: the tray is off from here on and the application is
    // told, so its settings show what is in force. A returning tray host does not bring the icon
    // back by itself; the application's next enabled configuration does.
    iconAdded_ = false;
    failSafe();
}

bool TrayController::HideToTray()
{
    if (!configuration_.enabled || exiting_ || !iconShown())
        return false;
    platform_.HideMainWindow(window_);
    hidden_ = true;
    return true;
}

void TrayController::ShowFromTray()
{
    platform_.ShowMainWindow(window_);
    hidden_ = false;
}

bool TrayController::HandleMessage(std::uint32_t message, std::uint64_t wordParameter, std::int64_t longParameter)
{
    if (taskbarCreated_ != 0 && message == taskbarCreated_) {
        // The shell restarted and forgot the icon. (A Linux tray host that ended took the tray
        // off with it, so its return finds nothing enabled here.)
        if (configuration_.enabled) {
            iconAdded_ = false;
            if (!addOrUpdateIcon())
                failSafe();
        }
        return false;
    }
    if (message == tray_message::iconLost) {
        iconLost();
        return true;
    }
    if (message == tray_message::close) {
        if (configuration_.closeToTray && configuration_.enabled && !exiting_ && iconShown()) {
            platform_.HideMainWindow(window_);
            hidden_ = true;
            return true;
        }
        return false;
    }
    if (message != tray_message::iconCallback || !iconAdded_)
        return false;
    const auto low = static_cast<std::uint32_t>(longParameter & 0xFFFF);
    const auto high = static_cast<std::uint32_t>((longParameter >> 16) & 0xFFFF);
    if (high != 1)
        return false;
    if (low == tray_message::select || low == tray_message::keySelect) {
        ShowFromTray();
        return true;
    }
    if (low != tray_message::contextMenu)
        return false;
    const int x = static_cast<std::int16_t>(wordParameter & 0xFFFF);
    const int y = static_cast<std::int16_t>((wordParameter >> 16) & 0xFFFF);
    // Taken before the menu opens; the rest is read again after it closes, since the
    // application may have sent a new configuration while the menu was up.
    const bool paused = configuration_.paused;
    const std::int32_t epoch = configuration_.actionEpoch;
    switch (platform_.ShowMenu(window_, configuration_, x, y)) {
    case kCommandOpen:
        ShowFromTray();
        break;
    case kCommandExit:
        if (!exiting_) {
            exiting_ = true;
            if (onAction_)
                onAction_(TrayAction::exitRequested, 0);
        }
        break;
    case kCommandPause:
        if (!exiting_ && configuration_.canControl && configuration_.actionEpoch == epoch && onAction_)
            onAction_(paused ? TrayAction::resumeRequested : TrayAction::pauseRequested, epoch);
        break;
    case kCommandPair:
        if (!exiting_ && configuration_.canPair && configuration_.actionEpoch == epoch) {
            ShowFromTray();
            if (onAction_)
                onAction_(TrayAction::pairRequested, epoch);
        }
        break;
    default:
        break;
    }
    return true;
}

} // namespace quenlo::host
