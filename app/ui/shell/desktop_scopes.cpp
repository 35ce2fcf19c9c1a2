#include "ui/shell/desktop_scopes.h"

#include "ui/common/nearest_ancestor.h"

namespace quenlo::ui {

DesktopExitModel::DesktopExitModel(desktop::DesktopExitController& controller, QObject* parent)
    : QObject(parent), controller_(controller), exiting_(controller.exiting())
{
}

void DesktopExitModel::exitingMayHaveChanged()
{
    if (exiting_ == controller_.exiting())
        return;
    exiting_ = controller_.exiting();
    Q_EMIT exitingChanged();
}

void CarrierScope::setCarried(QObject* object)
{
    if (carried_ == object)
        return;
    carried_ = object;
    Q_EMIT carriedChanged();
}

CarrierScopeAttached::CarrierScopeAttached(QObject* attachee, std::function<CarrierScope*(QObject*)> scopeOf)
    : QObject(attachee), scopeOf_(std::move(scopeOf)),
      watch_(new NearestAncestorWatch(attachee, [f = scopeOf_](QObject* o) { return f(o) != nullptr; }, this))
{
    connect(watch_, &NearestAncestorWatch::foundChanged, this, &CarrierScopeAttached::scopeMoved);
    scopeMoved();
}

void CarrierScopeAttached::scopeMoved()
{
    CarrierScope* scope = scopeOf_(watch_->found());
    if (scope_.data() == static_cast<QObject*>(scope))
        return;
    disconnect(carriedConnection_);
    scope_ = scope;
    if (scope)
        carriedConnection_ = connect(scope, &CarrierScope::carriedChanged, this, &CarrierScopeAttached::refresh);
    Q_EMIT scopeChanged();
    refresh();
}

void CarrierScopeAttached::refresh()
{
    // A scope being destroyed is no scope any more: what it carried is gone for its dependants.
    CarrierScope* scope = scopeOf_(scope_.data());
    QObject* carried = scope ? scope->carried() : nullptr;
    if (carried == carried_)
        return;
    carried_ = carried;
    Q_EMIT carriedChanged();
}

namespace {

template <typename Scope>
CarrierScope* liveScope(QObject* o)
{
    return LiveSet<Scope>::get(o);
}

template <typename Scope>
QObject* nearestCarried(QObject* context)
{
    for (QObject* o = context; o; o = logicalParent(o))
        if (Scope* scope = LiveSet<Scope>::get(o))
            return scope->carried();
    return nullptr;
}

} // namespace

DesktopExitScope::DesktopExitScope(QQuickItem* parent) : CarrierScope(parent)
{
    LiveSet<DesktopExitScope>::enter(this);
    connect(this, &CarrierScope::carriedChanged, this, &DesktopExitScope::controllerChanged);
}

DesktopExitScope::~DesktopExitScope()
{
    LiveSet<DesktopExitScope>::leave(this);
}

DesktopExitScopeAttached* DesktopExitScope::qmlAttachedProperties(QObject* object)
{
    return new DesktopExitScopeAttached(object);
}

DesktopExitScopeAttached::DesktopExitScopeAttached(QObject* attachee)
    : CarrierScopeAttached(attachee, &liveScope<DesktopExitScope>)
{
    connect(this, &CarrierScopeAttached::carriedChanged, this, &DesktopExitScopeAttached::controllerChanged);
}

DesktopTrayScope::DesktopTrayScope(QQuickItem* parent) : CarrierScope(parent)
{
    LiveSet<DesktopTrayScope>::enter(this);
    connect(this, &CarrierScope::carriedChanged, this, &DesktopTrayScope::controllerChanged);
}

DesktopTrayScope::~DesktopTrayScope()
{
    LiveSet<DesktopTrayScope>::leave(this);
}

void DesktopTrayScope::setControllerObject(QObject* controller)
{
    setCarried(qobject_cast<desktop::DesktopTrayController*>(controller));
}

DesktopTrayScopeAttached* DesktopTrayScope::qmlAttachedProperties(QObject* object)
{
    return new DesktopTrayScopeAttached(object);
}

DesktopTrayScopeAttached::DesktopTrayScopeAttached(QObject* attachee)
    : CarrierScopeAttached(attachee, &liveScope<DesktopTrayScope>)
{
    connect(this, &CarrierScopeAttached::carriedChanged, this, &DesktopTrayScopeAttached::controllerChanged);
}

DesktopPreferencesScope::DesktopPreferencesScope(QQuickItem* parent) : CarrierScope(parent)
{
    LiveSet<DesktopPreferencesScope>::enter(this);
    connect(this, &CarrierScope::carriedChanged, this, &DesktopPreferencesScope::startupChanged);
}

DesktopPreferencesScope::~DesktopPreferencesScope()
{
    LiveSet<DesktopPreferencesScope>::leave(this);
}

DesktopPreferencesScopeAttached* DesktopPreferencesScope::qmlAttachedProperties(QObject* object)
{
    return new DesktopPreferencesScopeAttached(object);
}

DesktopPreferencesScopeAttached::DesktopPreferencesScopeAttached(QObject* attachee)
    : CarrierScopeAttached(attachee, &liveScope<DesktopPreferencesScope>)
{
    connect(this, &CarrierScopeAttached::carriedChanged, this, &DesktopPreferencesScopeAttached::startupChanged);
}

desktop::DesktopExitController* desktopExitControllerOf(QObject* context)
{
    auto* model = qobject_cast<DesktopExitModel*>(nearestCarried<DesktopExitScope>(context));
    return model ? &model->controller() : nullptr;
}

desktop::DesktopTrayController* desktopTrayControllerOf(QObject* context)
{
    return qobject_cast<desktop::DesktopTrayController*>(nearestCarried<DesktopTrayScope>(context));
}

desktop::StartupManager* startupManagerOf(QObject* context)
{
    auto* model = qobject_cast<StartupManagerModel*>(nearestCarried<DesktopPreferencesScope>(context));
    return model ? &model->manager() : nullptr;
}

} // namespace quenlo::ui
