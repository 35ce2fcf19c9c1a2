#pragma once
// The tray on Linux desktops: a QSystemTrayIcon (StatusNotifierItem or XEmbed, whatever the
// desktop offers) with a modal QMenu. Clicks on the icon come back to the controller as the same
// icon-callback messages the Windows shell sends, so the controller's logic is one.
#include "tray_controller.h"

#include <QIcon>
#include <QPointer>
#include <QWindow>

#include <functional>
#include <memory>

class QSystemTrayIcon;

namespace quenlo::host {

class QtTrayPlatform final : public TrayPlatform {
public:
    // `post` delivers a window message to the controller on a later event-loop turn.
    using PostMessage = std::function<void(std::uint32_t message, std::uint64_t wordParameter, std::int64_t longParameter)>;

    QtTrayPlatform(QWindow* window, QIcon icon, PostMessage post);
    ~QtTrayPlatform() override;

    bool NotifyIcon(TrayIconMessage message, const TrayIconData& data) override;
    void ShowMainWindow(std::uintptr_t window) override;
    void HideMainWindow(std::uintptr_t window) override;
    int ShowMenu(std::uintptr_t window, const TrayConfiguration& configuration, int anchorX, int anchorY) override;

private:
    QPointer<QWindow> window_;
    QIcon icon_;
    PostMessage post_;
    std::unique_ptr<QSystemTrayIcon> tray_;
};

} // namespace quenlo::host
