#include "phone_file_side.h"

#include "core/crypto.h"
#include "core/random_id.h"
#include "core/text.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

namespace quenlo::phonesim {

namespace {

constexpr const char* kFileAlpn = "quenlo-file/1";
constexpr std::uint8_t kControlKind = 0;
constexpr std::uint8_t kDataKind = 1;
constexpr std::uint32_t kMaxControlPayload = 8192;
constexpr std::uint32_t kMaxDataPayload = 8 + 65536;
constexpr std::uint64_t kTwoTo53 = 9007199254740992ULL;
// Another phone's certificate for the "other-certificate" fault: never a phone's own index.
constexpr int kOtherPhoneIndex = 2'000'000;
constexpr std::int64_t kFileConnectMillis = 10'000;

struct FaultName {
    FileFault fault;
    const char* name;
};
constexpr std::array<FaultName, 24> kFaultNames{{
    {FileFault::none, "none"},
    {FileFault::reusedId, "reused-id"},
    {FileFault::eighthKey, "eighth-key"},
    {FileFault::size2p53, "size-2p53"},
    {FileFault::versionFloat, "version-float"},
    {FileFault::wrongNonce, "wrong-nonce"},
    {FileFault::noAlpn, "no-alpn"},
    {FileFault::noCertificate, "no-certificate"},
    {FileFault::otherCertificate, "other-certificate"},
    {FileFault::sameRole, "same-role"},
    {FileFault::readyFirst, "ready-first"},
    {FileFault::silence, "silence"},
    {FileFault::connectDelay, "connect-delay"},
    {FileFault::wrongOffset, "wrong-offset"},
    {FileFault::wrongHash, "wrong-hash"},
    {FileFault::twoFramesUnanswered, "two-frames-unanswered"},
    {FileFault::badMagic, "bad-magic"},
    {FileFault::oversizeLength, "oversize-length"},
    {FileFault::dropMidFile, "drop-mid-file"},
    {FileFault::receiptNinthKey, "receipt-ninth-key"},
    {FileFault::receiptWrongPhase, "receipt-wrong-phase"},
    {FileFault::receiptWrongOffset, "receipt-wrong-offset"},
    {FileFault::receiptAcceptedText, "receipt-accepted-text"},
    {FileFault::receiptRefusal, "receipt-refusal"},
}};

// The frame header, written here by hand: "QF", version 1, the kind, the payload length
// (32-bit big-endian).
QByteArray frameHeader(std::uint8_t kind, std::uint32_t length, char second = 'F')
{
    QByteArray header(8, '\0');
    header[0] = 'Q';
    header[1] = second;
    header[2] = 1;
    header[3] = static_cast<char>(kind);
    for (int i = 0; i < 4; ++i)
        header[4 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
    return header;
}

QByteArray controlFrame(const Json& message)
{
    const std::string text = dumpJson(message);
    return frameHeader(kControlKind, static_cast<std::uint32_t>(text.size())) + QByteArray::fromStdString(text);
}

QByteArray dataFrame(std::uint64_t offset, QByteArrayView bytes, char second = 'F')
{
    QByteArray frame = frameHeader(kDataKind, static_cast<std::uint32_t>(8 + bytes.size()), second);
    for (int i = 0; i < 8; ++i)
        frame.append(static_cast<char>((offset >> (56 - 8 * i)) & 0xFF));
    frame.append(bytes.data(), bytes.size());
    return frame;
}

std::string digestHex(Sha256Stream& digest)
{
    const QByteArray hash = digest.finish();
    return toHex(std::string_view(hash.constData(), static_cast<std::size_t>(hash.size())));
}

// The seeded stream: 64-bit words of splitmix64, little-endian; pieces are multiples of 8 bytes
// but the last, so the stream does not depend on where it is cut.
class SeededStream {
public:
    explicit SeededStream(std::uint32_t seed) : state_(0x9E3779B97F4A7C15ULL ^ seed) {}
    QByteArray next(qsizetype count)
    {
        QByteArray out(count, Qt::Uninitialized);
        char* bytes = out.data();
        for (qsizetype at = 0; at < count; at += 8) {
            std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            z ^= z >> 31;
            unsigned char word[8];
            for (int i = 0; i < 8; ++i)
                word[i] = static_cast<unsigned char>((z >> (8 * i)) & 0xFF);
            std::memcpy(bytes + at, word, static_cast<std::size_t>(std::min<qsizetype>(8, count - at)));
        }
        return out;
    }

private:
    std::uint64_t state_;
};

// A name the phone may write as one file into its folder.
bool safeLocalName(const std::string& name)
{
    const QString text = QString::fromStdString(name);
    return !text.isEmpty() && text != QLatin1String(".") && text != QLatin1String("..") &&
           !text.contains(QLatin1Char('/')) && !text.contains(QLatin1Char('\\')) && !text.contains(QChar(0)) &&
           !text.startsWith(QLatin1Char('.'));
}

} // namespace

std::optional<FileFault> fileFaultFromName(const std::string& name)
{
    for (const auto& entry : kFaultNames) {
        if (name == entry.name)
            return entry.fault;
    }
    return std::nullopt;
}

std::vector<std::string> fileFaultNames()
{
    std::vector<std::string> names;
    for (const auto& entry : kFaultNames)
        names.emplace_back(entry.name);
    return names;
}

const char* fileEndName(FileEnd end)
{
    switch (end) {
    case FileEnd::completed:
        return "completed";
    case FileEnd::declined:
        return "declined";
    case FileEnd::refused:
        return "refused";
    case FileEnd::dropped:
        return "dropped";
    case FileEnd::cancelled:
        return "cancelled";
    case FileEnd::failed:
        return "failed";
    }
    return "failed";
}

// --- The file socket ------------------------------------------------------------------------------

class PhoneFileSocket::Link {
public:
    struct Frame {
        std::uint8_t kind = 0;
        QByteArray payload;
    };

    explicit Link(Clock& waitClock) : clock_(waitClock) {}
    ~Link()
    {
        *alive_ = false;
        if (socket_) {
            socket_->disconnect();
            socket_->abort();
            socket_.release()->deleteLater();
        }
        wakeNow();
    }

    // The port is written as soon as TCP connects, before the TLS handshake goes on, so the
    // computer (which may run on another thread) can claim the socket by it.
    QCoro::Task<bool> connect(const PhoneFileSocketJob& job, std::atomic<quint16>& port)
    {
        auto alive = alive_;
        socket_ = std::make_unique<QSslSocket>();
        QSslSocket* raw = socket_.get();
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setProtocol(QSsl::TlsV1_2OrLater);
        config.setCaCertificates({});
        config.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (!job.certificate.isNull()) {
            config.setLocalCertificate(job.certificate);
            config.setPrivateKey(job.key);
        }
        if (job.fault != FileFault::noAlpn)
            config.setAllowedNextProtocols({QByteArray(kFileAlpn)});
        raw->setSslConfiguration(config);
        const std::string pin = job.pin;
        QObject::connect(raw, &QSslSocket::sslErrors, raw, [raw, pin](const QList<QSslError>&) {
            const QSslCertificate peer = raw->peerCertificate();
            if (!pin.empty() && !peer.isNull() && certificateFingerprint(peer.toDer()) == pin)
                raw->ignoreSslErrors();
        });
        QObject::connect(raw, &QAbstractSocket::connected, raw, [this, raw, &port]() {
            localPort = raw->localPort();
            port.store(localPort);
        });
        if (!job.bindAddress.isEmpty() && !raw->bind(QHostAddress(job.bindAddress), 0)) {
            error = "bind_failed";
            ended = true;
            co_return false;
        }
        auto done = std::make_shared<SharedResult<void>>();
        connecting_ = done;
        auto settle = [done]() { done->resolve(); };
        QObject::connect(raw, &QSslSocket::encrypted, raw, settle, Qt::QueuedConnection);
        QObject::connect(raw, &QAbstractSocket::errorOccurred, raw, settle, Qt::QueuedConnection);
        QObject::connect(raw, &QAbstractSocket::disconnected, raw, settle, Qt::QueuedConnection);
        TimerHandle limit = clock_.schedule(kFileConnectMillis * kMicrosPerMilli, settle);
        raw->connectToHostEncrypted(job.host, job.port);
        co_await *done;
        if (!*alive)
            co_return false;
        connecting_.reset();
        limit.cancel();
        QObject::disconnect(raw, &QSslSocket::encrypted, raw, nullptr);
        QObject::disconnect(raw, &QAbstractSocket::errorOccurred, raw, nullptr);
        QObject::disconnect(raw, &QAbstractSocket::disconnected, raw, nullptr);
        if (!raw->isEncrypted() || raw->state() != QAbstractSocket::ConnectedState) {
            error = "connect_failed";
            ended = true;
            co_return false;
        }
        raw->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        QObject::connect(raw, &QIODevice::readyRead, raw, [this]() { onReadyRead(); });
        QObject::connect(raw, &QAbstractSocket::disconnected, raw, [this]() { end("remote_closed"); });
        QObject::connect(raw, &QAbstractSocket::errorOccurred, raw, [this](QAbstractSocket::SocketError) {
            end("remote_closed");
        });
        if (raw->bytesAvailable() > 0)
            onReadyRead();
        co_return true;
    }

    // Encrypted and handed to the kernel now, not on the loop's next turn: the work the phone
    // does after a write (hashing, reading the next piece) then overlaps the computer's.
    void write(const QByteArray& bytes)
    {
        if (socket_ && !ended) {
            socket_->write(bytes);
            socket_->flush();
        }
    }

    // The next frame, or nothing when the socket ended, carried a bad frame or stayed silent.
    QCoro::Task<std::optional<Frame>> next(std::int64_t millis)
    {
        auto alive = alive_;
        const std::int64_t deadline = clock_.nowMicros() + millis * kMicrosPerMilli;
        while (true) {
            if (!frames_.empty()) {
                Frame frame = std::move(frames_.front());
                frames_.pop_front();
                co_return frame;
            }
            if (ended)
                co_return std::nullopt;
            const std::int64_t left = deadline - clock_.nowMicros();
            if (left <= 0) {
                error = "silent";
                co_return std::nullopt;
            }
            SharedResult<void> wake;
            waiters_.push_back(wake);
            TimerHandle timer = clock_.schedule(left, [wake]() mutable { wake.resolve(); });
            co_await wake;
            if (!*alive)
                co_return std::nullopt;
        }
    }

    // Waits until every byte written has left the socket (or it ended).
    QCoro::Task<void> drain(std::int64_t millis)
    {
        auto alive = alive_;
        const std::int64_t deadline = clock_.nowMicros() + millis * kMicrosPerMilli;
        while (*alive && socket_ && !ended && (socket_->bytesToWrite() > 0 || socket_->encryptedBytesToWrite() > 0) &&
               clock_.nowMicros() < deadline) {
            auto sleepTask = clock_.sleep(5 * kMicrosPerMilli);
            co_await std::move(sleepTask);
        }
    }

    void abort()
    {
        if (socket_ && !ended) {
            ended = true;
            if (error.empty())
                error = "local_closed";
            socket_->abort();
        }
        if (connecting_) {
            // A connect in progress gives up on a later turn of the loop, like every waiter.
            auto connecting = std::exchange(connecting_, nullptr);
            QTimer::singleShot(0, [connecting]() { connecting->resolve(); });
        }
        wake();
    }

    // Ends the socket and resumes its waiters now (the owner is going away).
    void shutdown()
    {
        abort();
        wakeNow();
    }

    void closeGracefully()
    {
        if (socket_ && !ended)
            socket_->disconnectFromHost();
    }

    bool ended = false;
    std::string error;
    quint16 localPort = 0;

private:
    void end(const char* why)
    {
        if (!ended) {
            ended = true;
            if (error.empty())
                error = why;
        }
        wake();
    }

    void onReadyRead()
    {
        if (!socket_ || ended)
            return;
        buffer_.append(socket_->readAll());
        while (buffer_.size() >= 8) {
            const auto* h = reinterpret_cast<const unsigned char*>(buffer_.constData());
            const std::uint32_t length = (std::uint32_t(h[4]) << 24) | (std::uint32_t(h[5]) << 16) |
                                         (std::uint32_t(h[6]) << 8) | std::uint32_t(h[7]);
            const bool kindOk = h[3] == kControlKind || h[3] == kDataKind;
            const bool lengthOk = h[3] == kControlKind ? (length >= 1 && length <= kMaxControlPayload)
                                                       : (length >= 9 && length <= kMaxDataPayload);
            if (h[0] != 'Q' || h[1] != 'F' || h[2] != 1 || !kindOk || !lengthOk) {
                error = "bad_frame";
                abort();
                return;
            }
            if (buffer_.size() < qsizetype(8 + length))
                break;
            frames_.push_back(Frame{h[3], buffer_.mid(8, length)});
            buffer_.remove(0, 8 + length);
        }
        wake();
    }

    // Waiters resume on a later turn of the loop, never inside the socket's own signal.
    void wake()
    {
        if (waiters_.empty())
            return;
        auto alive = alive_;
        QTimer::singleShot(0, [this, alive]() {
            if (*alive)
                wakeNow();
        });
    }
    void wakeNow()
    {
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (auto& waiter : waiters)
            waiter.resolve();
    }

    Clock& clock_;
    std::unique_ptr<QSslSocket> socket_;
    QByteArray buffer_;
    std::deque<Frame> frames_;
    std::vector<SharedResult<void>> waiters_;
    std::shared_ptr<SharedResult<void>> connecting_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// --- One transfer ---------------------------------------------------------------------------------

struct PhoneFileSide::Transfer {
    std::string id;
    std::string name;
    std::uint64_t size = 0;
    bool phoneSends = false;
    std::string session;
    std::string epoch;
    std::string nonce;
    FileFault fault = FileFault::none;
    QString sourcePath;
    std::optional<std::uint32_t> seed;
    QString folder;
    bool portSeen = false;
    bool ended = false;
    bool cancelled = false;
    // The conversation on this thread, while it runs.
    PhoneFileSocket* socket = nullptr;
    // The conversation runs on the side's socket thread.
    bool onThread = false;
    std::string sha256;
    QString path;
};

PhoneFileSide::PhoneFileSide(PhoneSim& phone, QObject* parent) : QObject(parent), phone_(phone)
{
    QObject::connect(&phone_, &PhoneSim::lineReceived, this, [this](std::size_t index) { onLine(index); });
}

PhoneFileSide::~PhoneFileSide()
{
    *alive_ = false;
    // The transfer's coroutine resumes at once, sees the side gone and ends, freeing its socket.
    if (current_ && current_->socket)
        current_->socket->shutdown();
    // A socket thread is cancelled and joined; what it still posts here is dropped with this object.
    thread_.reset();
}

void PhoneFileSide::setIncomingPolicy(IncomingFilePolicy policy, QString folder)
{
    policy_ = policy;
    folder_ = std::move(folder);
}

void PhoneFileSide::say(std::string text)
{
    events_.push_back(text);
    Q_EMIT eventLine(text);
}

bool PhoneFileSide::scope(std::string& session, std::string& epoch) const
{
    const Json& welcome = phone_.welcome();
    const Json control = welcome.is_object() ? welcome.value("fileControl", Json()) : Json();
    if (!control.is_object())
        return false;
    session = jsonString(control, "session").value_or(std::string());
    epoch = jsonString(control, "epoch").value_or(std::string());
    return !session.empty() && !epoch.empty();
}

Json PhoneFileSide::base(const std::string& kind, const Transfer& transfer) const
{
    Json message = Json::object();
    message["kind"] = kind;
    message["v"] = 1;
    message["session"] = transfer.session;
    message["epoch"] = transfer.epoch;
    message["id"] = transfer.id;
    return message;
}

quint16 PhoneFileSide::socketLocalPort() const
{
    return socketPort_->load();
}

std::string PhoneFileSide::pendingOfferName() const
{
    return pendingIncoming_ ? pendingIncoming_->name : std::string();
}

std::string PhoneFileSide::seededStreamSha256(std::uint64_t size, std::uint32_t seed)
{
    SeededStream stream(seed);
    Sha256Stream digest;
    for (std::uint64_t left = size; left > 0;) {
        const auto n = static_cast<qsizetype>(std::min<std::uint64_t>(left, kFilePieceBytes));
        digest.update(stream.next(n));
        left -= static_cast<std::uint64_t>(n);
    }
    return digestHex(digest);
}

// --- Line messages --------------------------------------------------------------------------------

void PhoneFileSide::onLine(std::size_t index)
{
    const auto& entry = phone_.received().at(index);
    if (!entry.json.is_object() || entry.kind.rfind("file_", 0) != 0)
        return;
    try {
        handle(entry.json);
    } catch (const std::exception& error) {
        say(std::string("file-error ") + error.what());
    }
}

void PhoneFileSide::handle(const Json& message)
{
    const std::string kind = jsonString(message, "kind").value_or(std::string());
    const std::string id = jsonString(message, "id").value_or(std::string());
    std::string session, epoch;
    const bool scoped = scope(session, epoch);
    if (kind == "file_control_ack") {
        if (scoped && message.size() == 4 && message.value("session", Json()) == session &&
            message.value("epoch", Json()) == epoch) {
            confirmed_ = true;
            say("file-control-ready");
        }
        return;
    }
    if (!scoped || message.value("session", Json()) != session || message.value("epoch", Json()) != epoch)
        return;

    if (kind == "file_offer") {
        if (current_ || pendingIncoming_) {
            say("file-offer-ignored busy");
            return;
        }
        auto transfer = std::make_shared<Transfer>();
        transfer->id = id;
        transfer->name = jsonString(message, "name").value_or(std::string());
        transfer->size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, jsonInt64(message.value("size", Json())).value_or(0)));
        transfer->session = session;
        transfer->epoch = epoch;
        transfer->fault = fault_;
        pendingIncoming_ = transfer;
        say("file-offer-received name=" + transfer->name + " size=" + std::to_string(transfer->size));
        if (policy_ == IncomingFilePolicy::accept)
            answerOffer(true, folder_);
        else if (policy_ == IncomingFilePolicy::decline)
            answerOffer(false, {});
        return;
    }
    if (kind == "file_decision") {
        if (!current_ || !current_->phoneSends || current_->id != id || !current_->nonce.empty())
            return;
        const auto nonce = jsonString(message, "nonce");
        if (message.value("accepted", Json()) == true && nonce) {
            current_->nonce = *nonce;
            say("file-decision accepted");
        } else {
            say("file-decision declined");
            finish(current_, FileEnd::declined);
        }
        return;
    }
    if (kind == "file_port") {
        if (!current_ || current_->id != id || current_->portSeen || current_->nonce.empty() ||
            message.value("nonce", Json()) != current_->nonce)
            return;
        const auto port = jsonInt64(message.value("port", Json()));
        if (!port || *port < 1 || *port > 65535)
            return;
        current_->portSeen = true;
        say("file-port " + std::to_string(*port));
        auto running = runSocket(current_, static_cast<quint16>(*port));
        (void)running;
        return;
    }
    if (kind == "file_cancel") {
        if (current_ && current_->id == id) {
            auto transfer = current_;
            if (transfer->onThread && thread_) {
                // The socket's own thread may have reached the end already, its report still on
                // the way here: stop it and take its end first. A conversation that ended before
                // the cancel keeps its end, and the cancel is the computer closing its exchange.
                thread_->cancel();
                const PhoneFileSocketResult result = thread_->wait();
                if (result.end != FileEnd::cancelled) {
                    socketEnded(transfer, result);
                    say("file-cancel-after-end");
                    return;
                }
            }
            if (transfer->socket && transfer->socket->finishing()) {
                // The computer ends its exchange after every transfer, and that cancel travels on
                // the line while the last receipt, or the socket's close after it, still crosses
                // the computer's tunnel: a busy computer lets the cancel arrive first. The end is
                // the socket's to tell.
                say("file-cancel-after-end");
                return;
            }
            say("file-cancel-received");
            transfer->cancelled = true;
            stopSocket(*transfer);
            finish(transfer, FileEnd::cancelled);
        } else if (pendingIncoming_ && pendingIncoming_->id == id) {
            say("file-cancel-received");
            auto transfer = std::exchange(pendingIncoming_, nullptr);
            finish(transfer, FileEnd::cancelled);
        } else if (std::find(ended_.begin(), ended_.end(), id) != ended_.end()) {
            // The computer ends its exchange after every transfer, whatever the outcome.
            say("file-cancel-after-end");
        }
    }
}

std::string PhoneFileSide::startOffer(std::shared_ptr<Transfer> transfer)
{
    if (!confirmed_ || !scope(transfer->session, transfer->epoch))
        throw PhoneSimError("no_file_control");
    if (current_ || pendingIncoming_)
        throw PhoneSimError("file_busy");
    transfer->phoneSends = true;
    transfer->fault = fault_;
    transfer->id = fault_ == FileFault::reusedId && !lastOfferId_.empty() ? lastOfferId_ : randomId();
    Json offer = base("file_offer", *transfer);
    offer["name"] = transfer->name;
    offer["size"] = transfer->fault == FileFault::size2p53 ? kTwoTo53 : transfer->size;
    if (transfer->fault == FileFault::versionFloat)
        offer["v"] = 1.0;
    if (transfer->fault == FileFault::eighthKey)
        offer["note"] = "extra";
    phone_.sendJson(offer);
    lastOfferId_ = transfer->id;
    current_ = transfer;
    say("file-offer-sent name=" + transfer->name + " size=" + std::to_string(transfer->size));
    return transfer->id;
}

std::string PhoneFileSide::offerFile(const QString& path)
{
    QFileInfo info(path);
    QFile probe(path);
    if (!info.isFile() || !probe.open(QIODevice::ReadOnly))
        throw PhoneSimError("file_unreadable");
    auto transfer = std::make_shared<Transfer>();
    transfer->name = info.fileName().toStdString();
    transfer->size = static_cast<std::uint64_t>(info.size());
    transfer->sourcePath = path;
    return startOffer(std::move(transfer));
}

std::string PhoneFileSide::offerStream(const std::string& name, std::uint64_t size, std::uint32_t seed)
{
    auto transfer = std::make_shared<Transfer>();
    transfer->name = name;
    transfer->size = size;
    transfer->seed = seed;
    return startOffer(std::move(transfer));
}

void PhoneFileSide::acceptOffer(const QString& folder)
{
    answerOffer(true, folder);
}

void PhoneFileSide::declineOffer()
{
    answerOffer(false, {});
}

void PhoneFileSide::answerOffer(bool accept, const QString& folder)
{
    if (!pendingIncoming_)
        return;
    auto transfer = std::exchange(pendingIncoming_, nullptr);
    if (accept && (!safeLocalName(transfer->name) || folder.isEmpty() || !QDir(folder).exists())) {
        say("file-error unsafe_name_or_folder");
        accept = false;
    }
    // Nothing is ever replaced, so a name the folder already holds is refused at the offer, as the
    // computer does: a refusal after the transfer would have carried every byte for nothing.
    if (accept && QFile::exists(QDir(folder).filePath(QString::fromStdString(transfer->name)))) {
        say("file-error file_name_taken name=" + transfer->name);
        accept = false;
    }
    Json decision = base("file_decision", *transfer);
    decision["accepted"] = accept;
    if (accept) {
        transfer->nonce = randomId();
        transfer->folder = folder;
        decision["nonce"] = transfer->nonce;
        current_ = transfer;
    }
    phone_.sendJson(decision);
    say(std::string("file-answered ") + (accept ? "accepted" : "declined") + " name=" + transfer->name);
    if (!accept)
        finish(transfer, FileEnd::declined);
}

bool PhoneFileSide::cancel()
{
    auto transfer = current_ ? current_ : pendingIncoming_;
    if (!transfer)
        return false;
    if (transfer == pendingIncoming_)
        pendingIncoming_.reset();
    phone_.sendJson(base("file_cancel", *transfer));
    say("file-cancel-sent");
    transfer->cancelled = true;
    stopSocket(*transfer);
    finish(transfer, FileEnd::cancelled);
    return true;
}

void PhoneFileSide::finish(std::shared_ptr<Transfer> transfer, FileEnd end)
{
    if (!transfer || transfer->ended)
        return;
    transfer->ended = true;
    if (current_ == transfer)
        current_.reset();
    ended_.push_back(transfer->id);
    FileTransferReport report;
    report.id = transfer->id;
    report.name = transfer->name;
    report.size = transfer->size;
    report.phoneSends = transfer->phoneSends;
    report.end = end;
    report.sha256 = transfer->sha256;
    report.path = transfer->path;
    reports_.push_back(report);
    std::string text = std::string(transfer->phoneSends ? "file-sent " : "file-received ") + fileEndName(end) +
                       " name=" + transfer->name;
    if (!transfer->sha256.empty())
        text += " sha256=" + transfer->sha256;
    say(text);
}

// --- The file socket ------------------------------------------------------------------------------

PhoneFileSocketJob PhoneFileSide::makeJob(const Transfer& transfer, quint16 port) const
{
    PhoneFileSocketJob job;
    job.host = hostOverride_.isEmpty() ? phone_.options().host : hostOverride_;
    job.port = port;
    if (transfer.fault != FileFault::noCertificate) {
        const auto other = transfer.fault == FileFault::otherCertificate ? PhoneIdentity::shared(kOtherPhoneIndex)
                                                                         : std::shared_ptr<const PhoneIdentity>();
        const PhoneIdentity& presented = other ? *other : phone_.identity();
        job.certificate = presented.tlsCertificate();
        job.key = presented.tlsKey();
    }
    job.pin = normalizeFingerprint(phone_.options().hostFingerprint);
    job.session = transfer.session;
    job.epoch = transfer.epoch;
    job.id = transfer.id;
    job.name = transfer.name;
    job.nonce = transfer.nonce;
    job.size = transfer.size;
    job.phoneSends = transfer.phoneSends;
    job.fault = transfer.fault;
    job.sourcePath = transfer.sourcePath;
    job.seed = transfer.seed;
    job.folder = transfer.folder;
    job.connectDelayMillis = connectDelayMillis_;
    return job;
}

void PhoneFileSide::stopSocket(Transfer& transfer)
{
    if (transfer.socket)
        transfer.socket->cancel();
    else if (transfer.onThread && thread_)
        thread_->cancel();
}

void PhoneFileSide::socketEnded(const std::shared_ptr<Transfer>& transfer, const PhoneFileSocketResult& result)
{
    transfer->socket = nullptr;
    if (transfer->ended)
        return;
    transfer->sha256 = result.sha256;
    transfer->path = result.path;
    finish(transfer, result.end);
}

QCoro::Task<void> PhoneFileSide::runSocket(std::shared_ptr<Transfer> transfer, quint16 port)
{
    socketPort_->store(0);
    std::weak_ptr<Transfer> weak = transfer;
    auto alive = alive_;
    // Events of a transfer that already ended here (cancelled) are not told.
    auto onEvent = [this, alive, weak](std::string text) {
        auto t = weak.lock();
        if (*alive && t && !t->ended)
            say(std::move(text));
    };
    if (socketThread_) {
        transfer->onThread = true;
        // The previous conversation has ended (one transfer at a time); joining it is quick.
        thread_.reset();
        thread_ = std::make_unique<PhoneFileSocketThread>(
            makeJob(*transfer, port), this, onEvent,
            [this, weak](PhoneFileSocketResult result) {
                if (auto t = weak.lock())
                    socketEnded(t, result);
            },
            std::function<void()>(), socketPort_);
        co_return;
    }
    Clock& clock = phone_.options().waitClock ? *phone_.options().waitClock : systemClock();
    PhoneFileSocket socket(makeJob(*transfer, port), clock, onEvent);
    socket.reportPortTo(socketPort_);
    transfer->socket = &socket;
    auto running = socket.run();
    const PhoneFileSocketResult result = co_await std::move(running);
    if (!*alive)
        co_return;
    socketEnded(transfer, result);
}

// --- The file socket's conversation ----------------------------------------------------------------

PhoneFileSocket::PhoneFileSocket(PhoneFileSocketJob job, Clock& clock, std::function<void(std::string)> onEvent)
    : job_(std::move(job)), clock_(clock), onEvent_(std::move(onEvent))
{
}

PhoneFileSocket::~PhoneFileSocket() = default;

void PhoneFileSocket::say(std::string text)
{
    if (!cancelled_ && onEvent_)
        onEvent_(std::move(text));
}

Json PhoneFileSocket::base(const std::string& kind) const
{
    Json message = Json::object();
    message["kind"] = kind;
    message["v"] = 1;
    message["session"] = job_.session;
    message["epoch"] = job_.epoch;
    message["id"] = job_.id;
    return message;
}

Json PhoneFileSocket::receipt(const std::string& phase, std::uint64_t offset, bool accepted) const
{
    Json message = base("file_receipt");
    message["phase"] = phase;
    message["offset"] = offset;
    message["accepted"] = accepted;
    return message;
}

void PhoneFileSocket::cancel()
{
    cancelled_ = true;
    if (delay_) {
        auto delay = std::exchange(delay_, std::nullopt);
        QTimer::singleShot(0, [delay]() mutable { delay->resolve(); });
    }
    if (link_)
        link_->abort();
}

void PhoneFileSocket::shutdown()
{
    cancelled_ = true;
    if (delay_) {
        auto delay = std::exchange(delay_, std::nullopt);
        delay->resolve();
        return;
    }
    // Last: the run may end (and its owner free this object) while the link wakes it.
    if (link_)
        link_->shutdown();
}

QCoro::Task<PhoneFileSocketResult> PhoneFileSocket::run()
{
    if (job_.fault == FileFault::connectDelay) {
        SharedResult<void> delay;
        delay_ = delay;
        TimerHandle timer = clock_.schedule(job_.connectDelayMillis * kMicrosPerMilli, [delay]() mutable {
            delay.resolve();
        });
        co_await delay;
        delay_.reset();
    }
    if (cancelled_) {
        result_.end = FileEnd::cancelled;
        co_return result_;
    }
    Link link(clock_);
    link_ = &link;
    auto connecting = link.connect(job_, *localPort_);
    const bool connected = co_await std::move(connecting);
    if (!connected || cancelled_) {
        link_ = nullptr;
        say("file-error " + link.error);
        result_.end = cancelled_ ? FileEnd::cancelled : FileEnd::dropped;
        co_return result_;
    }
    say("file-connected");
    auto handshaking = handshake(link);
    const bool open = co_await std::move(handshaking);
    // An end the conversation reached stays, even when a cancel comes after it.
    FileEnd end = cancelled_ ? FileEnd::cancelled : FileEnd::dropped;
    if (open && !cancelled_) {
        if (job_.phoneSends) {
            auto sending = runSend(link);
            end = co_await std::move(sending);
        } else {
            auto receiving = runReceive(link);
            end = co_await std::move(receiving);
        }
    }
    link_ = nullptr;
    if (end == FileEnd::dropped && !link.error.empty())
        say("file-error " + link.error);
    result_.end = end;
    co_return result_;
}

QCoro::Task<bool> PhoneFileSocket::handshake(Link& link)
{
    const std::string ownRole = job_.phoneSends ? "send" : "receive";
    const std::string peerRole = job_.phoneSends ? "receive" : "send";
    const std::string nonce = job_.fault == FileFault::wrongNonce ? randomId() : job_.nonce;
    Json hello = base("file_hello");
    hello["nonce"] = nonce;
    hello["role"] = job_.fault == FileFault::sameRole ? peerRole : ownRole;
    Json ready = base("file_ready");
    ready["nonce"] = nonce;

    if (job_.fault == FileFault::silence) {
        // Says nothing and waits for the computer to give up.
        while (!cancelled_ && !link.ended) {
            auto waiting = link.next(kFileAnswerWaitMillis);
            if (!(co_await std::move(waiting)))
                break;
        }
        co_return false;
    }
    if (job_.fault == FileFault::readyFirst)
        link.write(controlFrame(ready));
    link.write(controlFrame(hello));

    // The computer's hello, then its ready, each exactly as the phone expects them.
    Json expectedHello = base("file_hello");
    expectedHello["nonce"] = job_.nonce;
    expectedHello["role"] = peerRole;
    Json expectedReady = base("file_ready");
    expectedReady["nonce"] = job_.nonce;
    for (const Json* expected : {&expectedHello, &expectedReady}) {
        auto waiting = link.next(kFileAnswerWaitMillis);
        auto frame = co_await std::move(waiting);
        if (cancelled_ || !frame)
            co_return false;
        Json got;
        try {
            got = frame->kind == kControlKind ? parseJsonStrict(frame->payload.toStdString()) : Json();
        } catch (const std::exception&) {
            got = Json();
        }
        if (got != *expected) {
            link.error = "bad_handshake";
            link.abort();
            co_return false;
        }
        if (expected == &expectedHello && job_.fault != FileFault::readyFirst)
            link.write(controlFrame(ready));
    }
    co_return true;
}

QCoro::Task<FileEnd> PhoneFileSocket::runSend(Link& link)
{
    const FileFault fault = job_.fault;
    // One receipt: its "accepted", or nothing for a missing or malformed one.
    auto awaitReceipt = [&link, this](std::string phase, std::uint64_t offset) -> QCoro::Task<std::optional<bool>> {
        auto waiting = link.next(kFileAnswerWaitMillis);
        auto frame = co_await std::move(waiting);
        if (!frame || frame->kind != kControlKind)
            co_return std::nullopt;
        Json got;
        try {
            got = parseJsonStrict(frame->payload.toStdString());
        } catch (const std::exception&) {
            co_return std::nullopt;
        }
        const auto accepted = got.value("accepted", Json());
        if (got.size() != 8 || got.value("kind", Json()) != "file_receipt" || got.value("v", Json()) != 1 ||
            !got["v"].is_number_integer() || got.value("session", Json()) != job_.session ||
            got.value("epoch", Json()) != job_.epoch || got.value("id", Json()) != job_.id ||
            got.value("phase", Json()) != phase || !got["offset"].is_number_integer() ||
            got.value("offset", Json()) != offset || !accepted.is_boolean())
            co_return std::nullopt;
        co_return accepted.get<bool>();
    };

    Json offer = base("file_offer");
    offer["name"] = job_.name;
    offer["size"] = job_.size;
    link.write(controlFrame(offer));
    {
        auto waiting = awaitReceipt("offer", 0);
        const auto answer = co_await std::move(waiting);
        if (cancelled_)
            co_return FileEnd::cancelled;
        if (!answer) {
            link.error = link.error.empty() ? "bad_receipt" : link.error;
            link.abort();
            co_return FileEnd::dropped;
        }
        if (!*answer) {
            link.closeGracefully();
            co_return FileEnd::declined;
        }
    }

    QFile file;
    std::optional<SeededStream> seeded;
    if (job_.seed) {
        seeded.emplace(*job_.seed);
    } else {
        file.setFileName(job_.sourcePath);
        if (!file.open(QIODevice::ReadOnly)) {
            link.abort();
            co_return FileEnd::failed;
        }
    }
    auto readPiece = [&](qsizetype n) { return seeded ? seeded->next(n) : file.read(n); };
    // The next piece, read while the computer answers the current one.
    QByteArray ahead;
    auto takePiece = [&](qsizetype n) { return ahead.isEmpty() ? readPiece(n) : std::exchange(ahead, QByteArray()); };

    // The digest covers the acknowledged pieces only. The last acknowledged piece is hashed once
    // the next one is on its way, while the computer works on it; every end hashes it first.
    Sha256Stream digest;
    QByteArray acknowledged;
    auto digestSoFar = [&]() {
        if (!acknowledged.isEmpty())
            digest.update(std::exchange(acknowledged, QByteArray()));
        return digestHex(digest);
    };
    std::uint64_t sent = 0;
    int index = 0;
    const int faultIndex = job_.size > static_cast<std::uint64_t>(kFilePieceBytes) ? 1 : 0;
    while (sent < job_.size) {
        const auto n = static_cast<qsizetype>(std::min<std::uint64_t>(job_.size - sent, kFilePieceBytes));
        if (fault == FileFault::dropMidFile && sent >= job_.size / 2 && sent > 0) {
            result_.sha256 = digestSoFar();
            link.error = "dropped_mid_file";
            link.abort();
            co_return FileEnd::dropped;
        }
        const QByteArray piece = takePiece(n);
        if (piece.size() != n) {
            link.abort();
            co_return FileEnd::failed;
        }
        std::uint64_t offset = sent;
        if (index == faultIndex) {
            if (fault == FileFault::wrongOffset)
                offset += 1;
            if (fault == FileFault::badMagic) {
                link.write(dataFrame(offset, piece, 'X'));
                break;
            }
            if (fault == FileFault::oversizeLength) {
                link.write(frameHeader(kDataKind, kMaxDataPayload + 1) + piece);
                break;
            }
            if (fault == FileFault::twoFramesUnanswered) {
                // The second frame follows at once: the next piece, or this one again.
                const std::uint64_t rest = job_.size - sent - static_cast<std::uint64_t>(n);
                const QByteArray second =
                    rest > 0 ? readPiece(static_cast<qsizetype>(std::min<std::uint64_t>(rest, kFilePieceBytes))) : piece;
                link.write(dataFrame(offset, piece));
                link.write(dataFrame(rest > 0 ? offset + static_cast<std::uint64_t>(n) : offset, second));
                break;
            }
        }
        link.write(dataFrame(offset, piece));
        if (!acknowledged.isEmpty())
            digest.update(std::exchange(acknowledged, QByteArray()));
        const std::uint64_t after = sent + static_cast<std::uint64_t>(n);
        if (after < job_.size)
            ahead = readPiece(static_cast<qsizetype>(std::min<std::uint64_t>(job_.size - after, kFilePieceBytes)));
        auto waiting = awaitReceipt("chunk", offset + static_cast<std::uint64_t>(n));
        const auto answer = co_await std::move(waiting);
        if (cancelled_)
            co_return FileEnd::cancelled;
        if (!answer) {
            result_.sha256 = digestSoFar();
            link.error = link.error.empty() ? "bad_receipt" : link.error;
            link.abort();
            co_return FileEnd::dropped;
        }
        if (!*answer) {
            result_.sha256 = digestSoFar();
            link.closeGracefully();
            co_return FileEnd::refused;
        }
        acknowledged = piece;
        sent = after;
        ++index;
    }
    if (sent < job_.size) {
        // A frame fault went out: the computer is expected to drop the socket.
        result_.sha256 = digestSoFar();
        while (!cancelled_ && !link.ended) {
            auto waiting = link.next(kFileAnswerWaitMillis);
            if (!(co_await std::move(waiting)))
                break;
        }
        co_return FileEnd::dropped;
    }

    result_.sha256 = digestSoFar();
    Json finishMessage = base("file_finish");
    finishMessage["hash"] = fault == FileFault::wrongHash ? sha256Hex(QByteArrayLiteral("other bytes")) : result_.sha256;
    link.write(controlFrame(finishMessage));
    finishing_ = true;
    auto waiting = awaitReceipt("complete", job_.size);
    const auto answer = co_await std::move(waiting);
    if (cancelled_)
        co_return FileEnd::cancelled;
    if (!answer) {
        link.error = link.error.empty() ? "bad_receipt" : link.error;
        link.abort();
        co_return FileEnd::dropped;
    }
    // The sender closes the socket after the last receipt.
    link.closeGracefully();
    co_return *answer ? FileEnd::completed : FileEnd::refused;
}

QCoro::Task<FileEnd> PhoneFileSocket::runReceive(Link& link)
{
    const FileFault fault = job_.fault;
    bool faultUsed = false;
    // Writes a receipt, spoiling the first chunk receipt (or the finish's, for an empty file) as
    // the fault asks.
    auto sendReceipt = [&](const std::string& phase, std::uint64_t offset, bool accepted) {
        Json message = receipt(phase, offset, accepted);
        const bool spoil = !faultUsed && (phase == "chunk" || (phase == "complete" && job_.size == 0));
        if (spoil) {
            faultUsed = true;
            switch (fault) {
            case FileFault::receiptNinthKey:
                message["note"] = "extra";
                break;
            case FileFault::receiptWrongPhase:
                message["phase"] = phase == "chunk" ? "complete" : "chunk";
                break;
            case FileFault::receiptWrongOffset:
                message["offset"] = offset + 1;
                break;
            case FileFault::receiptAcceptedText:
                message["accepted"] = accepted ? "true" : "false";
                break;
            case FileFault::receiptRefusal:
                message["accepted"] = false;
                break;
            default:
                break;
            }
        }
        link.write(controlFrame(message));
        return message.value("accepted", Json()) == true;
    };
    auto nextControl = [](const Link::Frame& frame) -> Json {
        try {
            return frame.kind == kControlKind ? parseJsonStrict(frame.payload.toStdString()) : Json();
        } catch (const std::exception&) {
            return Json();
        }
    };

    // The offer again: it must be the one agreed on the line.
    {
        auto waiting = link.next(kFileAnswerWaitMillis);
        auto frame = co_await std::move(waiting);
        if (cancelled_)
            co_return FileEnd::cancelled;
        Json expected = base("file_offer");
        expected["name"] = job_.name;
        expected["size"] = job_.size;
        if (!frame || nextControl(*frame) != expected) {
            link.error = frame ? "unexpected_offer" : link.error;
            link.abort();
            co_return FileEnd::dropped;
        }
        sendReceipt("offer", 0, true);
    }

    const QDir folder(job_.folder);
    const QString partPath = folder.filePath(QStringLiteral(".%1.part").arg(QString::fromStdString(job_.id)));
    QFile part(partPath);
    if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        link.abort();
        co_return FileEnd::failed;
    }
    auto discard = [&]() {
        part.close();
        QFile::remove(partPath);
    };
    Sha256Stream digest;
    std::uint64_t received = 0;
    while (true) {
        auto waiting = link.next(kFileAnswerWaitMillis);
        auto frame = co_await std::move(waiting);
        if (cancelled_ || !frame) {
            result_.sha256 = digestHex(digest);
            discard();
            co_return cancelled_ ? FileEnd::cancelled : FileEnd::dropped;
        }
        if (frame->kind == kDataKind) {
            const auto* p = reinterpret_cast<const unsigned char*>(frame->payload.constData());
            std::uint64_t offset = 0;
            for (int i = 0; i < 8; ++i)
                offset = (offset << 8) | p[i];
            const QByteArrayView bytes(frame->payload.constData() + 8, frame->payload.size() - 8);
            const std::uint64_t end = offset + static_cast<std::uint64_t>(bytes.size());
            // The piece is written before its receipt says so; it is hashed after the receipt left,
            // while the computer reads the next piece.
            const bool fits = offset == received && end <= job_.size &&
                              part.write(bytes.data(), bytes.size()) == bytes.size();
            const bool said = sendReceipt("chunk", end, fits);
            if (fits) {
                digest.update(bytes);
                received = end;
            }
            if (!fits || (fault == FileFault::receiptRefusal && !said)) {
                result_.sha256 = digestHex(digest);
                discard();
                auto drainTask = link.drain(kFileAnswerWaitMillis);
                co_await std::move(drainTask);
                link.closeGracefully();
                co_return FileEnd::refused;
            }
            continue;
        }
        const Json message = nextControl(*frame);
        Json expectedKeys = base("file_finish");
        expectedKeys["hash"] = message.value("hash", Json());
        if (message != expectedKeys || !message["hash"].is_string()) {
            link.error = "unexpected_frame";
            link.abort();
            discard();
            co_return FileEnd::dropped;
        }
        result_.sha256 = digestHex(digest);
        part.close();
        const QString finalPath = folder.filePath(QString::fromStdString(job_.name));
        const bool good = received == job_.size && message["hash"] == result_.sha256 &&
                          !QFile::exists(finalPath) && QFile::rename(partPath, finalPath);
        if (!good)
            QFile::remove(partPath);
        else
            result_.path = finalPath;
        const bool told = sendReceipt("complete", job_.size, good);
        finishing_ = true;
        // The computer closes the socket after the last receipt. The end is decided already: a
        // cancel while waiting for that close (the computer ending its exchange) changes nothing.
        while (!cancelled_ && !link.ended) {
            auto ending = link.next(kFileAnswerWaitMillis);
            if (!(co_await std::move(ending)))
                break;
        }
        co_return good && told ? FileEnd::completed : FileEnd::refused;
    }
}

// --- A conversation on a thread of its own ---------------------------------------------------------

struct PhoneFileSocketThread::State {
    std::mutex mutex;
    // The run's end, once it ended (set before it is posted).
    std::optional<PhoneFileSocketResult> result;
    // The object living on the thread while its loop runs, and the conversation.
    QObject* anchor = nullptr;
    PhoneFileSocket* socket = nullptr;
    bool cancelled = false;
};

PhoneFileSocketThread::PhoneFileSocketThread(PhoneFileSocketJob job, QObject* context,
                                             std::function<void(std::string)> onEvent,
                                             std::function<void(PhoneFileSocketResult)> onEnd,
                                             std::function<void()> prepare,
                                             std::shared_ptr<std::atomic<quint16>> port)
    : state_(std::make_shared<State>())
{
    if (port)
        localPort_ = std::move(port);
    auto state = state_;
    auto portOut = localPort_;
    thread_.reset(QThread::create([state, portOut, job = std::move(job), context, onEvent = std::move(onEvent),
                                   onEnd = std::move(onEnd), prepare = std::move(prepare)]() mutable {
        if (prepare)
            prepare();
        // Queued to the context's thread in the order posted.
        auto post = [context](std::function<void()> fn) {
            QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
        };
        QEventLoop loop;
        QObject anchor;
        PhoneFileSocket socket(std::move(job), systemClock(), [post, onEvent](std::string text) {
            post([onEvent, text = std::move(text)]() { onEvent(text); });
        });
        socket.reportPortTo(portOut);
        bool cancelled = false;
        {
            std::lock_guard lock(state->mutex);
            state->anchor = &anchor;
            state->socket = &socket;
            cancelled = state->cancelled;
        }
        if (cancelled)
            socket.cancel();
        QCoro::Task<void> running;
        // Started inside the loop, so a run that ends at once still finds the loop to quit.
        QTimer::singleShot(0, &anchor, [&]() {
            running = [](PhoneFileSocket& socket, decltype(post) post, decltype(onEnd) onEnd, QEventLoop& loop,
                         std::shared_ptr<State> state) -> QCoro::Task<void> {
                auto run = socket.run();
                PhoneFileSocketResult result = co_await std::move(run);
                {
                    std::lock_guard lock(state->mutex);
                    state->result = result;
                }
                post([onEnd, result]() { onEnd(result); });
                loop.quit();
            }(socket, post, onEnd, loop, state);
        });
        loop.exec();
        std::lock_guard lock(state->mutex);
        state->anchor = nullptr;
        state->socket = nullptr;
    }));
    thread_->setObjectName(QStringLiteral("phone-file-socket"));
    thread_->start();
}

PhoneFileSocketThread::~PhoneFileSocketThread()
{
    cancel();
    thread_->wait();
}

PhoneFileSocketResult PhoneFileSocketThread::wait()
{
    thread_->wait();
    std::lock_guard lock(state_->mutex);
    return state_->result.value_or(PhoneFileSocketResult{FileEnd::cancelled, {}, {}});
}

void PhoneFileSocketThread::cancel()
{
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled)
        return;
    state_->cancelled = true;
    if (state_->anchor) {
        auto state = state_;
        QMetaObject::invokeMethod(
            state_->anchor,
            [state]() {
                PhoneFileSocket* socket = nullptr;
                {
                    std::lock_guard lock(state->mutex);
                    socket = state->socket;
                }
                if (socket)
                    socket->cancel();
            },
            Qt::QueuedConnection);
    }
}

} // namespace quenlo::phonesim
