#pragma once
// Finding the nearest enclosing object of a kind (a scope, a messenger) from any object of a
// QML scene, and noticing when that answer may have changed.
//
// The walk follows the visual parent of items, except where an item sits in a window's overlay
// (the contents of menus, pop-ups and dialogs): there it follows the pop-up to the item the
// pop-up belongs to, so a menu item sees the scopes of the button that opened its menu. Items
// created before they are placed (delegates, loaded items) are covered: every object on the walk
// is watched for a parent change, and the walk is redone when one happens.
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <functional>
#include <vector>

namespace quenlo::ui {

// The next object up from o on the walk described above, or nothing at the top.
QObject* logicalParent(QObject* o);

// The live objects of one class that walks look for. An object enters in its constructor and
// leaves at the start of its destructor, so a walk running while it is being destroyed (children
// are unparented then) never takes it for what it no longer is; no cast is made on a dying object.
template <typename T>
class LiveSet {
public:
    static void enter(const T* object) { objects().insert(static_cast<const QObject*>(object)); }
    static void leave(const T* object) { objects().remove(static_cast<const QObject*>(object)); }
    static bool contains(const QObject* object) { return objects().contains(static_cast<const void*>(object)); }
    // The object as a T when it is a live one, otherwise null.
    static T* get(QObject* object) { return contains(object) ? static_cast<T*>(object) : nullptr; }

private:
    static QSet<const void*>& objects()
    {
        static QSet<const void*> set;
        return set;
    }
};

class NearestAncestorWatch : public QObject {
    Q_OBJECT
public:
    using Predicate = std::function<bool(QObject*)>;

    // Watches from `start` (itself included) for the nearest object that `matches`.
    NearestAncestorWatch(QObject* start, Predicate matches, QObject* parent = nullptr);
    ~NearestAncestorWatch() override;

    QObject* found() const { return found_; }

Q_SIGNALS:
    // The nearest match is another object (or none) than before.
    void foundChanged();

private Q_SLOTS:
    void rewalk();
    void scheduleRewalk();
    void foundDestroyed();

private:
    void disconnectAll();

    QPointer<QObject> start_;
    Predicate matches_;
    QPointer<QObject> found_;
    std::vector<QMetaObject::Connection> connections_;
    bool rewalkQueued_ = false;
};

} // namespace quenlo::ui
