#include "lan/relay/relay_channel.h"

#include "core/errors.h"

#include <QPointer>
#include <QSslSocket>

namespace quenlo::lan {

// ---------------------------------------------------------------------------------------------
// RelaySendChain

namespace {

QCoro::Task<void> runChainStep(SharedResult<void> previous, SharedResult<void> mine,
                               std::function<QCoro::Task<void>()> step)
{
    try {
        co_await previous;
    } catch (...) {
        // An earlier failure does not stop this step; the step checks its channel itself.
    }
    try {
        auto task = step();
        co_await std::move(task);
        mine.resolve();
    } catch (...) {
        mine.reject(std::current_exception());
    }
}

} // namespace

SharedResult<void> RelaySendChain::append(std::function<QCoro::Task<void>()> step)
{
    SharedResult<void> previous = tail_;
    SharedResult<void> mine;
    tail_ = mine;
    runChainStep(std::move(previous), mine, std::move(step));
    return mine;
}

// ---------------------------------------------------------------------------------------------
// SocketRelayChannel

std::shared_ptr<SocketRelayChannel> SocketRelayChannel::create(QtOwned<QAbstractSocket> socket)
{
    std::shared_ptr<SocketRelayChannel> channel(new SocketRelayChannel(std::move(socket)));
    channel->attach();
    return channel;
}

SocketRelayChannel::SocketRelayChannel(QtOwned<QAbstractSocket> socket)
    : socket_(std::move(socket)), context_(new QObject())
{
}

SocketRelayChannel::~SocketRelayChannel()
{
    incoming_.stop();
    if (socket_)
        socket_->abort();
    failFlushes();
}

void SocketRelayChannel::attach()
{
    std::weak_ptr<SocketRelayChannel> weak = weak_from_this();
    QAbstractSocket* s = socket_.get();
    s->setReadBufferSize(kSocketReadBuffer);
    QObject::connect(s, &QIODevice::readyRead, context_.get(), [weak]() {
        if (auto self = weak.lock())
            self->pump();
    });
    QObject::connect(s, &QIODevice::bytesWritten, context_.get(), [weak]() {
        if (auto self = weak.lock())
            self->settleFlushes();
    });
    if (auto* ssl = qobject_cast<QSslSocket*>(s)) {
        QObject::connect(ssl, &QSslSocket::encryptedBytesWritten, context_.get(), [weak]() {
            if (auto self = weak.lock())
                self->settleFlushes();
        });
    }
    QObject::connect(s, &QAbstractSocket::disconnected, context_.get(), [weak]() {
        if (auto self = weak.lock()) {
            self->ended_ = true;
            self->failFlushes();
            self->pump();
        }
    });
    QObject::connect(s, &QAbstractSocket::errorOccurred, context_.get(), [weak](QAbstractSocket::SocketError error) {
        auto self = weak.lock();
        if (!self || self->destroyed_)
            return;
        if (error != QAbstractSocket::RemoteHostClosedError && !self->error_)
            self->error_ = std::make_exception_ptr(StateError("relay_socket_failed"));
        if (self->socket_->state() == QAbstractSocket::UnconnectedState || self->error_) {
            self->ended_ = true;
            self->failFlushes();
        }
        self->pump();
    });
    incoming_.setOnResume([weak]() {
        if (auto self = weak.lock())
            self->pump();
    });
    if (s->state() != QAbstractSocket::ConnectedState)
        ended_ = true;
}

void SocketRelayChannel::pump()
{
    if (pumping_ || destroyed_)
        return;
    auto self = shared_from_this();
    pumping_ = true;
    while (!destroyed_ && incoming_.wantsEvents() && socket_->bytesAvailable() > 0) {
        QByteArray chunk = socket_->read(kSocketReadChunk);
        if (chunk.isEmpty())
            break;
        incoming_.add(std::move(chunk));
    }
    // The end keeps its place behind every byte still held in the socket.
    if (!destroyed_ && ended_ && !endDelivered_ && socket_->bytesAvailable() == 0) {
        endDelivered_ = true;
        if (error_)
            incoming_.addError(error_);
        incoming_.close();
    }
    pumping_ = false;
}

void SocketRelayChannel::add(QByteArray chunk)
{
    if (destroyed_ || ended_ || socket_->state() != QAbstractSocket::ConnectedState)
        throw StateError("relay_closed");
    if (chunk.isEmpty())
        return;
    if (socket_->write(chunk) != chunk.size())
        throw StateError("relay_closed");
    // Hand the bytes to the system at once: a loopback peer takes them without waiting for the
    // next turn of the event loop, so a pump holds its source paused as briefly as possible.
    socket_->flush();
}

qint64 SocketRelayChannel::pendingWrite() const
{
    qint64 pending = socket_->bytesToWrite();
    if (auto* ssl = qobject_cast<QSslSocket*>(socket_.get()))
        pending += ssl->encryptedBytesToWrite();
    return pending;
}

QCoro::Task<void> SocketRelayChannel::flushed()
{
    auto self = shared_from_this();
    if (destroyed_)
        throw StateError("relay_closed");
    if (pendingWrite() == 0)
        co_return;
    if (ended_)
        throw StateError("relay_closed");
    SharedResult<void> written;
    flushes_.push_back(written);
    co_await written;
}

void SocketRelayChannel::settleFlushes()
{
    if (flushes_.empty() || pendingWrite() > 0)
        return;
    auto waiting = std::move(flushes_);
    flushes_.clear();
    for (auto& w : waiting)
        w.resolve();
}

void SocketRelayChannel::failFlushes()
{
    auto waiting = std::move(flushes_);
    flushes_.clear();
    for (auto& w : waiting)
        w.reject(std::make_exception_ptr(StateError("relay_closed")));
}

void SocketRelayChannel::destroy()
{
    if (destroyed_)
        return;
    auto self = weak_from_this().lock();
    destroyed_ = true;
    incoming_.stop();
    failFlushes();
    socket_->abort();
}

// ---------------------------------------------------------------------------------------------
// WebSocketRelayChannel

std::shared_ptr<WebSocketRelayChannel> WebSocketRelayChannel::create(QtOwned<QWebSocket> socket, Clock& clock)
{
    std::shared_ptr<WebSocketRelayChannel> channel(new WebSocketRelayChannel(std::move(socket), clock));
    channel->attach();
    return channel;
}

WebSocketRelayChannel::WebSocketRelayChannel(QtOwned<QWebSocket> socket, Clock& clock)
    : socket_(std::move(socket)), clock_(clock), context_(new QObject())
{
}

WebSocketRelayChannel::~WebSocketRelayChannel()
{
    incoming_.stop();
    ping_.cancel();
    if (socket_)
        socket_->abort();
    failTaken();
}

void WebSocketRelayChannel::attach()
{
    std::weak_ptr<WebSocketRelayChannel> weak = weak_from_this();
    QWebSocket* ws = socket_.get();
    ws->setMaxAllowedIncomingMessageSize(kWebSocketMessageLimit);
    ws->setMaxAllowedIncomingFrameSize(kWebSocketMessageLimit);
    QObject::connect(ws, &QWebSocket::binaryMessageReceived, context_.get(), [weak](const QByteArray& message) {
        auto self = weak.lock();
        if (!self || self->destroyed_ || self->inboundDone_)
            return;
        if (message.size() > kWebSocketMessageLimit) {
            self->failInbound(std::make_exception_ptr(FormatError("invalid_relay_binary_frame")));
            return;
        }
        self->pausedInbound_ += message.size();
        if (self->pausedInbound_ > kWebSocketPausedInboundLimit) {
            self->failInbound(std::make_exception_ptr(StateError("relay_data_backpressure")));
            return;
        }
        self->incoming_.add(message);
    });
    QObject::connect(ws, &QWebSocket::textMessageReceived, context_.get(), [weak](const QString&) {
        auto self = weak.lock();
        if (!self || self->destroyed_)
            return;
        self->failInbound(std::make_exception_ptr(FormatError("invalid_relay_binary_frame")));
    });
    QObject::connect(ws, &QWebSocket::bytesWritten, context_.get(), [weak]() {
        if (auto self = weak.lock())
            self->settleTaken();
    });
    QObject::connect(ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), context_.get(), [weak](QAbstractSocket::SocketError error) {
        auto self = weak.lock();
        if (!self || self->socketError_)
            return;
        if (error != QAbstractSocket::RemoteHostClosedError)
            self->socketError_ = std::make_exception_ptr(StateError("relay_socket_failed"));
    });
    QObject::connect(ws, &QWebSocket::disconnected, context_.get(), [weak]() {
        auto self = weak.lock();
        if (!self)
            return;
        self->failTaken();
        if (self->destroyed_ || self->inboundDone_)
            return;
        // The WebSocket closes the connection itself when a message passes its size cap.
        if (self->socket_->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
            self->failInbound(std::make_exception_ptr(FormatError("invalid_relay_binary_frame")));
        else if (self->socketError_)
            self->failInbound(self->socketError_);
        else {
            self->inboundDone_ = true;
            self->incoming_.close();
        }
    });
    incoming_.setOnDelivered([weak](const QByteArray& chunk) {
        if (auto self = weak.lock())
            self->pausedInbound_ -= chunk.size();
    });
    ping_ = clock_.every(kWebSocketPingMicros, [weak]() {
        auto self = weak.lock();
        if (self && !self->destroyed_ && self->socket_)
            self->socket_->ping();
    });
    if (ws->state() != QAbstractSocket::ConnectedState) {
        inboundDone_ = true;
        incoming_.close();
    }
}

void WebSocketRelayChannel::failInbound(std::exception_ptr error)
{
    if (inboundDone_)
        return;
    inboundDone_ = true;
    incoming_.addError(std::move(error));
    incoming_.close();
}

void WebSocketRelayChannel::add(QByteArray chunk)
{
    if (destroyed_ || chunk.size() > kWebSocketQueuedLimit || queued_ + chunk.size() > kWebSocketQueuedLimit)
        throw StateError("relay_backpressure");
    queued_ += chunk.size();
    auto self = shared_from_this();
    chain_.append([self, chunk = std::move(chunk)]() { return self->sendStep(chunk); });
}

QCoro::Task<void> WebSocketRelayChannel::sendStep(QByteArray chunk)
{
    auto self = shared_from_this();
    const qint64 size = chunk.size();
    std::exception_ptr failure;
    try {
        if (destroyed_ || !socket_ || socket_->state() != QAbstractSocket::ConnectedState)
            throw StateError("relay_closed");
        if (socket_->sendBinaryMessage(chunk) != size)
            throw StateError("relay_closed");
        if (socket_->bytesToWrite() > 0) {
            SharedResult<void> taken;
            taken_.push_back(taken);
            co_await taken;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    queued_ -= size;
    if (failure) {
        destroy();
        std::rethrow_exception(failure);
    }
}

void WebSocketRelayChannel::settleTaken()
{
    if (taken_.empty() || (socket_ && socket_->bytesToWrite() > 0))
        return;
    auto waiting = std::move(taken_);
    taken_.clear();
    for (auto& w : waiting)
        w.resolve();
}

void WebSocketRelayChannel::failTaken()
{
    auto waiting = std::move(taken_);
    taken_.clear();
    for (auto& w : waiting)
        w.reject(std::make_exception_ptr(StateError("relay_closed")));
}

void WebSocketRelayChannel::destroy()
{
    if (destroyed_)
        return;
    auto self = weak_from_this().lock();
    destroyed_ = true;
    ping_.cancel();
    incoming_.stop();
    failTaken();
    // Messages already handed to the WebSocket go out before its close frame. The socket closes
    // on its own from here and deletes itself once closed, or after a grace period.
    QWebSocket* ws = socket_.release();
    context_.reset();
    if (!ws)
        return;
    if (ws->state() == QAbstractSocket::UnconnectedState) {
        ws->deleteLater();
        return;
    }
    QObject::connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
    QPointer<QWebSocket> guard(ws);
    clock_.schedule(kWebSocketCloseGraceMicros, [guard]() {
        if (guard) {
            guard->abort();
            guard->deleteLater();
        }
    }).detach();
    ws->close();
}

// ---------------------------------------------------------------------------------------------
// FramedRelayChannel

std::shared_ptr<FramedRelayChannel> FramedRelayChannel::create(std::shared_ptr<WebSocketRelayChannel> socket,
                                                               Clock& clock)
{
    std::shared_ptr<FramedRelayChannel> channel(new FramedRelayChannel(std::move(socket), clock));
    channel->attach();
    return channel;
}

FramedRelayChannel::FramedRelayChannel(std::shared_ptr<WebSocketRelayChannel> socket, Clock& clock)
    : socket_(std::move(socket)), clock_(clock), decoder_([this](RelayPacket packet) { onPacket(std::move(packet)); })
{
}

FramedRelayChannel::~FramedRelayChannel()
{
    data_.stop();
    controls_.stop();
    if (!ended_) {
        ended_ = true;
        socket_->incoming().cancel();
        socket_->destroy();
    }
}

void FramedRelayChannel::attach()
{
    std::weak_ptr<FramedRelayChannel> weak = weak_from_this();
    auto onCancel = [weak]() {
        if (auto self = weak.lock(); self && !self->ended_)
            self->destroy();
    };
    data_.setOnCancel(onCancel);
    controls_.setOnCancel(onCancel);
    data_.setOnDelivered([weak](const QByteArray& payload) {
        if (auto self = weak.lock()) {
            self->dataBytes_ -= payload.size();
            self->dataPackets_ -= 1;
        }
    });
    controls_.setOnDelivered([weak](const RelayControlMessage& control) {
        if (auto self = weak.lock()) {
            self->controlBytes_ -= control.bytes;
            self->controlMessages_ -= 1;
        }
    });
    socket_->incoming().listen(
        [weak](QByteArray chunk) {
            auto self = weak.lock();
            if (!self || self->ended_)
                return;
            try {
                self->decoder_.add(chunk);
            } catch (...) {
                self->fail();
            }
        },
        [weak](std::exception_ptr) {
            if (auto self = weak.lock())
                self->fail();
        },
        [weak]() {
            auto self = weak.lock();
            if (!self || self->ended_)
                return;
            try {
                self->decoder_.finish();
            } catch (...) {
                self->fail();
                return;
            }
            self->end(nullptr);
        });
}

void FramedRelayChannel::onPacket(RelayPacket packet)
{
    if (ended_)
        return;
    const qint64 size = packet.payload.size();
    if (packet.kind == RelayPacketKind::data) {
        if (dataBytes_ + size > kFramedInboundDataBytes || dataPackets_ >= kFramedInboundDataPackets)
            throw StateError("relay_data_backpressure");
        dataBytes_ += size;
        dataPackets_ += 1;
        data_.add(std::move(packet.payload));
        return;
    }
    Json message = RelayPacket::readControl(packet);
    if (controlBytes_ + size > kFramedInboundControlBytes || controlMessages_ >= kFramedInboundControlMessages)
        throw StateError("relay_control_backpressure");
    controlBytes_ += size;
    controlMessages_ += 1;
    controls_.add(RelayControlMessage{size, std::move(message)});
}

void FramedRelayChannel::reserve(qint64 bytes, int packets)
{
    if (reservedBytes_ + bytes > kFramedReservedBytes || reservedPackets_ + packets > kFramedReservedPackets)
        throw StateError("relay_backpressure");
    reservedBytes_ += bytes;
    reservedPackets_ += packets;
}

void FramedRelayChannel::add(QByteArray chunk)
{
    if (ended_)
        throw StateError("relay_closed");
    if (chunk.isEmpty())
        return;
    if (chunk.size() > kFramedAddLimit)
        throw StateError("relay_backpressure");
    const qsizetype pieces = (chunk.size() + kRelayDataPayloadLimit - 1) / kRelayDataPayloadLimit;
    reserve(chunk.size() + pieces * kRelayPacketHeaderBytes, static_cast<int>(pieces));
    for (qsizetype at = 0; at < chunk.size(); at += kRelayDataPayloadLimit) {
        const qsizetype length = std::min<qsizetype>(kRelayDataPayloadLimit, chunk.size() - at);
        queuePacket(RelayPacket::encode(RelayPacketKind::data, QByteArrayView(chunk).sliced(at, length)));
    }
}

void FramedRelayChannel::sendControl(const Json& message)
{
    if (ended_)
        throw StateError("relay_closed");
    QByteArray packet = RelayPacket::control(message);
    reserve(packet.size(), 1);
    queuePacket(std::move(packet));
}

void FramedRelayChannel::queuePacket(QByteArray packet)
{
    auto self = shared_from_this();
    chain_.append([self, packet = std::move(packet)]() { return self->sendStep(packet); });
}

QCoro::Task<void> FramedRelayChannel::sendStep(QByteArray packet)
{
    auto self = shared_from_this();
    std::exception_ptr failure;
    if (ended_) {
        failure = std::make_exception_ptr(StateError("relay_closed"));
    } else {
        try {
            socket_->add(packet);
            auto wait = boundedRelayWait(socket_->flushed(), clock_, kFramedWriteMicros, "relay_framed_write_failed");
            co_await std::move(wait);
        } catch (...) {
            failure = std::make_exception_ptr(FormatError("relay_framed_write_failed"));
        }
    }
    reservedBytes_ -= packet.size();
    reservedPackets_ -= 1;
    if (failure) {
        fail();
        std::rethrow_exception(failure);
    }
}

void FramedRelayChannel::fail()
{
    if (ended_)
        return;
    stopped_ = true;
    end(std::make_exception_ptr(FormatError("relay_framed_channel_failed")));
}

void FramedRelayChannel::destroy()
{
    if (ended_)
        return;
    stopped_ = true;
    end(nullptr);
}

void FramedRelayChannel::end(std::exception_ptr error)
{
    if (ended_)
        return;
    auto self = weak_from_this().lock();
    ended_ = true;
    socket_->destroy();
    socket_->incoming().cancel();
    if (stopped_) {
        data_.dropWaiting();
        controls_.dropWaiting();
    }
    if (error) {
        data_.addError(error);
        controls_.addError(error);
    }
    data_.close();
    controls_.close();
}

} // namespace quenlo::lan
