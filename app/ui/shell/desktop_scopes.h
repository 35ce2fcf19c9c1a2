#pragma once
// The scopes the app root places around every screen, besides AppLanguageScope:
//
//   DesktopExitScope {                 // the safe exit (DesktopExitModel)
//       controller: appRoot.exitModel
//       ExitInputGuard {               // absorbs pointer input and takes the focus while exiting
//           DesktopTrayScope {         // the tray (desktop::DesktopTrayController)
//               controller: appRoot.trayController
//               DesktopPreferencesScope {   // start at login (StartupManagerModel)
//                   startup: appRoot.startupModel
//                   /* screens */
//   }}}}
//
// Anything inside reads the nearest scope through the attached properties, and bindings that read
// them follow when the scope or the object it carries changes:
//   DesktopExitScope.controller        the exit's model, or null (maybeOf)
//   DesktopTrayScope.controller        the tray controller, or null (maybeOf)
//   DesktopPreferencesScope.startup    the start-at-login manager's model, or null (startupOf)
// C++ view models given a scene object use desktopExitControllerOf(), desktopTrayControllerOf()
// and startupManagerOf(). Menus, pop-ups and dialogs see the scopes of the item that owns them.
#ifndef Q_MOC_RUN
#include "desktop/desktop_exit_controller.h"
#include "desktop/desktop_tray_controller.h"
#include "desktop/startup_manager.h"
#endif

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace quenlo::ui {

class NearestAncestorWatch;

// The safe exit as views see it: whether an exit run is under way.
class DesktopExitModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application root")
    Q_PROPERTY(bool exiting READ exiting NOTIFY exitingChanged)
public:
    explicit DesktopExitModel(desktop::DesktopExitController& controller, QObject* parent = nullptr);

    desktop::DesktopExitController& controller() const { return controller_; }
    bool exiting() const { return controller_.exiting(); }
    // The owner calls this from the controller's listener.
    void exitingMayHaveChanged();

Q_SIGNALS:
    void exitingChanged();

private:
    desktop::DesktopExitController& controller_;
    bool exiting_ = false;
};

// The one start-at-login manager, as a scene object.
class StartupManagerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application root")
public:
    explicit StartupManagerModel(desktop::StartupManager& manager, QObject* parent = nullptr)
        : QObject(parent), manager_(manager)
    {
    }
    desktop::StartupManager& manager() const { return manager_; }

private:
    desktop::StartupManager& manager_;
};

// What the three scopes share: one carried object; a change of it is told to the dependants.
class CarrierScope : public QQuickItem {
    Q_OBJECT
public:
    QObject* carried() const { return carried_.data(); }

Q_SIGNALS:
    void carriedChanged();

protected:
    explicit CarrierScope(QQuickItem* parent) : QQuickItem(parent) {}
    void setCarried(QObject* object);

private:
    QPointer<QObject> carried_;
};

// The nearest scope of one kind seen from an object of the scene, and what it carries.
class CarrierScopeAttached : public QObject {
    Q_OBJECT
public:
    QObject* carried() const { return carried_.data(); }
    QObject* scopeObject() const { return scope_.data(); }

Q_SIGNALS:
    void scopeChanged();
    void carriedChanged();

protected:
    // `scopeOf` answers the object as a live scope of the kind, or null.
    CarrierScopeAttached(QObject* attachee, std::function<CarrierScope*(QObject*)> scopeOf);

private:
    void scopeMoved();
    void refresh();

    std::function<CarrierScope*(QObject*)> scopeOf_;
    NearestAncestorWatch* watch_;
    QPointer<QObject> scope_;
    QPointer<QObject> carried_;
    QMetaObject::Connection carriedConnection_;
};

class DesktopExitScopeAttached;
class DesktopTrayScopeAttached;
class DesktopPreferencesScopeAttached;

class DesktopExitScope : public CarrierScope {
    Q_OBJECT
    QML_ELEMENT
    QML_ATTACHED(quenlo::ui::DesktopExitScopeAttached)
    Q_PROPERTY(quenlo::ui::DesktopExitModel* controller READ controller WRITE setController NOTIFY controllerChanged)
public:
    explicit DesktopExitScope(QQuickItem* parent = nullptr);
    ~DesktopExitScope() override;
    DesktopExitModel* controller() const { return qobject_cast<DesktopExitModel*>(carried()); }
    void setController(DesktopExitModel* controller) { setCarried(controller); }
    static DesktopExitScopeAttached* qmlAttachedProperties(QObject* object);
Q_SIGNALS:
    void controllerChanged();
};

class DesktopExitScopeAttached : public CarrierScopeAttached {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(quenlo::ui::DesktopExitModel* controller READ controller NOTIFY controllerChanged)
    Q_PROPERTY(QObject* scope READ scopeObject NOTIFY scopeChanged)
public:
    explicit DesktopExitScopeAttached(QObject* attachee);
    DesktopExitModel* controller() const { return qobject_cast<DesktopExitModel*>(carried()); }
Q_SIGNALS:
    void controllerChanged();
};

class DesktopTrayScope : public CarrierScope {
    Q_OBJECT
    QML_ELEMENT
    QML_ATTACHED(quenlo::ui::DesktopTrayScopeAttached)
    Q_PROPERTY(QObject* controller READ controllerObject WRITE setControllerObject NOTIFY controllerChanged)
public:
    explicit DesktopTrayScope(QQuickItem* parent = nullptr);
    ~DesktopTrayScope() override;
    QObject* controllerObject() const { return carried(); }
    // Anything but a tray controller is refused (the scope then carries nothing).
    void setControllerObject(QObject* controller);
    static DesktopTrayScopeAttached* qmlAttachedProperties(QObject* object);
Q_SIGNALS:
    void controllerChanged();
};

class DesktopTrayScopeAttached : public CarrierScopeAttached {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QObject* controller READ carried NOTIFY controllerChanged)
    Q_PROPERTY(QObject* scope READ scopeObject NOTIFY scopeChanged)
public:
    explicit DesktopTrayScopeAttached(QObject* attachee);
Q_SIGNALS:
    void controllerChanged();
};

class DesktopPreferencesScope : public CarrierScope {
    Q_OBJECT
    QML_ELEMENT
    QML_ATTACHED(quenlo::ui::DesktopPreferencesScopeAttached)
    Q_PROPERTY(quenlo::ui::StartupManagerModel* startup READ startup WRITE setStartup NOTIFY startupChanged)
public:
    explicit DesktopPreferencesScope(QQuickItem* parent = nullptr);
    ~DesktopPreferencesScope() override;
    StartupManagerModel* startup() const { return qobject_cast<StartupManagerModel*>(carried()); }
    void setStartup(StartupManagerModel* startup) { setCarried(startup); }
    static DesktopPreferencesScopeAttached* qmlAttachedProperties(QObject* object);
Q_SIGNALS:
    void startupChanged();
};

class DesktopPreferencesScopeAttached : public CarrierScopeAttached {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(quenlo::ui::StartupManagerModel* startup READ startup NOTIFY startupChanged)
    Q_PROPERTY(QObject* scope READ scopeObject NOTIFY scopeChanged)
public:
    explicit DesktopPreferencesScopeAttached(QObject* attachee);
    StartupManagerModel* startup() const { return qobject_cast<StartupManagerModel*>(carried()); }
Q_SIGNALS:
    void startupChanged();
};

// maybeOf for C++: what the nearest scope around a scene object carries, or null.
desktop::DesktopExitController* desktopExitControllerOf(QObject* context);
desktop::DesktopTrayController* desktopTrayControllerOf(QObject* context);
desktop::StartupManager* startupManagerOf(QObject* context);

} // namespace quenlo::ui
