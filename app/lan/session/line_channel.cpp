#include "lan/session/line_channel.h"

#include "core/errors.h"
#include "core/text.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <cstring>

namespace quenlo {

LineDecoder::LineDecoder(LineHandler onLine) : onLine_(std::move(onLine))
{
}

void LineDecoder::add(std::string_view chunk)
{
    std::size_t pos = 0;
    while (pos < chunk.size()) {
        const void* found = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
        const std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data()) : chunk.size();
        // Bytes before the line feed (or the end of the chunk) join the line being received.
        if (buffer_.size() + (end - pos) > kMaxLineBytes) {
            buffer_.clear();
            throw FormatError("message_too_large");
        }
        buffer_.append(chunk.data() + pos, end - pos);
        if (!found)
            return;
        pos = end + 1;
        if (buffer_.empty())
            throw FormatError("empty_message");
        if (!isValidUtf8(buffer_)) {
            buffer_.clear();
            throw FormatError("invalid_utf8");
        }
        std::string line = std::move(buffer_);
        buffer_.clear();
        onLine_(std::move(line));
    }
}

LineChannel::LineChannel(QTcpSocket* socket, ClosedHandler onClosed, LineHandler onLine, Clock& clock, QObject* parent)
    : QObject(parent),
      socket_(socket),
      onClosed_(std::move(onClosed)),
      onLine_(std::move(onLine)),
      clock_(clock),
      decoder_([this](std::string line) { pending_.push_back(PendingLine{std::move(line), chunkReadAt_}); })
{
    socket_->setParent(this);
    connect(socket_, &QIODevice::readyRead, this, &LineChannel::readAvailable);
    connect(socket_, &QAbstractSocket::disconnected, this, &LineChannel::onSocketEnded);
    connect(socket_, &QAbstractSocket::errorOccurred, this, &LineChannel::onSocketEnded);
    // Data that arrived before we listened raises no further readyRead.
    QMetaObject::invokeMethod(
        this,
        [this]() {
            if (released_)
                return;
            if (socket_->state() == QAbstractSocket::UnconnectedState)
                onSocketEnded();
            else
                readAvailable();
        },
        Qt::QueuedConnection);
}

LineChannel::~LineChannel()
{
    *alive_ = false;
    if (socket_) {
        disconnect(socket_, nullptr, this, nullptr);
        socket_->setParent(nullptr);
        socket_->abort();
        // We may be inside one of the socket's own signals.
        socket_->deleteLater();
        socket_ = nullptr;
    }
    if (closeWait_)
        closeWait_->resolve();
}

QSslSocket* LineChannel::sslSocket() const
{
    return qobject_cast<QSslSocket*>(socket_);
}

void LineChannel::readInput(bool all)
{
    while (socket_ && !inputFailed_ && (all || pending_.size() < kMaxPendingLines) && socket_->bytesAvailable() > 0) {
        const QByteArray chunk = socket_->read(kReadChunkBytes);
        chunkReadAt_ = clock_.nowMicros();
        try {
            decoder_.add(std::string_view(chunk.constData(), static_cast<std::size_t>(chunk.size())));
        } catch (...) {
            // Lines completed before the fault are still handed on, then the channel ends.
            inputFailed_ = true;
        }
    }
}

bool LineChannel::deliver(bool all)
{
    auto alive = alive_;
    std::size_t handed = 0;
    while (!pending_.empty() && (all || handed < kLinesPerTurn)) {
        if (closed_) {
            // Closed for delivery (sendAndClose) while the socket drains.
            pending_.clear();
            break;
        }
        PendingLine line = std::move(pending_.front());
        pending_.pop_front();
        lineReadAt_ = line.readAtMicros;
        ++handed;
        handing_ = true;
        try {
            onLine_(line.text);
        } catch (...) {
            if (!*alive)
                return false;
            handing_ = false;
            pending_.clear();
            close();
            return *alive;
        }
        if (!*alive)
            return false;
        handing_ = false;
    }
    if (released_)
        return true;
    if (!pending_.empty()) {
        postResume();
        return true;
    }
    if (inputFailed_ || inputEnded_) {
        close();
        return *alive;
    }
    // Reading stopped at the pending bound: the socket may hold more.
    if (socket_ && socket_->bytesAvailable() > 0)
        postResume();
    return true;
}

void LineChannel::postResume()
{
    if (resumePosted_)
        return;
    resumePosted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this]() {
            resumePosted_ = false;
            if (!released_)
                readAvailable();
        },
        Qt::QueuedConnection);
}

void LineChannel::readAvailable()
{
    if (released_)
        return;
    readInput(false);
    deliver(inputFailed_);
}

void LineChannel::onSocketEnded()
{
    if (released_)
        return;
    // Lines the peer completed before it went away are still delivered, then the end.
    inputEnded_ = true;
    readInput(true);
    deliver(true);
}

bool LineChannel::inputWaiting() const
{
    if (handing_ || !pending_.empty())
        return true;
    if (!socket_ || inputFailed_)
        return false;
    if (socket_->bytesAvailable() > 0)
        return true;
    auto* tls = sslSocket();
    return tls && tls->encryptedBytesAvailable() > 0;
}

std::int64_t LineChannel::unsentBytes() const
{
    if (!socket_)
        return 0;
    std::int64_t unsent = socket_->bytesToWrite();
    if (auto* tls = qobject_cast<QSslSocket*>(socket_))
        unsent += tls->encryptedBytesToWrite();
    return unsent;
}

void LineChannel::send(const Json& message)
{
    sendLine(dumpJson(message));
}

void LineChannel::sendLine(std::string_view text)
{
    if (closed_)
        return;
    if (text.size() > kMaxLineBytes || text.find('\n') != std::string_view::npos)
        throw FormatError("message_too_large");
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(text.size() + 1));
    bytes.append(text.data(), static_cast<qsizetype>(text.size()));
    bytes.append('\n');
    socket_->write(bytes);
    if (unsentBytes() > static_cast<std::int64_t>(kMaxUnsentBytes)) {
        closed_ = true;
        pending_.clear();
        QMetaObject::invokeMethod(this, [this]() { close(); }, Qt::QueuedConnection);
    }
}

QCoro::Task<void> LineChannel::sendAndClose(Json message)
{
    if (closed_)
        co_return;
    try {
        send(message);
    } catch (...) {
        close();
        co_return;
    }
    closed_ = true;
    SharedResult<void> done;
    closeWait_ = done;
    auto alive = alive_;
    TimerHandle timeout = clock_.schedule(kCloseFlushMicros, [done]() mutable { done.resolve(); });
    // Sends what is buffered, then the TLS close alert and the TCP end; the socket reports
    // disconnected (which ends the channel and settles `done`) once that is through.
    socket_->disconnectFromHost();
    if (!*alive)
        co_return;
    if (socket_ && socket_->state() == QAbstractSocket::UnconnectedState)
        done.resolve();
    co_await done;
    if (!*alive)
        co_return;
    timeout.cancel();
    closeWait_.reset();
    close();
}

void LineChannel::close()
{
    if (released_)
        return;
    closed_ = true;
    released_ = true;
    if (socket_) {
        QTcpSocket* socket = socket_;
        socket_ = nullptr;
        disconnect(socket, nullptr, this, nullptr);
        socket->setParent(nullptr);
        socket->abort();
        socket->deleteLater();
    }
    std::optional<SharedResult<void>> wait = std::move(closeWait_);
    closeWait_.reset();
    auto onClosed = std::move(onClosed_);
    onClosed_ = nullptr;
    // The handler may delete this channel: touch nothing of it afterwards. A pending
    // sendAndClose() resumes last and finds the channel released (or gone).
    if (onClosed)
        onClosed();
    if (wait)
        wait->resolve();
}

} // namespace quenlo
