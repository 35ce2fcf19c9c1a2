#pragma once
// Shared pieces of the fuzz targets that drive live Qt objects: one application object for the
// whole run, event pumping with a bound, chunking of an input stream, and WebSocket clients
// connected over loopback to a server held for the run.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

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
    struct Pool {
        QWebSocketServer server{QStringLiteral("fuzz"), QWebSocketServer::NonSecureMode};
        std::deque<std::unique_ptr<QWebSocket>> peers;
        std::deque<QWebSocket*> ready;
        Pool()
        {
            if (!server.listen(QHostAddress(QHostAddress::LocalHost), 0))
                violated("fuzz", "cannot listen on loopback");
            QObject::connect(&server, &QWebSocketServer::newConnection, &server, [this] {
                while (server.hasPendingConnections())
                    peers.emplace_back(server.nextPendingConnection());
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
