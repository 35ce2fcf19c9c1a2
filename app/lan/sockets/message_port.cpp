#include "lan/sockets/message_port.h"

#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <mutex>

namespace quenlo::lan {

struct SendPort::Channel {
    std::mutex mutex;
    QObject* receiver = nullptr; // guarded by mutex; deleted by the owner after it is cleared
    std::atomic<bool> closed{false};
    std::function<void(const PortMessage&)> handler; // used on the receiving thread only
    int delivering = 0;                               // receiving thread only
};

void SendPort::send(const PortMessage& message) const
{
    if (!channel_)
        return;
    std::lock_guard lock(channel_->mutex);
    if (channel_->receiver == nullptr || channel_->closed.load())
        return;
    QMetaObject::invokeMethod(
        channel_->receiver,
        [channel = channel_, message]() {
            if (channel->closed.load() || !channel->handler)
                return;
            ++channel->delivering;
            try {
                channel->handler(message);
            } catch (...) {
                // A handler's failure stays with the receiver; the port goes on.
            }
            --channel->delivering;
        },
        Qt::QueuedConnection);
}

bool SendPort::open() const
{
    return channel_ && !channel_->closed.load();
}

ReceivePort::ReceivePort(std::function<void(const PortMessage&)> handler)
    : channel_(std::make_shared<SendPort::Channel>())
{
    channel_->handler = std::move(handler);
    channel_->receiver = new QObject();
}

ReceivePort::~ReceivePort()
{
    close();
}

void ReceivePort::close()
{
    QObject* receiver = nullptr;
    {
        std::lock_guard lock(channel_->mutex);
        channel_->closed.store(true);
        receiver = channel_->receiver;
        channel_->receiver = nullptr;
    }
    // Posted messages die with their receiver. Inside a delivery the receiver is still on the
    // stack, so the event loop deletes it afterwards.
    if (receiver != nullptr && channel_->delivering > 0)
        receiver->deleteLater();
    else
        delete receiver;
}

bool ReceivePort::closed() const
{
    return channel_->closed.load();
}

std::optional<QString> portText(const PortMessage& message, int index)
{
    if (index < 0 || index >= message.size() || message[index].typeId() != QMetaType::QString)
        return std::nullopt;
    return message[index].toString();
}

} // namespace quenlo::lan
