// The byte bridge between fake RFCOMM phones and a real loopback listener. Polls run when the test
// moves the fake clock, so "one poll" is exact; the loopback side is real TCP (and TLS).
#include "lan/sockets/windows_byte_bridge.h"

#include "core/errors.h"
#include "fakes/fake_socket_api.h"
#include "rfcomm_relay.h"
#include "support/fake_clock.h"
#include "support/run_task.h"
#include "support/test_tls.h"

#include <QPointer>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

namespace quenlo::test {
namespace {

using lan::kBridgePollMicros;
using lan::SocketLease;
using lan::WindowsByteBridge;
using lan::WindowsSocketApi;

class ByteBridge : public ::testing::Test {
protected:
    FakeClock clock;
    std::shared_ptr<FakeSocketWorld> world = FakeSocketWorld::create();
    WindowsSocketApi sockets{world->open()};
    SocketLease listener = sockets.listenRfcomm(0x1234567890AB).second;
    QTcpServer server;
    std::vector<QPointer<QTcpSocket>> accepted;
    std::vector<std::string> fatal;
    std::vector<std::string> failures;
    std::unique_ptr<WindowsByteBridge> bridge;

    void SetUp() override
    {
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, [this]() {
            while (auto* socket = server.nextPendingConnection())
                accepted.emplace_back(socket);
        });
        start(server.serverPort());
    }

    void TearDown() override
    {
        bridge.reset();
        for (auto& socket : accepted)
            delete socket.data();
    }

    void start(quint16 port)
    {
        bridge = std::make_unique<WindowsByteBridge>(
            sockets, listener, port, [this](const std::string& f) { fatal.push_back(f); },
            [this](const std::string& f) { failures.push_back(f); }, clock);
    }

    void poll() { clock.advance(kBridgePollMicros); }

    // A phone accepted and joined to the listener.
    std::shared_ptr<FakeRfcommPeer> bridgedPhone()
    {
        auto phone = world->connectPhone();
        const auto before = accepted.size();
        poll();
        EXPECT_TRUE(pumpUntil([&] { return accepted.size() == before + 1 && bridge->pendingCount() == 0; }));
        return phone;
    }

    QTcpSocket& listenerSide(std::size_t i = 0) { return *accepted.at(i); }
};

TEST_F(ByteBridge, CopiesBytesBothWays)
{
    auto phone = bridgedPhone();
    EXPECT_EQ(bridge->connectionCount(), 1u);

    phone->send("hello");
    poll();
    QByteArray got;
    ASSERT_TRUE(pumpUntil([&] {
        got += listenerSide().readAll();
        return got == "hello";
    }));

    listenerSide().write("world");
    ASSERT_TRUE(pumpUntil([&] { return bridge->queuedTowardPhones() == 5; }));
    poll();
    EXPECT_EQ(phone->takeReceived(), "world");
    EXPECT_EQ(bridge->queuedTowardPhones(), 0);
}

TEST_F(ByteBridge, NineAtOnceBridgesEightAndClosesTheNinth)
{
    std::vector<std::shared_ptr<FakeRfcommPeer>> phones;
    for (int i = 0; i < 9; ++i)
        phones.push_back(world->connectPhone());
    poll();
    EXPECT_EQ(bridge->pendingCount() + bridge->connectionCount(), 4u);
    EXPECT_EQ(world->incoming.size(), 5u);
    poll();
    EXPECT_EQ(bridge->pendingCount() + bridge->connectionCount(), 8u);
    poll();
    EXPECT_TRUE(phones[8]->closedByComputer());
    ASSERT_TRUE(pumpUntil([&] { return bridge->connectionCount() == 8u; }));
    for (int i = 0; i < 8; ++i)
        EXPECT_FALSE(phones[i]->closedByComputer()) << i;
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(pumpUntil([&] { return accepted.size() == 8; }));
}

TEST_F(ByteBridge, AcceptsFourPerPoll)
{
    for (int i = 0; i < 5; ++i)
        world->connectPhone();
    poll();
    EXPECT_EQ(world->incoming.size(), 1u);
    EXPECT_EQ(bridge->pendingCount() + bridge->connectionCount(), 4u);
    poll();
    EXPECT_EQ(world->incoming.size(), 0u);
    EXPECT_EQ(bridge->pendingCount() + bridge->connectionCount(), 5u);
}

TEST_F(ByteBridge, KeepsAFullQueueTowardAStalledPhoneAndClosesOnOneByteMore)
{
    auto phone = bridgedPhone();
    phone->setWriteLimit(0);
    listenerSide().write(QByteArray(lan::kBridgeMaxQueuedBytes, 'q'));
    ASSERT_TRUE(pumpUntil([&] { return bridge->queuedTowardPhones() == lan::kBridgeMaxQueuedBytes; }));
    poll();
    poll();
    EXPECT_FALSE(phone->closedByComputer());
    EXPECT_EQ(bridge->connectionCount(), 1u);

    listenerSide().write("!");
    ASSERT_TRUE(pumpUntil([&] { return phone->closedByComputer(); }));
    EXPECT_EQ(bridge->connectionCount(), 0u);
    EXPECT_TRUE(pumpUntil([&] { return listenerSide().state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(failures.empty());
}

TEST_F(ByteBridge, APartlyTakenChunkContinuesAtItsOffsetOnTheNextPoll)
{
    auto phone = bridgedPhone();
    phone->setWriteLimit(100);
    QByteArray bytes;
    for (int i = 0; i < 250; ++i)
        bytes.append(static_cast<char>('a' + i % 26));
    listenerSide().write(bytes);
    ASSERT_TRUE(pumpUntil([&] { return bridge->queuedTowardPhones() == 250; }));
    poll();
    EXPECT_EQ(phone->received().size(), 100);
    poll();
    EXPECT_EQ(phone->received().size(), 200);
    poll();
    EXPECT_EQ(phone->received(), bytes);
}

TEST_F(ByteBridge, SendsAtMostOneBufferPerPollTowardThePhone)
{
    auto phone = bridgedPhone();
    listenerSide().write(QByteArray(10000, 'z'));
    ASSERT_TRUE(pumpUntil([&] { return bridge->queuedTowardPhones() == 10000; }));
    poll();
    EXPECT_LE(phone->received().size(), 4096);
    for (int i = 0; i < 5; ++i)
        poll();
    EXPECT_EQ(phone->received().size(), 10000);
}

TEST_F(ByteBridge, APhoneClosingTheLinkEndsTheLoopbackConnectionInTheSamePoll)
{
    auto phone = bridgedPhone();
    phone->send("last words");
    phone->close();
    poll(); // reads the bytes
    QByteArray got;
    ASSERT_TRUE(pumpUntil([&] {
        got += listenerSide().readAll();
        return got == "last words";
    }));
    poll(); // the empty read
    EXPECT_EQ(bridge->connectionCount(), 0u);
    EXPECT_TRUE(phone->closedByComputer());
    EXPECT_TRUE(pumpUntil([&] { return listenerSide().state() == QAbstractSocket::UnconnectedState; }));
}

TEST_F(ByteBridge, TheListenerClosingTheLoopbackConnectionClosesTheRfcommLease)
{
    auto phone = bridgedPhone();
    listenerSide().disconnectFromHost();
    ASSERT_TRUE(pumpUntil([&] { return phone->closedByComputer(); }));
    EXPECT_EQ(bridge->connectionCount(), 0u);
    EXPECT_TRUE(failures.empty());
}

TEST_F(ByteBridge, AFailingRfcommReadClosesOnlyThatConnection)
{
    auto first = bridgedPhone();
    auto second = bridgedPhone();
    first->failReads(10054);
    poll();
    EXPECT_EQ(failures, std::vector<std::string>{"socket_read_failed:10054"});
    EXPECT_TRUE(first->closedByComputer());
    EXPECT_FALSE(second->closedByComputer());
    EXPECT_EQ(bridge->connectionCount(), 1u);
    EXPECT_TRUE(fatal.empty());

    second->failWrites(10053);
    listenerSide(1).write("x");
    ASSERT_TRUE(pumpUntil([&] { return bridge->queuedTowardPhones() == 1; }));
    poll();
    EXPECT_EQ(failures.back(), "socket_write_failed:10053");
    EXPECT_TRUE(second->closedByComputer());
}

TEST_F(ByteBridge, AFailingListenerStopsTheWholeBridgeOnce)
{
    auto phone = bridgedPhone();
    {
        std::lock_guard lock(world->mutex());
        world->acceptError = 10050;
    }
    poll();
    EXPECT_EQ(fatal, std::vector<std::string>{"socket_accept_failed:10050"});
    EXPECT_TRUE(bridge->stopped());
    EXPECT_TRUE(phone->closedByComputer());
    EXPECT_FALSE(sockets.owns(listener));
    poll();
    EXPECT_EQ(fatal.size(), 1u);
}

TEST_F(ByteBridge, ARefusedLoopbackConnectionIsReportedAndClosesTheLease)
{
    server.close(); // nobody listens on the port any more
    auto phone = world->connectPhone();
    poll();
    ASSERT_TRUE(pumpUntil([&] { return !failures.empty(); }));
    EXPECT_EQ(failures, std::vector<std::string>{"loopback_connect_failed"});
    EXPECT_TRUE(phone->closedByComputer());
    EXPECT_EQ(bridge->pendingCount(), 0u);
}

TEST_F(ByteBridge, ALoopbackConnectionNotMadeWithinThreeSecondsIsGivenUp)
{
    // A listener whose accept queue is full: the kernel drops further connection requests.
    const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(full, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    bridge.reset(); // closes its listener
    listener = sockets.listenRfcomm(0x1234567890AB).second;
    start(ntohs(address.sin_port));
    auto phone = world->connectPhone();
    poll();
    pumpFor(std::chrono::milliseconds(50));
    if (bridge->pendingCount() != 1u) {
        ::close(queued);
        ::close(full);
        GTEST_SKIP() << "this kernel completed the connection despite the full queue " << bridge->pendingCount() << " " << bridge->connectionCount() << " " << failures.size();
    }
    EXPECT_TRUE(failures.empty());
    clock.advance(lan::kBridgeConnectTimeoutMicros);
    EXPECT_EQ(failures, std::vector<std::string>{"loopback_connect_timeout"});
    EXPECT_TRUE(phone->closedByComputer());
    EXPECT_EQ(bridge->pendingCount(), 0u);
    ::close(queued);
    ::close(full);
}

TEST_F(ByteBridge, StoppingWhileALoopbackConnectionIsMadeEndsItWithoutAReport)
{
    auto phone = world->connectPhone();
    poll();
    ASSERT_EQ(bridge->pendingCount(), 1u);
    bridge->stopTraffic();
    EXPECT_EQ(bridge->pendingCount(), 0u);
    EXPECT_TRUE(phone->closedByComputer());
    EXPECT_FALSE(sockets.owns(listener));
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(fatal.empty());
    bridge->stopTraffic();
    EXPECT_TRUE(failures.empty());
}

TEST_F(ByteBridge, CloseAlsoClosesTheSocketBinding)
{
    auto phone = bridgedPhone();
    bridge->close();
    EXPECT_TRUE(sockets.closed());
    EXPECT_EQ(world->openSocketCount(), 0u);
    EXPECT_TRUE(phone->closedByComputer());
}

TEST_F(ByteBridge, RefusesAPortOutsideOneTo65535)
{
    for (int port : {0, 65536, -1}) {
        EXPECT_THROW(WindowsByteBridge(sockets, listener, port, nullptr, nullptr, clock), FormatError) << port;
    }
}

TEST(ByteBridgeTls, APhonesTlsSessionEndsInTheLoopbackListener)
{
    auto world = FakeSocketWorld::create();
    WindowsSocketApi sockets(world->open());
    auto listener = sockets.listenRfcomm(0x1234567890AB).second;

    // A plain TLS echo listener on loopback, standing in for the phone listener.
    QSslServer tlsServer;
    tlsServer.setSslConfiguration(serverTlsConfiguration(sharedServerIdentity()));
    ASSERT_TRUE(tlsServer.listen(QHostAddress::LocalHost, 0));
    std::vector<QPointer<QSslSocket>> served;
    QObject::connect(&tlsServer, &QSslServer::pendingConnectionAvailable, [&]() {
        while (auto* socket = qobject_cast<QSslSocket*>(tlsServer.nextPendingConnection())) {
            served.emplace_back(socket);
            QObject::connect(socket, &QSslSocket::readyRead, socket, [socket]() { socket->write(socket->readAll()); });
        }
    });

    std::vector<std::string> failures;
    WindowsByteBridge bridge(
        sockets, listener, tlsServer.serverPort(), nullptr, [&](const std::string& f) { failures.push_back(f); });

    RfcommRelay relay(world->connectPhone());
    QSslSocket phone;
    phone.setSslConfiguration(clientTlsConfiguration());
    pinPeerCertificate(phone, sharedServerIdentity().fingerprint);
    phone.connectToHostEncrypted(QStringLiteral("127.0.0.1"), relay.port(), QStringLiteral("quenlo"));
    ASSERT_TRUE(pumpUntil([&] { return phone.isEncrypted(); })) << phone.errorString().toStdString();
    phone.write("over bluetooth\n");
    QByteArray echoed;
    ASSERT_TRUE(pumpUntil([&] {
        echoed += phone.readAll();
        return echoed == "over bluetooth\n";
    }));
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0]->peerAddress(), QHostAddress(QHostAddress::LocalHost));

    // The phone hangs up: the listener sees its TLS connection end.
    phone.disconnectFromHost();
    EXPECT_TRUE(pumpUntil([&] { return served[0] == nullptr || served[0]->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(pumpUntil([&] { return bridge.connectionCount() == 0; }));
    EXPECT_TRUE(failures.empty());
    for (auto& socket : served)
        delete socket.data();
}

} // namespace
} // namespace quenlo::test
