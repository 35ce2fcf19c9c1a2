#include "lan/relay/relay_connector.h"

#include "core/errors.h"
#include "core/random_id.h"
#include "lan/identity/connection_account_lease.h"
#include "lan/relay/relay_wait.h"

namespace quenlo::lan {

QCoro::Task<QtHandoff<QWebSocket>> dialRelayWebSocket(QUrl url, QSslConfiguration tls)
{
    auto box = std::make_shared<QtOwned<QWebSocket>>(new QWebSocket());
    QWebSocket* ws = box->get();
    ws->setSslConfiguration(tls);
    ws->setMaxAllowedIncomingMessageSize(kWebSocketMessageLimit);
    ws->setMaxAllowedIncomingFrameSize(kWebSocketMessageLimit);
    SharedResult<void> opened;
    QObject watch;
    QObject::connect(ws, &QWebSocket::connected, &watch, [opened]() mutable { opened.resolve(); });
    QObject::connect(ws, &QWebSocket::disconnected, &watch, [opened]() mutable {
        opened.reject(std::make_exception_ptr(StateError("relay_dial_failed")));
    });
    QObject::connect(ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &watch,
                     [opened](QAbstractSocket::SocketError) mutable {
                         opened.reject(std::make_exception_ptr(StateError("relay_dial_failed")));
                     });
    ws->open(url);
    co_await opened;
    co_return box;
}

QCoro::Task<QtHandoff<QSslSocket>> dialRelayTls(QString host, quint16 port, QSslConfiguration tls)
{
    auto box = std::make_shared<QtOwned<QSslSocket>>(new QSslSocket());
    QSslSocket* socket = box->get();
    socket->setSslConfiguration(tls);
    SharedResult<void> encrypted;
    QObject watch;
    QObject::connect(socket, &QSslSocket::encrypted, &watch, [encrypted]() mutable { encrypted.resolve(); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &watch, [encrypted](QAbstractSocket::SocketError) mutable {
        encrypted.reject(std::make_exception_ptr(StateError("relay_dial_failed")));
    });
    QObject::connect(socket, &QAbstractSocket::disconnected, &watch, [encrypted]() mutable {
        encrypted.reject(std::make_exception_ptr(StateError("relay_dial_failed")));
    });
    socket->connectToHostEncrypted(host, port);
    co_await encrypted;
    co_return box;
}

RelayConnector::RelayConnector(std::string_view endpoint, RelayAccountProvider provider, Clock& clock,
                               RelayConnectorOptions options)
    : endpoint_(RelayEndpoint::parse(endpoint)), provider_(std::move(provider)), clock_(clock),
      options_(std::move(options))
{
    if (!options_.dialWebSocket) {
        options_.dialWebSocket = [tls = options_.tls](QUrl url) { return dialRelayWebSocket(std::move(url), tls); };
    }
    if (!options_.dialTls) {
        options_.dialTls = [tls = options_.tls](QString host, quint16 port) {
            return dialRelayTls(std::move(host), port, tls);
        };
    }
}

Json RelayConnector::joinMessage(int version, const std::string& roomId, const std::string& token, bool allowGuests)
{
    Json join = Json::object();
    join["v"] = version;
    join["kind"] = "join";
    join["role"] = "host";
    join["room"] = roomId;
    join["token"] = token;
    if (allowGuests)
        join["allowGamepadGuests"] = true;
    if (version == 2)
        join["accountRenewal"] = true;
    return join;
}

QCoro::Task<std::shared_ptr<RelayHostConnection>> RelayConnector::publish(std::string roomId, AccountSession session,
                                                                         bool allowGuests,
                                                                         std::function<bool()> isCancelled)
{
    if (!isCancelled)
        isCancelled = [] { return false; };
    if (isCancelled())
        throw StateError("relay_cancelled");
    if (!session.verified() || !isAccountToken(session.idToken()) || !isRandomId(roomId))
        throw FormatError("invalid_relay_join");

    // The connector may go away while this runs; keep what is needed after the first wait.
    Clock& clock = clock_;
    const RelayEndpoint endpoint = endpoint_;
    const RelayAccountProvider provider = provider_;
    std::shared_ptr<RelayByteChannel> channel;
    std::shared_ptr<FramedRelayChannel> framed;
    if (endpoint.transport == RelayTransport::webSocket) {
        auto dial = boundedRelayWait<QtHandoff<QWebSocket>>(
            options_.dialWebSocket(endpoint.url), clock, kRelayDialMicros, "relay_dial_timeout", isCancelled,
            "relay_cancelled", [](QtHandoff<QWebSocket> late) {
                if (late && *late)
                    (*late)->close();
            });
        QtHandoff<QWebSocket> box = co_await std::move(dial);
        auto socketChannel = WebSocketRelayChannel::create(std::move(*box), clock);
        if (endpoint.framed()) {
            framed = FramedRelayChannel::create(socketChannel, clock);
            channel = framed;
        } else {
            channel = socketChannel;
        }
    } else {
        auto dial = boundedRelayWait<QtHandoff<QSslSocket>>(
            options_.dialTls(endpoint.host, endpoint.port), clock, kRelayDialMicros, "relay_dial_timeout", isCancelled,
            "relay_cancelled", [](QtHandoff<QSslSocket> late) {
                if (late && *late)
                    (*late)->abort();
            });
        QtHandoff<QSslSocket> box = co_await std::move(dial);
        (*box)->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        channel = SocketRelayChannel::create(QtOwned<QAbstractSocket>(box->release()));
    }

    auto handshake = RelayHandshake::create(clock, channel, framed, roomId, session.uid(),
                                            framed ? provider : RelayAccountProvider{});
    std::exception_ptr failure;
    try {
        if (isCancelled())
            throw StateError("relay_cancelled");
        const Json join = joinMessage(endpoint.version, roomId, session.idToken(), allowGuests);
        if (framed) {
            framed->sendControl(join);
        } else {
            const std::string line = dumpJson(join) + "\n";
            channel->add(QByteArray(line.data(), static_cast<qsizetype>(line.size())));
        }
        auto waiting = boundedRelayWait<bool>(handshake->joined().wait(), clock, kRelayWaitingMicros,
                                              "relay_wait_timeout", isCancelled, "relay_cancelled");
        const bool joined = co_await std::move(waiting);
        if (!joined)
            throw StateError("relay_rejected");
        if (isCancelled())
            throw StateError("relay_cancelled");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        handshake->close();
        std::rethrow_exception(failure);
    }
    co_return RelayHostConnection::create(handshake, clock);
}

} // namespace quenlo::lan
