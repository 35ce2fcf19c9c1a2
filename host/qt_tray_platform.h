#pragma once
// The tray on Linux desktops: a QSystemTrayIcon (StatusNotifierItem or XEmbed, whatever the
// desktop offers) with a modal QMenu. Clicks on the icon come back to the controller as the same
// icon-callback messages the Windows shell sends, so the controller's logic is one.
#include "tray_controller.h"

#include <QIcon>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <memory>

class QSystemTrayIcon;

namespace quenlo::host {

// How often the tray host's presence is looked at: an ended tray host says nothing to its icons,
// and a window hidden to its tray must come back within about this long.
inline constexpr int kTrayHostCheckIntervalMs = 500;

class QtTrayPlatform final : public TrayPlatform {
public:
    // The message posted when a tray host appears again after the icon was lost with the previous
    // one: the controller treats it as the Windows shell's restart message ("TaskbarCreated"),
    // whose ids lie in the same range.
    static constexpr std::uint32_t kTrayHostReturnedMessage = 0xC000;

    // `post` delivers a window message to the controller on a later event-loop turn.
    using PostMessage = std::function<void(std::uint32_t message, std::uint64_t wordParameter, std::int64_t longParameter)>;

    QtTrayPlatform(QWindow* window, QIcon icon, PostMessage post);
    ~QtTrayPlatform() override;

    bool NotifyIcon(TrayIconMessage message, const TrayIconData& data) override;
    void ShowMainWindow(std::uintptr_t window) override;
    void HideMainWindow(std::uintptr_t window) override;
    int ShowMenu(std::uintptr_t window, const TrayConfiguration& configuration, int anchorX, int anchorY) override;
    bool TrayHostPresent() override;

private:
    // Posts the icon's loss when the tray host went away under it, and the host's return.
    void checkTrayHost();

    QPointer<QWindow> window_;
    QIcon icon_;
    PostMessage post_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    bool hostPresent_ = false;
    QTimer hostCheck_;
};

} // namespace quenlo::host
