// The relay invitation: the QR payload, and the invitation's life against the test relay with a
// stand-in session host (pairing code, identity, and the sockets it is handed).
#include "relay_room_fixture.h"

#include "fakes/relay_test_phone.h"
#include "lan/identity/host_identity.h"
#include "lan/identity/pairing_invite.h"
#include "lan/relay/relay_pairing.h"

namespace quenlo::lan {
namespace {

using testing::failureCode;
using testing::RelayRoomTest;
using testing::Started;

TEST(RelayPairing, QrText)
{
    const std::string room(48, 'a');
    const std::string fp(64, 'b');
    RelayPairing pairing("123456789", fp, room);
    EXPECT_EQ(pairing.encode(), "quenlo://relay?v=1&room=" + room + "&fp=" + fp + "&code=123456789");

    // A fingerprint with colons, spaces and upper case stands normalised.
    std::string loose;
    for (int i = 0; i < 32; ++i)
        loose += std::string(i ? ":" : "") + "AB";
    RelayPairing normalised("000000001", " " + loose + " ", room);
    EXPECT_EQ(normalised.fingerprint(), std::string(64, 'a').replace(0, 64, [] {
                  std::string s;
                  for (int i = 0; i < 32; ++i)
                      s += "ab";
                  return s;
              }()));

    struct Case {
        std::string code;
        std::string room;
        std::string fp;
        const char* failure;
    } cases[] = {
        {"12345678", room, fp, "invalid_relay_pairing"},
        {"1234567890", room, fp, "invalid_relay_pairing"},
        {"12345678a", room, fp, "invalid_relay_pairing"},
        {"12345678\xd9\xa3", room, fp, "invalid_relay_pairing"}, // a non-ASCII digit
        {"123456789", std::string(48, 'A'), fp, "invalid_relay_pairing"},
        {"123456789", std::string(47, 'a'), fp, "invalid_relay_pairing"},
        {"123456789", room, std::string(63, 'b'), "invalid_fingerprint"},
        {"123456789", room, std::string(64, 'g'), "invalid_fingerprint"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureCode<FormatError>([&] { RelayPairing(c.code, c.fp, c.room); }), c.failure) << c.code << " " << c.room;
}

// One host identity for the whole program: RSA key generation is slow under the sanitizers.
const HostIdentity& sharedIdentity()
{
    static const HostIdentity identity = HostIdentity::generateAt(systemClock().wallMillis());
    return identity;
}

// The session host as the invitation sees it: a real pairing invitation and host identity.
class StandInHost : public RelaySessionHost {
public:
    explicit StandInHost(Clock& clock) : invite_([c = &clock] { return c->nowMicros(); }) { invite_.renew(); }

    bool relayListening() const override { return listening; }
    std::string ownerUid() const override { return "owner-uid"; }
    bool allowGuests() const override { return guests; }
    void renewInvite() override
    {
        renewals += 1;
        invite_.renew();
        if (changed)
            changed();
    }
    const PairingInvite& invite() const override { return invite_; }
    const HostIdentity& identity() const override { return sharedIdentity(); }
    void acceptTunnel(QtOwned<QSslSocket> socket) override { tunnels.push_back(std::move(socket)); }

    PairingInvite& mutableInvite() { return invite_; }

    bool listening = true;
    bool guests = false;
    int renewals = 0;
    std::function<void()> changed;
    std::vector<QtOwned<QSslSocket>> tunnels;

private:
    PairingInvite invite_;
};

class RelayInvitationTest : public RelayRoomTest {
public:
    RelayInvitationTest()
    {
        conn_ = connector(relay_.wssEndpoint("/relay/v2"));
        session_ = HostRelaySession::create(host_, *conn_, [this] { workspaceChanged(); });
        host_.changed = [this] { workspaceChanged(); };
    }

    ~RelayInvitationTest() override { session_->dispose(); }

    // What the workspace does on every change.
    void workspaceChanged()
    {
        changes_ += 1;
        session_->sync();
    }

    Started<void> publish() { return Started<void>(session_->publish(owner_)); }

    // Publishes and waits until the invitation is offered.
    std::optional<RelayPairing> offered()
    {
        auto p = publish();
        EXPECT_TRUE(p.finish());
        EXPECT_FALSE(session_->publishing());
        EXPECT_FALSE(session_->notice().has_value()) << *session_->notice();
        return session_->ticket();
    }

    StandInHost host_{clock_};
    std::unique_ptr<RelayConnector> conn_;
    std::shared_ptr<HostRelaySession> session_;
    int changes_ = 0;
};

TEST_F(RelayInvitationTest, PhoneArrivesThroughTheInvitation)
{
    auto ticket = offered();
    ASSERT_TRUE(ticket);
    EXPECT_EQ(host_.renewals, 1);
    EXPECT_TRUE(ticket->code() == host_.invite().code());
    EXPECT_EQ(ticket->fingerprint(), sharedIdentity().fingerprint());
    auto seen = relay_.room(ticket->roomId());
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->join["token"].get<std::string>() == owner_.idToken());

    test::RelayTestPhone phone;
    Started<void> connecting(phone.connect(relay_.phonePort(), ticket->roomId(), ticket->fingerprint()));
    ASSERT_TRUE(test::pumpUntil([&] { return connecting.done() && host_.tunnels.size() == 1; }));
    ASSERT_FALSE(connecting.failed()) << connecting.code();
    QSslSocket& server = *host_.tunnels[0];
    EXPECT_TRUE(server.isEncrypted());
    EXPECT_EQ(server.peerAddress().toString(), QStringLiteral("127.0.0.1"));
    // The invitation is used up; the tunnel stays.
    EXPECT_FALSE(session_->ticket());
    EXPECT_FALSE(session_->hasPendingRoom());
    EXPECT_EQ(session_->tunnelCount(), 1u);

    QByteArray got;
    phone.socket().write("{\"kind\":\"hello\"}\n");
    ASSERT_TRUE(test::pumpUntil([&] {
        got += server.readAll();
        return got.endsWith('\n');
    }));
    EXPECT_EQ(got, QByteArray("{\"kind\":\"hello\"}\n"));

    // A new invitation needs a new publication.
    session_->sync();
    EXPECT_FALSE(session_->ticket());

    // The relay ending the room ends the phone's socket on the host and the tunnel record.
    relay_.closeRoom(ticket->roomId());
    ASSERT_TRUE(test::pumpUntil([&] { return session_->tunnelCount() == 0; }));
    ASSERT_TRUE(test::pumpUntil([&] { return server.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_FALSE(session_->notice().has_value());
}

TEST_F(RelayInvitationTest, RefusedPublications)
{
    struct Case {
        const char* name;
        std::function<void(RelayInvitationTest&)> setup;
        const char* notice; // nullptr: silently nothing
    } cases[] = {
        {"another account",
         [](RelayInvitationTest& t) { t.owner_ = testing::account("someone-else", "owner-id-token-1"); },
         kRelayNoticeSignIn},
        {"unverified account",
         [](RelayInvitationTest& t) { t.owner_ = testing::account("owner-uid", "owner-id-token-1", false); },
         kRelayNoticeSignIn},
        {"host not listening", [](RelayInvitationTest& t) { t.host_.listening = false; }, nullptr},
        {"disposed", [](RelayInvitationTest& t) { t.session_->dispose(); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owner_ = testing::account("owner-uid", "owner-id-token-1");
        host_.listening = true;
        session_ = HostRelaySession::create(host_, *conn_, [this] { workspaceChanged(); });
        c.setup(*this);
        const int changesBefore = changes_;
        auto p = publish();
        ASSERT_TRUE(p.finish());
        EXPECT_EQ(host_.renewals, 0); // no pairing code drawn
        EXPECT_FALSE(session_->ticket());
        EXPECT_FALSE(session_->publishing());
        if (c.notice) {
            ASSERT_TRUE(session_->notice().has_value());
            EXPECT_EQ(*session_->notice(), c.notice);
            EXPECT_GT(changes_, changesBefore);
        } else {
            EXPECT_FALSE(session_->notice().has_value());
        }
    }
    test::pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(relay_.hostConnections(), 0);
}

TEST_F(RelayInvitationTest, RelayThatDoesNotAcknowledge)
{
    relay_.behaviour.silent = true;
    auto first = publish();
    ASSERT_TRUE(test::pumpUntil([&] { return !relay_.rooms().empty(); }));
    EXPECT_TRUE(session_->publishing());
    // Pressing publish again meanwhile does nothing.
    auto second = publish();
    ASSERT_TRUE(second.finish());
    EXPECT_EQ(host_.renewals, 1);
    EXPECT_EQ(relay_.hostConnections(), 1);

    clock_.advance(kRelayWaitingMicros);
    ASSERT_TRUE(first.finish());
    EXPECT_FALSE(session_->publishing());
    ASSERT_TRUE(session_->notice().has_value());
    EXPECT_EQ(*session_->notice(), kRelayNoticePrepareFailed);
    EXPECT_FALSE(session_->ticket());
    EXPECT_FALSE(session_->hasPendingRoom());
}

TEST_F(RelayInvitationTest, InvitationFollowsThePairingCode)
{
    struct Case {
        const char* name;
        std::function<void(StandInHost&)> change;
    } cases[] = {
        {"code used on the local network", [](StandInHost& h) { h.mutableInvite().consume(h.invite().code()); }},
        {"five wrong codes",
         [](StandInHost& h) {
             for (int i = 0; i < 5; ++i)
                 EXPECT_THROW(h.mutableInvite().consume(""), FormatError);
         }},
        {"code renewed", [](StandInHost& h) { h.renewInvite(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ticket = offered();
        ASSERT_TRUE(ticket);
        auto seen = relay_.room(ticket->roomId());
        c.change(host_);
        EXPECT_FALSE(session_->ticket());
        session_->sync();
        EXPECT_FALSE(session_->hasPendingRoom());
        ASSERT_TRUE(test::pumpUntil([&] { return seen->closed; }));
        test::pumpFor(std::chrono::milliseconds(20));
        EXPECT_FALSE(session_->notice().has_value()); // dropped silently
    }
}

TEST_F(RelayInvitationTest, AcceptGivesUpWithoutAPhone)
{
    auto ticket = offered();
    ASSERT_TRUE(ticket);
    clock_.advance(kRelayPairWaitMicros);
    ASSERT_TRUE(test::pumpUntil([&] { return session_->notice().has_value(); }));
    EXPECT_EQ(*session_->notice(), kRelayNoticeClosed);
    EXPECT_FALSE(session_->ticket());
    EXPECT_FALSE(session_->hasPendingRoom());
    EXPECT_TRUE(relaySawClose(ticket->roomId()));
}

TEST_F(RelayInvitationTest, NewPublicationReplacesTheOffer)
{
    auto first = offered();
    ASSERT_TRUE(first);
    auto second = offered();
    ASSERT_TRUE(second);
    EXPECT_NE(first->roomId(), second->roomId());
    EXPECT_FALSE(first->code() == second->code());
    EXPECT_TRUE(relaySawClose(first->roomId()));
    EXPECT_FALSE(relay_.room(second->roomId())->closed);
}

TEST_F(RelayInvitationTest, DisposeEndsTunnelsAndTheOffer)
{
    auto ticket = offered();
    ASSERT_TRUE(ticket);
    test::RelayTestPhone phone;
    Started<void> connecting(phone.connect(relay_.phonePort(), ticket->roomId(), ticket->fingerprint()));
    ASSERT_TRUE(test::pumpUntil([&] { return connecting.done() && host_.tunnels.size() == 1; }));
    auto pending = offered(); // a second invitation waits while the first phone is connected
    ASSERT_TRUE(pending);
    EXPECT_EQ(session_->tunnelCount(), 1u);

    const int changesBefore = changes_;
    session_->dispose();
    EXPECT_TRUE(session_->disposed());
    EXPECT_FALSE(session_->ticket());
    ASSERT_TRUE(test::pumpUntil([&] { return host_.tunnels[0]->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(relaySawClose(ticket->roomId()));
    EXPECT_TRUE(relaySawClose(pending->roomId()));
    ASSERT_TRUE(test::pumpUntil([&] { return phone.socket().state() == QAbstractSocket::UnconnectedState; }));
    test::pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(changes_, changesBefore); // never after disposal
    session_->dispose();                // idempotent
}

TEST_F(RelayInvitationTest, HostStoppingDisposesTheInvitation)
{
    auto ticket = offered();
    ASSERT_TRUE(ticket);
    host_.listening = false;
    session_->sync();
    EXPECT_TRUE(session_->disposed());
    EXPECT_TRUE(relaySawClose(ticket->roomId()));
}

} // namespace
} // namespace quenlo::lan
