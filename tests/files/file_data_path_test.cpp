// One transfer each way through the real pieces: control channel, exchange, owners, loopback TLS
// listener, data owner with the loopback worker, wire and transfer, against a scripted phone.
#include "core/errors.h"
#include "fakes/file_fakes.h"
#include "file_peer.h"
#include "file_test_support.h"
#include "files/file_control_channel.h"
#include "files/file_data_owner.h"
#include "files/file_owners.h"
#include "files/bounded_file_source.h"
#include "files/windows_file_target.h"
#include "lan/identity/host_identity.h"
#include "support/run_task.h"
#include "support/test_tls.h"
#include "support/wifi_namespaces.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quenlo::files {
namespace {

using namespace quenlo::files::test;
using quenlo::test::pumpUntil;

const lan::HostIdentity& hostIdentity()
{
    static const lan::HostIdentity identity = lan::HostIdentity::generateAt(QDateTime::currentMSecsSinceEpoch());
    return identity;
}

struct DataPath : ::testing::Test {
    const quenlo::test::TestIdentity& phoneIdentity = quenlo::test::sharedClientIdentity();
    std::shared_ptr<LocalFileBinding> sessionBinding = std::make_shared<LocalFileBinding>(
        kSession, randomId(), phoneIdentity.fingerprint, [] { return true; });
    std::vector<Json> lines;
    std::vector<std::pair<std::shared_ptr<FileOfferExchange>, bool>> decisions;
    std::shared_ptr<FileOfferExchange> incoming;
    std::shared_ptr<FileControlChannel> channel = std::make_shared<FileControlChannel>(
        sessionBinding, [](auto) {}, [this](auto e, bool accepted) { decisions.push_back({e, accepted}); },
        [this](auto e) { incoming = e; }, [this](const Json& m) { lines.push_back(m); });
    QTemporaryDir folder;
    std::unique_ptr<QSslSocket> phoneSocket;

    std::optional<Json> line(const std::string& kind)
    {
        for (const auto& l : lines)
            if (l["kind"] == kind)
                return l;
        return std::nullopt;
    }

    // The phone connects its file socket to the advertised port, pinning the host certificate.
    std::unique_ptr<FilePeer> connectPhone(std::uint16_t port)
    {
        auto socket = std::make_unique<QSslSocket>();
        QSslConfiguration config = quenlo::test::clientTlsConfiguration(&phoneIdentity);
        config.setAllowedNextProtocols({QByteArray("quenlo-file/1")});
        socket->setSslConfiguration(config);
        quenlo::test::pinPeerCertificate(*socket, hostIdentity().fingerprint());
        socket->bind(QHostAddress::LocalHost, 0);
        phonePort = socket->localPort();
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        return std::make_unique<FilePeer>(std::move(socket));
    }
    std::uint16_t phonePort = 0;

    std::shared_ptr<WindowsFileDataOwner> dataOwner(const std::shared_ptr<FileOfferExchange>& exchange,
                                                   std::shared_ptr<quenlo::test::LoopbackFileWorker>& worker)
    {
        worker = std::make_shared<quenlo::test::LoopbackFileWorker>(exchange->binding(),
                                                                    [this] { return phonePort; }, systemClock());
        return std::make_shared<WindowsFileDataOwner>(worker);
    }
    Json hello(const Json& decisionOrPort, const LocalFileOffer& offer, const std::string& kind, const char* role)
    {
        Json m = {{"kind", kind}, {"v", 1}, {"session", offer.session}, {"epoch", offer.epoch}, {"id", offer.id},
                  {"nonce", decisionOrPort["nonce"]}};
        if (role)
            m["role"] = role;
        return m;
    }
};

// The folder-backed stand-in, or the desktop's safe target on real files under the build tree.
enum class FileEnd { standIn, real };

struct DataPathRun : DataPath {
    void phoneToDesktop(FileEnd end);
    void desktopToPhone(FileEnd end);
};

TEST_F(DataPathRun, PhoneToDesktop)
{
    phoneToDesktop(FileEnd::standIn);
}

TEST_F(DataPathRun, PhoneToDesktopIntoTheSafeTarget)
{
    phoneToDesktop(FileEnd::real);
}

TEST_F(DataPathRun, DesktopToPhone)
{
    desktopToPhone(FileEnd::standIn);
}

TEST_F(DataPathRun, DesktopToPhoneFromTheBoundedSource)
{
    desktopToPhone(FileEnd::real);
}

void DataPathRun::phoneToDesktop(FileEnd end)
{
    const QByteArray content(200000, 'k');
    const LocalFileOffer offer{kSession, sessionBinding->epoch(), randomId(), "rapor.pdf",
                               static_cast<std::uint64_t>(content.size())};
    ASSERT_TRUE(channel->receive(offer.toMessage()));
    ASSERT_TRUE(incoming);
    QTemporaryDir buildTreeFolder(QCoreApplication::applicationDirPath() + QStringLiteral("/data-path-XXXXXX"));
    std::shared_ptr<FileTransferTarget> target;
    QString finalPath;
    if (end == FileEnd::real) {
        auto safe = quenlo::test::runTask(WindowsFileTarget::create(buildTreeFolder.path(), QStringLiteral("rapor.pdf")));
        finalPath = safe->finalPath();
        target = safe;
    } else {
        auto standIn = std::make_shared<quenlo::test::FolderFileTarget>(folder.path(), QStringLiteral("rapor.pdf"));
        finalPath = standIn->finalPath();
        target = standIn;
    }
    bool expired = false;
    auto owner = FileReceiveOwner::make(incoming, target, [&] { expired = true; });
    ASSERT_TRUE(owner->approve(channel));
    const auto decision = line("file_decision");
    ASSERT_TRUE(decision);
    EXPECT_EQ((*decision)["accepted"], true);

    std::shared_ptr<quenlo::test::LoopbackFileWorker> worker;
    auto data = dataOwner(incoming, worker);
    auto opened = spawn(data->open(channel, incoming, hostIdentity(), "192.168.1.2", "192.168.1.3",
                                   phoneIdentity.certificatePem.toStdString()));
    ASSERT_TRUE(pumpUntil([&] { return line("file_port").has_value(); }));
    const auto port = line("file_port");
    EXPECT_EQ((*port)["nonce"], (*decision)["nonce"]);
    auto phone = connectPhone(static_cast<std::uint16_t>((*port)["port"].get<int>()));
    phone->writeControl(hello(*decision, offer, "file_hello", "send"));
    phone->writeControl(hello(*decision, offer, "file_ready", nullptr));
    ASSERT_TRUE(pumpUntil([&] { return opened->has_value(); }));
    auto wire = **opened;
    ASSERT_TRUE(wire);
    auto receiver = owner->attach(wire);
    ASSERT_TRUE(receiver);
    phone->next();
    phone->next();
    phone->writeControl(offer.toMessage());
    ASSERT_TRUE(phone->nextControl());
    for (qsizetype at = 0; at < content.size(); at += 65536) {
        phone->write(FileFrame::data(static_cast<std::uint64_t>(at), content.mid(at, 65536)));
        ASSERT_EQ((*phone->nextControl())["accepted"], true);
    }
    phone->writeControl(Json{{"kind", "file_finish"}, {"v", 1}, {"session", offer.session}, {"epoch", offer.epoch},
                             {"id", offer.id}, {"hash", sha256Hex(content)}});
    EXPECT_EQ((*phone->nextControl())["accepted"], true);
    phone->drop();
    ASSERT_TRUE(pumpUntil([&] { return receiver->completion().isDone(); }));
    EXPECT_TRUE(receiver->completion().get());
    EXPECT_EQ(quenlo::test::fileSha256(finalPath), sha256Hex(content));
    if (end == FileEnd::real) {
        EXPECT_EQ(QDir(buildTreeFolder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("rapor.pdf")})
            << "no temporary folder left";
    }

    EXPECT_TRUE(quenlo::test::runTask(owner->close().wait()));
    EXPECT_TRUE(quenlo::test::runTask(data->close().wait()));
    EXPECT_EQ(worker->closes, 1);
    EXPECT_FALSE(expired);
    EXPECT_THROW(quenlo::test::runTask(data->open(channel, incoming, hostIdentity(), "a", "b", "")), StateError);
}

// The same through the real Wi-Fi worker: its own thread, the host program's pinned-socket exports
// and the tunnel, over a veth pair between two namespaces (root and iproute2, else skipped). The
// phone's TLS runs end to end through the tunnel, and the listener takes the connection only
// after the worker claimed it.
TEST_F(DataPath, PhoneToDesktopThroughTheWifiWorkerBetweenTwoNamespaces)
{
    quenlo::test::WifiNamespaces net;
    if (!net.skipReason().empty())
        GTEST_SKIP() << net.skipReason();
    quenlo::test::InNetworkNamespace desk(net.desk());
    ASSERT_TRUE(desk.entered());
    using quenlo::test::WifiNamespaces;

    const QByteArray content(300000, 'w');
    const LocalFileOffer offer{kSession, sessionBinding->epoch(), randomId(), "rapor.pdf",
                               static_cast<std::uint64_t>(content.size())};
    ASSERT_TRUE(channel->receive(offer.toMessage()));
    ASSERT_TRUE(incoming);
    auto target = std::make_shared<quenlo::test::FolderFileTarget>(folder.path(), QStringLiteral("rapor.pdf"));
    auto owner = FileReceiveOwner::make(incoming, target, [] {});
    ASSERT_TRUE(owner->approve(channel));
    const auto decision = line("file_decision");
    ASSERT_TRUE(decision);

    auto worker = std::make_shared<WindowsFileWorker>(incoming->binding());
    auto data = std::make_shared<WindowsFileDataOwner>(worker);
    auto opened = spawn(data->open(channel, incoming, hostIdentity(), WifiNamespaces::kDeskAddress,
                                   WifiNamespaces::kPhoneAddress, phoneIdentity.certificatePem.toStdString()));
    ASSERT_TRUE(pumpUntil([&] { return line("file_port").has_value() || opened->has_value(); }));
    const auto port = line("file_port");
    ASSERT_TRUE(port) << "the worker did not announce a Wi-Fi port";

    // The phone's socket lives in the phone's namespace.
    auto socket = std::make_unique<QSslSocket>();
    QSslConfiguration config = quenlo::test::clientTlsConfiguration(&phoneIdentity);
    config.setAllowedNextProtocols({QByteArray("quenlo-file/1")});
    socket->setSslConfiguration(config);
    quenlo::test::pinPeerCertificate(*socket, hostIdentity().fingerprint());
    {
        quenlo::test::InNetworkNamespace inPhone(net.phone());
        ASSERT_TRUE(inPhone.entered());
        ASSERT_TRUE(socket->bind(QHostAddress(QString::fromLatin1(WifiNamespaces::kPhoneAddress)), 0));
        socket->connectToHostEncrypted(QString::fromLatin1(WifiNamespaces::kDeskAddress),
                                       static_cast<quint16>((*port)["port"].get<int>()));
    }
    auto phone = std::make_unique<FilePeer>(std::move(socket));
    phone->writeControl(hello(*decision, offer, "file_hello", "send"));
    phone->writeControl(hello(*decision, offer, "file_ready", nullptr));
    ASSERT_TRUE(pumpUntil([&] { return opened->has_value(); }));
    auto wire = **opened;
    ASSERT_TRUE(wire) << "the claimed connection did not open the wire";
    auto receiver = owner->attach(wire);
    ASSERT_TRUE(receiver);
    phone->next();
    phone->next();
    phone->writeControl(offer.toMessage());
    ASSERT_TRUE(phone->nextControl());
    for (qsizetype at = 0; at < content.size(); at += 65536) {
        phone->write(FileFrame::data(static_cast<std::uint64_t>(at), content.mid(at, 65536)));
        ASSERT_EQ((*phone->nextControl())["accepted"], true);
    }
    phone->writeControl(Json{{"kind", "file_finish"}, {"v", 1}, {"session", offer.session}, {"epoch", offer.epoch},
                             {"id", offer.id}, {"hash", sha256Hex(content)}});
    EXPECT_EQ((*phone->nextControl())["accepted"], true);
    phone->drop();
    ASSERT_TRUE(pumpUntil([&] { return receiver->completion().isDone(); }));
    EXPECT_TRUE(receiver->completion().get());
    EXPECT_EQ(quenlo::test::fileSha256(target->finalPath()), sha256Hex(content));

    EXPECT_TRUE(quenlo::test::runTask(owner->close().wait()));
    EXPECT_TRUE(quenlo::test::runTask(data->close().wait()));
    EXPECT_TRUE(worker->closed());
}

void DataPathRun::desktopToPhone(FileEnd end)
{
    const QByteArray content(150000, 'z');
    QFile file(folder.filePath("out.bin"));
    file.open(QIODevice::WriteOnly);
    file.write(content);
    file.close();
    std::shared_ptr<FileTransferSource> source;
    std::shared_ptr<quenlo::test::FolderFileSource> standIn;
    std::shared_ptr<BoundedFileSource> bounded;
    if (end == FileEnd::real) {
        bounded = quenlo::test::runTask(WindowsSelectedFile::open(folder.filePath("out.bin"))).source;
        source = bounded;
    } else {
        standIn = std::make_shared<quenlo::test::FolderFileSource>(folder.filePath("out.bin"));
        source = standIn;
    }
    auto owner = std::make_shared<FileSendOwner>(channel, "out.bin", [] {}, content.size(), source);
    auto exchange = owner->offer();
    ASSERT_TRUE(exchange);
    EXPECT_FALSE(owner->offer()) << "offered once";
    const auto offerLine = line("file_offer");
    ASSERT_TRUE(offerLine);
    const LocalFileOffer offer = LocalFileOffer::parse(*offerLine);
    const std::string nonce = randomId();
    EXPECT_TRUE(channel->receive(Json{{"kind", "file_decision"}, {"v", 1}, {"session", offer.session},
                                      {"epoch", offer.epoch}, {"id", offer.id}, {"accepted", true}, {"nonce", nonce}}));
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_TRUE(decisions[0].second);

    std::shared_ptr<quenlo::test::LoopbackFileWorker> worker;
    auto data = dataOwner(exchange, worker);
    auto opened = spawn(data->open(channel, exchange, hostIdentity(), "192.168.1.2", "192.168.1.3",
                                   phoneIdentity.certificatePem.toStdString()));
    ASSERT_TRUE(pumpUntil([&] { return line("file_port").has_value(); }));
    auto phone = connectPhone(static_cast<std::uint16_t>((*line("file_port"))["port"].get<int>()));
    const Json withNonce{{"nonce", nonce}};
    phone->writeControl(hello(withNonce, offer, "file_hello", "receive"));
    phone->writeControl(hello(withNonce, offer, "file_ready", nullptr));
    ASSERT_TRUE(pumpUntil([&] { return opened->has_value(); }));
    ASSERT_TRUE(**opened);
    SharedResult<FileSendOutcome> outcome = owner->send(**opened);
    phone->next();
    phone->next();
    QByteArray got;
    Sha256Stream digest;
    // The sender closes the socket before its source: once the socket has gone, the outcome
    // still needs the loop to deliver the source's close.
    while (!outcome.isDone()) {
        auto frame = phone->next(std::chrono::milliseconds(500));
        if (!frame && phone->ended)
            break; // nothing more can come
        if (!frame)
            continue;
        if (!frame->isControl()) {
            const auto piece = frame->readData();
            got += piece.bytes.toByteArray();
            phone->writeControl(Json{{"kind", "file_receipt"}, {"v", 1}, {"session", offer.session},
                                     {"epoch", offer.epoch}, {"id", offer.id}, {"phase", "chunk"},
                                     {"offset", got.size()}, {"accepted", true}});
        } else {
            const Json m = frame->readControl();
            const bool finish = m["kind"] == "file_finish";
            if (finish) {
                EXPECT_EQ(m["hash"], sha256Hex(got));
            }
            phone->writeControl(Json{{"kind", "file_receipt"}, {"v", 1}, {"session", offer.session},
                                     {"epoch", offer.epoch}, {"id", offer.id}, {"phase", finish ? "complete" : "offer"},
                                     {"offset", finish ? offer.size : 0}, {"accepted", true}});
        }
    }
    ASSERT_TRUE(pumpUntil([&] { return outcome.isDone(); }));
    EXPECT_EQ(outcome.get(), FileSendOutcome::completed);
    EXPECT_EQ(got, content);
    EXPECT_TRUE(quenlo::test::runTask(owner->close().wait()));
    EXPECT_TRUE(line("file_cancel").has_value()) << "closing ends the exchange on the line";
    EXPECT_TRUE(quenlo::test::runTask(data->close().wait()));
    if (standIn)
        EXPECT_EQ(standIn->closes, 1);
    else
        EXPECT_TRUE(bounded->closed());
}

TEST_F(DataPath, AConnectionTheWorkerDoesNotClaimGetsNoSocket)
{
    const LocalFileOffer offer{kSession, sessionBinding->epoch(), randomId(), "a.bin", 3};
    ASSERT_TRUE(channel->receive(offer.toMessage()));
    auto target = std::make_shared<quenlo::test::FolderFileTarget>(folder.path(), QStringLiteral("a.bin"));
    auto owner = FileReceiveOwner::make(incoming, target, [] {});
    ASSERT_TRUE(owner->approve(channel));
    std::shared_ptr<quenlo::test::LoopbackFileWorker> worker;
    auto data = dataOwner(incoming, worker);
    auto opened = spawn(data->open(channel, incoming, hostIdentity(), "192.168.1.2", "192.168.1.3",
                                   phoneIdentity.certificatePem.toStdString()));
    ASSERT_TRUE(pumpUntil([&] { return line("file_port").has_value(); }));
    auto phone = connectPhone(static_cast<std::uint16_t>((*line("file_port"))["port"].get<int>()));
    phonePort = 1; // the worker's tunnel carries another connection
    EXPECT_TRUE(phone->waitEnded());
    EXPECT_GE(worker->claims, 1);
    // Closing during the open ends it with nothing and releases everything.
    auto closing = data->close();
    ASSERT_TRUE(pumpUntil([&] { return opened->has_value() && closing.isDone(); }));
    EXPECT_FALSE(**opened);
    EXPECT_TRUE(closing.get());
    EXPECT_TRUE(quenlo::test::runTask(owner->close().wait()));
    EXPECT_TRUE(target->aborted()) << "nothing half-published";

    // A certificate of another phone never binds a listener.
    EXPECT_THROW(quenlo::test::runTask(WindowsFileTlsListener::bind(
                     sessionBinding, [](QSslSocket*) -> QCoro::Task<bool> { co_return false; }, hostIdentity(),
                     quenlo::test::sharedServerIdentity().certificatePem.toStdString())),
                 StateError);
}

} // namespace
} // namespace quenlo::files
