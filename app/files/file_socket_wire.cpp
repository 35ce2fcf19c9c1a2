#include "files/file_socket_wire.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "core/random_id.h"

#include <QDateTime>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>

namespace quenlo::files {
namespace {

bool isLoopbackV4(const QHostAddress& address)
{
    return QHostAddress(QHostAddress::LocalHost).isEqual(address, QHostAddress::ConvertV4MappedToIPv4);
}

void destroySocket(QSslSocket* socket)
{
    if (!socket)
        return;
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
}

} // namespace

const char* fileSocketRoleName(FileSocketRole role)
{
    return role == FileSocketRole::send ? "send" : "receive";
}

bool constantTimeEquals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    unsigned char acc = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        acc |= static_cast<unsigned char>(a[i] ^ b[i]);
    return acc == 0;
}

FileSocketPermit::FileSocketPermit(LocalFileOffer offer, std::shared_ptr<LocalFileBinding> binding, std::string nonce,
                                   Approval approval, Clock& clock)
    : offer_(std::move(offer)), binding_(std::move(binding)), nonce_(std::move(nonce)),
      approval_(std::move(approval)), clock_(clock), issuedAt_(clock.nowMicros())
{
    if (!binding_ || !isRandomId(nonce_) || offer_.session != binding_->session() || offer_.epoch != binding_->epoch())
        throw FormatError("invalid_file_socket_permit");
}

bool FileSocketPermit::handshakeLive()
{
    if (expired_)
        return false;
    const std::int64_t age = clock_.nowMicros() - issuedAt_;
    bool live = age >= 0 && age < kFilePermitMicros && binding_->eligible();
    if (live) {
        try {
            live = approval_ && approval_();
        } catch (...) {
            live = false;
        }
    }
    if (!live)
        expired_ = true;
    return live;
}

bool FileSocketPermit::claim(QSslSocket& socket)
{
    if (claimed_)
        return false;
    try {
        const QSslCertificate certificate = socket.peerCertificate();
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock_.wallMillis(), Qt::UTC);
        if (!handshakeLive())
            return false;
        if (socket.sslConfiguration().nextNegotiatedProtocol() != QByteArray(kFileProtocol))
            return false;
        if (!isLoopbackV4(socket.localAddress()) || !isLoopbackV4(socket.peerAddress()))
            return false;
        if (certificate.isNull() || now < certificate.effectiveDate() || now >= certificate.expiryDate())
            return false;
        if (certificateFingerprint(certificate.toDer()) != binding_->peerFingerprint())
            return false;
        claimed_ = true;
        return true;
    } catch (...) {
        return false;
    }
}

Json FileSocketPermit::message(const std::string& kind, std::optional<FileSocketRole> role) const
{
    Json m = Json::object();
    m["kind"] = kind;
    m["v"] = 1;
    m["session"] = offer_.session;
    m["epoch"] = offer_.epoch;
    m["id"] = offer_.id;
    m["nonce"] = nonce_;
    if (role)
        m["role"] = fileSocketRoleName(*role);
    return m;
}

bool FileSocketPermit::matches(const Json& message, const std::string& kind, std::optional<FileSocketRole> role)
{
    if (!handshakeLive() || !message.is_object())
        return false;
    if (message.size() != (role ? 7u : 6u))
        return false;
    if (jsonString(message, "kind") != kind)
        return false;
    if (!message.contains("v") || !isJsonInteger(message["v"]) || jsonInt64(message["v"]) != 1)
        return false;
    if (jsonString(message, "session") != offer_.session || jsonString(message, "epoch") != offer_.epoch
        || jsonString(message, "id") != offer_.id)
        return false;
    const auto nonce = jsonString(message, "nonce");
    if (!nonce)
        return false;
    if (role && jsonString(message, "role") != std::string(fileSocketRoleName(*role)))
        return false;
    return constantTimeEquals(*nonce, nonce_);
}

FileSocketWire::FileSocketWire(QSslSocket* socket, std::shared_ptr<FileSocketPermit> permit, FileSocketRole role)
    : socket_(socket), permit_(std::move(permit)), role_(role), clock_(permit_->clock()),
      decoder_([this](FileFrame frame) { onFrame(std::move(frame)); })
{
}

FileSocketWire::~FileSocketWire()
{
    destroySocket(socket_.data());
}

QCoro::Task<std::shared_ptr<FileSocketWire>> FileSocketWire::open(QSslSocket* socket,
                                                                  std::shared_ptr<FileSocketPermit> permit,
                                                                  FileSocketRole role)
{
    if (!socket || !permit || !permit->claim(*socket)) {
        destroySocket(socket);
        co_return std::shared_ptr<FileSocketWire>();
    }
    std::shared_ptr<FileSocketWire> wire(new FileSocketWire(socket, std::move(permit), role));
    wire->start();
    SharedResult<bool> opened = wire->opened_;
    const bool open = co_await opened;
    if (!open)
        co_return std::shared_ptr<FileSocketWire>();
    co_return wire;
}

void FileSocketWire::start()
{
    std::weak_ptr<FileSocketWire> weak = weak_from_this();
    QSslSocket* socket = socket_.data();
    // Stop and wait: every request waits for its receipt, so a small frame must leave at once
    // rather than wait for the acknowledgement of the previous one.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QObject::connect(socket, &QIODevice::readyRead, socket, [weak] {
        if (auto wire = weak.lock())
            wire->readAvailable();
    });
    auto ended = [weak] {
        if (auto wire = weak.lock())
            wire->close();
    };
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, ended);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, ended);
    auto wrote = [weak] {
        if (auto wire = weak.lock())
            wire->checkFlush();
    };
    QObject::connect(socket, &QIODevice::bytesWritten, socket, wrote);
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, wrote);

    handshakeTimer_ = clock_.schedule(kFileHandshakeMicros, [weak] {
        if (auto wire = weak.lock())
            wire->close();
    });
    auto hello = sendHandshake("file_hello");
    (void)hello;
    // Bytes that came with the TLS handshake are already buffered.
    if (!closed_ && socket_ && socket_->bytesAvailable() > 0)
        readAvailable();
    if (!closed_ && socket_ && socket_->state() != QAbstractSocket::ConnectedState)
        close();
}

QCoro::Task<void> FileSocketWire::sendHandshake(std::string kind)
{
    auto self = shared_from_this();
    const bool hello = kind == "file_hello";
    FileFrame frame = FileFrame::control(permit_->message(kind, hello ? std::optional(role_) : std::nullopt));
    auto writing = write(std::move(frame));
    const bool sent = co_await std::move(writing);
    if (hello)
        helloSent_ = sent;
    else
        readySent_ = sent;
    tryFinishOpening();
}

void FileSocketWire::readAvailable()
{
    if (closed_ || !socket_)
        return;
    auto self = shared_from_this();
    const QByteArray bytes = socket_->readAll();
    if (bytes.isEmpty())
        return;
    try {
        decoder_.add(bytes);
    } catch (...) {
        close();
    }
}

void FileSocketWire::onFrame(FileFrame frame)
{
    if (closed_ || !binding()->eligible()) {
        close();
        return;
    }
    if (!helloReceived_ || !readyReceived_) {
        Json message;
        try {
            message = frame.readControl();
        } catch (...) {
            close();
            return;
        }
        if (!helloReceived_) {
            const FileSocketRole peer = role_ == FileSocketRole::send ? FileSocketRole::receive : FileSocketRole::send;
            if (!permit_->matches(message, "file_hello", peer)) {
                close();
                return;
            }
            helloReceived_ = true;
            auto ready = sendHandshake("file_ready");
            (void)ready;
            return;
        }
        if (!permit_->matches(message, "file_ready")) {
            close();
            return;
        }
        readyReceived_ = true;
        tryFinishOpening();
        return;
    }
    if (held_) {
        close();
        return;
    }
    if (listener_) {
        auto listener = listener_;
        listener(std::move(frame));
        return;
    }
    held_ = std::move(frame);
}

void FileSocketWire::subscribe(FrameListener onFrame, EndListener onEnd)
{
    listener_ = std::move(onFrame);
    endListener_ = std::move(onEnd);
    if (streamEnded_) {
        endStream();
        return;
    }
    if (held_ && listener_ && !closed_) {
        FileFrame frame = std::move(*held_);
        held_.reset();
        auto listener = listener_;
        listener(std::move(frame));
    }
}

void FileSocketWire::unsubscribe()
{
    listener_ = nullptr;
    endListener_ = nullptr;
}

void FileSocketWire::endStream()
{
    streamEnded_ = true;
    held_.reset();
    listener_ = nullptr;
    if (auto onEnd = std::move(endListener_)) {
        endListener_ = nullptr;
        onEnd();
    }
}

void FileSocketWire::tryFinishOpening()
{
    if (!closed_ && readyReceived_ && helloSent_ && readySent_) {
        handshakeTimer_.cancel();
        opened_.resolve(true);
    }
}

bool FileSocketWire::flushed() const
{
    return socket_ && socket_->bytesToWrite() == 0 && socket_->encryptedBytesToWrite() == 0;
}

void FileSocketWire::checkFlush()
{
    if (flushWait_ && flushed()) {
        auto wait = *flushWait_;
        flushWait_.reset();
        wait.resolve(true);
    }
}

QCoro::Task<bool> FileSocketWire::send(FileFrame frame)
{
    if (!isOpen())
        co_return false;
    auto writing = write(std::move(frame));
    co_return co_await std::move(writing);
}

QCoro::Task<bool> FileSocketWire::send(FileChunkFrame chunk)
{
    if (!isOpen())
        co_return false;
    auto writing = write(std::move(chunk));
    co_return co_await std::move(writing);
}

QCoro::Task<bool> FileSocketWire::write(std::variant<FileFrame, FileChunkFrame> frame)
{
    auto self = shared_from_this();
    if (closed_ || !binding()->eligible() || pendingWrites_ >= kMaxPendingFileWrites)
        co_return false;
    ++pendingWrites_;
    SharedResult<void> previous = lastWrite_;
    SharedResult<void> mine;
    lastWrite_ = mine;
    co_await previous;
    bool ok = false;
    if (!closed_ && binding()->eligible() && socket_) {
        try {
            const QByteArray bytes = std::holds_alternative<FileFrame>(frame)
                ? std::get<FileFrame>(frame).encode()
                : std::get<FileChunkFrame>(frame).encoded();
            if (socket_->write(bytes) != bytes.size())
                throw StateError("file_socket_write_failed");
            // Encrypted and handed to the kernel now rather than on the loop's next turns (the TLS
            // socket queues its encryption, and the plain socket waits for its write notifier):
            // stop and wait leaves nothing else to do until the peer answers this frame.
            socket_->flush();
            if (closed_ || !socket_)
                throw StateError("file_socket_write_failed");
            if (flushed()) {
                ok = true;
            } else {
                SharedResult<bool> wait;
                flushWait_ = wait;
                std::weak_ptr<FileSocketWire> weak = self;
                TimerHandle timer = clock_.schedule(kFileFlushMicros, [wait]() mutable { wait.resolve(false); });
                checkFlush();
                ok = co_await wait;
                timer.cancel();
                if (flushWait_ && flushWait_->sameAs(wait))
                    flushWait_.reset();
            }
            ok = ok && !closed_;
            if (!ok && !closed_)
                close();
        } catch (...) {
            ok = false;
            close();
        }
    }
    --pendingWrites_;
    mine.resolve();
    co_return ok;
}

SharedResult<bool> FileSocketWire::close()
{
    if (closing_)
        return *closing_;
    auto keep = weak_from_this().lock();
    closed_ = true;
    handshakeTimer_.cancel();
    decoder_.close();
    opened_.resolve(false);
    bool ok = true;
    try {
        QSslSocket* socket = socket_.data();
        socket_.clear();
        destroySocket(socket);
    } catch (...) {
        ok = false;
    }
    if (flushWait_) {
        auto wait = *flushWait_;
        flushWait_.reset();
        wait.resolve(false);
    }
    try {
        endStream();
    } catch (...) {
        ok = false;
    }
    SharedResult<bool> result = SharedResult<bool>::resolved(ok);
    if (ok)
        closing_ = result;
    return result;
}

} // namespace quenlo::files
