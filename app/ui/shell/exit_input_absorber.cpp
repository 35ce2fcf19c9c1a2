#include "ui/shell/exit_input_absorber.h"

namespace quenlo::ui {

ExitInputAbsorber::ExitInputAbsorber(QQuickItem* parent) : QQuickItem(parent) {}

ExitInputAbsorber::~ExitInputAbsorber()
{
    if (filtered_)
        filtered_->removeEventFilter(this);
}

void ExitInputAbsorber::setActive(bool active)
{
    if (active_ == active)
        return;
    active_ = active;
    follow();
    Q_EMIT activeChanged();
}

void ExitInputAbsorber::itemChange(ItemChange change, const ItemChangeData& value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange)
        follow();
}

void ExitInputAbsorber::follow()
{
    QQuickWindow* wanted = active_ ? window() : nullptr;
    if (filtered_ == wanted)
        return;
    if (filtered_)
        filtered_->removeEventFilter(this);
    filtered_ = wanted;
    if (wanted)
        wanted->installEventFilter(this);
}

bool ExitInputAbsorber::isInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
    case QEvent::HoverLeave:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
        return true;
    default:
        return false;
    }
}

bool ExitInputAbsorber::eventFilter(QObject* watched, QEvent* event)
{
    if (active_ && watched == filtered_ && isInput(event->type())) {
        event->accept();
        ++absorbed_;
        Q_EMIT absorbedChanged();
        return true;
    }
    return QQuickItem::eventFilter(watched, event);
}

} // namespace quenlo::ui
