#pragma once
// Message ports between the UI thread and a worker thread: a ReceivePort lives on the thread that
// made it and hands each message to its handler there, in the order sent; a SendPort is a plain,
// copyable value that any thread may use, and that may itself travel inside a message. Only plain
// values cross: texts, integers, absent values (an invalid QVariant), lists of these and send
// ports. A message to a closed port is dropped.
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace quenlo::lan {

using PortMessage = QVariantList;

class SendPort {
public:
    SendPort() = default;
    bool valid() const { return static_cast<bool>(channel_); }
    // Posts to the receiving thread; dropped when the port is closed (or this one is empty).
    void send(const PortMessage& message) const;
    // Whether the receiving port still takes messages.
    bool open() const;

    struct Channel;

private:
    friend class ReceivePort;
    explicit SendPort(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<Channel> channel_;
};

class ReceivePort {
public:
    explicit ReceivePort(std::function<void(const PortMessage&)> handler);
    ~ReceivePort();
    ReceivePort(const ReceivePort&) = delete;
    ReceivePort& operator=(const ReceivePort&) = delete;

    SendPort sendPort() const { return SendPort(channel_); }
    // No message is delivered afterwards, not even one already posted. Owner's thread only.
    void close();
    bool closed() const;

private:
    std::shared_ptr<SendPort::Channel> channel_;
};

// A message's element as text, or nothing when it is absent or not a text.
std::optional<QString> portText(const PortMessage& message, int index);

} // namespace quenlo::lan

Q_DECLARE_METATYPE(quenlo::lan::SendPort)
