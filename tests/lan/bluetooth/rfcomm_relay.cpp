#include "rfcomm_relay.h"

#include <QHostAddress>

namespace quenlo::test {

RfcommRelay::RfcommRelay(std::shared_ptr<FakeRfcommPeer> peer) : peer_(std::move(peer))
{
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this]() {
        auto* socket = server_.nextPendingConnection();
        if (socket == nullptr)
            return;
        if (socket_ != nullptr || closed_) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        socket_ = socket;
        socket_->setParent(this);
        connect(socket_, &QTcpSocket::readyRead, this, [this]() { pump(); });
        connect(socket_, &QTcpSocket::disconnected, this, [this]() {
            pump();
            peer_->close();
            closed_ = true;
        });
        server_.close();
    });
    timer_.setInterval(2);
    connect(&timer_, &QTimer::timeout, this, [this]() { pump(); });
    timer_.start();
}

RfcommRelay::~RfcommRelay()
{
    if (socket_ != nullptr)
        socket_->abort();
}

void RfcommRelay::pump()
{
    if (socket_ == nullptr)
        return;
    if (socket_->bytesAvailable() > 0)
        peer_->send(socket_->readAll());
    const QByteArray toPhone = peer_->takeReceived();
    if (!toPhone.isEmpty())
        socket_->write(toPhone);
    if (peer_->closedByComputer() && !closed_) {
        closed_ = true;
        socket_->flush();
        socket_->disconnectFromHost();
    }
}

} // namespace quenlo::test
