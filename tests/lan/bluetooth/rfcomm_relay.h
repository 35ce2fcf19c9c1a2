#pragma once
// The phone's side of a fake RFCOMM link as an ordinary TCP port: a phone (a TLS client, the phone
// simulator) connects to port() on 127.0.0.1, and its bytes are relayed into the FakeRfcommPeer
// that the bridge reads, and what the bridge writes to the peer back to the phone. Either end
// closing closes the other.
#include "fakes/fake_socket_api.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace quenlo::test {

class RfcommRelay : public QObject {
    Q_OBJECT
public:
    explicit RfcommRelay(std::shared_ptr<FakeRfcommPeer> peer);
    ~RfcommRelay() override;

    quint16 port() const { return server_.serverPort(); }
    bool phoneConnected() const { return socket_ != nullptr; }
    bool closed() const { return closed_; }

private:
    void pump();

    std::shared_ptr<FakeRfcommPeer> peer_;
    QTcpServer server_;
    QPointer<QTcpSocket> socket_;
    QTimer timer_;
    bool closed_ = false;
};

} // namespace quenlo::test
