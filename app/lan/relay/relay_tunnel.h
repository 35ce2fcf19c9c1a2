#pragma once
// The relay tunnel: once the relay server has paired a phone with a room, the phone's TLS
// connection arrives as bytes on the relay channel. The computer ends that TLS session with its
// own host identity on one end of a loopback socket pair and pumps the relay bytes through the
// other end; the session host then sees the phone as a TLS peer at 127.0.0.1.
//
// Qt cannot start a TLS server on a socket whose first bytes were already received elsewhere, so
// the bytes that came with "paired" are not handed to the TLS server directly: the pump writes
// them into the loopback pair first, ahead of everything else, so they reach the TLS server first
// and in order.
#include "core/clock.h"
#include "core/shared_result.h"
#include "lan/relay/relay_handshake.h"

#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace quenlo::lan {

constexpr std::int64_t kRelayPairWaitMicros = 120 * kMicrosPerSecond;
constexpr std::int64_t kRelayLoopbackMicros = 2 * kMicrosPerSecond;
constexpr std::int64_t kRelayInnerTlsMicros = 8 * kMicrosPerSecond;
constexpr std::int64_t kRelayForwardMicros = 5 * kMicrosPerSecond;
// Connections to the loopback listener kept aside until the tunnel's own connecting end is known.
constexpr std::size_t kRelayLoopbackAside = 8;

// The loopback socket pair of one tunnel and the two pumps between it and the relay channel.
class RelayPipe : public std::enable_shared_from_this<RelayPipe> {
public:
    struct Opened;
    // Binds a loopback listener, connects to it and accepts only that connection.
    static QCoro::Task<Opened> open(std::shared_ptr<RelayHandshake> handshake, Clock& clock,
                                    std::function<void(quint16)> listeningProbe);
    ~RelayPipe();

    // Starts pumping: relay-side socket to relay channel, and the relay's bytes (first those the
    // handshake still buffers) into the relay-side socket. Nothing happens once closed.
    void start();
    void close();
    bool isClosed() const { return closed_; }
    // Completes once when the pipe closes.
    SharedResult<void> closed() const { return closedSignal_; }

private:
    RelayPipe(std::shared_ptr<RelayHandshake> handshake, Clock& clock, QSslSocket* tlsSide,
              std::shared_ptr<SocketRelayChannel> relaySide);
    static QCoro::Task<void> forward(std::shared_ptr<RelayPipe> self, QByteArray chunk, bool toRelay);

    std::shared_ptr<RelayHandshake> handshake_;
    Clock& clock_;
    QPointer<QSslSocket> tlsSide_; // owned by the tunnel's holder; destroyed (aborted) on close
    std::shared_ptr<SocketRelayChannel> relaySide_;
    SharedResult<void> closedSignal_;
    bool started_ = false;
    bool closed_ = false;
};

struct RelayPipe::Opened {
    std::shared_ptr<RelayPipe> pipe;
    QtOwned<QSslSocket> tlsSide; // the connecting end, plain so far
};

// One established tunnel: the server-side TLS socket and its pipe.
class RelayConnection {
public:
    RelayConnection(QtOwned<QSslSocket> socket, std::shared_ptr<RelayPipe> pipe);
    ~RelayConnection();

    // The TLS socket while this connection still owns it.
    QSslSocket* socket() const { return socket_.get(); }
    // Hands the TLS socket over (to the session host). close() still destroys it while it lives.
    QtOwned<QSslSocket> takeSocket();
    // Completes when the tunnel has ended (phone gone, relay closed, write stalled, closed here).
    SharedResult<void> closed() const { return pipe_->closed(); }
    // Destroys the TLS socket and closes the pipe (and with it the relay room).
    void close();

private:
    QtOwned<QSslSocket> socket_;
    QPointer<QSslSocket> guard_;
    std::shared_ptr<RelayPipe> pipe_;
};

// One published room, from acknowledgement until the phone's tunnel is up.
class RelayHostConnection : public std::enable_shared_from_this<RelayHostConnection> {
public:
    static std::shared_ptr<RelayHostConnection> create(std::shared_ptr<RelayHandshake> handshake, Clock& clock);
    ~RelayHostConnection();

    // Waits (120 s) for the phone, opens the pipe and runs the phone's TLS handshake (8 s) with
    // the given server context (the host identity's); no client certificate is asked for.
    // Failures: StateError "relay_host_not_available" (second accept, or after close),
    // "relay_not_paired", "relay_closed"; RelayTimeout "relay_pair_timeout",
    // "relay_loopback_timeout", "relay_inner_tls_timeout"; StateError "relay_loopback_failed",
    // "relay_inner_tls_failed". Any failure closes the room.
    QCoro::Task<std::shared_ptr<RelayConnection>> accept(QSslConfiguration serverContext);
    void close();
    bool isClosed() const { return closed_; }
    RelayHandshake& handshake() const { return *handshake_; }

    // For tests: called with the loopback listener's port as soon as it listens.
    void setLoopbackProbe(std::function<void(quint16)> probe) { probe_ = std::move(probe); }

private:
    RelayHostConnection(std::shared_ptr<RelayHandshake> handshake, Clock& clock);
    static QCoro::Task<std::shared_ptr<RelayConnection>> run(std::shared_ptr<RelayHostConnection> self,
                                                             QSslConfiguration serverContext);

    std::shared_ptr<RelayHandshake> handshake_;
    Clock& clock_;
    std::shared_ptr<RelayPipe> pipe_;
    std::function<void(quint16)> probe_;
    bool accepting_ = false;
    bool closed_ = false;
};

} // namespace quenlo::lan
