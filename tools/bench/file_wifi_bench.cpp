// quenlo-bench-files-wifi: how fast a file crosses the Wi-Fi path, each way, between two network
// namespaces joined by a veth pair (the desktop's end declared Wi-Fi), and whether memory stays
// flat with the file's size. Needs root and iproute2; without them it says why and exits 0.
//
//   quenlo-bench-files-wifi [--megabytes N]    N MB each way (default 100) and the figures below
//   quenlo-bench-files-wifi --rss-run N        one transfer of N MB each way; prints its peak RSS
//
// The desktop's side runs for real in the desktop namespace: the file control channel, the send
// and receive owners, the data owner with the Wi-Fi worker on its own thread (the host program's
// pinned-socket exports and the tunnel), the loopback TLS listener, the wire, the transfer
// protocol, the sender (reading the file through the desktop's own bounded source) and the
// receiver. The phone's end of the file socket (the simulator's
// PhoneFileSocket) runs on a thread of its own inside the phone namespace, as on a separate
// device; its offers and decisions are handed to the channel directly (the line is not measured).
//
// Figures, all measured in the same run:
// - Bpath, for each direction: 65,536 bytes over the median round trip of one full data frame and
//   its receipt through tunnel, listener and wire, the receiving end answering at once and
//   discarding the bytes (stop and wait cannot beat it). The tunnel moves the two directions
//   differently (Wi-Fi reads: one per poll; Wi-Fi writes: up to four per poll), so each way is
//   held against its own direction's bound. Target: each way at least 0.8 Bpath.
// - Braw: the same round trip over a plain TLS connection across the veth (64 KiB out, a
//   receipt-sized answer back); Bpath / Braw is the tunnel's cost.
// - Sraw: TLS streaming across the veth (no waiting): each way's rate against it.
// - Peak RSS of a 10 MB and an N MB run (each in a fresh process) within 4 MiB.
#include "core/crypto.h"
#include "bench_support.h"
#include "core/random_id.h"
#include "fakes/file_fakes.h"
#include "files/bounded_file_source.h"
#include "files/file_control_channel.h"
#include "files/file_data_owner.h"
#include "files/file_frame.h"
#include "files/file_owners.h"
#include "files/file_socket_transfer.h"
#include "files/file_socket_wire.h"
#include "files/file_worker.h"
#include "lan/identity/host_identity.h"
#include "phone_file_side.h"
#include "support/run_task.h"
#include "support/test_tls.h"
#include "support/wifi_namespaces.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace quenlo;
using namespace quenlo::files;
using quenlo::test::InNetworkNamespace;
using quenlo::test::WifiNamespaces;

namespace {

using bench::median;
using bench::peakRssKib;
using bench::runUntil;

constexpr int kRoundTrips = 300;
constexpr double kTargetShareOfBound = 0.8;
constexpr std::int64_t kRssToleranceKib = 4 * 1024;
constexpr std::uint64_t kSmallRunMegabytes = 10;
constexpr int kStepWaitMillis = 20 * 1000;
constexpr int kTransferWaitMillis = 30 * 60 * 1000;
constexpr qsizetype kPiece = 65536;
// The streaming run's write-ahead: enough to keep the link busy, bounded so memory stays small.
constexpr qint64 kStreamAhead = 4 * kPiece;
const std::string kSession = "bench-phone-session";




template <typename T>
struct Spawned {
    std::optional<T> value;
    bool done = false;
};

template <typename T>
std::shared_ptr<Spawned<T>> spawn(QCoro::Task<T> task)
{
    auto state = std::make_shared<Spawned<T>>();
    [](QCoro::Task<T> t, std::shared_ptr<Spawned<T>> s) -> QCoro::Task<void> {
        try {
            s->value.emplace(co_await std::move(t));
        } catch (const std::exception&) {
        }
        s->done = true;
    }(std::move(task), state);
    return state;
}

const lan::HostIdentity& hostIdentity()
{
    static const lan::HostIdentity identity = lan::HostIdentity::generateAt(QDateTime::currentMSecsSinceEpoch());
    return identity;
}

const test::TestIdentity& phoneIdentity()
{
    return test::sharedClientIdentity();
}

// A phone's TLS socket in the phone namespace, bound to the phone's address, encrypted to `port`
// of the desktop; nothing when it did not connect.
std::unique_ptr<QSslSocket> phoneTls(const WifiNamespaces& net, quint16 port, const std::string& pin,
                                     bool fileProtocol)
{
    auto socket = std::make_unique<QSslSocket>();
    QSslConfiguration config = test::clientTlsConfiguration(&phoneIdentity());
    if (fileProtocol)
        config.setAllowedNextProtocols({QByteArray(kFileProtocol)});
    socket->setSslConfiguration(config);
    test::pinPeerCertificate(*socket, pin);
    {
        InNetworkNamespace inPhone(net.phone());
        if (!inPhone.entered() || !socket->bind(QHostAddress(QString::fromLatin1(WifiNamespaces::kPhoneAddress)), 0))
            return nullptr;
        socket->connectToHostEncrypted(QString::fromLatin1(WifiNamespaces::kDeskAddress), port);
    }
    QSslSocket* raw = socket.get();
    if (!runUntil([raw] { return raw->isEncrypted() || raw->state() == QAbstractSocket::UnconnectedState; },
                  kStepWaitMillis) ||
        !raw->isEncrypted())
        return nullptr;
    return socket;
}

// --- Plain TLS across the veth ---------------------------------------------------------------------

struct RawFigures {
    double roundTripMicros = 0;
    double streamBytesPerSecond = 0;
};

std::optional<RawFigures> rawTls(const WifiNamespaces& net, std::uint64_t streamBytes)
{
    QSslServer server;
    server.setSslConfiguration(test::serverTlsConfiguration(test::sharedServerIdentity()));
    if (!server.listen(QHostAddress(QString::fromLatin1(WifiNamespaces::kDeskAddress)), 0))
        return std::nullopt;
    auto client = phoneTls(net, server.serverPort(), test::sharedServerIdentity().fingerprint, false);
    if (!client || !runUntil([&] { return server.hasPendingConnections(); }, kStepWaitMillis))
        return std::nullopt;
    std::unique_ptr<QSslSocket> desk(qobject_cast<QSslSocket*>(server.nextPendingConnection()));
    if (!desk)
        return std::nullopt;
    desk->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    client->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    // Ping-pong: 64 KiB and an 8-byte header out, a receipt-sized answer back.
    const QByteArray ping(kPiece + 8 + 8, 'p');
    const QByteArray pong(170, 'r');
    qint64 deskGot = 0;
    qint64 phoneGot = 0;
    QElapsedTimer timer;
    std::optional<double> answered;
    bool streaming = false;
    auto deskRead = QObject::connect(desk.get(), &QIODevice::readyRead, desk.get(), [&] {
        deskGot += desk->readAll().size();
        if (!streaming && deskGot >= ping.size()) {
            deskGot -= ping.size();
            desk->write(pong);
            desk->flush();
        }
    });
    QObject::connect(client.get(), &QIODevice::readyRead, client.get(), [&] {
        phoneGot += client->readAll().size();
        if (phoneGot >= pong.size()) {
            phoneGot -= pong.size();
            answered = static_cast<double>(timer.nsecsElapsed()) / 1000.0;
        }
    });
    std::vector<double> trips;
    for (int i = 0; i < kRoundTrips; ++i) {
        answered.reset();
        timer.start();
        client->write(ping);
        client->flush();
        if (!runUntil([&] { return answered.has_value(); }, kStepWaitMillis))
            return std::nullopt;
        trips.push_back(*answered);
    }
    RawFigures figures;
    figures.roundTripMicros = median(trips);

    // Streaming: the phone writes as fast as the connection takes it; the clock stops when the
    // desktop has every byte.
    streaming = true;
    deskGot = 0;
    std::uint64_t written = 0;
    const QByteArray block(kPiece, 's');
    auto top = [&] {
        while (written < streamBytes && client->bytesToWrite() + client->encryptedBytesToWrite() < kStreamAhead) {
            const auto n = static_cast<qsizetype>(std::min<std::uint64_t>(streamBytes - written, kPiece));
            client->write(block.constData(), n);
            written += static_cast<std::uint64_t>(n);
        }
    };
    QObject::connect(client.get(), &QSslSocket::encryptedBytesWritten, client.get(), [&](qint64) { top(); });
    timer.start();
    top();
    if (!runUntil([&] { return static_cast<std::uint64_t>(deskGot) >= streamBytes; }, kTransferWaitMillis))
        return std::nullopt;
    figures.streamBytesPerSecond = static_cast<double>(streamBytes) / (static_cast<double>(timer.nsecsElapsed()) / 1e9);
    QObject::disconnect(deskRead);
    client->disconnect();
    desk->disconnect();
    return figures;
}

// --- The desktop's file side, as the workspace drives it -------------------------------------------

class Desk {
public:
    Desk()
        : binding_(std::make_shared<LocalFileBinding>(kSession, randomId(), phoneIdentity().fingerprint,
                                                      [] { return true; })),
          channel_(std::make_shared<FileControlChannel>(
              binding_, [](auto) {}, [](auto, bool) {}, [this](auto e) { incoming_ = e; },
              [this](const Json& m) { lines_.push_back(m); }))
    {
    }

    const std::shared_ptr<LocalFileBinding>& binding() const { return binding_; }

    // The latest line of `kind` about offer `id`.
    std::optional<Json> line(const std::string& kind, const std::string& id) const
    {
        for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
            if ((*it)["kind"] == kind && (*it)["id"] == id)
                return *it;
        }
        return std::nullopt;
    }

    // One direction's objects, from the offer to the opened wire.
    struct Way {
        explicit Way(LocalFileOffer o) : offer(std::move(o)) {}
        LocalFileOffer offer;
        std::string nonce;
        quint16 port = 0;
        std::shared_ptr<FileOfferExchange> exchange;
        std::shared_ptr<FileReceiveOwner> receiveOwner;
        std::shared_ptr<FileSendOwner> sendOwner;
        std::shared_ptr<WindowsFileWorker> worker;
        std::shared_ptr<WindowsFileDataOwner> data;
        std::shared_ptr<Spawned<std::shared_ptr<FileSocketWire>>> opened;
    };

    // The phone offers `bytes`; the desktop accepts into `target` and opens its Wi-Fi port.
    std::optional<Way> phoneOffers(const std::string& name, std::uint64_t bytes,
                                   std::shared_ptr<FileTransferTarget> target)
    {
        Way way(LocalFileOffer{kSession, binding_->epoch(), randomId(), name, bytes});
        incoming_.reset();
        if (!channel_->receive(way.offer.toMessage()) || !incoming_)
            return std::nullopt;
        way.exchange = incoming_;
        way.receiveOwner = FileReceiveOwner::make(incoming_, std::move(target), [] {});
        if (!way.receiveOwner->approve(channel_))
            return std::nullopt;
        const auto decision = line("file_decision", way.offer.id);
        if (!decision)
            return std::nullopt;
        way.nonce = (*decision)["nonce"].get<std::string>();
        return openPort(std::move(way));
    }

    // The desktop offers `source`; the phone accepts with a fresh nonce.
    std::optional<Way> deskOffers(const std::string& name, std::uint64_t bytes,
                                  std::shared_ptr<FileTransferSource> source)
    {
        auto owner = std::make_shared<FileSendOwner>(channel_, name, [] {}, bytes, std::move(source));
        auto exchange = owner->offer();
        if (!exchange)
            return std::nullopt;
        const auto offerLine = line("file_offer", exchange->offer().id);
        if (!offerLine)
            return std::nullopt;
        Way way(LocalFileOffer::parse(*offerLine));
        way.exchange = exchange;
        way.sendOwner = owner;
        way.nonce = randomId();
        if (!channel_->receive(Json{{"kind", "file_decision"}, {"v", 1}, {"session", way.offer.session},
                                    {"epoch", way.offer.epoch}, {"id", way.offer.id}, {"accepted", true},
                                    {"nonce", way.nonce}}))
            return std::nullopt;
        return openPort(std::move(way));
    }

    static bool close(Way& way)
    {
        bool released = true;
        if (way.receiveOwner)
            released = test::runTask(way.receiveOwner->close().wait(), std::chrono::seconds(30)) && released;
        if (way.sendOwner)
            released = test::runTask(way.sendOwner->close().wait(), std::chrono::seconds(30)) && released;
        if (way.data)
            released = test::runTask(way.data->close().wait(), std::chrono::seconds(30)) && released;
        return released;
    }

private:
    std::optional<Way> openPort(Way way)
    {
        way.worker = std::make_shared<WindowsFileWorker>(way.exchange->binding());
        way.data = std::make_shared<WindowsFileDataOwner>(way.worker);
        way.opened = spawn(way.data->open(channel_, way.exchange, hostIdentity(), WifiNamespaces::kDeskAddress,
                                          WifiNamespaces::kPhoneAddress,
                                          phoneIdentity().certificatePem.toStdString()));
        const std::string id = way.offer.id;
        if (!runUntil([&] { return line("file_port", id).has_value() || way.opened->done; }, kStepWaitMillis))
            return std::nullopt;
        const auto port = line("file_port", id);
        if (!port)
            return std::nullopt;
        way.port = static_cast<quint16>((*port)["port"].get<int>());
        return way;
    }

    std::shared_ptr<LocalFileBinding> binding_;
    std::vector<Json> lines_;
    std::shared_ptr<FileOfferExchange> incoming_;
    std::shared_ptr<FileControlChannel> channel_;
};

// --- Bpath: one data frame and its receipt through the whole Wi-Fi path ----------------------------

// The median round trip of a 64 KiB data frame and its receipt, the phone sending (its frame goes
// Wi-Fi to loopback in the tunnel) or the desktop sending (loopback to Wi-Fi). The receiving end
// answers at once and keeps nothing. The phone's end speaks the wire by hand: the desktop's wire
// takes loopback sockets only.
std::optional<double> pathRoundTripMicros(const WifiNamespaces& net, Desk& desk, bool phoneSends)
{
    QTemporaryDir folder;
    std::optional<Desk::Way> way;
    if (phoneSends) {
        way = desk.phoneOffers("bound.bin", kPiece,
                               std::make_shared<test::FolderFileTarget>(folder.path(), QStringLiteral("bound.bin")));
    } else {
        const QString source = folder.filePath(QStringLiteral("bound.bin"));
        test::writeSeededFile(source, kPiece, 3);
        way = desk.deskOffers("bound.bin", kPiece, std::make_shared<test::FolderFileSource>(source));
    }
    if (!way) {
        std::printf("path bound: the offer did not open a port\n");
        return std::nullopt;
    }
    auto socket = phoneTls(net, way->port, hostIdentity().fingerprint(), true);
    if (!socket) {
        std::printf("path bound: the phone's TLS did not connect\n");
        return std::nullopt;
    }
    const Json receipt = fileReceiptMessage(way->offer, "chunk", kPiece, true);
    const QByteArray receiptFrame = FileFrame::control(receipt).encode();
    std::deque<FileFrame> frames;
    QElapsedTimer timer;
    std::optional<double> answeredMicros;
    QSslSocket* phone = socket.get();
    bool measuring = false;
    FileFrameDecoder decoder([&](FileFrame f) {
        if (measuring && phoneSends && f.isControl()) {
            answeredMicros = static_cast<double>(timer.nsecsElapsed()) / 1000.0;
        } else if (measuring && !phoneSends && !f.isControl()) {
            phone->write(receiptFrame);
            phone->flush();
        } else {
            frames.push_back(std::move(f));
        }
    });
    QObject::connect(phone, &QIODevice::readyRead, phone, [&] { decoder.add(phone->readAll()); });
    const Json scope{{"session", way->offer.session}, {"epoch", way->offer.epoch}, {"id", way->offer.id},
                     {"nonce", way->nonce}};
    Json hello{{"kind", "file_hello"}, {"v", 1}};
    Json ready{{"kind", "file_ready"}, {"v", 1}};
    for (const auto& [key, value] : scope.items()) {
        hello[key] = value;
        ready[key] = value;
    }
    hello["role"] = phoneSends ? "send" : "receive";
    phone->write(FileFrame::control(hello).encode());
    phone->write(FileFrame::control(ready).encode());
    if (phone->bytesAvailable() > 0)
        decoder.add(phone->readAll());
    if (!runUntil([&] { return way->opened->done && frames.size() >= 2; }, kStepWaitMillis) || !way->opened->value ||
        !*way->opened->value) {
        std::printf("path bound: the desktop's wire did not open\n");
        return std::nullopt;
    }
    auto deskWire = *way->opened->value;
    measuring = true;

    deskWire->subscribe(
        [&](FileFrame) {
            if (phoneSends) {
                auto sending = deskWire->send(FileFrame::control(receipt));
                (void)sending;
            } else {
                answeredMicros = static_cast<double>(timer.nsecsElapsed()) / 1000.0;
            }
        },
        [] {});
    const QByteArray piece(kPiece, 'b');
    const QByteArray frame = FileFrame::data(0, piece).encode();
    std::vector<double> trips;
    for (int i = 0; i < kRoundTrips; ++i) {
        answeredMicros.reset();
        timer.start();
        if (phoneSends) {
            phone->write(frame);
            phone->flush();
        } else {
            auto sending = deskWire->send(FileFrame::data(0, piece));
            (void)sending;
        }
        if (!runUntil([&] { return answeredMicros.has_value(); }, kStepWaitMillis)) {
            std::printf("path bound: no receipt\n");
            return std::nullopt;
        }
        trips.push_back(*answeredMicros);
    }
    phone->disconnect();
    phone->disconnectFromHost();
    test::runTask(deskWire->close().wait());
    Desk::close(*way);
    return median(trips);
}

// --- The transfers -----------------------------------------------------------------------------------

class Transfers {
public:
    Transfers(const WifiNamespaces& net) : net_(net) {}

    // Seconds for `bytes` each way, or nothing when it did not complete with equal hashes.
    std::optional<double> phoneToDesk(std::uint64_t bytes)
    {
        const QString name = QStringLiteral("bench-in.bin");
        auto target = std::make_shared<test::FolderFileTarget>(deskDir_.path(), name);
        auto way = desk_.phoneOffers(name.toStdString(), bytes, target);
        if (!way)
            return fail("phone -> desktop: the offer did not open a port");
        PhoneFileSocketJobFor job(*way, true);
        job.job.seed = kSeed;
        QElapsedTimer timer;
        timer.start();
        auto phone = startPhone(std::move(job.job));
        if (!runUntil([&] { return way->opened->done; }, kStepWaitMillis) || !way->opened->value ||
            !*way->opened->value)
            return fail("phone -> desktop: the wire did not open");
        auto receiver = way->receiveOwner->attach(*way->opened->value);
        if (!receiver)
            return fail("phone -> desktop: the receiver did not attach");
        if (!runUntil([&] { return result_.has_value(); }, kTransferWaitMillis))
            return fail("phone -> desktop: the phone did not finish");
        const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        runUntil([&] { return receiver->completion().isDone(); }, kStepWaitMillis);
        const bool ok = result_->end == phonesim::FileEnd::completed && receiver->completion().isDone() &&
                        receiver->completion().get() &&
                        test::fileSha256(target->finalPath()) == phonesim::PhoneFileSide::seededStreamSha256(bytes, kSeed);
        phone.reset();
        Desk::close(*way);
        QFile::remove(target->finalPath());
        if (!ok)
            return fail("phone -> desktop: not completed or hashes differ");
        return seconds;
    }

    std::optional<double> deskToPhone(std::uint64_t bytes)
    {
        const QString source = sourceDir_.filePath(QStringLiteral("bench-out.bin"));
        const std::string hash = test::writeSeededFile(source, bytes, kSeed);
        // Read as the program sends: through the desktop's own bounded source, which reads and
        // hashes ahead on a helper thread.
        std::shared_ptr<FileTransferSource> bounded;
        try {
            bounded = test::runTask(WindowsSelectedFile::open(source)).source;
        } catch (...) {
        }
        if (!bounded)
            return fail("desktop -> phone: the source did not open");
        auto way = desk_.deskOffers("bench-out.bin", bytes, std::move(bounded));
        if (!way)
            return fail("desktop -> phone: the offer did not open a port");
        PhoneFileSocketJobFor job(*way, false);
        job.job.folder = phoneDir_.path();
        QElapsedTimer timer;
        timer.start();
        auto phone = startPhone(std::move(job.job));
        if (!runUntil([&] { return way->opened->done; }, kStepWaitMillis) || !way->opened->value ||
            !*way->opened->value)
            return fail("desktop -> phone: the wire did not open");
        SharedResult<FileSendOutcome> outcome = way->sendOwner->send(*way->opened->value);
        if (!runUntil([&] { return result_.has_value(); }, kTransferWaitMillis))
            return fail("desktop -> phone: the phone did not finish");
        const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        runUntil([&] { return outcome.isDone(); }, kStepWaitMillis);
        const bool ok = result_->end == phonesim::FileEnd::completed && outcome.isDone() &&
                        outcome.get() == FileSendOutcome::completed && result_->sha256 == hash;
        phone.reset();
        Desk::close(*way);
        QFile::remove(source);
        QFile::remove(phoneDir_.filePath(QStringLiteral("bench-out.bin")));
        if (!ok)
            return fail("desktop -> phone: not completed or hashes differ");
        return seconds;
    }

private:
    static constexpr std::uint32_t kSeed = 29;

    struct PhoneFileSocketJobFor {
        phonesim::PhoneFileSocketJob job;
        PhoneFileSocketJobFor(const Desk::Way& way, bool phoneSends)
        {
            job.host = QString::fromLatin1(WifiNamespaces::kDeskAddress);
            job.port = way.port;
            job.bindAddress = QString::fromLatin1(WifiNamespaces::kPhoneAddress);
            job.certificate = phoneIdentity().certificate;
            job.key = phoneIdentity().privateKey;
            job.pin = hostIdentity().fingerprint();
            job.session = way.offer.session;
            job.epoch = way.offer.epoch;
            job.id = way.offer.id;
            job.name = way.offer.name;
            job.nonce = way.nonce;
            job.size = way.offer.size;
            job.phoneSends = phoneSends;
        }
    };

    std::unique_ptr<phonesim::PhoneFileSocketThread> startPhone(phonesim::PhoneFileSocketJob job)
    {
        result_.reset();
        const std::string phoneNamespace = net_.phone();
        // The thread stays in the phone namespace for its whole life.
        auto enter = std::make_shared<std::unique_ptr<InNetworkNamespace>>();
        return std::make_unique<phonesim::PhoneFileSocketThread>(
            std::move(job), &context_, [](std::string) {},
            [this](phonesim::PhoneFileSocketResult result) { result_ = std::move(result); },
            [phoneNamespace, enter] { *enter = std::make_unique<InNetworkNamespace>(phoneNamespace); });
    }

    std::nullopt_t fail(const char* what)
    {
        std::printf("%s\n", what);
        return std::nullopt;
    }

    const WifiNamespaces& net_;
    Desk desk_;
    QObject context_;
    std::optional<phonesim::PhoneFileSocketResult> result_;
    QTemporaryDir deskDir_;
    QTemporaryDir phoneDir_;
    QTemporaryDir sourceDir_;
};

int rssRun(std::uint64_t megabytes)
{
    WifiNamespaces net;
    if (!net.skipReason().empty()) {
        std::printf("FAILED: %s\n", net.skipReason().c_str());
        return 1;
    }
    InNetworkNamespace inDesk(net.desk());
    Transfers transfers(net);
    const std::uint64_t bytes = megabytes * 1024 * 1024;
    const bool ok = transfers.phoneToDesk(bytes) && transfers.deskToPhone(bytes);
    std::printf("rss-peak-kib %lld %s\n", static_cast<long long>(peakRssKib()), ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}


} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::uint64_t megabytes = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--rss-run")
            return rssRun(std::stoull(argv[i + 1]));
        if (flag == "--megabytes")
            megabytes = std::stoull(argv[i + 1]);
    }
    const std::uint64_t bytes = megabytes * 1024 * 1024;

    bool met = true;
    {
        WifiNamespaces net;
        if (!net.skipReason().empty()) {
            std::printf("skipped: %s\n", net.skipReason().c_str());
            return 0;
        }
        InNetworkNamespace inDesk(net.desk());
        if (!inDesk.entered()) {
            std::printf("FAILED: cannot enter the desktop namespace\n");
            return 1;
        }
        const auto raw = rawTls(net, bytes);
        if (!raw) {
            std::printf("raw TLS: FAILED\n");
            return 1;
        }
        const double rawBound = static_cast<double>(kPiece) / (raw->roundTripMicros / 1e6);
        std::printf("raw TLS over the veth: median 64 KiB round trip %.1f us (Braw = %.1f MB/s); streaming %.1f MB/s\n",
                    raw->roundTripMicros, rawBound / 1e6, raw->streamBytesPerSecond / 1e6);

        // Each way against the bound of its own direction: the tunnel treats them differently.
        Desk boundDesk;
        double bounds[2] = {0, 0};
        const char* directions[2] = {"phone -> desktop", "desktop -> phone"};
        for (int d = 0; d < 2; ++d) {
            const auto trip = pathRoundTripMicros(net, boundDesk, d == 0);
            if (!trip) {
                std::printf("path bound %s: FAILED (the wires did not open or a receipt did not come)\n",
                            directions[d]);
                return 1;
            }
            bounds[d] = static_cast<double>(kPiece) / (*trip / 1e6);
            std::printf("worker, tunnel, listener and wire, %s: median round trip of a 64 KiB data frame and its "
                        "receipt %.1f us over %d trips; Bpath = %.1f MB/s; tunnel's cost Bpath / Braw = %.2f\n",
                        directions[d], *trip, kRoundTrips, bounds[d] / 1e6, bounds[d] / rawBound);
        }

        Transfers transfers(net);
        const std::optional<double> seconds[2] = {transfers.phoneToDesk(bytes), transfers.deskToPhone(bytes)};
        for (int d = 0; d < 2; ++d) {
            if (!seconds[d]) {
                met = false;
                continue;
            }
            const double rate = static_cast<double>(bytes) / *seconds[d];
            const bool ok = rate >= kTargetShareOfBound * bounds[d];
            met = met && ok;
            std::printf("%s: %llu MB in %.2f s = %.1f MB/s = %.2f Bpath (target >= %.1f): %s; %.2f of raw TLS "
                        "streaming\n",
                        directions[d], static_cast<unsigned long long>(megabytes), *seconds[d], rate / 1e6,
                        rate / bounds[d], kTargetShareOfBound, ok ? "met" : "MISSED",
                        rate / raw->streamBytesPerSecond);
        }
    }

    const auto small = bench::childPeakRss(kSmallRunMegabytes, kTransferWaitMillis);
    const auto large = bench::childPeakRss(megabytes, kTransferWaitMillis);
    if (!small || !large) {
        std::printf("peak RSS: FAILED (a run did not complete)\n");
        return 1;
    }
    const std::int64_t difference = *large - *small;
    const bool flat = std::llabs(difference) <= kRssToleranceKib;
    met = met && flat;
    std::printf("peak RSS: %llu MB each way %lld KiB, %llu MB each way %lld KiB, difference %lld KiB (target <= %lld "
                "KiB): %s\n",
                static_cast<unsigned long long>(kSmallRunMegabytes), static_cast<long long>(*small),
                static_cast<unsigned long long>(megabytes), static_cast<long long>(*large),
                static_cast<long long>(difference), static_cast<long long>(kRssToleranceKib), flat ? "met" : "MISSED");
    return met ? 0 : 2;
}
