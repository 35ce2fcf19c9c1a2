#include "ui/settings/desktop_tray_settings_model.h"

namespace quenlo::ui {

DesktopTraySettingsModel::DesktopTraySettingsModel(QObject* parent) : QObject(parent) {}

void DesktopTraySettingsModel::setControllerObject(QObject* object)
{
    auto* controller = qobject_cast<desktop::DesktopTrayController*>(object);
    if (controller_.data() == controller)
        return;
    disconnect(changedConnection_);
    controller_ = controller;
    if (controller)
        changedConnection_ =
            connect(controller, &desktop::DesktopTrayController::changed, this, &DesktopTraySettingsModel::stateChanged);
    Q_EMIT controllerChanged();
    Q_EMIT stateChanged();
}

void DesktopTraySettingsModel::setBlocked(bool blocked)
{
    if (blocked_ == blocked)
        return;
    blocked_ = blocked;
    Q_EMIT stateChanged();
}

QString DesktopTraySettingsModel::status() const
{
    if (!controller_ || !controller_->notice())
        return {};
    return QString::fromStdString(*controller_->notice());
}

void DesktopTraySettingsModel::setIcon(bool on)
{
    if (blocked_ || !iconEnabled())
        return;
    auto running = iconTask(on);
    (void)running;
}

void DesktopTraySettingsModel::setCloseToTray(bool on)
{
    if (blocked_ || !closeToTrayEnabled())
        return;
    auto running = closeToTrayTask(on);
    (void)running;
}

void DesktopTraySettingsModel::hideNow()
{
    if (blocked_ || !hideEnabled())
        return;
    auto running = hideTask();
    (void)running;
}

namespace {

// The controller runs the change on its own queue; the control only starts it.
QCoro::Task<bool> preferencesOf(QPointer<desktop::DesktopTrayController> controller, desktop::TrayPreferences next)
{
    if (!controller)
        co_return false;
    auto setting = controller->setPreferences(next);
    const bool done = co_await std::move(setting);
    co_return done;
}

QCoro::Task<bool> hideOf(QPointer<desktop::DesktopTrayController> controller)
{
    if (!controller)
        co_return false;
    auto hiding = controller->hide();
    const bool done = co_await std::move(hiding);
    co_return done;
}

} // namespace

QCoro::Task<bool> DesktopTraySettingsModel::iconTask(bool on)
{
    return preferencesOf(controller_, desktop::TrayPreferences{on, false});
}

QCoro::Task<bool> DesktopTraySettingsModel::closeToTrayTask(bool on)
{
    return preferencesOf(controller_, desktop::TrayPreferences{true, on});
}

QCoro::Task<bool> DesktopTraySettingsModel::hideTask()
{
    return hideOf(controller_);
}

} // namespace quenlo::ui
