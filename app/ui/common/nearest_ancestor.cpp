#include "ui/common/nearest_ancestor.h"

#include <QMetaProperty>
#include <QQuickItem>

namespace quenlo::ui {

QObject* logicalParent(QObject* o)
{
    if (auto* item = qobject_cast<QQuickItem*>(o)) {
        QQuickItem* visual = item->parentItem();
        if (visual && !visual->inherits("QQuickOverlay"))
            return visual;
        // The root item of a pop-up (its QObject parent is the pop-up), or an item not placed yet.
        if (o->parent())
            return o->parent();
        return visual;
    }
    if (o->inherits("QQuickPopup")) {
        if (auto* owner = o->property("parent").value<QQuickItem*>())
            return owner;
    }
    return o->parent();
}

namespace {

// The notify signal of the "parent" property (QQuickItem and QQuickPopup both have one).
QMetaMethod parentNotifier(QObject* o)
{
    const QMetaObject* meta = o->metaObject();
    const int index = meta->indexOfProperty("parent");
    if (index < 0)
        return {};
    const QMetaProperty property = meta->property(index);
    return property.hasNotifySignal() ? property.notifySignal() : QMetaMethod{};
}

} // namespace

NearestAncestorWatch::NearestAncestorWatch(QObject* start, Predicate matches, QObject* parent)
    : QObject(parent), start_(start), matches_(std::move(matches))
{
    rewalk();
}

NearestAncestorWatch::~NearestAncestorWatch()
{
    disconnectAll();
}

void NearestAncestorWatch::disconnectAll()
{
    for (auto& connection : connections_)
        QObject::disconnect(connection);
    connections_.clear();
}

void NearestAncestorWatch::rewalk()
{
    rewalkQueued_ = false;
    disconnectAll();
    QObject* result = nullptr;
    // Parent changes are answered on the next turn of the event loop: they come in bursts while
    // a tree is built or torn down, and an object being destroyed must not be connected to.
    const QMetaMethod rewalkSlot = metaObject()->method(metaObject()->indexOfSlot("scheduleRewalk()"));
    // A cycle cannot happen in a scene, but a bound keeps a broken one from hanging the program.
    int steps = 0;
    for (QObject* o = start_; o && steps < 10000; o = logicalParent(o), ++steps) {
        if (matches_(o)) {
            result = o;
            // A scope that goes away leaves a half-destroyed tree behind: walk again later.
            connections_.push_back(connect(o, &QObject::destroyed, this, &NearestAncestorWatch::foundDestroyed));
            break;
        }
        const QMetaMethod notifier = parentNotifier(o);
        if (notifier.isValid())
            connections_.push_back(connect(o, notifier, this, rewalkSlot));
    }
    if (found_ != result) {
        found_ = result;
        Q_EMIT foundChanged();
    }
}

void NearestAncestorWatch::scheduleRewalk()
{
    if (rewalkQueued_)
        return;
    rewalkQueued_ = true;
    // A posted call: dropped with this object if it goes first.
    QMetaObject::invokeMethod(this, &NearestAncestorWatch::rewalk, Qt::QueuedConnection);
}

void NearestAncestorWatch::foundDestroyed()
{
    disconnectAll();
    found_ = nullptr;
    Q_EMIT foundChanged();
    scheduleRewalk();
}

} // namespace quenlo::ui
