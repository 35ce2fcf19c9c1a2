#include "ui/workspace/control_handoff_listener.h"

#include <QQuickWindow>
#include <QString>

namespace quenlo::ui {

ControlHandoffListener::ControlHandoffListener(QQuickItem* parent) : QQuickItem(parent) {}

ControlHandoffListener::~ControlHandoffListener()
{
    QObject::disconnect(frameConnection_);
    if (client_ && listenerId_)
        client_->removeListener(*listenerId_);
}

void ControlHandoffListener::setClient(lan::LanClient* client)
{
    if (client == client_)
        return;
    if (client_ && listenerId_)
        client_->removeListener(*listenerId_);
    listenerId_.reset();
    client_ = client;
    if (client_)
        listenerId_ = client_->addListener([this] { notified(); });
    schedulePass();
}

void ControlHandoffListener::notified()
{
    if (!window() || pending_)
        return;
    schedulePass();
}

void ControlHandoffListener::schedulePass()
{
    QQuickWindow* shown = window();
    if (!shown || pending_)
        return;
    setPending(true);
    // The pass runs after the next frame; it only clears the mark.
    frameConnection_ = connect(
        shown, &QQuickWindow::frameSwapped, this,
        [this] {
            QObject::disconnect(frameConnection_);
            ++passes_;
            setPending(false);
        },
        Qt::QueuedConnection);
    shown->update();
}

void ControlHandoffListener::setPending(bool pending)
{
    if (pending == pending_)
        return;
    pending_ = pending;
    Q_EMIT passPendingChanged();
}

void ControlHandoffListener::itemChange(ItemChange change, const ItemChangeData& data)
{
    // Taken off its window: a pass waiting for that window's frame will not come.
    if (change == ItemSceneChange && !data.window && pending_) {
        QObject::disconnect(frameConnection_);
        setPending(false);
    }
    QQuickItem::itemChange(change, data);
}

std::atomic<long long> ControlPresentation::counter_{0};

ControlPresentation::ControlPresentation()
{
    const long long n = ++counter_;
    const QString label = QStringLiteral("control-") + QString::number(n);
    (void)label;
}

long long ControlPresentation::created()
{
    return counter_.load();
}

} // namespace quenlo::ui
