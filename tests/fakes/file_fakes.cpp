#include "fakes/file_fakes.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "core/text.h"
#include "support/run_task.h"

#include <QSslConfiguration>
#include <QSslServer>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <atomic>
#include <random>

namespace quenlo::test {
namespace {
std::atomic<int> targetCounter{0};
}

FolderFileTarget::FolderFileTarget(QString folder, QString name) : folder_(std::move(folder)), name_(std::move(name))
{
    tempFolder_ = folder_ + QStringLiteral("/.quenlo-%1").arg(targetCounter.fetch_add(1));
    QDir().mkpath(tempFolder_);
    partPath_ = tempFolder_ + QStringLiteral("/payload.part");
    file_ = std::make_unique<QFile>(partPath_);
    if (!file_->open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw StateError("file_target_failed");
}

FolderFileTarget::~FolderFileTarget() = default;

QString FolderFileTarget::finalPath() const
{
    return folder_ + QLatin1Char('/') + name_;
}

QCoro::Task<void> FolderFileTarget::write(QByteArray bytes)
{
    if (writeDelayMillis > 0) {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(writeDelayMillis);
        co_await qCoro(timer).waitForTimeout();
    }
    if (committed_ || aborted_ || !file_ || !file_->isOpen())
        throw StateError("file_target_closed");
    if (failWriteAfter && written_ + static_cast<std::uint64_t>(bytes.size()) > *failWriteAfter)
        throw StateError("disk_full");
    if (file_->write(bytes) != bytes.size())
        throw StateError("file_write_failed");
    written_ += static_cast<std::uint64_t>(bytes.size());
}

QCoro::Task<void> FolderFileTarget::commit()
{
    if (committed_ || aborted_ || !file_)
        throw StateError("file_target_closed");
    if (failCommit)
        throw StateError("file_name_taken");
    file_->close();
    // QFile::rename never replaces an existing file.
    if (QFile::exists(finalPath()) || !QFile::rename(partPath_, finalPath()))
        throw StateError("file_name_taken");
    QDir().rmdir(tempFolder_);
    committed_ = true;
    co_return;
}

QCoro::Task<void> FolderFileTarget::abort()
{
    ++aborts;
    if (failAborts > 0) {
        --failAborts;
        throw StateError("file_target_cleanup_pending");
    }
    if (committed_)
        throw StateError("file_target_committed");
    if (file_)
        file_->close();
    QFile::remove(partPath_);
    QDir().rmdir(tempFolder_);
    aborted_ = true;
    co_return;
}

FolderFileSource::FolderFileSource(QString path) : file_(path)
{
    if (!file_.open(QIODevice::ReadOnly))
        throw StateError("file_source_failed");
}

QCoro::Task<std::optional<QByteArray>> FolderFileSource::read(std::int64_t maxBytes)
{
    if (failRead)
        throw StateError("file_read_failed");
    const std::int64_t limit = file_.size() - shortBy;
    if (read_ < limit) {
        QByteArray piece = file_.read(std::min<std::int64_t>(maxBytes, limit - read_));
        read_ += piece.size();
        co_return piece;
    }
    if (!extra.isEmpty() && !extraGiven_) {
        extraGiven_ = true;
        co_return extra;
    }
    co_return std::nullopt;
}

QCoro::Task<void> FolderFileSource::close()
{
    ++closes;
    if (failCloses > 0) {
        --failCloses;
        throw StateError("file_source_cleanup_pending");
    }
    file_.close();
    co_return;
}

std::string writeSeededFile(const QString& path, std::uint64_t size, std::uint32_t seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write test file");
    std::mt19937 random(seed);
    Sha256Stream digest;
    QByteArray block(65536, Qt::Uninitialized);
    std::uint64_t left = size;
    while (left > 0) {
        const auto n = static_cast<qsizetype>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(block.size())));
        for (qsizetype i = 0; i < n; ++i)
            block[i] = static_cast<char>(random() & 0xFF);
        QByteArrayView piece(block.constData(), n);
        file.write(piece.data(), n);
        digest.update(piece);
        left -= static_cast<std::uint64_t>(n);
    }
    const QByteArray hash = digest.finish();
    return toHex(std::string_view(hash.constData(), static_cast<std::size_t>(hash.size())));
}

std::string fileSha256(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    Sha256Stream digest;
    while (!file.atEnd())
        digest.update(file.read(65536));
    const QByteArray hash = digest.finish();
    return toHex(std::string_view(hash.constData(), static_cast<std::size_t>(hash.size())));
}

TlsPair makeFileTlsPair(const FileTlsOptions& options)
{
    const TestIdentity& server = sharedServerIdentity();
    const TestIdentity* client = options.clientIdentity ? options.clientIdentity : &sharedClientIdentity();
    QSslServer listener;
    QSslConfiguration serverConfig = serverTlsConfiguration(server);
    serverConfig.setAllowedNextProtocols({QByteArray("quenlo-file/1")});
    listener.setSslConfiguration(serverConfig);
    if (!listener.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("file TLS pair: listen failed");
    TlsPair pair;
    pair.client = std::make_unique<QSslSocket>();
    QSslConfiguration clientConfig = clientTlsConfiguration(options.presentClientCertificate ? client : nullptr);
    if (options.clientAlpn)
        clientConfig.setAllowedNextProtocols({QByteArray("quenlo-file/1")});
    pair.client->setSslConfiguration(clientConfig);
    pinPeerCertificate(*pair.client, server.fingerprint);
    if (!options.clientBind.isEmpty())
        pair.client->bind(QHostAddress(options.clientBind), 0);
    pair.client->connectToHostEncrypted(QStringLiteral("127.0.0.1"), listener.serverPort());
    const bool ready = pumpUntil([&] { return pair.client->isEncrypted() && listener.hasPendingConnections(); },
                                 std::chrono::seconds(15));
    if (!ready)
        throw std::runtime_error("file TLS pair: handshake did not finish");
    auto* accepted = qobject_cast<QSslSocket*>(listener.nextPendingConnection());
    if (!accepted)
        throw std::runtime_error("file TLS pair: no TLS socket accepted");
    accepted->setParent(nullptr);
    pair.server.reset(accepted);
    listener.close();
    return pair;
}

} // namespace quenlo::test

namespace quenlo::test {

LoopbackFileWorker::LoopbackFileWorker(std::shared_ptr<files::LocalFileBinding> binding,
                                       std::function<std::uint16_t()> phonePort, const Clock& clock)
    : binding_(std::move(binding)), phonePort_(std::move(phonePort)), clock_(clock)
{
}

QCoro::Task<bool> LoopbackFileWorker::openAndAdvertise(std::shared_ptr<files::FileControlChannel> channel,
                                                       std::shared_ptr<files::FileOfferExchange> exchange,
                                                       std::string, std::string, std::uint16_t listenerPort)
{
    if (!channel || !exchange || exchange->binding() != binding_)
        co_return false;
    advertisedPort = advertiseThrough ? advertiseThrough(listenerPort) : listenerPort;
    co_return advertisedPort != 0 && channel->advertisePort(exchange, advertisedPort);
}

QCoro::Task<bool> LoopbackFileWorker::claim(QSslSocket* socket)
{
    ++claims;
    if (!socket)
        co_return false;
    const auto endpoint = files::FileTlsEndpoint::verify(*socket, *binding_, clock_);
    co_return endpoint && phonePort_ && endpoint->remotePort == phonePort_();
}

QCoro::Task<bool> LoopbackFileWorker::close()
{
    ++closes;
    binding_->invalidate();
    co_return true;
}

} // namespace quenlo::test
