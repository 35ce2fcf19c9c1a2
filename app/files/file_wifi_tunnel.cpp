#include "files/file_wifi_tunnel.h"

#include "core/errors.h"
#include "core/single_flight.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace quenlo::files {

namespace {

void destroyTunnelSocket(QTcpSocket* socket)
{
    if (socket == nullptr)
        return;
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
}

} // namespace

struct WindowsFileTunnel::Pipe {
    lan::SocketLease wifi;
    QTcpSocket* loopback = nullptr;
    std::deque<QByteArray> queue;
    qsizetype queued = 0;
    qsizetype offset = 0;
    bool stopped = false;
    bool flushing = false;
    bool paused = false;
    // The loopback side closed in order: what it sent is still delivered, then the tunnel closes.
    bool loopbackEnded = false;
};

std::shared_ptr<WindowsFileTunnel> WindowsFileTunnel::create(lan::WindowsSocketApi& sockets,
                                                             std::shared_ptr<LocalFileBinding> binding,
                                                             lan::SocketLease listener, int tlsPort, Clock& clock)
{
    if (tlsPort < 1 || tlsPort > 65535 || !binding || !sockets.isFileListener(listener))
        throw FormatError("file_listener_required");
    std::shared_ptr<WindowsFileTunnel> tunnel(new WindowsFileTunnel(
        sockets, std::move(binding), std::move(listener), static_cast<std::uint16_t>(tlsPort), clock));
    tunnel->schedule();
    return tunnel;
}

WindowsFileTunnel::WindowsFileTunnel(lan::WindowsSocketApi& sockets, std::shared_ptr<LocalFileBinding> binding,
                                     lan::SocketLease listener, std::uint16_t tlsPort, Clock& clock)
    : sockets_(sockets), binding_(std::move(binding)), listener_(std::move(listener)), tlsPort_(tlsPort), clock_(clock)
{
}

WindowsFileTunnel::~WindowsFileTunnel()
{
    if (pipe_ && pipe_->loopback) {
        destroyTunnelSocket(pipe_->loopback);
        pipe_->loopback = nullptr;
    }
}

bool WindowsFileTunnel::eligible()
{
    return !closed_ && binding_->eligible();
}

qsizetype WindowsFileTunnel::queuedBytes() const
{
    return pipe_ ? pipe_->queued : 0;
}

bool WindowsFileTunnel::paused() const
{
    return pipe_ && pipe_->paused;
}

std::uint16_t WindowsFileTunnel::loopbackPort() const
{
    return pipe_ && pipe_->loopback ? pipe_->loopback->localPort() : 0;
}

void WindowsFileTunnel::schedule()
{
    if (closed_)
        return;
    const bool piping = pipe_ && !pipe_->stopped;
    std::weak_ptr<WindowsFileTunnel> weak = weak_from_this();
    pollTimer_ = clock_.schedule(piping ? kTunnelPipePollMicros : kTunnelListenPollMicros, [weak] {
        if (auto self = weak.lock())
            self->poll();
    });
}

void WindowsFileTunnel::fail()
{
    auto closing = close();
    (void)closing;
}

void WindowsFileTunnel::poll()
{
    auto self = shared_from_this();
    if (closed_)
        return;
    if (!eligible()) {
        fail();
        return;
    }
    try {
        if (!accepted_) {
            lan::SocketLease connection;
            try {
                connection = sockets_.acceptFileWifi(listener_);
            } catch (const QuenloError&) {
                // The host program refused and closed a connection that failed its checks (another
                // address on the Wi-Fi): while the listener still stands, no phone has connected yet.
                if (!sockets_.isFileListener(listener_))
                    throw;
            }
            if (connection) {
                accepted_ = true;
                pending_ = connection;
                sockets_.closeSocket(listener_); // no second connection can arrive
                listener_.reset();
                std::weak_ptr<WindowsFileTunnel> weak = self;
                claimTimer_ = clock_.schedule(kTunnelClaimMicros, [weak] {
                    if (auto tunnel = weak.lock())
                        tunnel->fail();
                });
                auto connecting = connectLoopback(connection);
                (void)connecting;
            }
        }
        if (pipe_ && !closed_)
            pollPipe();
    } catch (...) {
        fail();
        return;
    }
    schedule();
}

QCoro::Task<void> WindowsFileTunnel::connectLoopback(lan::SocketLease wifi)
{
    auto self = shared_from_this();
    SharedResult<void> done;
    connecting_ = done;
    auto* socket = new QTcpSocket();
    socket->setReadBufferSize(kTunnelLoopbackChunk);
    SharedResult<bool> connected;
    QObject::connect(socket, &QTcpSocket::connected, [connected]() mutable { connected.resolve(true); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred,
                     [connected](QAbstractSocket::SocketError) mutable { connected.resolve(false); });
    TimerHandle limit = clock_.schedule(kTunnelConnectMicros, [connected]() mutable { connected.resolve(false); });
    socket->connectToHost(QHostAddress(QHostAddress::LocalHost), tlsPort_);
    const bool ok = co_await connected;
    limit.cancel();
    socket->disconnect();
    bool handed = false;
    try {
        if (ok && eligible() && pending_ == wifi && sockets_.isFileSocket(wifi)) {
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            startPipe(wifi, socket);
            pending_.reset();
            handed = true;
        }
    } catch (...) {
    }
    if (!handed) {
        destroyTunnelSocket(socket);
        if (!ok) {
            fail();
        } else {
            try {
                sockets_.closeSocket(wifi);
            } catch (...) {
            }
            if (pending_ == wifi)
                pending_.reset();
        }
    }
    done.resolve();
}

void WindowsFileTunnel::startPipe(lan::SocketLease wifi, QTcpSocket* loopback)
{
    pipe_ = std::make_unique<Pipe>();
    pipe_->wifi = std::move(wifi);
    pipe_->loopback = loopback;
    std::weak_ptr<WindowsFileTunnel> weak = weak_from_this();
    QObject::connect(loopback, &QIODevice::readyRead, [weak] {
        if (auto self = weak.lock())
            self->readLoopback();
    });
    QObject::connect(loopback, &QAbstractSocket::errorOccurred, [weak](QAbstractSocket::SocketError error) {
        auto self = weak.lock();
        if (!self)
            return;
        if (error == QAbstractSocket::RemoteHostClosedError)
            self->onLoopbackEnded();
        else
            self->fail();
    });
    QObject::connect(loopback, &QAbstractSocket::disconnected, [weak] {
        if (auto self = weak.lock())
            self->onLoopbackEnded();
    });
    QObject::connect(loopback, &QIODevice::bytesWritten, [weak](qint64) {
        if (auto self = weak.lock())
            self->onFlushed();
    });
    readLoopback();
}

void WindowsFileTunnel::readLoopback()
{
    auto self = shared_from_this();
    while (pipe_ && !pipe_->stopped && pipe_->loopback && (!pipe_->paused || pipe_->loopbackEnded)
           && pipe_->loopback->bytesAvailable() > 0)
        loopbackChunk(pipe_->loopback->read(kTunnelLoopbackChunk));
}

void WindowsFileTunnel::onLoopbackEnded()
{
    if (!pipe_ || pipe_->stopped || pipe_->loopbackEnded)
        return;
    pipe_->loopbackEnded = true;
    readLoopback();
    if (pipe_ && !pipe_->stopped && pipe_->queue.empty())
        fail();
}

void WindowsFileTunnel::loopbackChunk(const QByteArray& chunk)
{
    if (!pipe_ || pipe_->stopped || chunk.isEmpty())
        return;
    if (!eligible()) {
        fail();
        return;
    }
    if (pipe_->queued + chunk.size() > kTunnelQueueLimit) {
        fail();
        return;
    }
    pipe_->queue.push_back(QByteArray(chunk.constData(), chunk.size()));
    pipe_->queued += chunk.size();
    if (pipe_->queued >= kTunnelPauseAt && !pipe_->paused)
        pipe_->paused = true;
}

void WindowsFileTunnel::onFlushed()
{
    if (!pipe_ || pipe_->stopped || !pipe_->flushing || !pipe_->loopback)
        return;
    if (pipe_->loopback->bytesToWrite() == 0) {
        pipe_->flushing = false;
        flushTimer_.cancel();
    }
}

void WindowsFileTunnel::pollPipe()
{
    Pipe& pipe = *pipe_;
    if (pipe.stopped || !eligible())
        return;
    if (!sockets_.isFileSocket(pipe.wifi)) {
        fail();
        return;
    }
    for (int i = 0; i < kTunnelWritesPerPoll && !pipe.queue.empty(); ++i) {
        const QByteArray& first = pipe.queue.front();
        const int took = sockets_.write(pipe.wifi, first, pipe.offset);
        if (took <= 0)
            break;
        pipe.offset += took;
        pipe.queued -= took;
        if (pipe.offset >= first.size()) {
            pipe.queue.pop_front();
            pipe.offset = 0;
        }
    }
    if (pipe.paused && pipe.queued < kTunnelResumeBelow) {
        pipe.paused = false;
        readLoopback();
        if (pipe.stopped)
            return;
    }
    if (pipe.loopbackEnded) {
        if (pipe.queue.empty())
            fail();
        return;
    }
    if (pipe.flushing)
        return;
    const auto bytes = sockets_.read(pipe.wifi);
    if (!bytes)
        return;
    if (bytes->isEmpty()) {
        fail(); // the phone closed the connection
        return;
    }
    pipe.loopback->write(*bytes);
    pipe.flushing = true;
    std::weak_ptr<WindowsFileTunnel> weak = weak_from_this();
    flushTimer_ = clock_.schedule(kTunnelFlushMicros, [weak] {
        if (auto self = weak.lock())
            self->fail();
    });
}

bool WindowsFileTunnel::claimEndpoint(const FileTlsEndpoint& endpoint)
{
    try {
        if (!eligible() || claimed_ || !pipe_ || pipe_->stopped || !pipe_->loopback
            || !sockets_.isFileSocket(pipe_->wifi))
            return false;
        if (endpoint.session != binding_->session() || endpoint.epoch != binding_->epoch()
            || endpoint.fingerprint != binding_->peerFingerprint() || endpoint.localPort != tlsPort_
            || endpoint.remotePort != pipe_->loopback->localPort())
            return false;
        claimed_ = true;
        claimTimer_.cancel();
        return true;
    } catch (...) {
        return false;
    }
}

bool WindowsFileTunnel::stopPipe()
{
    Pipe& pipe = *pipe_;
    pipe.stopped = true;
    pipe.queue.clear();
    pipe.queued = 0;
    pipe.offset = 0;
    destroyTunnelSocket(pipe.loopback);
    pipe.loopback = nullptr;
    try {
        sockets_.closeSocket(pipe.wifi);
        return true;
    } catch (...) {
        return false;
    }
}

SharedResult<bool> WindowsFileTunnel::close()
{
    if (closing_)
        return *closing_;
    return startSingleFlight(closing_, [this](SharedResult<bool> result) { return runClose(result); });
}

QCoro::Task<void> WindowsFileTunnel::runClose(SharedResult<bool> result)
{
    auto self = shared_from_this();
    closed_ = true;
    binding_->invalidate();
    pollTimer_.cancel();
    claimTimer_.cancel();
    flushTimer_.cancel();
    bool ok = true;
    try {
        if (listener_) {
            sockets_.closeSocket(listener_);
            listener_.reset();
        }
    } catch (...) {
        ok = false;
    }
    try {
        if (pending_) {
            sockets_.closeSocket(pending_);
            pending_.reset();
        }
    } catch (...) {
        ok = false;
    }
    if (pipe_)
        ok = stopPipe() && ok;
    if (connecting_) {
        SharedResult<void> connecting = *connecting_;
        co_await connecting;
    }
    if (!ok)
        closing_.reset();
    result.resolve(ok);
}

} // namespace quenlo::files
