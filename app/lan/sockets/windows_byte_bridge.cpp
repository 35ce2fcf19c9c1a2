#include "lan/sockets/windows_byte_bridge.h"

#include "core/errors.h"

#include <QHostAddress>
#include <QPointer>

namespace quenlo::lan {

namespace {

// Closed at once in both directions, unsent data dropped; deleted by the event loop because a
// signal of this very socket may be on the stack.
void destroySocket(QTcpSocket*& socket)
{
    if (socket == nullptr)
        return;
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    socket->abort();
    socket->deleteLater();
    socket = nullptr;
}

} // namespace

std::string failureText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const QuenloError& e) {
        return e.code();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown_failure";
    }
}

// One bridged connection.
class WindowsByteBridge::Peer : public std::enable_shared_from_this<Peer> {
public:
    Peer(WindowsSocketApi& sockets, SocketLease lease, QTcpSocket* socket, Clock& clock,
         std::function<void(const std::shared_ptr<Peer>&)> closed, FailureCallback failure)
        : sockets_(sockets), lease_(std::move(lease)), socket_(socket), clock_(clock), closed_(std::move(closed)),
          failure_(std::move(failure))
    {
    }

    ~Peer() { destroySocket(socket_); }

    void start()
    {
        std::weak_ptr<Peer> weak = weak_from_this();
        QObject::connect(socket_, &QTcpSocket::readyRead, socket_, [weak]() {
            if (auto self = weak.lock())
                self->received();
        });
        QObject::connect(socket_, &QTcpSocket::bytesWritten, socket_, [weak](qint64) {
            if (auto self = weak.lock())
                self->flushed();
        });
        QObject::connect(socket_, &QTcpSocket::disconnected, socket_, [weak]() {
            if (auto self = weak.lock())
                self->close();
        });
        QObject::connect(socket_, &QTcpSocket::errorOccurred, socket_, [weak](QAbstractSocket::SocketError) {
            if (auto self = weak.lock())
                self->close();
        });
        // Bytes that arrived before the subscription.
        if (socket_->bytesAvailable() > 0)
            received();
    }

    void poll()
    {
        if (isClosed_)
            return;
        try {
            // Toward the phone: one write of the oldest chunk from where the last one stopped.
            if (!queue_.empty()) {
                const int written = sockets_.write(lease_, queue_.front(), offset_);
                offset_ += written;
                queued_ -= written;
                if (offset_ >= queue_.front().size()) {
                    queue_.pop_front();
                    offset_ = 0;
                }
            }
            // Toward the listener: only when the last chunk has been flushed.
            if (flushing_ || isClosed_)
                return;
            auto bytes = sockets_.read(lease_);
            if (!bytes)
                return;
            if (bytes->isEmpty()) {
                close();
                return;
            }
            socket_->write(*bytes);
            flushing_ = true;
            std::weak_ptr<Peer> weak = weak_from_this();
            flushTimer_ = clock_.schedule(kBridgeFlushTimeoutMicros, [weak]() {
                if (auto self = weak.lock())
                    self->close();
            });
            flushed();
        } catch (...) {
            const auto text = failureText(std::current_exception());
            if (failure_)
                failure_(text);
            close();
        }
    }

    void close()
    {
        if (isClosed_)
            return;
        isClosed_ = true;
        auto keep = shared_from_this();
        queue_.clear();
        queued_ = 0;
        offset_ = 0;
        flushTimer_.cancel();
        try {
            sockets_.closeSocket(lease_);
        } catch (...) {
            // The binding could not even call close; the socket is left to the binding's close.
        }
        destroySocket(socket_);
        if (closed_) {
            auto closed = std::move(closed_);
            closed_ = nullptr;
            closed(keep);
        }
    }

    qsizetype queued() const { return queued_; }

private:
    void received()
    {
        if (isClosed_ || socket_ == nullptr)
            return;
        const QByteArray chunk = socket_->readAll();
        if (chunk.isEmpty())
            return;
        if (queued_ + chunk.size() > kBridgeMaxQueuedBytes) {
            close();
            return;
        }
        queue_.push_back(chunk);
        queued_ += chunk.size();
    }

    void flushed()
    {
        if (isClosed_ || !flushing_ || socket_ == nullptr || socket_->bytesToWrite() > 0)
            return;
        flushing_ = false;
        flushTimer_.cancel();
    }

    WindowsSocketApi& sockets_;
    SocketLease lease_;
    QTcpSocket* socket_;
    Clock& clock_;
    std::function<void(const std::shared_ptr<Peer>&)> closed_;
    FailureCallback failure_;
    std::deque<QByteArray> queue_;
    qsizetype offset_ = 0;
    qsizetype queued_ = 0;
    bool isClosed_ = false;
    bool flushing_ = false;
    TimerHandle flushTimer_;
};

struct WindowsByteBridge::Attempt {
    SocketLease lease;
    QTcpSocket* socket = nullptr;
    TimerHandle timer;
    bool done = false;
};

WindowsByteBridge::WindowsByteBridge(WindowsSocketApi& sockets, SocketLease listener, int tlsPort,
                                     FailureCallback fatal, FailureCallback connectionFailure, Clock& clock)
    : sockets_(sockets), listener_(std::move(listener)), tlsPort_(tlsPort), fatal_(std::move(fatal)),
      connectionFailure_(std::move(connectionFailure)), clock_(clock)
{
    if (tlsPort < 1 || tlsPort > 65535)
        throw FormatError("tls_port");
    pollTimer_ = clock_.every(kBridgePollMicros, [this]() { poll(); });
}

WindowsByteBridge::~WindowsByteBridge()
{
    stopTraffic();
}

qsizetype WindowsByteBridge::queuedTowardPhones() const
{
    qsizetype total = 0;
    for (const auto& peer : peers_)
        total += peer->queued();
    return total;
}

void WindowsByteBridge::poll()
{
    if (stopped_)
        return;
    try {
        for (int i = 0; i < kBridgeAcceptsPerPoll; ++i) {
            auto lease = sockets_.accept(listener_);
            if (!lease)
                break;
            if (attempts_.size() + peers_.size() < kBridgeMaxConnections)
                connect(lease);
            else
                sockets_.closeSocket(lease);
        }
        const auto peers = peers_;
        for (const auto& peer : peers)
            peer->poll();
    } catch (...) {
        const auto text = failureText(std::current_exception());
        stopTraffic();
        if (fatal_) {
            auto fatal = std::move(fatal_);
            fatal_ = nullptr;
            fatal(text);
        }
    }
}

void WindowsByteBridge::connect(const SocketLease& lease)
{
    auto attempt = std::make_shared<Attempt>();
    attempt->lease = lease;
    attempt->socket = new QTcpSocket();
    attempts_[lease] = attempt;
    std::weak_ptr<Attempt> weak = attempt;
    QObject::connect(attempt->socket, &QTcpSocket::connected, attempt->socket, [this, weak]() {
        if (auto a = weak.lock())
            finishAttempt(a, nullptr);
    });
    QObject::connect(attempt->socket, &QTcpSocket::errorOccurred, attempt->socket,
                     [this, weak](QAbstractSocket::SocketError) {
                         if (auto a = weak.lock())
                             finishAttempt(a, "loopback_connect_failed");
                     });
    attempt->timer = clock_.schedule(kBridgeConnectTimeoutMicros, [this, weak]() {
        if (auto a = weak.lock())
            finishAttempt(a, "loopback_connect_timeout");
    });
    attempt->socket->connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(tlsPort_));
}

void WindowsByteBridge::finishAttempt(const std::shared_ptr<Attempt>& attempt, const char* failure)
{
    if (attempt->done)
        return;
    attempt->done = true;
    attempt->timer.cancel();
    attempts_.erase(attempt->lease);
    QTcpSocket* socket = attempt->socket;
    attempt->socket = nullptr;
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    if (stopped_) {
        destroySocket(socket);
        try {
            sockets_.closeSocket(attempt->lease);
        } catch (...) {
        }
        return;
    }
    std::string problem = failure != nullptr ? failure : "";
    if (problem.empty()) {
        try {
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            auto peer = std::make_shared<Peer>(
                sockets_, attempt->lease, socket, clock_,
                [this](const std::shared_ptr<Peer>& closed) { peers_.erase(closed); }, connectionFailure_);
            socket = nullptr; // the connection owns it now
            peers_.insert(peer);
            peer->start();
            return;
        } catch (...) {
            problem = failureText(std::current_exception());
        }
    }
    destroySocket(socket);
    try {
        sockets_.closeSocket(attempt->lease);
    } catch (...) {
    }
    if (connectionFailure_)
        connectionFailure_(problem);
}

void WindowsByteBridge::stopTraffic()
{
    if (stopped_)
        return;
    stopped_ = true;
    pollTimer_.cancel();
    try {
        sockets_.closeSocket(listener_);
    } catch (...) {
    }
    const auto peers = peers_;
    for (const auto& peer : peers)
        peer->close();
    peers_.clear();
    const auto attempts = attempts_;
    attempts_.clear();
    for (const auto& [lease, attempt] : attempts) {
        attempt->done = true;
        attempt->timer.cancel();
        destroySocket(attempt->socket);
        try {
            sockets_.closeSocket(lease);
        } catch (...) {
        }
    }
}

void WindowsByteBridge::close()
{
    stopTraffic();
    sockets_.close();
}

} // namespace quenlo::lan
