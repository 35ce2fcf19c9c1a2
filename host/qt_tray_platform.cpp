#include "qt_tray_platform.h"

#include <QAction>
#include <QCursor>
#include <QLoggingCategory>
#include <QMenu>
#include <QSystemTrayIcon>

namespace quenlo::host {

// "quenlo.tray" at debug level (QT_LOGGING_RULES="quenlo.tray.debug=true") describes the menu as
// it opens: the shell draws it, so this is the only record of what the user was offered.
Q_LOGGING_CATEGORY(trayLog, "quenlo.tray", QtWarningMsg)

namespace {

// A menu item's text treats "&" as a mnemonic marker; the labels are shown as they are.
QString itemText(const std::u16string& label)
{
    return QString::fromStdU16String(label).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

QtTrayPlatform::QtTrayPlatform(QWindow* window, QIcon icon, PostMessage post)
    : window_(window), icon_(std::move(icon)), post_(std::move(post))
{
    hostPresent_ = QSystemTrayIcon::isSystemTrayAvailable();
    hostCheck_.setInterval(kTrayHostCheckIntervalMs);
    QObject::connect(&hostCheck_, &QTimer::timeout, [this] { checkTrayHost(); });
    hostCheck_.start();
}

bool QtTrayPlatform::TrayHostPresent()
{
    checkTrayHost();
    return hostPresent_;
}

void QtTrayPlatform::checkTrayHost()
{
    const bool present = QSystemTrayIcon::isSystemTrayAvailable();
    if (present == hostPresent_)
        return;
    hostPresent_ = present;
    qCDebug(trayLog) << (present ? "a tray host is there" : "the tray host went away");
    if (!present) {
        // The icon went with its host. Dropped here, so that the icon only comes back when the
        // controller adds it again.
        const bool hadIcon = tray_ != nullptr;
        tray_.reset();
        if (hadIcon && post_)
            post_(tray_message::iconLost, 0, 0);
    } else if (post_) {
        post_(kTrayHostReturnedMessage, 0, 0);
    }
}

QtTrayPlatform::~QtTrayPlatform() = default;

bool QtTrayPlatform::NotifyIcon(TrayIconMessage message, const TrayIconData& data)
{
    switch (message) {
    case TrayIconMessage::add: {
        // Without a tray host (a bare X server) there is nowhere to dock: refused, so the
        // controller's fail-safe keeps the window reachable.
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            qCDebug(trayLog) << "icon refused: no tray host";
            return false;
        }
        tray_ = std::make_unique<QSystemTrayIcon>(icon_);
        tray_->setToolTip(QString::fromStdU16String(data.tip));
        QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             qCDebug(trayLog) << "icon activated:" << reason;
                             if (!post_)
                                 return;
                             if (reason == QSystemTrayIcon::Context) {
                                 const QPoint at = QCursor::pos();
                                 post_(tray_message::iconCallback, tray_message::anchorParameter(at.x(), at.y()),
                                       tray_message::iconCallbackParameter(tray_message::contextMenu));
                             } else if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                                 post_(tray_message::iconCallback, 0,
                                       tray_message::iconCallbackParameter(tray_message::select));
                             }
                         });
        tray_->show();
        return true;
    }
    case TrayIconMessage::modify:
        if (!tray_)
            return false;
        tray_->setToolTip(QString::fromStdU16String(data.tip));
        return true;
    case TrayIconMessage::setVersion:
        return tray_ != nullptr;
    case TrayIconMessage::remove:
        if (!tray_)
            return false;
        tray_->hide();
        tray_.reset();
        return true;
    }
    return false;
}

void QtTrayPlatform::ShowMainWindow(std::uintptr_t)
{
    if (!window_)
        return;
    if (window_->windowStates() & Qt::WindowMinimized)
        window_->showNormal();
    else
        window_->show();
    window_->raise();
    window_->requestActivate();
}

void QtTrayPlatform::HideMainWindow(std::uintptr_t)
{
    if (window_)
        window_->hide();
}

int QtTrayPlatform::ShowMenu(std::uintptr_t, const TrayConfiguration& c, int anchorX, int anchorY)
{
    QMenu menu;
    QAction* open = menu.addAction(itemText(c.openLabel));
    open->setData(1);
    QAction* pause = menu.addAction(itemText(c.pauseLabel));
    pause->setData(3);
    pause->setEnabled(c.canControl);
    QAction* pair = menu.addAction(itemText(c.pairLabel));
    pair->setData(4);
    pair->setEnabled(c.canPair);
    menu.addSeparator();
    QAction* exit = menu.addAction(itemText(c.exitLabel));
    exit->setData(2);
    menu.setDefaultAction(open);
    const QPoint at = (anchorX == -1 && anchorY == -1) ? QCursor::pos() : QPoint(anchorX, anchorY);
    if (trayLog().isDebugEnabled()) {
        for (QAction* action : menu.actions())
            qCDebug(trayLog).noquote() << "menu item:" << (action->isSeparator() ? QStringLiteral("-") : action->text())
                                       << (action->isEnabled() ? "enabled" : "disabled");
    }
    QAction* chosen = menu.exec(at);
    return chosen ? chosen->data().toInt() : 0;
}

} // namespace quenlo::host
