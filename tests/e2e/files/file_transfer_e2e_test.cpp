// Files both ways between the real session host and the phone simulator: the phone pairs over
// real TLS as a Wi-Fi phone, confirms file control, and the real file subsystem (pair identity,
// local file session, control channel, owners, loopback TLS listener, wire and transfer) moves
// the bytes over a second real TLS socket. The test plays the workspace: it answers offers into a
// temporary folder, sends files from one, and closes every transfer object when a transfer ends,
// as the product's workspace does.
#include "files/file_socket_transfer.h"
#include "phone_file_side.h"
#include "support/file_desk.h"
#include "support/host_phone.h"
#include "support/lan_host_harness.h"
#include "support/run_task.h"
#include "workspace/local_file_sessions.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using files::FileSendOutcome;
using phonesim::FileEnd;
using phonesim::FileFault;
using phonesim::PhoneFileSide;

constexpr std::uint64_t kFiveMegabytes = 5ull * 1024 * 1024;
constexpr std::int64_t kPastSocketWindowMicros = 31 * kMicrosPerSecond;
constexpr std::int64_t kPastFrameWindowMicros = files::kReceiverFrameMicros + kMicrosPerSecond;
// How long a frame fault gets to end the transfer on its own before the frame window is stepped past.
constexpr int kFrameFaultMillis = 2000;

// Stands for the worker's tunnel in front of the desktop's loopback listener: one phone connection,
// bytes relayed both ways as they come, but the desktop's close passed on to the phone only once let
// through.
class HeldCloseTunnel : public QObject {
public:
    // The port the phone is sent to.
    std::uint16_t open(std::uint16_t listenerPort)
    {
        target_ = listenerPort;
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] { accept(); });
        return server_.listen(QHostAddress::LocalHost, 0) ? server_.serverPort() : 0;
    }
    // The local port of the relay's connection to the listener (what the desktop sees as the phone's).
    std::uint16_t upstreamPort() const { return upstream_ ? upstream_->localPort() : 0; }
    bool desktopClosed() const { return desktopClosed_; }
    void letCloseThrough()
    {
        holding_ = false;
        if (desktopClosed_ && phone_)
            phone_->disconnectFromHost();
    }

private:
    void accept()
    {
        phone_ = server_.nextPendingConnection();
        server_.close();
        upstream_ = new QTcpSocket(this);
        auto toDesktop = [this] {
            if (upstream_->state() == QAbstractSocket::ConnectedState)
                upstream_->write(phone_->readAll());
        };
        QObject::connect(phone_, &QTcpSocket::readyRead, this, toDesktop);
        QObject::connect(upstream_, &QTcpSocket::connected, this, toDesktop);
        QObject::connect(upstream_, &QTcpSocket::readyRead, this, [this] { phone_->write(upstream_->readAll()); });
        QObject::connect(upstream_, &QTcpSocket::disconnected, this, [this] {
            phone_->write(upstream_->readAll());
            desktopClosed_ = true;
            if (!holding_)
                phone_->disconnectFromHost();
        });
        QObject::connect(phone_, &QTcpSocket::disconnected, this, [this] { upstream_->disconnectFromHost(); });
        upstream_->connectToHost(QHostAddress::LocalHost, target_);
    }

    QTcpServer server_;
    QTcpSocket* phone_ = nullptr;
    QTcpSocket* upstream_ = nullptr;
    std::uint16_t target_ = 0;
    bool holding_ = true;
    bool desktopClosed_ = false;
};

// Every case runs twice: with the phone's file socket on the test's own thread, and on a thread
// of its own (as the benchmarks run it), where the port, the events, the end and a cancel cross
// between threads.
enum class PhoneSocket { sameThread, ownThread };

class FileEndToEnd : public ::testing::TestWithParam<PhoneSocket> {
protected:
    // The file sessions' clock: real time for the sockets, stepped by hand past a window a case
    // would otherwise sit out. It outlives the host that holds the sessions.
    SteppableClock sessionClock;
    LanHostHarness h;
    // Under the build tree: the safe target refuses memory file systems such as a tmpfs /tmp.
    QTemporaryDir deskDir{QCoreApplication::applicationDirPath() + QStringLiteral("/e2e-desk-XXXXXX")};
    QTemporaryDir phoneDir;
    std::unique_ptr<phonesim::PhoneSim> phone;
    std::unique_ptr<PhoneFileSide> phoneFiles;
    std::unique_ptr<FileDesk> desk;
    std::unique_ptr<HeldCloseTunnel> tunnel;
    std::string session;

    void SetUp() override
    {
        ASSERT_TRUE(deskDir.isValid() && phoneDir.isValid());
        h.fileSessions = std::make_shared<files::LocalFileSessions>(sessionClock);
        LanHostHarness::Options options;
        options.wifiAddresses = true;
        h.makeHost(options);
        h.start();
        phone = makePhone(h, h.ownerPhone());
        phoneFiles = std::make_unique<PhoneFileSide>(*phone);
        phoneFiles->setSocketThread(GetParam() == PhoneSocket::ownThread);
        desk = std::make_unique<FileDesk>(h, deskDir.path(), [this] {
            if (tunnel)
                return tunnel->upstreamPort();
            return phoneFiles ? phoneFiles->socketLocalPort() : std::uint16_t(0);
        });
        const auto welcome = pairPhone(h, *phone);
        ASSERT_TRUE(welcome);
        ASSERT_TRUE(welcome->contains("fileControl"));
        session = phone->sessionId();
        phone->announceFileControl();
        ASSERT_TRUE(h.waitFor([&] { return phoneFiles->fileControlConfirmed(); }));
        ASSERT_TRUE(desk->prepare(session));
    }

    void TearDown() override
    {
        phoneFiles.reset();
        if (desk)
            desk->releaseAll();
    }

    std::vector<std::shared_ptr<DeskTransfer>>& transfers() { return desk->transfers; }

    const phonesim::FileTransferReport* phoneReport(std::size_t count)
    {
        if (!h.waitFor([&] { return phoneFiles->reports().size() >= count; }, 60000))
            return nullptr;
        return &phoneFiles->reports()[count - 1];
    }

    bool settled(const std::shared_ptr<DeskTransfer>& t, int millis = 60000)
    {
        return h.waitFor([&] { return t->settled(); }, millis);
    }

    // Files and folders left in a folder, hidden ones included.
    static QStringList leftIn(const QTemporaryDir& dir)
    {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Waits until the desktop's target holds this many bytes of the phone's file.
    bool partWritten(std::uint64_t bytes)
    {
        return h.waitFor([&] {
            return !transfers().empty() && transfers()[0]->target && transfers()[0]->target->written() >= bytes;
        });
    }

    // A phone file the desktop stores and publishes; expects every object released.
    void expectPhoneToDeskSucceeds(const std::string& name, std::uint64_t size, std::uint32_t seed)
    {
        SCOPED_TRACE("a new offer from the phone: " + name);
        const std::size_t before = phoneFiles->reports().size();
        phoneFiles->setFault(FileFault::none);
        phoneFiles->offerStream(name, size, seed);
        const auto* report = phoneReport(before + 1);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->end, FileEnd::completed);
        auto t = transfers().back();
        ASSERT_TRUE(settled(t));
        EXPECT_TRUE(*t->saved);
        EXPECT_TRUE(*t->released);
        const QString path = deskDir.filePath(QString::fromStdString(name));
        EXPECT_EQ(fileSha256(path), PhoneFileSide::seededStreamSha256(size, seed));
        QFile::remove(path);
    }
};

TEST_P(FileEndToEnd, FiveMegabytesEachWayArriveWithTheSameSha256)
{
    // Phone to desktop: a seeded stream, hashed as it is sent.
    phoneFiles->offerStream("rapor.bin", kFiveMegabytes, 7);
    const auto* sent = phoneReport(1);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->end, FileEnd::completed);
    EXPECT_EQ(sent->sha256, PhoneFileSide::seededStreamSha256(kFiveMegabytes, 7));
    auto in = transfers().at(0);
    ASSERT_TRUE(settled(in));
    EXPECT_TRUE(*in->saved);
    EXPECT_TRUE(*in->released);
    EXPECT_EQ(in->worker->closes, 1);
    EXPECT_EQ(fileSha256(deskDir.filePath("rapor.bin")), sent->sha256);
    EXPECT_EQ(leftIn(deskDir), QStringList{"rapor.bin"}) << "no temporary left behind";
    ASSERT_TRUE(h.waitFor([&] {
        const auto& e = phoneFiles->events();
        return std::find(e.begin(), e.end(), "file-cancel-after-end") != e.end();
    })) << "the desktop ends its exchange after the transfer; the phone takes that in its stride";

    // Desktop to phone: a real file read piece by piece.
    QTemporaryDir sourceDir;
    const QString source = sourceDir.filePath("foto.jpg");
    const std::string hash = writeSeededFile(source, kFiveMegabytes, 11);
    phoneFiles->setIncomingPolicy(phonesim::IncomingFilePolicy::accept, phoneDir.path());
    auto out = desk->sendFile(source);
    const auto* received = phoneReport(2);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->end, FileEnd::completed);
    EXPECT_EQ(received->sha256, hash);
    ASSERT_TRUE(settled(out));
    EXPECT_EQ(*out->outcome, FileSendOutcome::completed);
    EXPECT_TRUE(*out->released);
    EXPECT_EQ(out->source->closes, 1);
    EXPECT_EQ(fileSha256(phoneDir.filePath("foto.jpg")), hash);
    EXPECT_EQ(leftIn(phoneDir), QStringList{"foto.jpg"});
    EXPECT_TRUE(h.host->preparedFiles(session)) << "file control stays ready for the next file";
}

// The same both ways through the desktop's own safe target and bounded source on real files: the
// file is published under its name with no temporary folder left, a second offer of a name now
// taken is refused before anything is accepted (the first file untouched), and the bounded source
// feeds the phone and is closed.
TEST_P(FileEndToEnd, SafeTargetAndBoundedSourceCarryAFileEachWay)
{
    desk->realFiles = true;
    constexpr std::uint64_t kSize = 3ull * 1024 * 1024 + 5;
    phoneFiles->offerStream("rapor.bin", kSize, 21);
    const auto* sent = phoneReport(1);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->end, FileEnd::completed);
    auto in = transfers().at(0);
    ASSERT_TRUE(settled(in));
    EXPECT_TRUE(*in->saved);
    EXPECT_TRUE(*in->released);
    ASSERT_TRUE(in->safeTarget);
    EXPECT_TRUE(in->safeTarget->committed());
    EXPECT_EQ(fileSha256(deskDir.filePath("rapor.bin")), PhoneFileSide::seededStreamSha256(kSize, 21));
    EXPECT_EQ(leftIn(deskDir), QStringList{"rapor.bin"}) << "no temporary left behind";

    phoneFiles->offerStream("rapor.bin", 1000, 22);
    const auto* again = phoneReport(2);
    ASSERT_TRUE(again);
    EXPECT_NE(again->end, FileEnd::completed);
    auto taken = transfers().at(1);
    ASSERT_TRUE(settled(taken));
    EXPECT_FALSE(*taken->saved);
    EXPECT_EQ(taken->targetFailure, "file_name_taken");
    EXPECT_EQ(fileSha256(deskDir.filePath("rapor.bin")), PhoneFileSide::seededStreamSha256(kSize, 21));
    EXPECT_EQ(leftIn(deskDir), QStringList{"rapor.bin"});

    QTemporaryDir sourceDir;
    const QString source = sourceDir.filePath("foto.jpg");
    const std::string hash = writeSeededFile(source, kSize, 23);
    phoneFiles->setIncomingPolicy(phonesim::IncomingFilePolicy::accept, phoneDir.path());
    auto out = desk->sendFile(source);
    const auto* received = phoneReport(3);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->end, FileEnd::completed);
    EXPECT_EQ(received->sha256, hash);
    ASSERT_TRUE(settled(out));
    EXPECT_EQ(*out->outcome, FileSendOutcome::completed);
    EXPECT_TRUE(*out->released);
    ASSERT_TRUE(out->boundedSource);
    EXPECT_TRUE(out->boundedSource->closed());
    EXPECT_EQ(fileSha256(phoneDir.filePath("foto.jpg")), hash);
    EXPECT_TRUE(h.host->preparedFiles(session)) << "file control stays ready for the next file";
}

// Each fault of the phone's sending side or the desktop's target ends the transfer with a refusal
// in a receipt or a dropped socket, publishes nothing, releases every object, and leaves the line
// and the file control ready: a new offer then succeeds.
TEST_P(FileEndToEnd, PhoneToDesktopFailuresPublishNothingAndTheNextOfferSucceeds)
{
    struct Case {
        const char* name;
        FileFault fault;
        std::function<void(FolderFileTarget&)> target;
        FileEnd phoneEnd;
        bool socketClaimed; // false: the listener waits out its window for another socket
        // The desktop may take the second of two unanswered frames as the next one, once it has
        // answered the first; then only its frame window ends the transfer.
        bool frameWindow = false;
    };
    const Case cases[] = {
        {"wrong hash", FileFault::wrongHash, {}, FileEnd::refused, true},
        {"wrong offset", FileFault::wrongOffset, {}, FileEnd::refused, true},
        {"socket dropped mid-file", FileFault::dropMidFile, {}, FileEnd::dropped, true},
        {"two frames unanswered", FileFault::twoFramesUnanswered, {}, FileEnd::dropped, true, true},
        {"bad magic", FileFault::badMagic, {}, FileEnd::dropped, true},
        {"oversize length", FileFault::oversizeLength, {}, FileEnd::dropped, true},
        {"another nonce on the socket", FileFault::wrongNonce, {}, FileEnd::dropped, true},
        {"the desktop's own role", FileFault::sameRole, {}, FileEnd::dropped, true},
        {"ready before hello", FileFault::readyFirst, {}, FileEnd::dropped, true},
        {"no ALPN", FileFault::noAlpn, {}, FileEnd::dropped, false},
        {"another phone's certificate", FileFault::otherCertificate, {}, FileEnd::dropped, false},
        {"no client certificate", FileFault::noCertificate, {}, FileEnd::dropped, false},
        {"disk full", FileFault::none, [](FolderFileTarget& t) { t.failWriteAfter = 300'000; }, FileEnd::refused, true},
        {"name taken", FileFault::none, [](FolderFileTarget& t) { t.failCommit = true; }, FileEnd::refused, true},
    };
    std::uint32_t seed = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = phoneFiles->reports().size();
        desk->tuneTarget = c.target;
        phoneFiles->setFault(c.fault);
        phoneFiles->offerStream("veri.bin", 700'000, ++seed);
        if (c.frameWindow && !h.waitFor([&] { return phoneFiles->reports().size() > before; }, kFrameFaultMillis))
            sessionClock.advance(kPastFrameWindowMicros);
        const auto* report = phoneReport(before + 1);
        ASSERT_TRUE(report);
        if (GetParam() == PhoneSocket::ownThread && c.phoneEnd == FileEnd::dropped) {
            // The desktop drops the socket and cancels on the line at once; a phone whose socket
            // runs on its own thread may see either first, and both end the transfer unsaved.
            EXPECT_TRUE(report->end == FileEnd::dropped || report->end == FileEnd::cancelled)
                << fileEndName(report->end);
        } else {
            EXPECT_EQ(report->end, c.phoneEnd);
        }
        auto t = transfers().back();
        if (!c.socketClaimed) {
            // No socket was claimed: the desktop's own 30-second window ends the transfer.
            EXPECT_FALSE(t->wireOpened);
            EXPECT_FALSE(t->released.has_value()) << "still waiting for a socket";
            desk->ownerClock.advance(kPastSocketWindowMicros);
        }
        ASSERT_TRUE(settled(t));
        EXPECT_FALSE(*t->saved);
        EXPECT_TRUE(*t->released);
        EXPECT_EQ(t->worker ? t->worker->closes : 1, 1);
        EXPECT_FALSE(t->target->committed());
        EXPECT_TRUE(t->target->aborted());
        EXPECT_EQ(leftIn(deskDir), QStringList{}) << "nothing half-published";
        desk->tuneTarget = {};
        expectPhoneToDeskSucceeds("sonra.bin", 200'000, seed + 1000);
    }
}

// The phone's receipts when it receives: a malformed one leaves the desktop without an answer
// (the socket drops, "uncertain"), a refusal fails the send; nothing is published on the phone.
TEST_P(FileEndToEnd, DesktopToPhoneReceiptFaults)
{
    struct Case {
        const char* name;
        FileFault fault;
        FileSendOutcome outcome;
    };
    const Case cases[] = {
        {"a ninth key", FileFault::receiptNinthKey, FileSendOutcome::uncertain},
        {"the wrong phase", FileFault::receiptWrongPhase, FileSendOutcome::uncertain},
        {"the wrong offset", FileFault::receiptWrongOffset, FileSendOutcome::uncertain},
        {"\"accepted\" as text", FileFault::receiptAcceptedText, FileSendOutcome::uncertain},
        {"a refusal", FileFault::receiptRefusal, FileSendOutcome::failed},
    };
    QTemporaryDir sourceDir;
    const QString source = sourceDir.filePath("tablo.xlsx");
    const std::string hash = writeSeededFile(source, 300'000, 5);
    phoneFiles->setIncomingPolicy(phonesim::IncomingFilePolicy::accept, phoneDir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = phoneFiles->reports().size();
        phoneFiles->setFault(c.fault);
        auto t = desk->sendFile(source);
        ASSERT_TRUE(phoneReport(before + 1));
        EXPECT_NE(phoneFiles->reports().back().end, FileEnd::completed);
        ASSERT_TRUE(settled(t));
        EXPECT_EQ(*t->outcome, c.outcome);
        EXPECT_TRUE(*t->released);
        EXPECT_EQ(t->source->closes, 1);
        EXPECT_EQ(leftIn(phoneDir), QStringList{}) << "nothing half-published on the phone";

        phoneFiles->setFault(FileFault::none);
        auto again = desk->sendFile(source);
        ASSERT_TRUE(phoneReport(before + 2));
        ASSERT_TRUE(settled(again));
        EXPECT_EQ(*again->outcome, FileSendOutcome::completed);
        EXPECT_EQ(fileSha256(phoneDir.filePath("tablo.xlsx")), hash);
        QFile::remove(phoneDir.filePath("tablo.xlsx"));
    }
}

// A phone file cut off in the middle: by the phone's "file_cancel", by its line closing, by the
// host stopping. The target holds part of the file when it happens.
TEST_P(FileEndToEnd, CancelledMidFileAndTheLineStaysOpen)
{
    desk->tuneTarget = [](FolderFileTarget& t) { t.writeDelayMillis = 5; };
    phoneFiles->offerStream("uzun.bin", kFiveMegabytes, 3);
    ASSERT_TRUE(partWritten(1'000'000));
    auto t = transfers()[0];
    EXPECT_TRUE(phoneFiles->cancel());
    ASSERT_TRUE(settled(t));
    EXPECT_FALSE(*t->saved);
    EXPECT_TRUE(*t->released);
    EXPECT_TRUE(t->target->aborted());
    EXPECT_EQ(leftIn(deskDir), QStringList{});
    EXPECT_EQ(phoneFiles->reports().back().end, FileEnd::cancelled);
    desk->tuneTarget = {};
    expectPhoneToDeskSucceeds("yeni.bin", 300'000, 4);
}

// The desktop ends its exchange on the line after every transfer, also a completed one ("file_cancel"),
// while the file socket's close still has to cross the worker's tunnel, which lets the last bytes
// and the close through only on its next polls: on a busy computer the cancel reaches the phone
// first. A phone that already published the file and answered the finish keeps its end; the
// socket, not the line, tells how the transfer ended. The stand-in tunnel holds the close until
// the cancel has arrived.
TEST_P(FileEndToEnd, TheClosingCancelOvertakingTheSocketsCloseKeepsACompletedTransfer)
{
    QTemporaryDir sourceDir;
    const QString source = sourceDir.filePath("erken.bin");
    const std::string hash = writeSeededFile(source, 300'000, 17);
    phoneFiles->setIncomingPolicy(phonesim::IncomingFilePolicy::accept, phoneDir.path());
    tunnel = std::make_unique<HeldCloseTunnel>();
    desk->advertiseThrough = [this](std::uint16_t listenerPort) { return tunnel->open(listenerPort); };
    auto out = desk->sendFile(source);
    auto sawEvent = [&](const std::string& text) {
        const auto& e = phoneFiles->events();
        return std::find(e.begin(), e.end(), text) != e.end();
    };
    ASSERT_TRUE(h.waitFor([&] { return sawEvent("file-cancel-after-end") || sawEvent("file-cancel-received"); }))
        << "the desktop's closing cancel reached the phone while its socket was held open";
    EXPECT_TRUE(tunnel->desktopClosed()) << "the desktop closed its end after the last receipt";
    EXPECT_FALSE(sawEvent("file-cancel-received"));
    for (const auto& report : phoneFiles->reports())
        EXPECT_EQ(report.end, FileEnd::completed) << phonesim::fileEndName(report.end);
    tunnel->letCloseThrough();
    const auto* received = phoneReport(1);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->end, FileEnd::completed) << phonesim::fileEndName(received->end);
    EXPECT_EQ(received->sha256, hash);
    EXPECT_EQ(fileSha256(phoneDir.filePath("erken.bin")), hash);
    ASSERT_TRUE(settled(out));
    EXPECT_EQ(*out->outcome, FileSendOutcome::completed);
    EXPECT_TRUE(*out->released);
}

TEST_P(FileEndToEnd, LineClosedMidFileReleasesTheFileControl)
{
    desk->tuneTarget = [](FolderFileTarget& t) { t.writeDelayMillis = 5; };
    phoneFiles->offerStream("uzun.bin", kFiveMegabytes, 3);
    ASSERT_TRUE(partWritten(1'000'000));
    auto t = transfers()[0];
    phone->disconnect();
    EXPECT_TRUE(runTask(h.host->closeFiles(session)));
    ASSERT_TRUE(settled(t));
    EXPECT_FALSE(*t->saved);
    EXPECT_TRUE(*t->released);
    EXPECT_TRUE(t->target->aborted());
    EXPECT_EQ(leftIn(deskDir), QStringList{});
    EXPECT_FALSE(h.host->preparedFiles(session));
    EXPECT_FALSE(desk->channel->available());
    ASSERT_TRUE(phoneReport(1));
    EXPECT_EQ(phoneFiles->reports().back().end, FileEnd::dropped) << "the desktop dropped the file socket";
}

TEST_P(FileEndToEnd, HostStopMidFileReleasesEverything)
{
    desk->tuneTarget = [](FolderFileTarget& t) { t.writeDelayMillis = 5; };
    phoneFiles->offerStream("uzun.bin", kFiveMegabytes, 3);
    ASSERT_TRUE(partWritten(1'000'000));
    auto t = transfers()[0];
    EXPECT_EQ(h.stop(), "");
    ASSERT_TRUE(settled(t));
    EXPECT_FALSE(*t->saved);
    EXPECT_TRUE(*t->released);
    EXPECT_TRUE(t->target->aborted());
    EXPECT_EQ(leftIn(deskDir), QStringList{});
    EXPECT_FALSE(desk->channel->available());
    ASSERT_TRUE(phoneReport(1));
    EXPECT_EQ(phoneFiles->reports().back().end, FileEnd::dropped);
}

// Offers the desktop cannot take: a reused id is dropped without a word and the channel stays
// usable; a malformed offer closes the phone's file channel (the line itself stays open).
TEST_P(FileEndToEnd, OffersTheDesktopDoesNotTake)
{
    expectPhoneToDeskSucceeds("ilk.bin", 10'000, 1);
    // The desktop's closing "file_cancel" for that id has reached the phone before the id is reused.
    ASSERT_TRUE(h.waitFor([&] {
        const auto& e = phoneFiles->events();
        return std::find(e.begin(), e.end(), "file-cancel-after-end") != e.end();
    }));
    phoneFiles->setFault(FileFault::reusedId);
    phoneFiles->offerStream("tekrar.bin", 10'000, 2);
    h.waitFor([] { return false; }, 300);
    EXPECT_EQ(transfers().size(), 1u) << "no exchange for a reused id";
    EXPECT_TRUE(phoneFiles->cancel());
    expectPhoneToDeskSucceeds("ikinci.bin", 10'000, 3);

    struct Case {
        const char* name;
        FileFault fault;
    };
    const Case malformed[] = {{"an eighth key", FileFault::eighthKey},
                              {"size 2^53", FileFault::size2p53},
                              {"\"v\": 1.0", FileFault::versionFloat}};
    for (const auto& c : malformed) {
        SCOPED_TRACE(c.name);
        phoneFiles->setFault(c.fault);
        const std::size_t count = transfers().size();
        phoneFiles->offerStream("bozuk.bin", 10'000, 4);
        EXPECT_TRUE(h.waitFor([&] { return !desk->channel->available(); }))
            << "a malformed offer closes the file channel";
        EXPECT_EQ(transfers().size(), count);
        EXPECT_TRUE(phone->connected()) << "but not the line";
        EXPECT_TRUE(phoneFiles->cancel());
    }
}

// The phone goes away in the middle of a file: its socket ends with it (a socket thread is
// stopped and joined at once), and the desktop drops the transfer, publishes nothing and releases
// everything.
TEST_P(FileEndToEnd, PhoneGoneMidFileReleasesEverything)
{
    desk->tuneTarget = [](FolderFileTarget& t) { t.writeDelayMillis = 5; };
    phoneFiles->offerStream("uzun.bin", kFiveMegabytes, 3);
    ASSERT_TRUE(partWritten(1'000'000));
    auto t = transfers()[0];
    QElapsedTimer gone;
    gone.start();
    phoneFiles.reset();
    // Stop-and-wait: a phone side that let its transfer run on to the end (a loop turned while it
    // ended) would have had every piece written by now.
    EXPECT_LT(t->target->written(), kFiveMegabytes) << "the phone's side ends without waiting for the transfer";
    // A stop that blocks on the transfer instead (its socket thread joined before it was told to
    // stop) would hang; ending takes milliseconds even beside busy cores, so five seconds only
    // stops a hung end.
    EXPECT_LT(gone.elapsed(), 5000) << "the phone's side did not end within 5 s of being let go";
    ASSERT_TRUE(settled(t));
    EXPECT_FALSE(*t->saved);
    EXPECT_TRUE(*t->released);
    EXPECT_TRUE(t->target->aborted());
    EXPECT_EQ(leftIn(deskDir), QStringList{});
}

INSTANTIATE_TEST_SUITE_P(PhoneSockets, FileEndToEnd,
                         ::testing::Values(PhoneSocket::sameThread, PhoneSocket::ownThread),
                         [](const ::testing::TestParamInfo<PhoneSocket>& info) {
                             return info.param == PhoneSocket::sameThread ? "SameThread" : "OwnThread";
                         });

} // namespace
} // namespace quenlo::test
