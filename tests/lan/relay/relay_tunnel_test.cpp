// The relay tunnel: a phone's TLS connection through the test relay ends in a TLS server of the
// computer's own (a stand-in host identity), and the tunnel lives and dies with the room.
#include "relay_room_fixture.h"

#include "fakes/relay_test_phone.h"

#include <QTcpSocket>

namespace quenlo::lan {
namespace {

using testing::RelayRoomTest;
using testing::Started;

class RelayTunnelTest : public RelayRoomTest {
public:
    struct Tunnel {
        std::string room;
        std::shared_ptr<RelayHostConnection> host;
        std::shared_ptr<RelayConnection> connection;
        QtOwned<QSslSocket> server; // what the session host would hold
        std::unique_ptr<test::RelayTestPhone> phone;
    };

    // Publishes a room, accepts, and lets a phone connect through the relay with TLS pinned to
    // the stand-in identity.
    Tunnel open(const QString& endpoint, std::function<void(RelayHostConnection&)> beforeAccept = {})
    {
        Tunnel t;
        conn_ = connector(endpoint);
        t.room = randomId();
        t.host = published(*conn_, t.room);
        if (!t.host)
            return t;
        if (beforeAccept)
            beforeAccept(*t.host);
        Started<std::shared_ptr<RelayConnection>> accept(t.host->accept(identity_.serverConfiguration()));
        t.phone = std::make_unique<test::RelayTestPhone>();
        Started<void> phone(t.phone->connect(relay_.phonePort(), t.room, identity_.fingerprint()));
        EXPECT_TRUE(test::pumpUntil([&] { return accept.done() && phone.done(); }));
        EXPECT_FALSE(accept.failed()) << accept.code();
        EXPECT_FALSE(phone.failed()) << phone.code();
        if (accept.failed() || phone.failed())
            return t;
        t.connection = accept.value();
        t.server = t.connection->takeSocket();
        return t;
    }

    static QByteArray readExactly(QIODevice& device, qint64 count, QByteArray& buffer)
    {
        test::pumpUntil([&] {
            buffer += device.readAll();
            return buffer.size() >= count;
        });
        QByteArray out = buffer.left(count);
        buffer.remove(0, out.size());
        return out;
    }

    test::TestCertificate identity_ = test::makeSelfSignedCertificate(QStringLiteral("Quenlo LAN"));
    std::unique_ptr<RelayConnector> conn_;
};

TEST_F(RelayTunnelTest, PhoneTlsReachesTheComputerOverEveryTransport)
{
    struct Case {
        QString endpoint;
        int version;
    } cases[] = {
        {relay_.wssEndpoint("/relay"), 1},
        {relay_.wssEndpoint("/relay/v2"), 2},
        {relay_.tlsEndpoint(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint.toStdString());
        Tunnel t = open(c.endpoint);
        ASSERT_TRUE(t.server);
        EXPECT_TRUE(t.phone->pinMatched());
        EXPECT_TRUE(t.server->isEncrypted());
        EXPECT_TRUE(t.server->peerAddress().isLoopback());
        EXPECT_EQ(t.server->peerAddress().toString(), QStringLiteral("127.0.0.1"));

        // The relay told "paired" with the phone's first TLS bytes right behind it, in one message:
        // those bytes reached the TLS server first and in order, or the handshake would have failed.
        auto seen = relay_.room(t.room);
        ASSERT_TRUE(seen);
        const QByteArray pairedPart = c.version == 2 ? RelayPacket::control(Json{{"kind", "paired"}})
                                                     : QByteArray("{\"kind\":\"paired\"}\n");
        ASSERT_GT(seen->pairedWire.size(), pairedPart.size());
        EXPECT_TRUE(seen->pairedWire.startsWith(pairedPart));
        const qsizetype tlsAt = pairedPart.size() + (c.version == 2 ? kRelayPacketHeaderBytes : 0);
        EXPECT_EQ(static_cast<unsigned char>(seen->pairedWire.at(tlsAt)), 0x16); // a TLS handshake record

        // Bytes both ways, also more than one packet or read at a time.
        QByteArray fromPhone, fromHost;
        t.phone->socket().write("hello from the phone\n");
        EXPECT_EQ(readExactly(*t.server, 21, fromPhone), QByteArray("hello from the phone\n"));
        QByteArray big(300000, Qt::Uninitialized);
        for (int i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>(i * 7 + i / 256);
        t.server->write(big);
        EXPECT_TRUE(readExactly(t.phone->socket(), big.size(), fromHost) == big);
        t.phone->socket().write(big);
        EXPECT_TRUE(readExactly(*t.server, big.size(), fromPhone) == big);

        // The relay ending the room ends the TLS session the session host holds.
        relay_.closeRoom(t.room);
        ASSERT_TRUE(test::pumpUntil([&] { return t.connection->closed().isDone(); }));
        ASSERT_TRUE(test::pumpUntil([&] { return t.server->state() == QAbstractSocket::UnconnectedState; }));
        EXPECT_TRUE(t.host->handshake().closed());
    }
}

TEST_F(RelayTunnelTest, EitherEndClosingEndsTheTunnel)
{
    struct Case {
        const char* name;
        std::function<void(Tunnel&)> act;
    } cases[] = {
        {"owner closes the connection", [](Tunnel& t) { t.connection->close(); }},
        {"session host drops the phone", [](Tunnel& t) { t.server->abort(); }},
        {"phone leaves", [](Tunnel& t) { t.phone->socket().abort(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tunnel t = open(relay_.wssEndpoint("/relay/v2"));
        ASSERT_TRUE(t.server);
        c.act(t);
        ASSERT_TRUE(test::pumpUntil([&] { return t.connection->closed().isDone(); }));
        EXPECT_TRUE(relaySawClose(t.room));
        ASSERT_TRUE(test::pumpUntil([&] { return t.server->state() == QAbstractSocket::UnconnectedState; }));
        ASSERT_TRUE(test::pumpUntil([&] { return t.phone->socket().state() == QAbstractSocket::UnconnectedState; }));
    }
}

TEST_F(RelayTunnelTest, ForeignLoopbackConnectionDoesNotBecomeTheTunnel)
{
    std::vector<std::unique_ptr<QTcpSocket>> foreign;
    Tunnel t = open(relay_.wssEndpoint("/relay"), [&](RelayHostConnection& host) {
        host.setLoopbackProbe([&](quint16 port) {
            for (int i = 0; i < 3; ++i) {
                foreign.push_back(std::make_unique<QTcpSocket>());
                foreign.back()->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
            }
        });
    });
    ASSERT_TRUE(t.server);
    for (auto& f : foreign)
        ASSERT_TRUE(test::pumpUntil([&] { return f->state() == QAbstractSocket::UnconnectedState; }));
    QByteArray got;
    t.phone->socket().write("ping\n");
    EXPECT_EQ(readExactly(*t.server, 5, got), QByteArray("ping\n"));
    t.connection->close();
}

TEST_F(RelayTunnelTest, AcceptRules)
{
    conn_ = connector(relay_.wssEndpoint("/relay"));
    const std::string room = randomId();
    auto host = published(*conn_, room);
    ASSERT_TRUE(host);
    Started<std::shared_ptr<RelayConnection>> first(host->accept(identity_.serverConfiguration()));
    Started<std::shared_ptr<RelayConnection>> second(host->accept(identity_.serverConfiguration()));
    ASSERT_TRUE(second.finish());
    EXPECT_EQ(second.code(), "relay_host_not_available");
    EXPECT_FALSE(first.done());

    // The relay ends the room before a phone came.
    relay_.closeRoom(room);
    ASSERT_TRUE(first.finish());
    EXPECT_EQ(first.code(), "relay_not_paired");

    auto other = published(*conn_, randomId());
    ASSERT_TRUE(other);
    other->close();
    Started<std::shared_ptr<RelayConnection>> afterClose(other->accept(identity_.serverConfiguration()));
    ASSERT_TRUE(afterClose.finish());
    EXPECT_EQ(afterClose.code(), "relay_host_not_available");
}

TEST_F(RelayTunnelTest, PhoneThatNeverComesTimesOut)
{
    conn_ = connector(relay_.wssEndpoint("/relay/v2"));
    const std::string lonely = randomId();
    auto host = published(*conn_, lonely);
    ASSERT_TRUE(host);
    Started<std::shared_ptr<RelayConnection>> waiting(host->accept(identity_.serverConfiguration()));
    clock_.advance(kRelayPairWaitMicros - 1);
    test::pumpFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(waiting.done());
    clock_.advance(1);
    ASSERT_TRUE(waiting.finish());
    EXPECT_EQ(waiting.code(), "relay_pair_timeout");
    EXPECT_TRUE(waiting.failedWith<RelayTimeout>());
    EXPECT_TRUE(relaySawClose(lonely));
}

TEST_F(RelayTunnelTest, StalledPhoneTlsGetsNoTunnel)
{
    conn_ = connector(relay_.wssEndpoint("/relay/v2"));
    const std::string stalled = randomId();
    auto stalledHost = published(*conn_, stalled);
    ASSERT_TRUE(stalledHost);
    Started<std::shared_ptr<RelayConnection>> tls(stalledHost->accept(identity_.serverConfiguration()));
    relay_.pairWithoutPhone(stalled);
    // A phone that pairs but never completes its TLS handshake gets no tunnel after 8 s. Once the
    // loopback pair is up, the next timer due is the TLS handshake's.
    ASSERT_TRUE(test::pumpUntil([&] {
        auto due = clock_.nextDue();
        return tls.done() || (due && *due - clock_.nowMicros() == kRelayInnerTlsMicros);
    }));
    EXPECT_FALSE(tls.done());
    clock_.advance(kRelayInnerTlsMicros);
    ASSERT_TRUE(tls.finish());
    EXPECT_EQ(tls.code(), "relay_inner_tls_timeout");
    EXPECT_TRUE(tls.failedWith<RelayTimeout>());
    EXPECT_TRUE(relaySawClose(stalled));
}

} // namespace
} // namespace quenlo::lan
