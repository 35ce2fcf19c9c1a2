#pragma once
// The file socket of one transfer. A FileSocketPermit is spent once on an accepted TLS socket
// (the file protocol negotiated, loopback on both ends, the phone's pinned certificate valid now,
// within 30 s of the permit); the wire then runs the symmetric "file_hello" / "file_ready"
// handshake (8 s) and from then on sends frames with back-pressure (at most two writes pending,
// each flushed within 5 s) and hands received frames to one listener (at most one waiting).
#include "core/clock.h"
#include "core/json.h"
#include "core/shared_result.h"
#include "files/file_frame.h"
#include "files/local_file_binding.h"
#include "files/local_file_offer.h"

#include <QByteArray>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <qcoro/qcorotask.h>

class QSslSocket;

namespace quenlo::files {

// The only application protocol of a file socket.
inline constexpr const char* kFileProtocol = "quenlo-file/1";
inline constexpr std::int64_t kFilePermitMicros = 30'000'000;
inline constexpr std::int64_t kFileHandshakeMicros = 8'000'000;
inline constexpr std::int64_t kFileFlushMicros = 5'000'000;
inline constexpr int kMaxPendingFileWrites = 2;

enum class FileSocketRole { send, receive };
const char* fileSocketRoleName(FileSocketRole role);

class FileSocketPermit {
public:
    using Approval = std::function<bool()>;

    // FormatError "invalid_file_socket_permit" unless the nonce is 48 lower-case hex characters and
    // the offer's session and epoch are the binding's. The clock gives the permit's life (monotonic)
    // and the certificate's validity (wall).
    FileSocketPermit(LocalFileOffer offer, std::shared_ptr<LocalFileBinding> binding, std::string nonce,
                     Approval approval, Clock& clock);

    // Live while not expired, within 30 s of issue, the binding eligible and the approval true; the
    // first failure expires the permit for good.
    bool handshakeLive();
    // Spends the permit on the socket: true at most once.
    bool claim(QSslSocket& socket);
    // The handshake message of `kind`, with "role" when given.
    Json message(const std::string& kind, std::optional<FileSocketRole> role = std::nullopt) const;
    // Exactly the expected handshake message (nonce compared in constant time), while live.
    bool matches(const Json& message, const std::string& kind, std::optional<FileSocketRole> role = std::nullopt);

    const LocalFileOffer& offer() const { return offer_; }
    const std::shared_ptr<LocalFileBinding>& binding() const { return binding_; }
    bool claimed() const { return claimed_; }
    bool expired() const { return expired_; }
    Clock& clock() const { return clock_; }

private:
    LocalFileOffer offer_;
    std::shared_ptr<LocalFileBinding> binding_;
    std::string nonce_;
    Approval approval_;
    Clock& clock_;
    std::int64_t issuedAt_;
    bool claimed_ = false;
    bool expired_ = false;
};

// True when both texts are equal, looking at every unit whatever the first difference.
bool constantTimeEquals(std::string_view a, std::string_view b);

class FileSocketWire : public std::enable_shared_from_this<FileSocketWire> {
public:
    using FrameListener = std::function<void(FileFrame)>;
    using EndListener = std::function<void()>;

    // Takes the socket. Refused by the permit: the socket is destroyed and the answer is nothing;
    // otherwise the open wire once the handshake is done, or nothing.
    static QCoro::Task<std::shared_ptr<FileSocketWire>> open(QSslSocket* socket, std::shared_ptr<FileSocketPermit> permit,
                                                             FileSocketRole role);
    ~FileSocketWire();

    // False at once unless open; else true once the frame's bytes left the socket's buffers.
    QCoro::Task<bool> send(FileFrame frame);
    QCoro::Task<bool> send(FileChunkFrame chunk);
    // The one listener of received frames (a frame held before it subscribes is handed over at
    // once); `onEnd` is called once when the stream ends.
    void subscribe(FrameListener onFrame, EndListener onEnd);
    void unsubscribe();
    SharedResult<bool> close();

    bool closed() const { return closed_; }
    bool isOpen() const { return !closed_ && readyReceived_ && helloSent_ && readySent_; }
    FileSocketRole role() const { return role_; }
    const std::shared_ptr<FileSocketPermit>& permit() const { return permit_; }
    const std::shared_ptr<LocalFileBinding>& binding() const { return permit_->binding(); }
    int pendingWrites() const { return pendingWrites_; }

private:
    FileSocketWire(QSslSocket* socket, std::shared_ptr<FileSocketPermit> permit, FileSocketRole role);

    void start();
    void readAvailable();
    void onFrame(FileFrame frame);
    void tryFinishOpening();
    QCoro::Task<bool> write(std::variant<FileFrame, FileChunkFrame> frame);
    QCoro::Task<void> sendHandshake(std::string kind);
    bool flushed() const;
    void endStream();

    QPointer<QSslSocket> socket_;
    std::shared_ptr<FileSocketPermit> permit_;
    FileSocketRole role_;
    Clock& clock_;
    FileFrameDecoder decoder_;
    SharedResult<bool> opened_;
    TimerHandle handshakeTimer_;
    FrameListener listener_;
    EndListener endListener_;
    std::optional<FileFrame> held_;
    bool streamEnded_ = false;
    SharedResult<void> lastWrite_ = SharedResult<void>::resolved();
    int pendingWrites_ = 0;
    bool closed_ = false;
    bool helloReceived_ = false;
    bool readyReceived_ = false;
    bool helloSent_ = false;
    bool readySent_ = false;
    std::optional<SharedResult<bool>> closing_;
    // The flush being waited for: true once the buffers are empty, false on time-out or close.
    std::optional<SharedResult<bool>> flushWait_;
    void checkFlush();
};

} // namespace quenlo::files
