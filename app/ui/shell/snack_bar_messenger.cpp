#include "ui/shell/snack_bar_messenger.h"

#include "ui/common/nearest_ancestor.h"

namespace quenlo::ui {

SnackBarMessenger::SnackBarMessenger(QQuickItem* parent) : QQuickItem(parent)
{
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &SnackBarMessenger::hide);
    LiveSet<SnackBarMessenger>::enter(this);
}

SnackBarMessenger::~SnackBarMessenger()
{
    LiveSet<SnackBarMessenger>::leave(this);
}

void SnackBarMessenger::show(const QString& turkish, const QVariantMap& values, int durationMs)
{
    text_ = turkish;
    values_ = values;
    Q_EMIT messageChanged();
    if (!showing_) {
        showing_ = true;
        Q_EMIT showingChanged();
    }
    timer_.start(durationMs);
}

void SnackBarMessenger::hide()
{
    timer_.stop();
    if (!showing_)
        return;
    showing_ = false;
    Q_EMIT showingChanged();
}

SnackBarMessengerAttached* SnackBarMessenger::qmlAttachedProperties(QObject* object)
{
    return new SnackBarMessengerAttached(object);
}

SnackBarMessengerAttached::SnackBarMessengerAttached(QObject* attachee)
    : QObject(attachee),
      watch_(new NearestAncestorWatch(
          attachee, [](QObject* o) { return LiveSet<SnackBarMessenger>::contains(o); }, this))
{
    connect(watch_, &NearestAncestorWatch::foundChanged, this, &SnackBarMessengerAttached::messengerChanged);
}

SnackBarMessenger* SnackBarMessengerAttached::messenger() const
{
    return LiveSet<SnackBarMessenger>::get(watch_->found());
}

} // namespace quenlo::ui
