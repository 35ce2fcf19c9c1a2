#pragma once
// The phone's file transfers, beside a PhoneSim's line: it confirms the computer's file control,
// offers files to the computer and answers the computer's offers (accept with a fresh nonce,
// decline or leave unanswered), sends and tolerates "file_cancel", and on "file_port" opens the
// file socket: TLS to the computer (its address or an override) with the ALPN "quenlo-file/1",
// the phone's certificate and the computer's pin, the symmetric hello/ready handshake, then the
// stop-and-wait transfer in either role. A file or a seeded stream is sent piece by piece with
// its SHA-256 taken as it goes, never whole in memory; a received file is written into a folder
// and published under its name only when its hash checks out.
//
//   PhoneFileSide files(phone);
//   phone.announceFileControl();                      // "file-control-ready" once acknowledged
//   files.offerFile("/tmp/report.pdf");               // or offerStream("a.bin", size, seed)
//   files.setIncomingPolicy(IncomingFilePolicy::accept, "/tmp/inbox");
//   // events(): "file-sent completed sha256=...", "file-received completed name=... sha256=..."
//
// Deliberate faults (FileFault) apply to the following transfers until changed. The frame
// headers are written and read here, on purpose not with the computer's codec, so a fault in that
// codec cannot hide itself. The line runs on the phone's event loop; the file socket's
// conversation (PhoneFileSocket) runs there too, or on a thread of its own
// (setSocketThread(true)), as on a phone, where the file's TLS, hashing and writing never share a
// core with the computer's.
#include "phone_sim.h"

#include <QByteArray>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QSslSocket;
class QThread;

namespace quenlo::phonesim {

// The phone's wait for the computer's receipts and handshake frames: longer than any of the
// computer's own limits (8 s handshake, 15 s chunk, 30 s finish, 120 s offer), so the computer's
// behaviour decides how a transfer ends.
inline constexpr std::int64_t kFileAnswerWaitMillis = 150'000;
// The "connect-delay" fault: past the computer's 30-second window for the file socket.
inline constexpr std::int64_t kFileConnectDelayMillis = 31'000;
// One data frame's file bytes, as the protocol allows at most.
inline constexpr std::int64_t kFilePieceBytes = 65536;

enum class FileFault {
    none,
    // On the line (the phone's offer, its decision, the socket's nonce).
    reusedId,      // the offer reuses the previous offer's id
    eighthKey,     // the offer carries an eighth key
    size2p53,      // the offer's size is 2^53
    versionFloat,  // the offer's "v" is 1.0
    wrongNonce,    // the file socket's hello and ready carry a nonce other than the agreed one
    // On the file socket's TLS and handshake.
    noAlpn,            // no application protocol offered
    noCertificate,     // no client certificate
    otherCertificate,  // another phone's certificate
    sameRole,          // the hello names the computer's own role
    readyFirst,        // "file_ready" before "file_hello"
    silence,           // connects and sends nothing
    connectDelay,      // connects only after kFileConnectDelayMillis
    // In the data the phone sends.
    wrongOffset,          // the second piece claims one byte further on
    wrongHash,            // the finish carries the hash of other bytes
    twoFramesUnanswered,  // two data frames without waiting for the first receipt
    badMagic,             // a frame header starting "QX"
    oversizeLength,       // a data frame header announcing 65,545 bytes
    dropMidFile,          // the socket is dropped once half of the file went out
    // In the receipts the phone writes when it receives.
    receiptNinthKey,      // a ninth key
    receiptWrongPhase,    // "chunk" where "offer" belongs and so on
    receiptWrongOffset,   // one byte off
    receiptAcceptedText,  // "accepted": "true"
    receiptRefusal,       // the first chunk refused ("accepted": false)
};

// The CLI's names ("reused-id", "eighth-key", ..., "receipt-refusal"); nothing for another name.
std::optional<FileFault> fileFaultFromName(const std::string& name);
std::vector<std::string> fileFaultNames();

enum class IncomingFilePolicy { ignore, accept, decline };

// How a transfer ended on the phone's side.
enum class FileEnd {
    completed, // the finish was accepted (sent) or the file was published (received)
    declined,  // the offer was refused on the line or on the socket
    refused,   // a piece or the finish was refused in a receipt
    dropped,   // the socket ended, timed out or carried a bad frame before the end
    cancelled, // "file_cancel" ended it (either side)
    failed,    // the phone's own side failed (unreadable source, unwritable folder)
};
const char* fileEndName(FileEnd end);

struct FileTransferReport {
    std::string id;
    std::string name;
    std::uint64_t size = 0;
    bool phoneSends = false;
    FileEnd end = FileEnd::failed;
    // SHA-256 of the bytes sent and acknowledged, or of the bytes received, in hexadecimal.
    std::string sha256;
    // The published file (receiving only).
    QString path;
};

// Everything one file socket's conversation needs, copied when the computer names its port, so
// the conversation can run on any thread.
struct PhoneFileSocketJob {
    QString host;
    quint16 port = 0;
    // The socket's own address; empty lets the system choose.
    QString bindAddress;
    // The certificate and key presented; a null certificate presents none.
    QSslCertificate certificate;
    QSslKey key;
    // The computer's certificate fingerprint (normalised hexadecimal).
    std::string pin;
    std::string session;
    std::string epoch;
    std::string id;
    std::string name;
    std::string nonce;
    std::uint64_t size = 0;
    bool phoneSends = false;
    FileFault fault = FileFault::none;
    // What the phone sends: a file, or a seeded stream when `seed` is set.
    QString sourcePath;
    std::optional<std::uint32_t> seed;
    // Where the phone receives into.
    QString folder;
    // The connect-delay fault's wait before connecting.
    std::int64_t connectDelayMillis = kFileConnectDelayMillis;
};

struct PhoneFileSocketResult {
    FileEnd end = FileEnd::dropped;
    // SHA-256 of the bytes acknowledged (sending) or received (receiving), hexadecimal.
    std::string sha256;
    // The published file (receiving only).
    QString path;
};

// One file socket's conversation on the calling thread's event loop: connect with TLS, the
// hello/ready handshake, then the transfer in the phone's role. Events ("file-connected",
// "file-error ...") go to `onEvent`; none after cancel().
class PhoneFileSocket {
public:
    PhoneFileSocket(PhoneFileSocketJob job, Clock& clock, std::function<void(std::string)> onEvent);
    ~PhoneFileSocket();
    PhoneFileSocket(const PhoneFileSocket&) = delete;
    PhoneFileSocket& operator=(const PhoneFileSocket&) = delete;

    // Once. Ends as `cancelled` after cancel().
    QCoro::Task<PhoneFileSocketResult> run();
    // Ends the conversation: the socket is aborted and the run resumes on a later turn of the loop.
    void cancel();
    // The same, resuming the run before it returns (its owner is going away).
    void shutdown();
    // True once the conversation reached its finish: the phone sent "file_finish", or, receiving,
    // answered it. From then on the socket, not the line, decides how it ends.
    bool finishing() const { return finishing_; }
    // The socket's local port once connected, else 0 (any thread).
    quint16 localPort() const { return localPort_->load(); }
    // Where the local port is also written (the simulator's own record of the last socket).
    void reportPortTo(std::shared_ptr<std::atomic<quint16>> port) { localPort_ = std::move(port); }

private:
    class Link;
    QCoro::Task<bool> handshake(Link& link);
    QCoro::Task<FileEnd> runSend(Link& link);
    QCoro::Task<FileEnd> runReceive(Link& link);
    Json base(const std::string& kind) const;
    Json receipt(const std::string& phase, std::uint64_t offset, bool accepted) const;
    void say(std::string text);

    PhoneFileSocketJob job_;
    Clock& clock_;
    std::function<void(std::string)> onEvent_;
    std::shared_ptr<std::atomic<quint16>> localPort_ = std::make_shared<std::atomic<quint16>>(0);
    bool cancelled_ = false;
    bool finishing_ = false;
    Link* link_ = nullptr;
    std::optional<SharedResult<void>> delay_;
    PhoneFileSocketResult result_;
};

// A PhoneFileSocket on a thread of its own with its own event loop and the system clock. Events
// and the end are delivered in order on `context`'s thread; `context` must outlive this object.
// `prepare` runs first on the new thread (a benchmark enters the phone's network namespace there);
// `port`, when given, receives the socket's local port as well.
class PhoneFileSocketThread {
public:
    PhoneFileSocketThread(PhoneFileSocketJob job, QObject* context, std::function<void(std::string)> onEvent,
                          std::function<void(PhoneFileSocketResult)> onEnd, std::function<void()> prepare = {},
                          std::shared_ptr<std::atomic<quint16>> port = {});
    // Cancels a conversation still running and waits for the thread.
    ~PhoneFileSocketThread();
    PhoneFileSocketThread(const PhoneFileSocketThread&) = delete;
    PhoneFileSocketThread& operator=(const PhoneFileSocketThread&) = delete;

    // From any thread.
    void cancel();
    // Waits for the thread to end (cancel it first unless the run is known to end by itself) and
    // gives the run's end; `cancelled` for a run that never started.
    PhoneFileSocketResult wait();
    quint16 localPort() const { return localPort_->load(); }

    struct State;

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<std::atomic<quint16>> localPort_ = std::make_shared<std::atomic<quint16>>(0);
    std::unique_ptr<QThread> thread_;
};

class PhoneFileSide : public QObject {
    Q_OBJECT

public:
    explicit PhoneFileSide(PhoneSim& phone, QObject* parent = nullptr);
    ~PhoneFileSide() override;

    // The address the file socket connects to instead of the line's host.
    void setHostOverride(QString host) { hostOverride_ = std::move(host); }
    void setFault(FileFault fault) { fault_ = fault; }
    FileFault fault() const { return fault_; }
    // How the computer's offers are answered; accepted files go into `folder`.
    void setIncomingPolicy(IncomingFilePolicy policy, QString folder = {});
    // When set, the connect-delay fault waits this long instead.
    void setConnectDelayMillis(std::int64_t millis) { connectDelayMillis_ = millis; }
    // Runs each file socket's conversation on a thread of its own (PhoneFileSocketThread), on the
    // system clock whatever the phone's wait clock; off by default.
    void setSocketThread(bool on) { socketThread_ = on; }

    bool fileControlConfirmed() const { return confirmed_; }

    // Offers a file / a stream of `size` bytes from a seeded generator; returns the offer id, or
    // PhoneSimError "no_file_control" without an acknowledged scope, "file_busy" while another
    // transfer runs, "file_unreadable" for a file that cannot be opened.
    std::string offerFile(const QString& path);
    std::string offerStream(const std::string& name, std::uint64_t size, std::uint32_t seed);
    // Answers the computer's pending offer by hand (the ignore policy).
    void acceptOffer(const QString& folder);
    void declineOffer();
    // "file_cancel" for the current transfer (ends it here too); false when there is none.
    bool cancel();

    bool busy() const { return current_ != nullptr; }
    // The pending offer of the computer (name), empty when none.
    std::string pendingOfferName() const;
    const std::vector<FileTransferReport>& reports() const { return reports_; }
    // Every event so far ("file-..." lines without the leading "* ").
    const std::vector<std::string>& events() const { return events_; }
    // The local port of the file socket while it exists (the computer's worker claims by it).
    quint16 socketLocalPort() const;
    // The SHA-256 of `size` bytes of the seeded stream, computed the same way it is sent.
    static std::string seededStreamSha256(std::uint64_t size, std::uint32_t seed);

Q_SIGNALS:
    void eventLine(const std::string& text);

private:
    struct Transfer;

    void onLine(std::size_t index);
    void handle(const Json& message);
    void say(std::string text);
    std::string startOffer(std::shared_ptr<Transfer> transfer);
    void answerOffer(bool accept, const QString& folder);
    QCoro::Task<void> runSocket(std::shared_ptr<Transfer> transfer, quint16 port);
    PhoneFileSocketJob makeJob(const Transfer& transfer, quint16 port) const;
    // Cancels the transfer's socket conversation, wherever it runs.
    void stopSocket(Transfer& transfer);
    // The end of a transfer's socket, however it ran.
    void socketEnded(const std::shared_ptr<Transfer>& transfer, const PhoneFileSocketResult& result);
    // By value: the caller may pass current_, which this clears.
    void finish(std::shared_ptr<Transfer> transfer, FileEnd end);
    Json base(const std::string& kind, const Transfer& transfer) const;
    bool scope(std::string& session, std::string& epoch) const;

    PhoneSim& phone_;
    QString hostOverride_;
    FileFault fault_ = FileFault::none;
    IncomingFilePolicy policy_ = IncomingFilePolicy::ignore;
    QString folder_;
    std::int64_t connectDelayMillis_ = kFileConnectDelayMillis;
    bool confirmed_ = false;
    std::string lastOfferId_;
    std::shared_ptr<Transfer> current_;
    std::shared_ptr<Transfer> pendingIncoming_;
    // Ids of transfers that ended here; a "file_cancel" for one of them is tolerated.
    std::vector<std::string> ended_;
    std::vector<FileTransferReport> reports_;
    std::vector<std::string> events_;
    bool socketThread_ = false;
    std::unique_ptr<PhoneFileSocketThread> thread_;
    std::shared_ptr<std::atomic<quint16>> socketPort_ = std::make_shared<std::atomic<quint16>>(0);
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quenlo::phonesim
