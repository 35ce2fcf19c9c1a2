#pragma once
// Shared pieces of the fuzz targets that drive live Qt objects: one application object for the
// whole run, event pumping with a bound, chunking of an input stream, and WebSocket clients
// connected over loopback to a server held for the run.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QPointer>
#include <QUrl>
#include <QWebSocket>
#include <QCryptographicHash>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace quenlo::fuzz {

[[noreturn]] inline void violated(const char* target, const char* what)
{
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

inline QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// Runs events until done() or the limit passes; whether done() held.
inline bool pumpUntil(const std::function<bool()>& done, int limitMillis)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMillis)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

inline void pumpBriefly()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Cuts the stream into chunks whose sizes follow the seed (0: one chunk).
inline std::vector<std::string_view> chunksOf(std::string_view stream, std::uint32_t seed)
{
    std::vector<std::string_view> chunks;
    std::size_t pos = 0;
    std::uint32_t state = seed;
    while (pos < stream.size()) {
        std::size_t length = stream.size() - pos;
        if (seed != 0) {
            state = state * 1103515245u + 12345u;
            length = std::min<std::size_t>(length, 1 + (state >> 16) % 97);
        }
        chunks.push_back(stream.substr(pos, length));
        pos += length;
    }
    return chunks;
}

// A WebSocket client connected over loopback; the caller owns it. The server side of each
// connection never sends anything. Connections are opened in batches (a loopback WebSocket
// handshake takes several event-loop turns; many at once cost little more than one).
inline QWebSocket* connectedWebSocket()
{
    // The server side is a bare TCP server that answers the opening handshake and then stays
    // silent: far quicker to set up than a full WebSocket server, and the client under test is
    // the real QWebSocket either way.
    struct Pool {
        QTcpServer server;
        std::deque<std::unique_ptr<QTcpSocket>> peers;
        std::deque<QWebSocket*> ready;
        Pool()
        {
            if (!server.listen(QHostAddress(QHostAddress::LocalHost), 0))
                violated("fuzz", "cannot listen on loopback");
            QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
                while (server.hasPendingConnections()) {
                    QTcpSocket* peer = server.nextPendingConnection();
                    peers.emplace_back(peer);
                    peer->setParent(nullptr);
                    QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer] {
                        if (peer->property("answered").toBool())
                            return; // frames from the client: ignored
                        QByteArray head = peer->property("head").toByteArray() + peer->readAll();
                        const auto end = head.indexOf("\r\n\r\n");
                        if (end < 0) {
                            peer->setProperty("head", head);
                            return;
                        }
                        QByteArray key;
                        for (const QByteArray& line : head.left(end).split('\n'))
                            if (line.toLower().startsWith("sec-websocket-key:"))
                                key = line.mid(18).trimmed();
                        const QByteArray accept =
                            QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                                .toBase64();
                        peer->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Accept: "
                                    + accept + "\r\n\r\n");
                        peer->setProperty("answered", true);
                    });
                }
            });
        }
    };
    constexpr std::size_t kBatch = 64;
    static Pool* pool = new Pool();
    if (pool->ready.empty()) {
        // Peers of clients handed out long ago (and long destroyed) go.
        while (pool->peers.size() > 2 * kBatch)
            pool->peers.pop_front();
        std::vector<QWebSocket*> batch;
        for (std::size_t i = 0; i < kBatch; ++i) {
            auto* client = new QWebSocket();
            client->setProxy(QNetworkProxy::NoProxy);
            client->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(pool->server.serverPort())));
            batch.push_back(client);
        }
        const bool connected = pumpUntil(
            [&] {
                return std::all_of(batch.begin(), batch.end(),
                                   [](QWebSocket* c) { return c->state() == QAbstractSocket::ConnectedState; });
            },
            10000);
        if (!connected)
            violated("fuzz", "loopback WebSockets did not connect");
        pool->ready.assign(batch.begin(), batch.end());
    }
    QWebSocket* client = pool->ready.front();
    pool->ready.pop_front();
    return client;
}

} // namespace quenlo::fuzz
