#pragma once
// Byte channels of a relay connection: the TLS socket to the relay server (and the loopback socket
// of a tunnel), a WebSocket carrying each chunk as one binary message, and the version-2 framed
// channel that cuts the WebSocket stream into data and control packets. Every channel bounds what
// it holds in memory; see the limits below.
#include "core/clock.h"
#include "core/json.h"
#include "core/shared_result.h"
#include "lan/relay/relay_packet.h"
#include "lan/relay/relay_stream.h"
#include "lan/relay/relay_wait.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QWebSocket>

#include <functional>
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

namespace quenlo::lan {

// Limits (bytes unless noted).
constexpr qint64 kFramedInboundDataBytes = 131072;
constexpr int kFramedInboundDataPackets = 256;
constexpr qint64 kFramedInboundControlBytes = 16384;
constexpr int kFramedInboundControlMessages = 32;
constexpr qint64 kFramedAddLimit = 131072;
constexpr qint64 kFramedReservedBytes = 262144;
constexpr int kFramedReservedPackets = 256;
constexpr qint64 kWebSocketQueuedLimit = 131072;
constexpr qint64 kWebSocketMessageLimit = 131072;
constexpr std::int64_t kWebSocketPingMicros = 20 * kMicrosPerSecond;
constexpr std::int64_t kFramedWriteMicros = 5 * kMicrosPerSecond;
// A WebSocket cannot stop reading from its socket, so messages that arrive while its listener is
// paused wait in memory; beyond this many bytes the channel fails instead of growing further.
constexpr qint64 kWebSocketPausedInboundLimit = 524288;
// After a close frame, how long the peer gets to finish the closing handshake before the
// connection is dropped.
constexpr std::int64_t kWebSocketCloseGraceMicros = 5 * kMicrosPerSecond;
// Largest chunk read from a socket at once, and the socket's read buffer (so a paused listener
// pushes back on the sender instead of filling memory).
constexpr qint64 kSocketReadChunk = 65536;
constexpr qint64 kSocketReadBuffer = 262144;

// Steps that run strictly one after another; a failed step does not stop the next.
class RelaySendChain {
public:
    SharedResult<void> append(std::function<QCoro::Task<void>()> step);
    // Completes when every step appended so far has completed; fails with the last one's failure.
    SharedResult<void> tail() const { return tail_; }

private:
    SharedResult<void> tail_ = SharedResult<void>::resolved();
};

// The common shape of a relay byte channel.
class RelayByteChannel {
public:
    virtual ~RelayByteChannel() = default;
    // Received chunks, in order; an error or the end closes it.
    virtual RelayStream<QByteArray>& incoming() = 0;
    // Sends one chunk; throws StateError when the channel cannot take it.
    virtual void add(QByteArray chunk) = 0;
    // Completes when everything added so far has been written out (socket flush or send chain).
    virtual QCoro::Task<void> flushed() = 0;
    // Ends the channel; idempotent.
    virtual void destroy() = 0;
};

// Unframed bytes over a TCP or TLS socket.
class SocketRelayChannel final : public RelayByteChannel, public std::enable_shared_from_this<SocketRelayChannel> {
public:
    // The socket must be connected (and, for TLS, encrypted).
    static std::shared_ptr<SocketRelayChannel> create(QtOwned<QAbstractSocket> socket);
    ~SocketRelayChannel() override;

    RelayStream<QByteArray>& incoming() override { return incoming_; }
    void add(QByteArray chunk) override;
    QCoro::Task<void> flushed() override;
    void destroy() override;

    QAbstractSocket* socket() const { return socket_.get(); }
    bool destroyed() const { return destroyed_; }

private:
    explicit SocketRelayChannel(QtOwned<QAbstractSocket> socket);
    void attach();
    void pump();
    qint64 pendingWrite() const;
    void settleFlushes();
    void failFlushes();

    QtOwned<QAbstractSocket> socket_;
    QtOwned<QObject> context_;
    RelayStream<QByteArray> incoming_;
    bool destroyed_ = false;
    bool ended_ = false;
    bool endDelivered_ = false;
    bool pumping_ = false;
    std::exception_ptr error_;
    std::vector<SharedResult<void>> flushes_;
};

// Unframed bytes over a WebSocket: each chunk is one binary message.
class WebSocketRelayChannel final : public RelayByteChannel,
                                    public std::enable_shared_from_this<WebSocketRelayChannel> {
public:
    // The WebSocket must be connected.
    static std::shared_ptr<WebSocketRelayChannel> create(QtOwned<QWebSocket> socket, Clock& clock);
    ~WebSocketRelayChannel() override;

    RelayStream<QByteArray>& incoming() override { return incoming_; }
    // StateError("relay_backpressure") when destroyed or when more than 131072 bytes would wait.
    void add(QByteArray chunk) override;
    QCoro::Task<void> flushed() override { return chain_.tail().wait(); }
    void destroy() override;

    bool destroyed() const { return destroyed_; }
    qint64 queuedBytes() const { return queued_; }
    QWebSocket* socket() const { return socket_.get(); }

private:
    WebSocketRelayChannel(QtOwned<QWebSocket> socket, Clock& clock);
    void attach();
    QCoro::Task<void> sendStep(QByteArray chunk);
    void failInbound(std::exception_ptr error);
    void settleTaken();
    void failTaken();

    QtOwned<QWebSocket> socket_;
    Clock& clock_;
    QtOwned<QObject> context_;
    RelayStream<QByteArray> incoming_;
    RelaySendChain chain_;
    TimerHandle ping_;
    qint64 queued_ = 0;
    qint64 pausedInbound_ = 0;
    bool destroyed_ = false;
    bool inboundDone_ = false;
    std::exception_ptr socketError_;
    std::vector<SharedResult<void>> taken_;
};

// One control message received on a framed channel.
struct RelayControlMessage {
    qint64 bytes = 0;
    Json message;
};

// Version-2 channel: packets over a WebSocketRelayChannel.
class FramedRelayChannel final : public RelayByteChannel, public std::enable_shared_from_this<FramedRelayChannel> {
public:
    static std::shared_ptr<FramedRelayChannel> create(std::shared_ptr<WebSocketRelayChannel> socket, Clock& clock);
    ~FramedRelayChannel() override;

    // Received data payloads.
    RelayStream<QByteArray>& incoming() override { return data_; }
    RelayStream<RelayControlMessage>& controls() { return controls_; }
    // Tunnel bytes: StateError("relay_closed") once ended; StateError("relay_backpressure") above
    // 131072 bytes or when the send reservation would overflow. Nothing is queued on failure.
    void add(QByteArray chunk) override;
    // One control message: StateError("relay_closed"), FormatError("invalid_relay_packet"),
    // StateError("relay_backpressure").
    void sendControl(const Json& message);
    QCoro::Task<void> flushed() override { return chain_.tail().wait(); }
    void destroy() override;

    bool ended() const { return ended_; }
    qint64 reservedBytes() const { return reservedBytes_; }
    int reservedPackets() const { return reservedPackets_; }
    qint64 waitingDataBytes() const { return dataBytes_; }
    int waitingDataPackets() const { return dataPackets_; }
    const std::shared_ptr<WebSocketRelayChannel>& socketChannel() const { return socket_; }

private:
    FramedRelayChannel(std::shared_ptr<WebSocketRelayChannel> socket, Clock& clock);
    void attach();
    void onPacket(RelayPacket packet);
    void reserve(qint64 bytes, int packets);
    void queuePacket(QByteArray packet);
    QCoro::Task<void> sendStep(QByteArray packet);
    void fail();
    void end(std::exception_ptr error);

    std::shared_ptr<WebSocketRelayChannel> socket_;
    Clock& clock_;
    RelayPacketDecoder decoder_;
    RelayStream<QByteArray> data_;
    RelayStream<RelayControlMessage> controls_;
    RelaySendChain chain_;
    qint64 dataBytes_ = 0;
    int dataPackets_ = 0;
    qint64 controlBytes_ = 0;
    int controlMessages_ = 0;
    qint64 reservedBytes_ = 0;
    int reservedPackets_ = 0;
    bool ended_ = false;
    bool stopped_ = false;
};

} // namespace quenlo::lan
