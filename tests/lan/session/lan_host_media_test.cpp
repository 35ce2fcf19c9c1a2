// What rides on a paired phone's line for the screen share and file transfer: signalling grants,
// fragment lines both ways, stop and revoke; file scope negotiation, preparation through the
// file-transfer subsystem (a fake here), the phone's file channel, the pinned certificate and the
// clean-up of file controls when a line goes and when the host stops.
#include "core/crypto.h"
#include "core/random_id.h"
#include "remote/remote_signaling.h"
#include "support/host_phone.h"
#include "support/test_tls.h"

#include <QDateTime>
#include <QSslServer>
#include <QSslSocket>

#include <gtest/gtest.h>

#include <algorithm>

namespace quenlo::test {
namespace {

using phonesim::HelloOptions;
using phonesim::PhoneSim;

Json offerMessage(std::size_t sdpBytes)
{
    return {{"type", "offer"}, {"sdp", std::string(sdpBytes, 's')}};
}

// ---------------------------------------------------------------------------------------------
// Screen-share signalling

struct SignalFixture {
    LanHostHarness h;
    std::unique_ptr<PhoneSim> phone;

    explicit SignalFixture(bool ready = true)
    {
        h.makeHost();
        h.start();
        phone = makePhone(h, h.ownerPhone());
        HelloOptions hello;
        hello.deviceTrust = false;
        EXPECT_TRUE(pairPhone(h, *phone, hello));
        if (ready) {
            phone->announceRemoteSignals();
            EXPECT_TRUE(h.waitFor([&] { return h.host->remoteSignalsReady(phone->sessionId()); }));
        }
    }
};

TEST(LanHostSignals, GrantCarryAndStop)
{
    SignalFixture f;
    const std::string session = f.phone->sessionId();
    const std::string epoch = randomId();
    EXPECT_FALSE(f.h.host->grantRemoteSignals(session, "not-an-epoch"));
    ASSERT_TRUE(f.h.host->grantRemoteSignals(session, epoch));
    EXPECT_FALSE(f.h.host->grantRemoteSignals(session, randomId())) << "one open binding at a time";
    const auto grant = nextLine(*f.phone, "remote_signal_grant");
    ASSERT_TRUE(grant);
    EXPECT_EQ(*grant, (Json{{"kind", "remote_signal_grant"}, {"session", session}, {"epoch", epoch}}));

    // Out: an offer of 5000 bytes in three fragment lines.
    EXPECT_FALSE(f.h.host->sendRemoteSignal(session, randomId(), offerMessage(10)));
    ASSERT_TRUE(f.h.host->sendRemoteSignal(session, epoch, offerMessage(5000)));
    ASSERT_TRUE(f.h.waitFor([&] { return f.phone->countOfKind("remote_signal_v1") == 3; }));
    remote::RemoteSignaling phoneSide(epoch, [] { return 0; }, session);
    std::optional<Json> assembled;
    for (const auto& line : f.phone->receivedOfKind("remote_signal_v1"))
        assembled = phoneSide.accept(line);
    ASSERT_TRUE(assembled);
    EXPECT_EQ(*assembled, offerMessage(5000));

    // In: the phone's answer reaches the workspace whole.
    const Json answer = {{"type", "answer"}, {"sdp", std::string(3000, 'a')}};
    for (const auto& line : phoneSide.encode(answer))
        f.phone->sendJson(line);
    ASSERT_TRUE(f.h.waitFor([&] { return !f.h.deliveredSignals.empty(); }));
    EXPECT_EQ(f.h.deliveredSignals[0].first, session);
    EXPECT_EQ(f.h.deliveredSignals[0].second, answer);

    // The phone stops: the workspace hears of it, the phone is told nothing.
    f.phone->stopRemoteSignals(epoch);
    ASSERT_TRUE(f.h.waitFor([&] { return f.h.stoppedVideo.size() == 1; }));
    EXPECT_EQ(f.h.stoppedVideo[0], session);
    EXPECT_EQ(f.phone->countOfKind("remote_signal_revoked"), 0u);
    EXPECT_FALSE(f.h.host->sendRemoteSignal(session, epoch, offerMessage(10)));
    EXPECT_FALSE(f.h.host->grantRemoteSignals(session, epoch)) << "an epoch is granted once per line";
    EXPECT_TRUE(f.h.host->grantRemoteSignals(session, randomId()));
}

TEST(LanHostSignals, RevokePauseAndFailingWorkspace)
{
    SignalFixture f;
    const std::string session = f.phone->sessionId();
    const std::string epoch = randomId();
    ASSERT_TRUE(f.h.host->grantRemoteSignals(session, epoch));
    f.h.host->revokeRemoteSignals(session, randomId());
    pumpFor(std::chrono::milliseconds(30));
    EXPECT_EQ(f.phone->countOfKind("remote_signal_revoked"), 0u) << "another epoch: nothing happens";
    f.h.host->revokeRemoteSignals(session, epoch);
    const auto revoked = nextLine(*f.phone, "remote_signal_revoked");
    ASSERT_TRUE(revoked);
    EXPECT_EQ(*revoked, (Json{{"kind", "remote_signal_revoked"}, {"session", session}, {"epoch", epoch}}));

    f.h.failStopVideo = true;
    const std::string second = randomId();
    ASSERT_TRUE(f.h.host->grantRemoteSignals(session, second));
    f.h.host->setInputPaused(true);
    const auto pausedRevoke = nextLine(*f.phone, "remote_signal_revoked");
    ASSERT_TRUE(pausedRevoke);
    EXPECT_EQ((*pausedRevoke)["epoch"], second);
    EXPECT_EQ(f.h.host->lastError(), "media_failed");
    EXPECT_TRUE(f.h.host->listening()) << "a failing workspace callback does not stop the host";
    EXPECT_FALSE(f.h.host->grantRemoteSignals(session, randomId())) << "not authorised while paused";
    EXPECT_FALSE(f.h.host->remoteSignalsReady(session));
}

TEST(LanHostSignals, FragmentsBeforeReadyAndBrokenFragmentsCloseTheLine)
{
    {
        SignalFixture f(false);
        f.phone->sendJson({{"kind", "remote_signal_v1"}});
        EXPECT_TRUE(lineClosed(*f.phone));
        EXPECT_FALSE(f.h.host->grantRemoteSignals(f.phone->sessionId(), randomId()));
    }
    {
        SignalFixture f;
        const std::string epoch = randomId();
        ASSERT_TRUE(f.h.host->grantRemoteSignals(f.phone->sessionId(), epoch));
        remote::RemoteSignaling phoneSide(epoch, [] { return 0; }, f.phone->sessionId());
        Json line = phoneSide.encode(offerMessage(100))[0];
        line["hash"] = std::string(64, '0');
        f.phone->sendJson(line);
        EXPECT_TRUE(lineClosed(*f.phone));
        EXPECT_EQ(f.h.stoppedVideo.size(), 1u) << "the line's removal ends the signalling";
    }
}

// ---------------------------------------------------------------------------------------------
// File control

struct FakeFiles;

class FakePrepared final : public files::OwnedFileControl {
public:
    bool ready() override { return isReady; }
    QCoro::Task<bool> close() override
    {
        ++closes;
        if (gate) {
            SharedResult<bool> wait = *gate;
            const bool released = co_await wait;
            co_return released;
        }
        co_return released;
    }
    int closes = 0;
    bool released = true;
    // False once its file session stopped (route or pair lost): never ready again.
    bool isReady = true;
    std::optional<SharedResult<bool>> gate;
};

class FakeChannel final : public files::FileLineChannel {
public:
    bool receive(const Json& message) override
    {
        received.push_back(message);
        return true;
    }
    void close() override { closed = true; }
    std::vector<Json> received;
    bool closed = false;
    std::shared_ptr<files::LocalFileBinding> binding;
    std::function<void(const Json&)> send;
};

struct FakeFiles final : public files::FileSessionFactory {
    class Pairing final : public files::FilePairing {
    public:
        explicit Pairing(FakeFiles& files) : files_(files) {}
        QCoro::Task<std::shared_ptr<files::OwnedFileControl>>
        prepareControl(AttachStep attach, QHostAddress localAddress, QHostAddress peerAddress,
                       std::shared_ptr<files::LocalWifiRouteProbe>, files::FileControlScope scope,
                       files::FileStopCallback) override
        {
            files_.localAddress = localAddress;
            files_.peerAddress = peerAddress;
            for (const auto& epoch : files_.extraAttachEpochs) {
                auto stray = std::make_shared<files::LocalFileBinding>(scope.session(), epoch, files_.fingerprint,
                                                                       [] { return true; });
                files_.strayAttaches.push_back(attach(stray) != nullptr);
            }
            auto binding = std::make_shared<files::LocalFileBinding>(scope.session(), scope.epoch(),
                                                                     files_.fingerprint, [] { return true; });
            auto channel = attach(binding);
            files_.secondAttach = attach(binding) != nullptr;
            if (!channel)
                co_return std::shared_ptr<files::OwnedFileControl>();
            auto prepared = std::make_shared<FakePrepared>();
            files_.prepared.push_back(prepared);
            co_return prepared;
        }

    private:
        FakeFiles& files_;
    };

    QCoro::Task<std::shared_ptr<files::FilePairing>> loadPair(std::function<bool()> stillCurrent, std::string scope,
                                                              lan::VerifiedDevicePeer phone, lan::HostIdentityStore,
                                                              std::string ownerUid) override
    {
        ++loads;
        check = std::move(stillCurrent);
        accountScope = std::move(scope);
        phoneFingerprint = phone.context.phoneFingerprint();
        uid = std::move(ownerUid);
        co_return std::make_shared<Pairing>(*this);
    }

    std::shared_ptr<files::FileLineChannel> openChannel(std::shared_ptr<files::LocalFileBinding> binding,
                                                        files::FileChannelCallbacks,
                                                        std::function<void(const Json&)> send) override
    {
        auto channel = std::make_shared<FakeChannel>();
        channel->binding = std::move(binding);
        channel->send = std::move(send);
        channels.push_back(channel);
        return channel;
    }

    int loads = 0;
    std::function<bool()> check;
    std::string accountScope;
    std::string phoneFingerprint;
    std::string uid;
    std::string fingerprint;
    std::vector<std::string> extraAttachEpochs;
    std::vector<bool> strayAttaches;
    bool secondAttach = true;
    QHostAddress localAddress;
    QHostAddress peerAddress;
    std::vector<std::shared_ptr<FakePrepared>> prepared;
    std::vector<std::shared_ptr<FakeChannel>> channels;
};

// A TLS hop between a phone and the host: towards the phone it is the computer (the host's own
// identity, so the phone's pin holds), towards the host it presents a client certificate of the
// test's choosing (or none), and it passes the bytes through untouched. The host then sees a phone
// that presents one certificate on its line while it proves another in the device-trust exchange.
class CertificateHop {
public:
    CertificateHop(const lan::HostIdentity& host, quint16 hostPort,
                   std::shared_ptr<const phonesim::PhoneIdentity> presented)
        : hostFingerprint_(host.fingerprint()), hostPort_(hostPort), presented_(std::move(presented))
    {
        server_.setSslConfiguration(host.context());
        listening_ = server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QSslServer::pendingConnectionAvailable, &server_, [this]() { accept(); });
    }

    bool listening() const { return listening_; }
    quint16 port() const { return server_.serverPort(); }

private:
    void accept()
    {
        while (server_.hasPendingConnections()) {
            auto* phone = qobject_cast<QSslSocket*>(server_.nextPendingConnection());
            if (!phone)
                continue;
            // Owned by the phone's socket, which the server owns.
            auto* host = new QSslSocket(phone);
            QSslConfiguration configuration = clientTlsConfiguration();
            if (presented_) {
                configuration.setLocalCertificate(presented_->tlsCertificate());
                configuration.setPrivateKey(presented_->tlsKey());
            }
            host->setSslConfiguration(configuration);
            pinPeerCertificate(*host, hostFingerprint_);
            auto early = std::make_shared<QByteArray>();
            const auto toHost = [phone, host, early]() {
                const QByteArray bytes = phone->readAll();
                if (host->isEncrypted())
                    host->write(bytes);
                else
                    early->append(bytes);
            };
            QObject::connect(phone, &QSslSocket::readyRead, host, toHost);
            QObject::connect(host, &QSslSocket::encrypted, host, [host, early]() {
                host->write(*early);
                early->clear();
            });
            QObject::connect(host, &QSslSocket::readyRead, phone, [phone, host]() { phone->write(host->readAll()); });
            QObject::connect(host, &QAbstractSocket::disconnected, phone, [phone]() { phone->abort(); });
            QObject::connect(phone, &QAbstractSocket::disconnected, host, [host]() { host->abort(); });
            host->connectToHostEncrypted(QStringLiteral("127.0.0.1"), hostPort_);
            if (phone->bytesAvailable() > 0)
                toHost();
        }
    }

    std::string hostFingerprint_;
    quint16 hostPort_;
    std::shared_ptr<const phonesim::PhoneIdentity> presented_;
    QSslServer server_;
    bool listening_ = false;
};

struct FileFixture {
    LanHostHarness h;
    std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
    std::unique_ptr<PhoneSim> phone;
    std::optional<Json> welcome;

    explicit FileFixture(bool wifi = true)
    {
        h.fileSessions = files;
        LanHostHarness::Options options;
        options.wifiAddresses = wifi;
        h.makeHost(options);
        h.start();
        phone = makePhone(h, h.ownerPhone());
        files->fingerprint = phone->identity().fingerprint();
        welcome = pairPhone(h, *phone);
        EXPECT_TRUE(welcome);
    }

    std::shared_ptr<files::OwnedFileControl> prepare()
    {
        lan::HostIdentityStore identities(h.store, h.api.persistenceKey(), h.ownerUid, h.clock);
        return runTask(h.host->prepareFiles(files::FileChannelCallbacks{}, nullptr, phone->sessionId(), nullptr,
                                            identities));
    }
};

TEST(LanHostFiles, NegotiatePrepareAttachAndRoute)
{
    FileFixture f;
    const std::string session = f.phone->sessionId();
    EXPECT_FALSE(f.h.host->fileScope(session)) << "not before the phone confirmed the scope";
    EXPECT_FALSE(f.prepare());
    EXPECT_EQ(f.files->loads, 0);

    f.phone->announceFileControl();
    const auto ack = nextLine(*f.phone, "file_control_ack");
    ASSERT_TRUE(ack);
    const Json capability = (*f.welcome)["fileControl"];
    EXPECT_EQ(*ack, (Json{{"kind", "file_control_ack"}, {"v", 1}, {"session", session}, {"epoch", capability["epoch"]}}));
    ASSERT_TRUE(f.h.host->fileScope(session));

    f.files->extraAttachEpochs = {randomId()};
    const auto prepared = f.prepare();
    ASSERT_TRUE(prepared);
    EXPECT_EQ(f.files->strayAttaches, std::vector<bool>{false}) << "a binding of another epoch is not attached";
    EXPECT_FALSE(f.files->secondAttach) << "one channel per line";
    EXPECT_EQ(f.h.host->preparedFiles(session), prepared);
    EXPECT_EQ(f.prepare(), prepared) << "prepared once";
    EXPECT_EQ(f.files->loads, 1);
    EXPECT_EQ(f.files->uid, f.h.ownerUid);
    EXPECT_EQ(f.files->accountScope, f.h.api.persistenceKey());
    EXPECT_EQ(f.files->phoneFingerprint, f.phone->identity().fingerprint());
    EXPECT_EQ(f.files->peerAddress, QHostAddress(QStringLiteral("192.168.7.20")));
    EXPECT_EQ(f.files->localAddress, QHostAddress(QStringLiteral("192.168.7.10")));

    // The phone's file lines reach its channel; the channel's lines reach the phone.
    ASSERT_EQ(f.files->channels.size(), 1u);
    auto channel = f.files->channels[0];
    const Json offer = {{"kind", "file_offer"}, {"v", 1}, {"session", session}, {"epoch", capability["epoch"]},
                        {"id", randomId()},     {"name", "a.txt"}, {"size", 3}};
    f.phone->sendJson(offer);
    ASSERT_TRUE(f.h.waitFor([&] { return channel->received.size() == 1; }));
    EXPECT_EQ(channel->received[0], offer);
    channel->send({{"kind", "file_cancel"}, {"v", 1}});
    EXPECT_TRUE(nextLine(*f.phone, "file_cancel"));
    EXPECT_TRUE(channel->binding->eligible());

    // The phone's own certificate is pinned for the file socket.
    const auto pem = f.h.host->filePeerCertificate(session);
    ASSERT_TRUE(pem);
    EXPECT_EQ(certificateFingerprint(QSslCertificate(QByteArray::fromStdString(*pem)).toDer()),
              f.phone->identity().fingerprint());

    // The line goes: channel closed, binding ineligible, prepared control released.
    f.phone->disconnect();
    ASSERT_TRUE(f.h.waitFor([&] { return f.files->prepared[0]->closes == 1; }));
    EXPECT_TRUE(channel->closed);
    EXPECT_FALSE(channel->binding->eligible());
    EXPECT_FALSE(f.files->check());
    EXPECT_FALSE(f.h.host->preparedFiles(session));
    EXPECT_FALSE(f.h.host->filePeerCertificate(session));
}

// A prepared control whose file session stopped while the line stays is released by the next
// preparation, which then prepares the phone again on the same line with a new channel; a release
// that fails leaves the phone unprepared until a later preparation releases it.
TEST(LanHostFiles, AControlThatStoppedIsReleasedAndThePhonePreparedAgainOnTheSameLine)
{
    struct Case {
        const char* what;
        int failedReleases;
    };
    const Case cases[] = {
        {"released at once", 0},
        {"its release failed once", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FileFixture f;
        const std::string session = f.phone->sessionId();
        f.phone->announceFileControl();
        ASSERT_TRUE(nextLine(*f.phone, "file_control_ack"));
        const auto first = f.prepare();
        ASSERT_TRUE(first);
        ASSERT_EQ(f.files->prepared.size(), 1u);
        auto stopped = f.files->prepared[0];
        stopped->isReady = false;
        EXPECT_FALSE(f.h.host->preparedFiles(session));

        for (int i = 0; i < c.failedReleases; ++i) {
            stopped->released = false;
            EXPECT_FALSE(f.prepare()) << "not released: nothing new";
            EXPECT_EQ(f.files->loads, 1);
        }
        stopped->released = true;
        const auto again = f.prepare();
        ASSERT_TRUE(again) << "prepared again on the same line";
        EXPECT_NE(again, first);
        EXPECT_EQ(stopped->closes, c.failedReleases + 1);
        EXPECT_EQ(f.files->loads, 2);
        EXPECT_EQ(f.h.host->preparedFiles(session), again);
        EXPECT_FALSE(f.files->secondAttach) << "still one channel at a time";

        // The phone's file lines now reach the new channel.
        ASSERT_EQ(f.files->channels.size(), 2u);
        const Json offer = {{"kind", "file_offer"}, {"v", 1}, {"session", session},
                            {"epoch", (*f.welcome)["fileControl"]["epoch"]}, {"id", randomId()}, {"name", "b.txt"},
                            {"size", 3}};
        f.phone->sendJson(offer);
        ASSERT_TRUE(f.h.waitFor([&] { return f.files->channels[1]->received.size() == 1; }));
        EXPECT_TRUE(f.files->channels[0]->received.empty());
    }
}

TEST(LanHostFiles, PeerCertificateOnlyWhenItIsTheProvedOne)
{
    const auto proved = phonesim::PhoneIdentity::shared(0);
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    struct Case {
        std::string name;
        std::shared_ptr<const phonesim::PhoneIdentity> presented;
        bool answered;
    };
    const Case cases[] = {
        {"the proved certificate", proved, true},
        {"the same key under another certificate", proved->reissued(now - 60'000, now + 86'400'000), false},
        {"another phone's certificate", phonesim::PhoneIdentity::shared(1), false},
        {"no certificate", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LanHostHarness h;
        auto files = std::make_shared<FakeFiles>();
        h.fileSessions = files;
        LanHostHarness::Options options;
        options.wifiAddresses = true;
        h.makeHost(options);
        h.start();
        CertificateHop hop(h.identity, h.host->port(), c.presented);
        ASSERT_TRUE(hop.listening());
        phonesim::PhoneSimOptions through = makePhone(h, h.ownerPhone(), 0)->options();
        through.port = hop.port();
        PhoneSim phone(through);
        const auto welcome = pairPhone(h, phone);
        ASSERT_TRUE(welcome) << phone.lastError();
        const std::string session = phone.sessionId();
        EXPECT_EQ(phone.proofsSent(), 1);
        EXPECT_FALSE(h.host->filePeerCertificate(session)) << "not before the phone confirmed the file scope";

        // Every other condition holds: a proved device of the owner on a direct line with a file scope.
        phone.announceFileControl();
        ASSERT_TRUE(nextLine(phone, "file_control_ack"));
        ASSERT_TRUE(h.host->fileScope(session));
        const auto pem = h.host->filePeerCertificate(session);
        if (!c.answered) {
            EXPECT_FALSE(pem);
            continue;
        }
        ASSERT_TRUE(pem);
        const QSslCertificate answered(QByteArray::fromStdString(*pem));
        EXPECT_EQ(certificateFingerprint(answered.toDer()), proved->fingerprint());

        // Only while the certificate is valid by the wall clock.
        const std::int64_t wall = h.clock.wallMillis();
        h.clock.setWall(answered.expiryDate().toMSecsSinceEpoch());
        EXPECT_FALSE(h.host->filePeerCertificate(session)) << "at its end of validity";
        h.clock.setWall(answered.effectiveDate().toMSecsSinceEpoch() - 1);
        EXPECT_FALSE(h.host->filePeerCertificate(session)) << "before its start of validity";
        h.clock.setWall(wall);
        EXPECT_TRUE(h.host->filePeerCertificate(session));
    }
}

TEST(LanHostFiles, WrongReadyAndLinesWithoutScope)
{
    {
        FileFixture f;
        Json ready = (*f.welcome)["fileControl"];
        f.phone->sendJson({{"kind", "file_control_ready"}, {"v", 1}, {"session", f.phone->sessionId()}, {"epoch", randomId()}});
        EXPECT_TRUE(lineClosed(*f.phone));
    }
    {
        // A loopback line (relay tunnel or Bluetooth bridge) gets no scope, so no file control.
        FileFixture f(false);
        EXPECT_FALSE(f.welcome->contains("fileControl"));
        f.phone->sendJson({{"kind", "file_control_ready"}, {"v", 1}, {"session", f.phone->sessionId()}, {"epoch", randomId()}});
        EXPECT_TRUE(lineClosed(*f.phone));
    }
}

TEST(LanHostStop, TwoStopsShareOnePendingResultAndFileCleanupCanBeRetried)
{
    FileFixture f;
    f.phone->announceFileControl();
    ASSERT_TRUE(nextLine(*f.phone, "file_control_ack"));
    ASSERT_TRUE(f.prepare());
    auto prepared = f.files->prepared[0];
    SharedResult<bool> gate;
    prepared->gate = gate;

    // The line's removal starts a close that waits on the gate; stop waits for it as well.
    auto first = f.h.host->stop();
    auto second = f.h.host->stop();
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(f.h.host->listening());
    EXPECT_TRUE(lineClosed(*f.phone));
    bool firstDone = false;
    bool secondDone = false;
    std::string firstCode;
    std::string secondCode;
    auto watch = [](QCoro::Task<void> task, bool& done, std::string& code) -> QCoro::Task<void> {
        try {
            co_await std::move(task);
        } catch (const QuenloError& error) {
            code = error.code();
        }
        done = true;
    };
    auto w1 = watch(std::move(first), firstDone, firstCode);
    auto w2 = watch(std::move(second), secondDone, secondCode);
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(firstDone);
    EXPECT_FALSE(secondDone);

    gate.resolve(false);
    ASSERT_TRUE(f.h.waitFor([&] { return firstDone && secondDone; }));
    EXPECT_EQ(firstCode, "file_cleanup_pending");
    EXPECT_EQ(secondCode, "file_cleanup_pending");
    EXPECT_EQ(f.h.host->lastError(), "file_cleanup_pending");

    prepared->gate.reset();
    prepared->released = true;
    EXPECT_EQ(f.h.stop(), "");
    EXPECT_EQ(f.h.host->lastError(), std::nullopt);
    EXPECT_GE(prepared->closes, 2);
}

// Ends with the task, noting its failure code.
QCoro::Task<void> noteEnd(QCoro::Task<void> task, bool& done, std::string& code)
{
    try {
        co_await std::move(task);
    } catch (const QuenloError& error) {
        code = error.code();
    }
    done = true;
}

TEST(LanHostStop, ASecondStopWhileTheFirstRunsRunsNoStepsOfItsOwn)
{
    FileFixture f;
    f.phone->announceFileControl();
    ASSERT_TRUE(nextLine(*f.phone, "file_control_ack"));
    ASSERT_TRUE(f.prepare());
    SharedResult<bool> gate;
    f.files->prepared[0]->gate = gate;
    f.phone->activate("keyboard");
    ASSERT_TRUE(nextLine(*f.phone, "activated"));
    f.phone->key("A", true);
    const auto beat = f.phone->heartbeat();
    ASSERT_TRUE(runTask(f.phone->nextMatching([beat](const Json& line) {
        return line.value("kind", std::string()) == "heartbeat" && line.value("seq", 0) == beat;
    })));
    ASSERT_EQ(f.h.sink->pressedKeys(), std::vector<std::string>{"A"});

    // The key cannot be released, so every run of the stop steps tries its release again; the
    // file control's close holds the first stop open.
    f.h.port.refuse = RecordingInputPort::refusing("key 65 up");
    const auto releaseTries = [&f]() {
        const auto log = f.h.port.log();
        return std::count(log.begin(), log.end(), "key 65 up");
    };
    bool firstDone = false;
    bool secondDone = false;
    std::string firstCode;
    std::string secondCode;
    auto w1 = noteEnd(f.h.host->stop(), firstDone, firstCode);
    const auto tries = releaseTries();
    ASSERT_GT(tries, 0);
    auto w2 = noteEnd(f.h.host->stop(), secondDone, secondCode);
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(firstDone);
    EXPECT_FALSE(secondDone);
    EXPECT_EQ(releaseTries(), tries) << "the second call only waits for the first";

    gate.resolve(true);
    ASSERT_TRUE(f.h.waitFor([&] { return firstDone && secondDone; }));
    EXPECT_EQ(firstCode, "input_cleanup_pending");
    EXPECT_EQ(secondCode, "input_cleanup_pending");
    EXPECT_EQ(releaseTries(), tries);
}

} // namespace
} // namespace quenlo::test
