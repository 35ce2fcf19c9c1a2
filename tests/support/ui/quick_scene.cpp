#include "support/ui/quick_scene.h"

#include "ui/ui_setup.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQmlComponent>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <algorithm>

namespace quenlo::test {

QuickScene::QuickScene(const QByteArray& qml, const QVariantMap& initial) : engine_(std::make_unique<QQmlEngine>())
{
    ui::configureEngine(*engine_);
    QQmlComponent component(engine_.get());
    component.setData(qml, QUrl(QStringLiteral("qrc:/test/Scene.qml")));
    // A document that does not compile is reported, not created (Qt crashes on it).
    if (component.isError()) {
        errors_ = component.errorString();
        return;
    }
    QObject* created = component.createWithInitialProperties(initial);
    if (!created) {
        errors_ = component.errorString();
        return;
    }
    root_ = created;
    if (auto* window = qobject_cast<QQuickWindow*>(created)) {
        window_ = window;
    } else if (auto* item = qobject_cast<QQuickItem*>(created)) {
        ownWindow_ = std::make_unique<QQuickWindow>();
        window_ = ownWindow_.get();
        item->setParentItem(window_->contentItem());
        window_->resize(std::max(480, int(item->implicitWidth())), std::max(360, int(item->implicitHeight())));
    } else {
        errors_ = QStringLiteral("the scene's root is neither a window nor an item");
        return;
    }
    window_->show();
    if (!QTest::qWaitForWindowExposed(window_))
        errors_ = QStringLiteral("the window was never shown");
}

QuickScene::QuickScene(QQuickWindow* existing) : window_(existing), root_(existing), borrowed_(true)
{
    if (!existing) {
        errors_ = QStringLiteral("no window");
        return;
    }
    if (!existing->isVisible())
        existing->show();
    if (!QTest::qWaitForWindowExposed(existing))
        errors_ = QStringLiteral("the window was never shown");
}

QuickScene::~QuickScene()
{
    if (borrowed_)
        return;
    if (root_ && root_ != ownWindow_.get())
        delete root_.data();
    ownWindow_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

namespace {

// The first object in the tree under o (QObject children and child items both: a popup's items
// sit in the window's overlay, not under the item that declares it) for which hit() holds.
QObject* search(QObject* o, const std::function<bool(QObject*)>& hit, int depth = 0)
{
    if (!o || depth > 200)
        return nullptr;
    if (hit(o))
        return o;
    for (QObject* child : o->children())
        if (QObject* found = search(child, hit, depth + 1))
            return found;
    if (auto* item = qobject_cast<QQuickItem*>(o))
        for (QQuickItem* child : item->childItems())
            if (child->parent() != o)
                if (QObject* found = search(child, hit, depth + 1))
                    return found;
    return nullptr;
}

} // namespace

QObject* QuickScene::findWhere(const std::function<bool(QObject*)>& hit) const
{
    if (QObject* found = search(root_, hit))
        return found;
    // Popups live in the window's overlay.
    return window_ ? search(window_->contentItem(), hit) : nullptr;
}

QObject* QuickScene::find(const QString& objectName) const
{
    return findWhere([&](QObject* o) { return o->objectName() == objectName; });
}

QVariant QuickScene::property(const QString& objectName, const char* name) const
{
    QObject* o = find(objectName);
    return o ? o->property(name) : QVariant{};
}

bool QuickScene::shown(const QString& objectName) const
{
    QQuickItem* target = item(objectName);
    if (!target || !window_ || target->window() != window_ || target->width() <= 0 || target->height() <= 0)
        return false;
    for (QQuickItem* i = target; i; i = i->parentItem())
        if (!i->isVisible() || i->opacity() <= 0)
            return false;
    const QRectF inWindow = target->mapRectToScene(QRectF(0, 0, target->width(), target->height()));
    return inWindow.intersects(QRectF(0, 0, window_->width(), window_->height()));
}

bool QuickScene::waitFor(const std::function<bool()>& ready, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!ready()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(10);
    }
    return true;
}

namespace {

// A press on a list or page that is still scrolling (a flick, or the rebound after its size
// changed) only stops the scrolling: the item under it never gets the click.
bool inMovingView(const QQuickItem* item)
{
    for (const QQuickItem* i = item; i; i = i->parentItem())
        if (i->inherits("QQuickFlickable") && i->property("moving").toBool())
            return true;
    return false;
}

// A page stack takes no press while a page slides in or out (StackView's `busy`: Qt Quick
// Controls drops its children's presses then, so a click in a transition does nothing). A
// person's click lands once the page has come to rest; on a loaded machine a frame can take longer
// than two looks at the item, which then agree while the page has not finished moving.
bool inBusyStack(const QQuickItem* item)
{
    for (const QQuickItem* i = item; i; i = i->parentItem())
        if (i->inherits("QQuickStackView") && i->property("busy").toBool())
            return true;
    return false;
}

// A modal popup takes every press outside it from the moment it opens until its exit transition
// has ended: its dimmer still fades out, and the click on what lies under it is swallowed. A
// popup is `opened` only between the end of its enter transition and the start of its exit, and
// `visible` until its exit has ended, so one that is visible but not opened is on its way in or
// out; a person waits for the dialog to finish appearing or going before the next click.
bool modalPopupShifting(QObject* o)
{
    return o->inherits("QQuickPopup") && o->property("modal").toBool() && o->property("visible").toBool()
        && !o->property("opened").toBool();
}

} // namespace

bool QuickScene::modalPopupInTransition() const
{
    return findWhere(modalPopupShifting) != nullptr;
}

bool QuickScene::scrollIntoView(const QString& flickName, const QString& objectName)
{
    QQuickItem* target = item(objectName);
    QQuickItem* flick = item(flickName);
    if (!target || !flick)
        return false;
    QQuickItem* content = flick->property("contentItem").value<QQuickItem*>();
    const QPointF at = target->mapToItem(content, QPointF(0, 0));
    const qreal most = std::max<qreal>(0, flick->property("contentHeight").toReal() - flick->height());
    flick->setProperty("contentY", std::clamp<qreal>(at.y() - flick->height() / 3, 0, most));
    return true;
}

std::optional<QPointF> QuickScene::settledCentre(const QString& objectName, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    if (!waitFor([&] { return shown(objectName); }, timeoutMs))
        return std::nullopt;
    // A language change, a resize or a new text moves items only at the window's next polish, which
    // a loaded machine may run well after the change; an opening animation moves them frame by
    // frame. The centre counts once no polish is pending, no view around it scrolls, no page stack
    // around it is in a transition, no modal popup is opening or closing, and two looks a frame or
    // more apart agree.
    // The last look as a flag and a point: g++ 12 at -O2 takes a std::optional<QPointF> here for one
    // read before it is set (-Wmaybe-uninitialized).
    bool looked = false;
    QPointF last;
    while (timer.elapsed() <= timeoutMs) {
        QQuickItem* target = item(objectName);
        if (!target || !shown(objectName) || QQuickTest::qIsPolishScheduled(window_) || inMovingView(target)
            || inBusyStack(target) || modalPopupInTransition()) {
            looked = false;
        } else {
            const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
            if (looked && last == centre)
                return centre;
            last = centre;
            looked = true;
        }
        QTest::qWait(kSettleStepMs);
    }
    return std::nullopt;
}

bool QuickScene::click(const QString& objectName, int timeoutMs)
{
    const std::optional<QPointF> centre = settledCentre(objectName, timeoutMs);
    if (!centre)
        return false;
    QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, centre->toPoint());
    return true;
}

bool QuickScene::hover(const QString& objectName, int timeoutMs)
{
    const std::optional<QPointF> centre = settledCentre(objectName, timeoutMs);
    if (!centre)
        return false;
    QTest::mouseMove(window_, centre->toPoint());
    return true;
}

} // namespace quenlo::test
