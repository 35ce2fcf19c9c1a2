#pragma once
// The tray controls of the Settings page: the icon switch, the close-to-tray switch and "hide to
// tray now", all over the one tray controller. Stateless: everything shown belongs to the
// controller and is read again whenever it reports a change; the boolean results of its
// operations are ignored (what happened shows through its preferences, busy flag and notice).
#ifndef Q_MOC_RUN
#include "desktop/desktop_tray_controller.h"
#include <qcoro/qcorotask.h>
#endif

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quenlo::ui {

class DesktopTraySettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The controller of the nearest DesktopTrayScope (anything else counts as none).
    Q_PROPERTY(QObject* controller READ controllerObject WRITE setControllerObject NOTIFY controllerChanged)
    // Set while the page around the controls is busy: they then ignore every input.
    Q_PROPERTY(bool blocked READ blocked WRITE setBlocked NOTIFY stateChanged)
    Q_PROPERTY(bool iconOn READ iconOn NOTIFY stateChanged)
    Q_PROPERTY(bool closeToTrayOn READ closeToTrayOn NOTIFY stateChanged)
    Q_PROPERTY(bool iconEnabled READ iconEnabled NOTIFY stateChanged)
    Q_PROPERTY(bool closeToTrayEnabled READ closeToTrayEnabled NOTIFY stateChanged)
    Q_PROPERTY(bool hideEnabled READ hideEnabled NOTIFY stateChanged)
    // The controller's notice (a Turkish key), or empty.
    Q_PROPERTY(QString status READ status NOTIFY stateChanged)
public:
    explicit DesktopTraySettingsModel(QObject* parent = nullptr);

    QObject* controllerObject() const { return controller_.data(); }
    void setControllerObject(QObject* controller);
    desktop::DesktopTrayController* controller() const { return controller_.data(); }
    bool blocked() const { return blocked_; }
    void setBlocked(bool blocked);

    bool iconOn() const { return controller_ && controller_->preferences().enabled; }
    bool closeToTrayOn() const { return controller_ && controller_->preferences().closeToTray; }
    bool iconEnabled() const { return controller_ && controller_->ready() && !controller_->saving(); }
    bool closeToTrayEnabled() const { return iconEnabled() && iconOn(); }
    bool hideEnabled() const { return closeToTrayEnabled(); }
    QString status() const;

    // The icon switch moved: the icon as chosen, close-to-tray off.
    Q_INVOKABLE void setIcon(bool on);
    // The close-to-tray switch moved: the icon on, close-to-tray as chosen.
    Q_INVOKABLE void setCloseToTray(bool on);
    Q_INVOKABLE void hideNow();

    // The controller's operations as the switches and the button call them (tests await them).
    QCoro::Task<bool> iconTask(bool on);
    QCoro::Task<bool> closeToTrayTask(bool on);
    QCoro::Task<bool> hideTask();

Q_SIGNALS:
    void controllerChanged();
    void stateChanged();

private:
    QPointer<desktop::DesktopTrayController> controller_;
    QMetaObject::Connection changedConnection_;
    bool blocked_ = false;
};

} // namespace quenlo::ui
