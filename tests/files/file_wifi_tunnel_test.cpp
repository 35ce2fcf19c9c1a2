// The Wi-Fi tunnel on a fake clock: the phone's side is a scripted Wi-Fi socket of the socket
// binding (FakeSocketWorld), the loopback side a real TCP server on 127.0.0.1 standing in for the
// transfer's TLS listener.
#include "files/file_wifi_tunnel.h"

#include "core/errors.h"
#include "fakes/fake_socket_api.h"
#include "file_test_support.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace quenlo::files {
namespace {

using namespace quenlo::files::test;
using quenlo::test::FakeClock;
using quenlo::test::FakeRfcommPeer;
using quenlo::test::FakeSocketWorld;

constexpr const char* kTunnelDesk = "192.168.1.10";
constexpr const char* kTunnelPhone = "192.168.1.20";
constexpr std::uint64_t kLuid = 77;
constexpr std::uint32_t kIndex = 7;
constexpr std::intptr_t kRefused = -10013;

QByteArray tunnelPattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

struct TunnelFixture : ::testing::Test {
    FakeClock clock;
    std::shared_ptr<FakeSocketWorld> world = FakeSocketWorld::create();
    std::unique_ptr<lan::WindowsSocketApi> sockets;
    SwitchableBinding binding;
    lan::SocketLease listener;
    QTcpServer server;
    QPointer<QTcpSocket> loopback; // the TLS listener's side of the tunnel's connection
    std::shared_ptr<WindowsFileTunnel> tunnel;

    void SetUp() override
    {
        sockets = std::make_unique<lan::WindowsSocketApi>(world->open(), 65536);
        listener = sockets->listenFileWifi([] { return true; }, kIndex, kTunnelDesk, kLuid, kTunnelPhone).second;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, [this] { loopback = server.nextPendingConnection(); });
    }

    void TearDown() override
    {
        if (tunnel) {
            auto closing = tunnel->close();
            run([&] { return closing.isDone(); });
        }
    }

    void create() { tunnel = WindowsFileTunnel::create(*sockets, binding.binding, listener, server.serverPort(), clock); }

    // Moves the fake clock in 1 ms steps, letting real socket events through, until `done`.
    bool run(const std::function<bool()>& done, int maxSteps = 20000)
    {
        for (int i = 0; i < maxSteps; ++i) {
            QCoreApplication::processEvents();
            if (done())
                return true;
            if (i % 8 == 0)
                quenlo::test::waitForEvents(1);
            clock.advance(1000);
        }
        return done();
    }

    std::shared_ptr<FakeRfcommPeer> phone()
    {
        std::lock_guard lock(world->mutex());
        std::shared_ptr<FakeRfcommPeer> found;
        for (auto& [handle, socket] : world->sockets)
            if (socket.peer)
                found = socket.peer;
        return found;
    }

    // The phone connected and the pipe runs.
    std::shared_ptr<FakeRfcommPeer> connectPhone()
    {
        {
            std::lock_guard lock(world->mutex());
            world->fileWifiAccepts.push_back(FakeSocketWorld::kNewConnection);
        }
        if (!tunnel)
            create();
        EXPECT_TRUE(run([&] { return tunnel->piping() && loopback; }));
        return phone();
    }

    FileTlsEndpoint ownEndpoint()
    {
        return FileTlsEndpoint{binding.binding->session(), binding.binding->epoch(),
                               binding.binding->peerFingerprint(), server.serverPort(), tunnel->loopbackPort()};
    }

    bool wifiClosed(const std::shared_ptr<FakeRfcommPeer>& peer) { return peer->closedByComputer(); }
};

TEST_F(TunnelFixture, RefusesAPortOutOfRangeOrALeaseThatIsNoFileListener)
{
    struct Case {
        const char* name;
        int port;
        bool listenerLease;
    };
    const std::vector<Case> cases = {{"port 0", 0, true}, {"port 65536", 65536, true}, {"no lease", 1234, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            WindowsFileTunnel::create(*sockets, binding.binding, c.listenerLease ? listener : nullptr, c.port, clock);
            ADD_FAILURE() << "created";
        } catch (const FormatError& e) {
            EXPECT_EQ(e.code(), "file_listener_required");
        }
    }
}

TEST_F(TunnelFixture, AStrangerFirstChangesNothingAndThePhonesBytesFlowBothWays)
{
    {
        std::lock_guard lock(world->mutex());
        world->fileWifiAccepts = {kRefused};
    }
    create();
    ASSERT_TRUE(run([&] { return world->fileWifiAccepts.empty(); }));
    run([] { return false; }, 30);
    EXPECT_FALSE(tunnel->closed());
    EXPECT_FALSE(tunnel->accepted());
    EXPECT_TRUE(sockets->isFileListener(listener));

    auto peer = connectPhone();
    ASSERT_TRUE(peer);
    // One connection only: the listener is gone once the phone is in.
    EXPECT_FALSE(sockets->owns(listener));

    const QByteArray hello = tunnelPattern(200'000);
    peer->send(hello);
    QByteArray atListener;
    ASSERT_TRUE(run([&] {
        atListener += loopback->readAll();
        return atListener.size() >= hello.size();
    }));
    EXPECT_EQ(atListener, hello);

    const QByteArray answer = tunnelPattern(70'000).toBase64();
    loopback->write(answer);
    QByteArray atPhone;
    ASSERT_TRUE(run([&] {
        atPhone += peer->takeReceived();
        return atPhone.size() >= answer.size();
    }));
    EXPECT_EQ(atPhone, answer);
    EXPECT_FALSE(tunnel->closed());
}

TEST_F(TunnelFixture, ClaimsOnlyItsOwnConnectionAndOnlyOnce)
{
    auto peer = connectPhone();
    ASSERT_TRUE(peer);
    struct Case {
        const char* name;
        std::function<void(FileTlsEndpoint&)> change;
    };
    const std::vector<Case> refused = {
        {"another remote port", [](auto& e) { e.remotePort = static_cast<std::uint16_t>(e.remotePort + 1); }},
        {"another fingerprint", [](auto& e) { e.fingerprint = std::string(64, 'a'); }},
        {"another epoch", [](auto& e) { e.epoch = randomId(); }},
        {"another session", [](auto& e) { e.session = "phone-session-2"; }},
        {"another listener port", [](auto& e) { e.localPort = static_cast<std::uint16_t>(e.localPort + 1); }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto endpoint = ownEndpoint();
        c.change(endpoint);
        EXPECT_FALSE(tunnel->claimEndpoint(endpoint));
    }
    EXPECT_TRUE(tunnel->claimEndpoint(ownEndpoint()));
    EXPECT_FALSE(tunnel->claimEndpoint(ownEndpoint()));
    // Claimed: the 8-second deadline no longer applies.
    clock.advance(10'000'000);
    run([] { return false; }, 5);
    EXPECT_FALSE(tunnel->closed());
}

TEST_F(TunnelFixture, WithoutAClaimWithinEightSecondsOfTheAcceptItCloses)
{
    {
        std::lock_guard lock(world->mutex());
        world->fileWifiAccepts.push_back(FakeSocketWorld::kNewConnection);
    }
    create();
    ASSERT_TRUE(run([&] { return tunnel->accepted(); }));
    const std::int64_t acceptedAt = clock.nowMicros();
    ASSERT_TRUE(run([&] { return tunnel->piping(); }));
    auto peer = phone();
    clock.advance(acceptedAt + kTunnelClaimMicros - 1 - clock.nowMicros());
    EXPECT_FALSE(tunnel->closed());
    clock.advance(1);
    EXPECT_TRUE(tunnel->closed());
    EXPECT_TRUE(binding.binding->invalidated());
    EXPECT_TRUE(run([&] { return wifiClosed(peer) && (!loopback || loopback->state() != QAbstractSocket::ConnectedState); }));
    EXPECT_FALSE(tunnel->claimEndpoint(ownEndpoint()));
}

TEST_F(TunnelFixture, ASlowPhonePausesTheLoopbackSideAndTheQueueNeverPassesItsLimit)
{
    auto peer = connectPhone();
    ASSERT_TRUE(peer);
    peer->setWriteLimit(0); // the Wi-Fi socket takes nothing
    const QByteArray bulk = tunnelPattern(400'000);
    loopback->write(bulk);
    ASSERT_TRUE(run([&] { return tunnel->paused(); }));
    run([] { return false; }, 50);
    EXPECT_TRUE(tunnel->paused());
    EXPECT_GE(tunnel->queuedBytes(), kTunnelPauseAt);
    EXPECT_LT(tunnel->queuedBytes(), kTunnelPauseAt + kTunnelLoopbackChunk);
    EXPECT_FALSE(tunnel->closed());

    // The phone takes bytes again: the queue drains, the loopback side resumes, all of it arrives in order.
    peer->setWriteLimit(-1);
    QByteArray atPhone;
    ASSERT_TRUE(run([&] {
        atPhone += peer->takeReceived();
        return atPhone.size() >= bulk.size();
    }));
    EXPECT_EQ(atPhone, bulk);
    EXPECT_FALSE(tunnel->paused());
    EXPECT_EQ(tunnel->queuedBytes(), 0);
}

TEST_F(TunnelFixture, AChunkUpToExactlyTheLimitIsQueuedAndOneByteMoreClosesTheTunnel)
{
    auto peer = connectPhone();
    ASSERT_TRUE(peer);
    peer->setWriteLimit(0);
    loopback->write(tunnelPattern(140'000));
    ASSERT_TRUE(run([&] { return tunnel->paused(); }));
    tunnel->loopbackChunk(QByteArray(kTunnelQueueLimit - tunnel->queuedBytes(), 'x'));
    EXPECT_EQ(tunnel->queuedBytes(), kTunnelQueueLimit);
    EXPECT_FALSE(tunnel->closed());
    tunnel->loopbackChunk(QByteArray(1, 'y'));
    EXPECT_TRUE(tunnel->closed());
    EXPECT_TRUE(run([&] { return wifiClosed(peer); }));
}

TEST_F(TunnelFixture, EndsOfTheConnection)
{
    struct Case {
        const char* name;
        std::function<void(TunnelFixture&, FakeRfcommPeer&)> end;
        QByteArray lastWords; // what still reaches the phone
    };
    const std::vector<Case> cases = {
        {"the phone closes (a zero-byte read)", [](TunnelFixture&, FakeRfcommPeer& p) { p.close(); }, {}},
        {"the Wi-Fi read fails", [](TunnelFixture&, FakeRfcommPeer& p) { p.failReads(10054); }, {}},
        {"the route is no longer eligible", [](TunnelFixture& f, FakeRfcommPeer&) { *f.binding.ok = false; }, {}},
        {"the pin check fails",
         [](TunnelFixture& f, FakeRfcommPeer&) {
             std::lock_guard lock(f.world->mutex());
             f.world->fileWifiSocketAnswer = 0;
         },
         {}},
        {"the listener side sends its last bytes and closes",
         [](TunnelFixture& f, FakeRfcommPeer&) {
             f.loopback->write("final receipt");
             f.loopback->disconnectFromHost();
         },
         "final receipt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        tunnel.reset();
        loopback = nullptr;
        server.close();
        QObject::disconnect(&server, nullptr, nullptr, nullptr);
        binding = SwitchableBinding();
        {
            std::lock_guard lock(world->mutex());
            world->fileWifiSocketAnswer = 1;
        }
        SetUp();
        auto peer = connectPhone();
        ASSERT_TRUE(peer);
        c.end(*this, *peer);
        ASSERT_TRUE(run([&] { return tunnel->closed(); }));
        EXPECT_TRUE(run([&] { return wifiClosed(peer); }));
        EXPECT_EQ(peer->takeReceived(), c.lastWords);
        if (loopback) {
            EXPECT_TRUE(run([&] { return !loopback || loopback->state() != QAbstractSocket::ConnectedState; }));
        }
        SharedResult<bool> closing = tunnel->close();
        ASSERT_TRUE(run([&] { return closing.isDone(); }));
        EXPECT_TRUE(closing.get());
        EXPECT_EQ(sockets->openSockets(), 0u);
    }
}

} // namespace
} // namespace quenlo::files
