#include "fakes/fake_relay.h"

#include "core/errors.h"
#include "fakes/relay_test_certs.h"
#include "lan/relay/relay_packet.h"

#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <map>

namespace quenlo::test {

using lan::RelayPacket;
using lan::RelayPacketDecoder;
using lan::RelayPacketKind;

namespace {

QByteArray lineOf(const Json& message)
{
    const std::string text = dumpJson(message) + "\n";
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

QByteArray dataPackets(const QByteArray& bytes)
{
    QByteArray out;
    for (qsizetype at = 0; at < bytes.size(); at += lan::kRelayDataPayloadLimit)
        out += RelayPacket::encode(RelayPacketKind::data,
                                   QByteArrayView(bytes).sliced(at, std::min<qsizetype>(lan::kRelayDataPayloadLimit, bytes.size() - at)));
    return out;
}

} // namespace

struct FakeRelay::Impl {
    struct HostLink;

    struct PhoneLink {
        QPointer<QTcpSocket> socket;
        QByteArray buffer;
        bool joined = false;
        bool waitingFirstBytes = false;
        std::weak_ptr<HostLink> host;
    };

    struct HostLink {
        QPointer<QWebSocket> ws;
        QPointer<QSslSocket> tls;
        std::shared_ptr<Room> room = std::make_shared<Room>();
        QByteArray lineBuffer;
        std::unique_ptr<RelayPacketDecoder> decoder;
        bool joined = false;
        std::shared_ptr<PhoneLink> phone;
        Behaviour behaviour;

        bool open() const { return (ws && ws->state() == QAbstractSocket::ConnectedState) || (tls && tls->state() == QAbstractSocket::ConnectedState); }
        void sendRaw(const QByteArray& bytes)
        {
            if (ws)
                ws->sendBinaryMessage(bytes);
            else if (tls)
                tls->write(bytes);
        }
        void abort()
        {
            room->closed = true;
            if (ws)
                ws->abort();
            if (tls)
                tls->abort();
        }
    };

    FakeRelay* owner = nullptr;
    std::unique_ptr<QWebSocketServer> wss;
    std::unique_ptr<QSslServer> tlsServer;
    std::unique_ptr<QTcpServer> phoneServer;
    std::vector<std::shared_ptr<HostLink>> hosts;
    std::vector<std::shared_ptr<PhoneLink>> phones;

    std::shared_ptr<HostLink> find(const std::string& room) const
    {
        for (auto it = hosts.rbegin(); it != hosts.rend(); ++it)
            if ((*it)->joined && (*it)->room->id == room)
                return *it;
        return nullptr;
    }

    void sendMessage(HostLink& host, const Json& message)
    {
        if (host.room->version == 2)
            host.sendRaw(RelayPacket::control(message));
        else
            host.sendRaw(lineOf(message));
    }

    Json pairedFor(const HostLink& host) const
    {
        if (host.behaviour.pairedMessage)
            return *host.behaviour.pairedMessage;
        Json paired = {{"kind", "paired"}};
        if (host.room->version == 2 && host.behaviour.renewalEpoch)
            paired["accountRenewalEpoch"] = *host.behaviour.renewalEpoch;
        return paired;
    }

    // "paired" and, right behind it in the same message, the first tunnel bytes.
    void sendPaired(HostLink& host, const QByteArray& firstBytes)
    {
        host.room->paired = true;
        const Json paired = pairedFor(host);
        QByteArray message;
        if (host.room->version == 2) {
            message = RelayPacket::control(paired);
            if (!firstBytes.isEmpty())
                message += dataPackets(firstBytes);
        } else {
            message = lineOf(paired) + firstBytes;
        }
        host.room->pairedWire = message;
        host.sendRaw(message);
    }

    void tunnelToHost(HostLink& host, const QByteArray& bytes)
    {
        if (bytes.isEmpty())
            return;
        // One packet (version 2) or one message of at most 64 KiB at a time, as a relay would.
        for (qsizetype at = 0; at < bytes.size(); at += lan::kRelayDataPayloadLimit) {
            const QByteArray piece = bytes.mid(at, lan::kRelayDataPayloadLimit);
            host.sendRaw(host.room->version == 2 ? dataPackets(piece) : piece);
        }
    }

    void tunnelToPhone(HostLink& host, const QByteArray& bytes)
    {
        host.room->tunnelBytesFromHost += bytes.size();
        if (host.phone && host.phone->socket)
            host.phone->socket->write(bytes);
    }

    void onJoin(const std::shared_ptr<HostLink>& host, const Json& join)
    {
        host->joined = true;
        host->room->join = join;
        host->room->id = jsonString(join, "room").value_or("");
        const Behaviour& b = host->behaviour;
        if (b.closeAfterJoin) {
            host->abort();
            return;
        }
        if (b.silent)
            return;
        if (b.rawAfterJoin) {
            host->sendRaw(*b.rawAfterJoin);
            return;
        }
        if (b.sendWaiting)
            sendMessage(*host, b.waitingMessage.value_or(Json{{"kind", "waiting"}}));
    }

    void onHostBytes(const std::shared_ptr<HostLink>& host, const QByteArray& bytes)
    {
        if (host->room->firstWire.isEmpty())
            host->room->firstWire = bytes;
        if (host->room->version == 2) {
            try {
                host->decoder->add(bytes);
            } catch (const std::exception&) {
                host->abort();
            }
            return;
        }
        if (host->joined) {
            tunnelToPhone(*host, bytes);
            return;
        }
        host->lineBuffer += bytes;
        const qsizetype end = host->lineBuffer.indexOf('\n');
        if (end < 0)
            return;
        const QByteArray line = host->lineBuffer.left(end);
        const QByteArray rest = host->lineBuffer.mid(end + 1);
        host->lineBuffer.clear();
        try {
            onJoin(host, parseJsonStrict(line.toStdString()));
        } catch (const std::exception&) {
            host->abort();
            return;
        }
        if (!rest.isEmpty())
            tunnelToPhone(*host, rest);
    }

    void onHostPacket(const std::weak_ptr<HostLink>& weak, RelayPacket packet)
    {
        auto host = weak.lock();
        if (!host)
            return;
        if (packet.kind == RelayPacketKind::data) {
            tunnelToPhone(*host, packet.payload);
            return;
        }
        Json message = RelayPacket::readControl(packet);
        if (!host->joined)
            onJoin(host, message);
        else
            host->room->controls.push_back(std::move(message));
    }

    void hostClosed(const std::shared_ptr<HostLink>& host)
    {
        host->room->closed = true;
        if (host->phone && host->phone->socket)
            host->phone->socket->disconnectFromHost();
    }

    std::shared_ptr<HostLink> addHost(int version, bool overTls, const QString& path)
    {
        auto host = std::make_shared<HostLink>();
        host->behaviour = owner->behaviour;
        host->room->version = version;
        host->room->overTls = overTls;
        host->room->path = path;
        std::weak_ptr<HostLink> weak = host;
        host->decoder = std::make_unique<RelayPacketDecoder>([this, weak](RelayPacket p) { onHostPacket(weak, std::move(p)); });
        hosts.push_back(host);
        return host;
    }

    void onWebSocket(QWebSocket* ws)
    {
        const QString path = ws->requestUrl().path();
        const int version = path == QLatin1String("/relay/v2") ? 2 : 1;
        auto host = addHost(version, false, path);
        host->ws = ws;
        std::weak_ptr<HostLink> weak = host;
        QObject::connect(ws, &QWebSocket::binaryMessageReceived, ws, [this, weak](const QByteArray& message) {
            if (auto h = weak.lock())
                onHostBytes(h, message);
        });
        QObject::connect(ws, &QWebSocket::disconnected, ws, [this, weak, ws]() {
            if (auto h = weak.lock())
                hostClosed(h);
            ws->deleteLater();
        });
    }

    void onTlsSocket(QSslSocket* socket)
    {
        auto host = addHost(1, true, QString());
        host->tls = socket;
        std::weak_ptr<HostLink> weak = host;
        QObject::connect(socket, &QIODevice::readyRead, socket, [this, weak, socket]() {
            if (auto h = weak.lock())
                onHostBytes(h, socket->readAll());
        });
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, [this, weak, socket]() {
            if (auto h = weak.lock())
                hostClosed(h);
            socket->deleteLater();
        });
        if (socket->bytesAvailable() > 0)
            onHostBytes(host, socket->readAll());
    }

    void onPhoneBytes(const std::shared_ptr<PhoneLink>& phone)
    {
        phone->buffer += phone->socket->readAll();
        if (!phone->joined) {
            const qsizetype end = phone->buffer.indexOf('\n');
            if (end < 0)
                return;
            Json join;
            try {
                join = parseJsonStrict(phone->buffer.left(end).toStdString());
            } catch (const std::exception&) {
                phone->socket->abort();
                return;
            }
            phone->buffer.remove(0, end + 1);
            auto host = find(jsonString(join, "room").value_or(""));
            if (!host || host->room->paired || !host->open() || jsonString(join, "role") != "phone") {
                phone->socket->abort();
                return;
            }
            phone->joined = true;
            phone->host = host;
            host->phone = phone;
            phone->socket->write(lineOf(Json{{"kind", "paired"}}));
            if (host->behaviour.coalesceFirstBytes && phone->buffer.isEmpty()) {
                phone->waitingFirstBytes = true;
                return;
            }
            sendPaired(*host, phone->buffer);
            phone->buffer.clear();
            return;
        }
        auto host = phone->host.lock();
        if (!host) {
            phone->socket->abort();
            return;
        }
        if (phone->waitingFirstBytes) {
            if (phone->buffer.isEmpty())
                return;
            phone->waitingFirstBytes = false;
            sendPaired(*host, phone->buffer);
            phone->buffer.clear();
            return;
        }
        tunnelToHost(*host, phone->buffer);
        phone->buffer.clear();
    }

    void onPhone(QTcpSocket* socket)
    {
        auto phone = std::make_shared<PhoneLink>();
        phone->socket = socket;
        phones.push_back(phone);
        std::weak_ptr<PhoneLink> weak = phone;
        QObject::connect(socket, &QIODevice::readyRead, socket, [this, weak]() {
            if (auto p = weak.lock())
                onPhoneBytes(p);
        });
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, [weak, socket]() {
            if (auto p = weak.lock())
                if (auto h = p->host.lock())
                    h->abort();
            socket->deleteLater();
        });
    }
};

FakeRelay::FakeRelay(const RelayTestCa& ca) : impl_(std::make_unique<Impl>())
{
    impl_->owner = this;
    const TestCertificate serverCert = ca.issue({QStringLiteral("localhost")}, {QHostAddress(QHostAddress::LocalHost)});
    QSslConfiguration config = serverCert.serverConfiguration();

    impl_->wss = std::make_unique<QWebSocketServer>(QStringLiteral("fake-relay"), QWebSocketServer::SecureMode);
    impl_->wss->setSslConfiguration(config);
    if (!impl_->wss->listen(QHostAddress(QHostAddress::LocalHost), 0))
        throw std::runtime_error("fake relay: wss listen failed");
    Impl* impl = impl_.get();
    QObject::connect(impl_->wss.get(), &QWebSocketServer::newConnection, impl_->wss.get(), [impl]() {
        while (QWebSocket* ws = impl->wss->nextPendingConnection())
            impl->onWebSocket(ws);
    });

    impl_->tlsServer = std::make_unique<QSslServer>();
    impl_->tlsServer->setSslConfiguration(config);
    if (!impl_->tlsServer->listen(QHostAddress(QHostAddress::LocalHost), 0))
        throw std::runtime_error("fake relay: tls listen failed");
    QObject::connect(impl_->tlsServer.get(), &QTcpServer::pendingConnectionAvailable, impl_->tlsServer.get(), [impl]() {
        while (QTcpSocket* s = impl->tlsServer->nextPendingConnection())
            if (auto* ssl = qobject_cast<QSslSocket*>(s))
                impl->onTlsSocket(ssl);
    });

    impl_->phoneServer = std::make_unique<QTcpServer>();
    if (!impl_->phoneServer->listen(QHostAddress(QHostAddress::LocalHost), 0))
        throw std::runtime_error("fake relay: phone listen failed");
    QObject::connect(impl_->phoneServer.get(), &QTcpServer::newConnection, impl_->phoneServer.get(), [impl]() {
        while (QTcpSocket* s = impl->phoneServer->nextPendingConnection())
            impl->onPhone(s);
    });
}

FakeRelay::~FakeRelay()
{
    for (auto& h : impl_->hosts) {
        if (h->ws) {
            h->ws->disconnect();
            h->ws->abort();
            h->ws->deleteLater();
        }
        if (h->tls) {
            h->tls->disconnect();
            h->tls->abort();
            h->tls->deleteLater();
        }
    }
    for (auto& p : impl_->phones) {
        if (p->socket) {
            p->socket->disconnect();
            p->socket->abort();
            p->socket->deleteLater();
        }
    }
}

QString FakeRelay::wssEndpoint(const QString& path) const
{
    return QStringLiteral("wss://127.0.0.1:%1%2").arg(impl_->wss->serverPort()).arg(path);
}

QString FakeRelay::tlsEndpoint() const
{
    return QStringLiteral("tls://127.0.0.1:%1").arg(impl_->tlsServer->serverPort());
}

quint16 FakeRelay::phonePort() const
{
    return impl_->phoneServer->serverPort();
}

std::vector<std::shared_ptr<FakeRelay::Room>> FakeRelay::rooms() const
{
    std::vector<std::shared_ptr<Room>> out;
    for (auto& h : impl_->hosts)
        if (h->joined)
            out.push_back(h->room);
    return out;
}

std::shared_ptr<FakeRelay::Room> FakeRelay::room(const std::string& id) const
{
    auto host = impl_->find(id);
    return host ? host->room : nullptr;
}

int FakeRelay::hostConnections() const
{
    return static_cast<int>(impl_->hosts.size());
}

int FakeRelay::openHostConnections() const
{
    int open = 0;
    for (auto& h : impl_->hosts)
        if (h->open())
            ++open;
    return open;
}

void FakeRelay::sendToHost(const std::string& room, const Json& message)
{
    if (auto host = impl_->find(room))
        impl_->sendMessage(*host, message);
}

void FakeRelay::sendRawToHost(const std::string& room, const QByteArray& bytes)
{
    if (auto host = impl_->find(room))
        host->sendRaw(bytes);
}

Json FakeRelay::challenge(const std::string& room, const std::string& nonce)
{
    auto host = impl_->find(room);
    if (!host)
        return Json();
    Json message = Json::object();
    message["kind"] = "account_renew_challenge";
    message["session"] = room;
    message["epoch"] = host->behaviour.renewalEpoch.value_or("");
    message["nonce"] = nonce;
    impl_->sendMessage(*host, message);
    return message;
}

void FakeRelay::sendRenewResult(const std::string& room, const std::string& nonce, bool accepted)
{
    auto host = impl_->find(room);
    if (!host)
        return;
    Json message = Json::object();
    message["kind"] = "account_renew_result";
    message["session"] = room;
    message["epoch"] = host->behaviour.renewalEpoch.value_or("");
    message["nonce"] = nonce;
    message["accepted"] = accepted;
    impl_->sendMessage(*host, message);
}

void FakeRelay::pairWithoutPhone(const std::string& room, const QByteArray& firstBytes)
{
    if (auto host = impl_->find(room))
        impl_->sendPaired(*host, firstBytes);
}

void FakeRelay::closeRoom(const std::string& room)
{
    if (auto host = impl_->find(room)) {
        host->abort();
        if (host->phone && host->phone->socket)
            host->phone->socket->abort();
    }
}

} // namespace quenlo::test
