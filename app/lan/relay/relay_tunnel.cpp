#include "lan/relay/relay_tunnel.h"

#include "core/errors.h"
#include "lan/relay/relay_wait.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <vector>

namespace quenlo::lan {

// ---------------------------------------------------------------------------------------------
// RelayPipe

namespace {

struct LoopbackAccept {
    std::vector<QtOwned<QTcpSocket>> aside;
    QtOwned<QTcpSocket> accepted;
    quint16 localPort = 0;
    bool done = false; // failed or finished: later arrivals are destroyed
    SharedResult<void> arrived;

    void offer(QtOwned<QTcpSocket> connection)
    {
        if (done || accepted) {
            connection->abort();
            return;
        }
        if (localPort == 0) {
            if (aside.size() < kRelayLoopbackAside)
                aside.push_back(std::move(connection));
            else
                connection->abort();
            return;
        }
        if (connection->peerPort() == localPort && connection->peerAddress().isLoopback()) {
            accepted = std::move(connection);
            arrived.resolve();
        } else {
            connection->abort();
        }
    }

    void dropAside()
    {
        for (auto& c : aside)
            c->abort();
        aside.clear();
    }
};

QCoro::Task<void> waitConnected(QAbstractSocket* socket)
{
    SharedResult<void> connected;
    QObject watch;
    QObject::connect(socket, &QAbstractSocket::connected, &watch, [connected]() mutable { connected.resolve(); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &watch, [connected](QAbstractSocket::SocketError) mutable {
        connected.reject(std::make_exception_ptr(StateError("relay_loopback_failed")));
    });
    QObject::connect(socket, &QObject::destroyed, &watch, [connected]() mutable {
        connected.reject(std::make_exception_ptr(StateError("relay_loopback_failed")));
    });
    if (socket->state() == QAbstractSocket::ConnectedState)
        connected.resolve();
    co_await connected;
}

} // namespace

QCoro::Task<RelayPipe::Opened> RelayPipe::open(std::shared_ptr<RelayHandshake> handshake, Clock& clock,
                                              std::function<void(quint16)> listeningProbe)
{
    QtOwned<QTcpServer> server(new QTcpServer());
    auto state = std::make_shared<LoopbackAccept>();
    QtOwned<QSslSocket> tlsSide;
    std::exception_ptr failure;
    try {
        if (!server->listen(QHostAddress(QHostAddress::LocalHost), 0))
            throw StateError("relay_loopback_failed");
        QTcpServer* raw = server.get();
        QObject::connect(raw, &QTcpServer::newConnection, raw, [raw, state]() {
            while (QTcpSocket* c = raw->nextPendingConnection()) {
                c->setParent(nullptr);
                state->offer(QtOwned<QTcpSocket>(c));
            }
        });
        if (listeningProbe)
            listeningProbe(raw->serverPort());

        tlsSide.reset(new QSslSocket());
        tlsSide->connectToHost(QHostAddress(QHostAddress::LocalHost), raw->serverPort());
        auto connect = boundedRelayWait(waitConnected(tlsSide.get()), clock, kRelayLoopbackMicros,
                                              "relay_loopback_timeout");
        co_await std::move(connect);
        state->localPort = tlsSide->localPort();
        auto aside = std::move(state->aside);
        state->aside.clear();
        for (auto& c : aside)
            state->offer(std::move(c));

        if (!state->accepted) {
            auto arrival = boundedRelayWait(state->arrived.wait(), clock, kRelayLoopbackMicros,
                                                  "relay_loopback_timeout");
            co_await std::move(arrival);
        }
        if (!state->accepted)
            throw StateError("relay_loopback_failed");
    } catch (...) {
        failure = std::current_exception();
    }
    // In every case nothing further is accepted.
    state->done = true;
    state->arrived.reject(std::make_exception_ptr(StateError("relay_loopback_failed")));
    state->dropAside();
    if (server) {
        server->disconnect();
        server->close();
    }
    if (failure) {
        if (tlsSide)
            tlsSide->abort();
        if (state->accepted)
            state->accepted->abort();
        std::rethrow_exception(failure);
    }

    tlsSide->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    state->accepted->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    auto relaySide = SocketRelayChannel::create(QtOwned<QAbstractSocket>(state->accepted.release()));
    std::shared_ptr<RelayPipe> pipe(new RelayPipe(handshake, clock, tlsSide.get(), std::move(relaySide)));
    std::weak_ptr<RelayPipe> weak = pipe;
    handshake->registerPipeClose([weak]() {
        if (auto p = weak.lock())
            p->close();
    });
    co_return Opened{std::move(pipe), std::move(tlsSide)};
}

RelayPipe::RelayPipe(std::shared_ptr<RelayHandshake> handshake, Clock& clock, QSslSocket* tlsSide,
                     std::shared_ptr<SocketRelayChannel> relaySide)
    : handshake_(std::move(handshake)), clock_(clock), tlsSide_(tlsSide), relaySide_(std::move(relaySide))
{
}

RelayPipe::~RelayPipe()
{
    relaySide_->destroy();
}

void RelayPipe::start()
{
    if (closed_ || started_)
        return;
    started_ = true;
    std::weak_ptr<RelayPipe> weak = weak_from_this();
    auto closeIt = [weak]() {
        if (auto self = weak.lock())
            self->close();
    };
    auto closeOnError = [weak](std::exception_ptr) {
        if (auto self = weak.lock())
            self->close();
    };
    relaySide_->incoming().listen(
        [weak](QByteArray chunk) {
            if (auto self = weak.lock())
                forward(self, std::move(chunk), true);
        },
        closeOnError, closeIt);
    handshake_->subscription().listen(
        [weak](QByteArray chunk) {
            if (auto self = weak.lock())
                forward(self, std::move(chunk), false);
        },
        closeOnError, closeIt);
    QByteArray buffered = handshake_->takeBuffered();
    if (!buffered.isEmpty())
        forward(shared_from_this(), std::move(buffered), false); // resumes the relay's bytes when written
    else
        handshake_->subscription().resume();
}

QCoro::Task<void> RelayPipe::forward(std::shared_ptr<RelayPipe> self, QByteArray chunk, bool toRelay)
{
    if (self->closed_)
        co_return;
    RelayStream<QByteArray>& source = toRelay ? self->relaySide_->incoming() : self->handshake_->subscription();
    RelayByteChannel& destination = toRelay ? self->handshake_->channel() : static_cast<RelayByteChannel&>(*self->relaySide_);
    // One chunk in flight per direction: the source waits until this one is written out.
    source.pause();
    bool ok = true;
    try {
        destination.add(std::move(chunk));
        auto written = boundedRelayWait(destination.flushed(), self->clock_, kRelayForwardMicros,
                                              "relay_forward_timeout");
        co_await std::move(written);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        self->close();
        co_return;
    }
    if (!self->closed_)
        source.resume();
}

void RelayPipe::close()
{
    if (closed_)
        return;
    auto self = weak_from_this().lock();
    closed_ = true;
    closedSignal_.resolve();
    if (tlsSide_)
        tlsSide_->abort();
    relaySide_->destroy();
    handshake_->close();
}

// ---------------------------------------------------------------------------------------------
// RelayConnection

RelayConnection::RelayConnection(QtOwned<QSslSocket> socket, std::shared_ptr<RelayPipe> pipe)
    : socket_(std::move(socket)), guard_(socket_.get()), pipe_(std::move(pipe))
{
}

RelayConnection::~RelayConnection() = default;

QtOwned<QSslSocket> RelayConnection::takeSocket()
{
    return std::move(socket_);
}

void RelayConnection::close()
{
    if (guard_)
        guard_->abort();
    pipe_->close();
}

// ---------------------------------------------------------------------------------------------
// RelayHostConnection

std::shared_ptr<RelayHostConnection> RelayHostConnection::create(std::shared_ptr<RelayHandshake> handshake, Clock& clock)
{
    return std::shared_ptr<RelayHostConnection>(new RelayHostConnection(std::move(handshake), clock));
}

RelayHostConnection::RelayHostConnection(std::shared_ptr<RelayHandshake> handshake, Clock& clock)
    : handshake_(std::move(handshake)), clock_(clock)
{
}

RelayHostConnection::~RelayHostConnection() = default;

QCoro::Task<std::shared_ptr<RelayConnection>> RelayHostConnection::accept(QSslConfiguration serverContext)
{
    if (accepting_ || closed_)
        throw StateError("relay_host_not_available");
    accepting_ = true;
    auto running = run(shared_from_this(), std::move(serverContext));
    co_return co_await std::move(running);
}

QCoro::Task<std::shared_ptr<RelayConnection>> RelayHostConnection::run(std::shared_ptr<RelayHostConnection> self,
                                                                      QSslConfiguration serverContext)
{
    std::exception_ptr failure;
    std::shared_ptr<RelayConnection> connection;
    try {
        auto pairedWait = boundedRelayWait<bool>(self->handshake_->paired().wait(), self->clock_, kRelayPairWaitMicros,
                                                 "relay_pair_timeout");
        const bool paired = co_await std::move(pairedWait);
        if (!paired || self->closed_)
            throw StateError("relay_not_paired");

        auto opening = RelayPipe::open(self->handshake_, self->clock_, self->probe_);
        RelayPipe::Opened opened = co_await std::move(opening);
        self->pipe_ = opened.pipe;
        // Closed meanwhile, or the room ended while the pair came up (the pipe then closed at once).
        if (self->closed_ || opened.pipe->isClosed()) {
            opened.pipe->close();
            throw StateError("relay_closed");
        }

        QSslSocket* tls = opened.tlsSide.get();
        QSslConfiguration config = serverContext;
        config.setPeerVerifyMode(QSslSocket::VerifyNone); // no client certificate is asked for
        tls->setSslConfiguration(config);
        SharedResult<void> encrypted;
        QObject watch;
        QObject::connect(tls, &QSslSocket::encrypted, &watch, [encrypted]() mutable { encrypted.resolve(); });
        QObject::connect(tls, &QAbstractSocket::errorOccurred, &watch, [encrypted](QAbstractSocket::SocketError) mutable {
            encrypted.reject(std::make_exception_ptr(StateError("relay_inner_tls_failed")));
        });
        QObject::connect(tls, &QAbstractSocket::disconnected, &watch, [encrypted]() mutable {
            encrypted.reject(std::make_exception_ptr(StateError("relay_inner_tls_failed")));
        });
        tls->startServerEncryption();
        opened.pipe->start();

        auto handshakeWait = boundedRelayWait(encrypted.wait(), self->clock_, kRelayInnerTlsMicros,
                                                    "relay_inner_tls_timeout");
        std::exception_ptr tlsFailure;
        try {
            co_await std::move(handshakeWait);
        } catch (...) {
            tlsFailure = std::current_exception();
        }
        // Settle the signal in every case, so nothing stays parked on it.
        encrypted.reject(std::make_exception_ptr(StateError("relay_closed")));
        if (tlsFailure)
            std::rethrow_exception(tlsFailure);
        if (self->closed_ || opened.pipe->isClosed()) {
            tls->abort();
            throw StateError("relay_closed");
        }
        connection = std::make_shared<RelayConnection>(std::move(opened.tlsSide), opened.pipe);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        self->close();
        std::rethrow_exception(failure);
    }
    co_return connection;
}

void RelayHostConnection::close()
{
    if (closed_)
        return;
    auto self = weak_from_this().lock();
    closed_ = true;
    if (pipe_)
        pipe_->close();
    handshake_->close();
}

} // namespace quenlo::lan
