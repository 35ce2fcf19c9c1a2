#pragma once
// Stand-ins for the file-transfer seams the desktop fills with Windows code: a folder-backed
// target (writes a temporary file, publishes it by rename, never overwrites) and source (reads a
// real file in pieces), both with failure injection, and TLS socket pairs that speak the file
// protocol on loopback.
#include "files/file_transfer_target.h"
#include "support/test_tls.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quenlo::test {

class FolderFileTarget final : public files::FileTransferTarget {
public:
    // Writes into DIR/.quenlo-<n>/payload.part and commits to DIR/NAME.
    FolderFileTarget(QString folder, QString name);
    ~FolderFileTarget() override;

    QCoro::Task<void> write(QByteArray bytes) override;
    QCoro::Task<void> commit() override;
    QCoro::Task<void> abort() override;

    QString finalPath() const;
    QString partPath() const { return partPath_; }
    std::uint64_t written() const { return written_; }
    bool committed() const { return committed_; }
    bool aborted() const { return aborted_; }
    int aborts = 0;

    // Failure injection: the write that would pass this many bytes fails (a full disk); commit
    // fails (the name is taken); abort fails this many times.
    std::optional<std::uint64_t> failWriteAfter;
    bool failCommit = false;
    int failAborts = 0;
    // Each write waits this long on the event loop (real milliseconds) before it lands.
    int writeDelayMillis = 0;

private:
    QString folder_;
    QString name_;
    QString tempFolder_;
    QString partPath_;
    std::unique_ptr<QFile> file_;
    std::uint64_t written_ = 0;
    bool committed_ = false;
    bool aborted_ = false;
};

class FolderFileSource final : public files::FileTransferSource {
public:
    explicit FolderFileSource(QString path);
    QCoro::Task<std::optional<QByteArray>> read(std::int64_t maxBytes) override;
    QCoro::Task<void> close() override;

    int closes = 0;
    bool failRead = false;
    int failCloses = 0;
    // Extra bytes appended after the end (a file that grew), or the file cut short by this many.
    QByteArray extra;
    std::int64_t shortBy = 0;

private:
    QFile file_;
    std::int64_t read_ = 0;
    bool extraGiven_ = false;
};

// A file of `size` bytes from a seeded generator, and its SHA-256 (hex); never the whole file in
// memory.
std::string writeSeededFile(const QString& path, std::uint64_t size, std::uint32_t seed);
std::string fileSha256(const QString& path);

struct FileTlsOptions {
    bool clientAlpn = true;
    bool presentClientCertificate = true;
    const TestIdentity* clientIdentity = nullptr; // default: sharedClientIdentity()
    // The address the phone's socket binds before connecting (e.g. 127.0.0.2); empty: any.
    QString clientBind;
};

// A connected pair on 127.0.0.1 speaking "quenlo-file/1" (unless told not to): `server` is the
// desktop's accepted socket, `client` the phone's.
TlsPair makeFileTlsPair(const FileTlsOptions& options = {});

} // namespace quenlo::test

#include "files/file_data_owner.h"

namespace quenlo::test {

// The worker as a loopback run needs it: it announces the listener's own port (the phone connects
// to it directly) and claims only a verified endpoint whose remote port is the phone's socket.
class LoopbackFileWorker final : public files::WindowsFileWorker {
public:
    LoopbackFileWorker(std::shared_ptr<files::LocalFileBinding> binding, std::function<std::uint16_t()> phonePort,
                       const Clock& clock);
    std::shared_ptr<files::LocalFileBinding> binding() const override { return binding_; }
    QCoro::Task<bool> openAndAdvertise(std::shared_ptr<files::FileControlChannel> channel,
                                       std::shared_ptr<files::FileOfferExchange> exchange, std::string localAddress,
                                       std::string peerAddress, std::uint16_t listenerPort) override;
    QCoro::Task<bool> claim(QSslSocket* socket) override;
    QCoro::Task<bool> close() override;

    int claims = 0;
    int closes = 0;
    std::uint16_t advertisedPort = 0;
    // When set, the port advertised for the listener's (a relay in front of it); the claim then
    // expects the relay's own connection to the listener, which `phonePort` must name.
    std::function<std::uint16_t(std::uint16_t)> advertiseThrough;

private:
    std::shared_ptr<files::LocalFileBinding> binding_;
    std::function<std::uint16_t()> phonePort_;
    const Clock& clock_;
};

} // namespace quenlo::test
