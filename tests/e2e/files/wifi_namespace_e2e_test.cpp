// Files over a real Wi-Fi route through the whole desktop program. Two network namespaces joined
// by a veth pair stand for the computer and the phone; the computer's end is declared Wi-Fi. The
// test host runs in the computer's namespace as its own process (the session host, the
// workspace's file flows, the real Wi-Fi worker thread and tunnel, the safe target and the bounded
// source; its incoming-file question and folder dialog answered by its command-line ports) and
// the phone simulator speaks the phone's side from the phone's namespace, in this process. Needs
// root and iproute2; skipped with the reason otherwise. Only addresses inside the namespaces are
// used, and both namespaces go when the test ends.
#include "phone_file_side.h"

#include "fakes/fake_account_service.h"
#include "fakes/file_fakes.h"
#include "support/child_program.h"
#include "support/run_task.h"
#include "support/wifi_namespaces.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quenlo::test {
namespace {

using phonesim::FileEnd;
using phonesim::FileFault;
using phonesim::fileEndName;
using phonesim::PhoneFileSide;

// Not a multiple of a data piece, so the last piece is a short one.
constexpr std::uint64_t kHundredMegabytes = 100'000'000;
constexpr int kTransferMillis = 300'000;
constexpr int kHostNice = -10;
const std::string kPassword = "owner-password-123";

std::string wordAfter(const std::string& line, const std::string& flag)
{
    const auto at = line.find(flag + " ");
    if (at == std::string::npos)
        return {};
    const auto start = at + flag.size() + 1;
    return line.substr(start, line.find(' ', start) - start);
}

// Files and folders left in a folder, hidden ones included.
QStringList leftIn(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// The size of the part file of a receive in progress (the computer's ".quenlo-…/payload.part", the
// phone's ".ID.part"), 0 when none.
qint64 partFileSize(const QString& dir)
{
    QDirIterator it(dir, {QStringLiteral("*.part")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    return it.hasNext() ? QFileInfo(it.next()).size() : 0;
}

// The descriptors a process holds on a folder or anything under it (the computer's folder leases,
// part files and sources).
QStringList descriptorsUnder(qint64 pid, const QString& dir)
{
    QStringList held;
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFileInfo(fds.filePath(fd)).symLinkTarget();
        if (target == canonical || target.startsWith(canonical + QLatin1Char('/')))
            held << target;
    }
    return held;
}

// Whether the other end closed a non-blocking socket (orderly or by reset) within the wait.
bool closedByPeer(int fd)
{
    for (int i = 0; i < 100; ++i) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) == 1) {
            char byte = 0;
            const auto n = ::recv(fd, &byte, 1, 0);
            return n == 0 || (n < 0 && errno == ECONNRESET);
        }
        QCoreApplication::processEvents();
    }
    return false;
}

class WifiFileEndToEnd : public ::testing::Test {
protected:
    std::unique_ptr<WifiNamespaces> net;
    std::unique_ptr<FakeAccountService> accounts;
    std::unique_ptr<InNetworkNamespace> inPhone;
    std::string uid;
    // Under the build tree: the safe target refuses memory file systems such as a tmpfs /tmp.
    QTemporaryDir deskDir{QCoreApplication::applicationDirPath() + QStringLiteral("/wifi-desk-XXXXXX")};
    QTemporaryDir sourceDir{QCoreApplication::applicationDirPath() + QStringLiteral("/wifi-source-XXXXXX")};
    QTemporaryDir hostDir;
    QTemporaryDir phoneDir;
    std::unique_ptr<ChildProgram> host;
    std::unique_ptr<phonesim::PhoneSim> phone;
    std::unique_ptr<PhoneFileSide> phoneFiles;

    void SetUp() override
    {
        const QString program = toolPath(QStringLiteral("test_host/quenlo-test-host"));
        if (program.isEmpty())
            GTEST_SKIP() << "quenlo-test-host is not built";
        ASSERT_TRUE(deskDir.isValid() && sourceDir.isValid() && hostDir.isValid() && phoneDir.isValid());
        net = std::make_unique<WifiNamespaces>();
        if (!net->skipReason().empty())
            GTEST_SKIP() << net->skipReason();
        {
            // The account service listens on the computer's loopback, where the test host finds it.
            InNetworkNamespace inDesk(net->desk());
            ASSERT_TRUE(inDesk.entered());
            accounts = std::make_unique<FakeAccountService>();
        }
        uid = accounts->addAccount("owner@example.com", kPassword, true);
        // From here on this thread (the phone's sockets) lives in the phone's namespace.
        inPhone = std::make_unique<InNetworkNamespace>(net->phone());
        ASSERT_TRUE(inPhone->entered());

        host = std::make_unique<ChildProgram>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const auto settings = accounts->settings();
        env.insert(QStringLiteral("QUENLO_WEB_API_KEY"), QString::fromStdString(settings.webApiKey));
        env.insert(QStringLiteral("QUENLO_ACCOUNT_SERVICE_URL"), QString::fromStdString(settings.accountServiceUrl));
        env.insert(QStringLiteral("QUENLO_TOKEN_SERVICE_URL"), QString::fromStdString(settings.tokenServiceUrl));
        env.insert(QStringLiteral("QUENLO_GOOGLE_PROVIDER_ID"), QString::fromStdString(settings.googleProviderId));
        env.insert(QStringLiteral("QUENLO_CONFIG_FILE"), hostDir.filePath(QStringLiteral("no-settings.json")));
        env.insert(QStringLiteral("QUENLO_TEST_HOST_PASSWORD"), QString::fromStdString(kPassword));
        env.insert(QStringLiteral("QUENLO_WIFI_INTERFACES"), QString::fromStdString(net->deskLink()));
        host->process.setProcessEnvironment(env);
        // The program under test gets the CPU before the machine's other work (other test programs,
        // builds): its worker and its file session give up a route not confirmed within half a
        // second, as they must, and a computer that could not run the program for that long is not
        // what this test is about (the limits themselves are tested on a fake clock). Nice values
        // are per thread and inherited, so every thread the program starts has it. Needs root, as
        // the namespaces do.
        host->process.setChildProcessModifier([] { (void)::setpriority(PRIO_PROCESS, 0, kHostNice); });
        host->process.start(QStringLiteral("ip"),
                            {QStringLiteral("netns"), QStringLiteral("exec"), QString::fromStdString(net->desk()),
                             program, QStringLiteral("--email"), QStringLiteral("owner@example.com"),
                             QStringLiteral("--folder"), hostDir.filePath(QStringLiteral("host")),
                             QStringLiteral("--record"), QStringLiteral("--auto-approve"), QStringLiteral("--port"),
                             QStringLiteral("0"), QStringLiteral("--discovery-port"), QStringLiteral("off"),
                             QStringLiteral("--name"), QStringLiteral("Wi-Fi PC"), QStringLiteral("--receive-files"),
                             deskDir.path()});
        const std::string connect = host->waitFor("connect ", 60000);
        ASSERT_FALSE(connect.empty()) << "the test host printed no connection line";
        const std::string scope = host->waitFor("scope ").substr(6);

        phonesim::PhoneSimOptions options;
        options.host = QString::fromLatin1(WifiNamespaces::kDeskAddress);
        options.port = static_cast<quint16>(std::stoi(wordAfter(connect, "--port")));
        options.hostFingerprint = wordAfter(connect, "--fingerprint");
        options.identity = phonesim::PhoneIdentity::shared(0);
        options.name = "Sim Phone";
        options.token = accounts->issueIdToken(uid);
        options.uid = uid;
        options.scope = scope;
        phone = std::make_unique<phonesim::PhoneSim>(options);
        phoneFiles = std::make_unique<PhoneFileSide>(*phone);
        runTask(phone->connect(), std::chrono::seconds(30));
        phone->sendHello({.code = wordAfter(connect, "--code")});
        const auto welcome = runTask(phone->next("welcome", 30000), std::chrono::seconds(40));
        ASSERT_TRUE(welcome) << phone->lastError();
        ASSERT_TRUE(welcome->contains("fileControl")) << "a phone on the Wi-Fi is offered file control";
        phone->announceFileControl();
        ASSERT_TRUE(pumpUntil([&] { return phoneFiles->fileControlConfirmed(); }, std::chrono::seconds(20)));
        ASSERT_EQ(host->waitFor("file-ready "), "file-ready Sim Phone");
    }

    void TearDown() override
    {
        if (host && host->process.state() != QProcess::NotRunning) {
            host->process.write("quit\n");
            EXPECT_EQ(host->waitExit(), 0) << "the test host ends cleanly (no crash, no leak)";
        }
        phoneFiles.reset();
        phone.reset();
        inPhone.reset();
        host.reset();
        accounts.reset();
        net.reset();
    }

    // The phone's report of its count-th transfer. Nothing when the wait ended, or soon after the
    // phone's file control stopped without one (then no transfer can come).
    const phonesim::FileTransferReport* phoneReport(std::size_t count, int millis = kTransferMillis)
    {
        const auto arrived = [&] { return phoneFiles->reports().size() >= count; };
        if (!pumpUntil([&] { return arrived() || !host->linesStarting("file-stopped ").empty(); },
                       std::chrono::milliseconds(millis)))
            return nullptr;
        // The phone's end of a transfer cut short by the stop is on its way.
        if (!arrived())
            pumpUntil(arrived, std::chrono::seconds(10));
        if (!arrived())
            return nullptr;
        return &phoneFiles->reports()[count - 1];
    }

    // The test host's file lines so far, for a failure's message.
    std::string hostFileLines() const
    {
        std::string text;
        for (const auto& line : host->linesStarting("file-"))
            text += (text.empty() ? "" : " | ") + line;
        return "test host: " + text;
    }

    // The next line of the test host starting with the prefix after the lines seen so far.
    std::string hostLineAfter(std::size_t from, const std::string& prefix, int millis = kTransferMillis)
    {
        return host->waitForAfter(from, prefix, millis);
    }

    // What the test host still holds open in a folder of the test.
    QStringList hostHolds(const QTemporaryDir& dir) { return descriptorsUnder(host->process.processId(), dir.path()); }
};

// Phone to computer into the folder the folder dialog chose, with a host of the same Wi-Fi
// connecting to the advertised port before the phone does: the computer closes that connection,
// keeps waiting for the phone's, and the transfer completes.
TEST_F(WifiFileEndToEnd, HundredMegabytesFromThePhoneArriveWhileAStrangerConnectingFirstChangesNothing)
{
    int stranger = -1;
    QObject::connect(phoneFiles.get(), &PhoneFileSide::eventLine, phoneFiles.get(), [&](const std::string& text) {
        if (text.rfind("file-port ", 0) == 0 && stranger < 0)
            stranger = net->phoneConnect(WifiNamespaces::kStrangerAddress,
                                         static_cast<std::uint16_t>(std::stoi(text.substr(10))));
    });
    const std::size_t from = host->lines.size();
    phoneFiles->offerStream("rapor.bin", kHundredMegabytes, 7);
    EXPECT_EQ(hostLineAfter(from, "file-offer "), "file-offer rapor.bin 100000000");
    const auto* sent = phoneReport(1);
    ASSERT_TRUE(sent) << hostFileLines();
    ASSERT_EQ(sent->end, FileEnd::completed) << fileEndName(sent->end) << "; " << hostFileLines();
    EXPECT_EQ(sent->sha256, PhoneFileSide::seededStreamSha256(kHundredMegabytes, 7));
    EXPECT_EQ(hostLineAfter(from, "file-saved"), "file-saved");
    EXPECT_EQ(hostLineAfter(from, "file-released"), "file-released");
    EXPECT_EQ(fileSha256(deskDir.filePath(QStringLiteral("rapor.bin"))), sent->sha256);
    EXPECT_EQ(leftIn(deskDir.path()), QStringList{QStringLiteral("rapor.bin")}) << "no \".quenlo-\" folder left";
    EXPECT_EQ(hostHolds(deskDir), QStringList()) << "the folder lease and the file are released";

    ASSERT_GE(stranger, 0) << "the stranger could not connect to the advertised port";
    EXPECT_TRUE(closedByPeer(stranger)) << "the computer closes a connection from another address";
    ::close(stranger);
}

// Computer to phone: the file picked on the computer ("send-file", its file dialog's answer) read
// through the bounded source and published by the phone under its name.
TEST_F(WifiFileEndToEnd, HundredMegabytesPickedOnTheComputerReachThePhone)
{
    const QString source = sourceDir.filePath(QStringLiteral("ödev kopyası.bin"));
    const std::string hash = writeSeededFile(source, kHundredMegabytes, 11);
    phoneFiles->setIncomingPolicy(phonesim::IncomingFilePolicy::accept, phoneDir.path());
    const std::size_t from = host->lines.size();
    host->process.write(("send-file " + source.toStdString() + "\n").c_str());
    const auto* received = phoneReport(1);
    ASSERT_TRUE(received) << hostFileLines();
    ASSERT_EQ(received->end, FileEnd::completed) << fileEndName(received->end) << "; " << hostFileLines();
    EXPECT_EQ(received->name, "ödev kopyası.bin");
    EXPECT_EQ(received->sha256, hash);
    EXPECT_EQ(fileSha256(phoneDir.filePath(QStringLiteral("ödev kopyası.bin"))), hash);
    EXPECT_EQ(hostLineAfter(from, "file-sent "), "file-sent completed");
    EXPECT_EQ(hostLineAfter(from, "file-released"), "file-released");
    EXPECT_EQ(fileSha256(source), hash) << "the source is read, never changed";
    EXPECT_EQ(hostHolds(sourceDir), QStringList()) << "the bounded source is closed";
    EXPECT_EQ(leftIn(phoneDir.path()), QStringList{QStringLiteral("ödev kopyası.bin")});
}

// A finish whose SHA-256 does not match the bytes: nothing is published and everything is
// released, so the next file goes through.
TEST_F(WifiFileEndToEnd, AWrongHashPublishesNothing)
{
    constexpr std::uint64_t kSize = 3'000'000;
    phoneFiles->setFault(FileFault::wrongHash);
    std::size_t from = host->lines.size();
    phoneFiles->offerStream("yanlis.bin", kSize, 5);
    const auto* refused = phoneReport(1);
    ASSERT_TRUE(refused) << hostFileLines();
    ASSERT_EQ(refused->end, FileEnd::refused) << fileEndName(refused->end);
    EXPECT_EQ(hostLineAfter(from, "file-"), "file-offer yanlis.bin 3000000");
    EXPECT_EQ(hostLineAfter(from, "file-not-saved"), "file-not-saved");
    EXPECT_EQ(hostLineAfter(from, "file-released"), "file-released");
    EXPECT_TRUE(host->linesStarting("file-saved").empty());
    EXPECT_TRUE(pumpUntil([&] { return leftIn(deskDir.path()).isEmpty(); }))
        << leftIn(deskDir.path()).join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(hostHolds(deskDir), QStringList());

    phoneFiles->setFault(FileFault::none);
    from = host->lines.size();
    phoneFiles->offerStream("dogru.bin", kSize, 6);
    const auto* next = phoneReport(2);
    ASSERT_TRUE(next) << hostFileLines();
    ASSERT_EQ(next->end, FileEnd::completed) << fileEndName(next->end) << "; " << hostFileLines();
    EXPECT_EQ(hostLineAfter(from, "file-saved"), "file-saved");
    EXPECT_EQ(fileSha256(deskDir.filePath(QStringLiteral("dogru.bin"))),
              PhoneFileSide::seededStreamSha256(kSize, 6));
}

// The Wi-Fi link goes away in the middle of a file the computer sends: the transfer fails, the
// source and every owner are released and the phone's file control stops for the lost route.
TEST_F(WifiFileEndToEnd, TheLinkGoingDownWhileTheComputerSendsReleasesTheSourceAndStopsFileControl)
{
    const QString source = sourceDir.filePath(QStringLiteral("kopuk.bin"));
    const std::string hash = writeSeededFile(source, kHundredMegabytes, 13);
    phoneFiles->setIncomingPolicy(phonesim::IncomingFilePolicy::accept, phoneDir.path());
    const std::size_t from = host->lines.size();
    host->process.write(("send-file " + source.toStdString() + "\n").c_str());
    ASSERT_TRUE(pumpUntil([&] { return partFileSize(phoneDir.path()) >= 8 * 1024 * 1024; }, std::chrono::minutes(2)))
        << "the transfer did not get under way";
    EXPECT_FALSE(hostHolds(sourceDir).isEmpty()) << "the source is open while it is sent";
    ASSERT_TRUE(net->linkDown());
    // The dropped socket (a piece without its receipt: uncertain, or a failed read of the pipe) and
    // the stop of file control (cancelled) race; whichever comes first ends the send, never as done.
    const std::string sent = hostLineAfter(from, "file-sent ", 60000);
    EXPECT_TRUE(sent == "file-sent uncertain" || sent == "file-sent cancelled" || sent == "file-sent failed") << sent;
    EXPECT_EQ(hostLineAfter(from, "file-stopped ", 60000), "file-stopped Sim Phone routeLost");
    EXPECT_EQ(hostLineAfter(from, "file-released", 60000), "file-released");
    EXPECT_EQ(fileSha256(source), hash);
    EXPECT_EQ(hostHolds(sourceDir), QStringList()) << "the bounded source is closed";
    EXPECT_EQ(host->process.state(), QProcess::Running);
}

// The Wi-Fi link goes away in the middle of a file the phone sends: the part is discarded, nothing
// is published, every owner of the transfer is released and the phone's file control stops for
// the lost route.
TEST_F(WifiFileEndToEnd, TheLinkGoingDownMidFilePublishesNothingAndStopsFileControl)
{
    const std::size_t from = host->lines.size();
    phoneFiles->offerStream("kopuk.bin", kHundredMegabytes, 9);
    ASSERT_TRUE(pumpUntil([&] { return partFileSize(deskDir.path()) >= 8 * 1024 * 1024; }, std::chrono::minutes(2)))
        << "the transfer did not get under way";
    EXPECT_FALSE(hostHolds(deskDir).isEmpty()) << "the folder and the part file are held while it arrives";
    ASSERT_TRUE(net->linkDown());
    EXPECT_EQ(hostLineAfter(from, "file-not-saved", 60000), "file-not-saved");
    EXPECT_EQ(hostLineAfter(from, "file-stopped ", 60000), "file-stopped Sim Phone routeLost");
    EXPECT_EQ(hostLineAfter(from, "file-released", 60000), "file-released");
    EXPECT_TRUE(host->linesStarting("file-saved").empty());
    EXPECT_TRUE(pumpUntil([&] { return leftIn(deskDir.path()).isEmpty(); }))
        << "left: " << leftIn(deskDir.path()).join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(hostHolds(deskDir), QStringList()) << "the folder lease and the part file are released";
    EXPECT_EQ(host->process.state(), QProcess::Running);
}

} // namespace
} // namespace quenlo::test
