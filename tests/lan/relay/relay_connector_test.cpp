// Dialling the test relay, joining a room and the relay's answers, over every transport.
#include "relay_room_fixture.h"

#include "lan/identity/connection_account_lease.h"

#include <QCoreApplication>
#include <QPointer>

namespace quenlo::lan {
namespace {

using testing::RelayRoomTest;
using testing::Started;
using Mode = testing::ProviderScript::Mode;

QByteArray lineOf(const Json& message)
{
    return QByteArray::fromStdString(dumpJson(message) + "\n");
}

TEST_F(RelayRoomTest, JoinsOverEveryTransport)
{
    struct Case {
        QString endpoint;
        int version;
        bool tls;
        bool guests;
    } cases[] = {
        {relay_.wssEndpoint("/relay/v2"), 2, false, false},
        {relay_.wssEndpoint("/relay/v2"), 2, false, true},
        {relay_.wssEndpoint("/relay"), 1, false, true},
        {relay_.wssEndpoint("/"), 1, false, false},
        {relay_.wssEndpoint(""), 1, false, false},
        {relay_.tlsEndpoint(), 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint.toStdString() + (c.guests ? " guests" : ""));
        auto conn = connector(c.endpoint);
        const std::string room = randomId();
        auto p = publish(*conn, room, c.guests);
        ASSERT_TRUE(p.finish());
        ASSERT_FALSE(p.failed()) << p.code();
        auto host = p.value();
        auto seen = relay_.room(room);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->version, c.version);
        EXPECT_EQ(seen->overTls, c.tls);
        EXPECT_EQ(host->handshake().version(), c.version);

        // Keys in order; "allowGamepadGuests" only when guests are admitted (never false);
        // "accountRenewal" only in version 2.
        Json expected = Json::object();
        expected["v"] = c.version;
        expected["kind"] = "join";
        expected["role"] = "host";
        expected["room"] = room;
        expected["token"] = owner_.idToken();
        if (c.guests)
            expected["allowGamepadGuests"] = true;
        if (c.version == 2)
            expected["accountRenewal"] = true;
        EXPECT_TRUE(seen->join == expected) << "join keys differ";
        // Version 1: one line in the byte stream; version 2: one control packet in one message.
        const QByteArray wire = c.version == 2 ? RelayPacket::control(expected) : lineOf(expected);
        EXPECT_TRUE(seen->firstWire == wire) << "join wire form differs";

        host->close();
        EXPECT_TRUE(relaySawClose(room));
    }
}

TEST_F(RelayRoomTest, RelayCertificateIsVerified)
{
    // Without the test authority installed, the platform's verification refuses the relay.
    for (const QString& endpoint : {relay_.wssEndpoint("/relay/v2"), relay_.tlsEndpoint()}) {
        SCOPED_TRACE(endpoint.toStdString());
        auto conn = connector(endpoint, false);
        auto p = publish(*conn, randomId());
        ASSERT_TRUE(p.finish());
        EXPECT_EQ(p.code(), "relay_dial_failed");
    }
    EXPECT_TRUE(relay_.rooms().empty());
}

TEST_F(RelayRoomTest, InvalidJoinOpensNothing)
{
    auto conn = connector(relay_.wssEndpoint("/relay"));
    struct Case {
        const char* name;
        AccountSession account;
        std::string room;
    } cases[] = {
        {"unverified", testing::account("owner-uid", "tok", false), randomId()},
        {"empty token", testing::account("owner-uid", ""), randomId()},
        {"token over 4096", testing::account("owner-uid", std::string(4097, 't')), randomId()},
        {"token with line feed", testing::account("owner-uid", "to\nken"), randomId()},
        {"upper-case room", testing::account("owner-uid", "tok"), std::string(48, 'A')},
        {"short room", testing::account("owner-uid", "tok"), std::string(47, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Started<std::shared_ptr<RelayHostConnection>> p(conn->publish(c.room, c.account, false, {}));
        ASSERT_TRUE(p.finish());
        EXPECT_EQ(p.code(), "invalid_relay_join");
    }
    // A 4096-unit token is fine.
    owner_ = testing::account("owner-uid", std::string(4096, 't'));
    EXPECT_TRUE(published(*conn, randomId()));

    auto cancelled = publish(*conn, randomId(), false, [] { return true; });
    ASSERT_TRUE(cancelled.finish());
    EXPECT_EQ(cancelled.code(), "relay_cancelled");
    EXPECT_EQ(relay_.hostConnections(), 1);
}

TEST_F(RelayRoomTest, AcknowledgementFailures)
{
    const QByteArray paddedWaiting = [] {
        QByteArray line = "{\"kind\":\"waiting\"";
        line += QByteArray(512 - line.size() - 1, ' ');
        return line + "}\n"; // 512 bytes before the line feed
    }();
    struct Case {
        const char* name;
        QString path;
        std::function<void(test::FakeRelay::Behaviour&)> setup;
        const char* outcome; // a failure code, or "ok"
        bool timesOut;
    } cases[] = {
        {"silence", "/relay", [](auto& b) { b.silent = true; }, "relay_wait_timeout", true},
        {"silence v2", "/relay/v2", [](auto& b) { b.silent = true; }, "relay_wait_timeout", true},
        {"abrupt close", "/relay", [](auto& b) { b.closeAfterJoin = true; }, "relay_rejected", false},
        {"abrupt close v2", "/relay/v2", [](auto& b) { b.closeAfterJoin = true; }, "relay_rejected", false},
        {"waiting with another key", "/relay",
         [](auto& b) { b.waitingMessage = Json{{"kind", "waiting"}, {"room", "x"}}; }, "relay_rejected", false},
        {"waiting with another key v2", "/relay/v2",
         [](auto& b) { b.waitingMessage = Json{{"kind", "waiting"}, {"room", "x"}}; }, "relay_rejected", false},
        {"other message first", "/relay/v2", [](auto& b) { b.waitingMessage = Json{{"kind", "ready"}}; },
         "relay_rejected", false},
        {"513 bytes without line feed", "/relay", [](auto& b) { b.rawAfterJoin = QByteArray(513, ' '); },
         "relay_rejected", false},
        {"line of 513 bytes", "/relay", [](auto& b) { b.rawAfterJoin = QByteArray(513, ' ') + "\n"; },
         "relay_rejected", false},
        {"not json", "/relay", [](auto& b) { b.rawAfterJoin = QByteArray("waiting\n"); }, "relay_rejected", false},
        {"line of 512 bytes", "/relay", [&](auto& b) { b.rawAfterJoin = paddedWaiting; }, "ok", false},
        {"512 bytes without line feed yet", "/relay",
         [&](auto& b) { b.rawAfterJoin = paddedWaiting.left(512); }, "relay_wait_timeout", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay_.behaviour = {};
        c.setup(relay_.behaviour);
        auto conn = connector(relay_.wssEndpoint(c.path));
        const std::string room = randomId();
        auto p = publish(*conn, room);
        ASSERT_TRUE(test::pumpUntil([&] { return p.done() || relay_.room(room); }));
        if (c.timesOut) {
            test::pumpFor(std::chrono::milliseconds(30));
            EXPECT_FALSE(p.done());
            clock_.advance(kRelayWaitingMicros - 1);
            test::pumpFor(std::chrono::milliseconds(10));
            EXPECT_FALSE(p.done());
            clock_.advance(1);
        }
        ASSERT_TRUE(p.finish());
        if (std::string(c.outcome) == "ok") {
            EXPECT_FALSE(p.failed()) << p.code();
            if (!p.failed())
                p.value()->close();
        } else {
            EXPECT_EQ(p.code(), c.outcome);
            EXPECT_EQ(p.failedWith<RelayTimeout>(), c.timesOut);
        }
        ASSERT_TRUE(test::pumpUntil([&] { return relay_.openHostConnections() == 0; }));
    }
}

TEST_F(RelayRoomTest, PairedWithoutWaitingStillTimesOut)
{
    relay_.behaviour.sendWaiting = false;
    auto conn = connector(relay_.wssEndpoint("/relay"));
    const std::string room = randomId();
    auto p = publish(*conn, room);
    ASSERT_TRUE(test::pumpUntil([&] { return relay_.room(room) != nullptr; }));
    relay_.pairWithoutPhone(room);
    test::pumpFor(std::chrono::milliseconds(30));
    EXPECT_FALSE(p.done());
    clock_.advance(kRelayWaitingMicros);
    ASSERT_TRUE(p.finish());
    EXPECT_EQ(p.code(), "relay_wait_timeout");
    EXPECT_TRUE(relaySawClose(room));
}

TEST_F(RelayRoomTest, CancellationStopsWaitingAndDialling)
{
    relay_.behaviour.silent = true;
    auto conn = connector(relay_.wssEndpoint("/relay/v2"));
    bool cancel = false;
    const std::string room = randomId();
    auto p = publish(*conn, room, false, [&] { return cancel; });
    ASSERT_TRUE(test::pumpUntil([&] { return relay_.room(room) != nullptr; }));
    cancel = true;
    clock_.advance(kRelayCancelPollMicros);
    ASSERT_TRUE(p.finish());
    EXPECT_EQ(p.code(), "relay_cancelled");
    EXPECT_TRUE(relaySawClose(room));

    // A dial that never answers: cancelled at the next poll, or timed out after 70 s.
    RelayConnectorOptions options;
    QPointer<QWebSocket> late;
    options.dialWebSocket = [&](QUrl) -> QCoro::Task<QtHandoff<QWebSocket>> {
        return [](test::FakeClock& clock, QPointer<QWebSocket>& out) -> QCoro::Task<QtHandoff<QWebSocket>> {
            co_await clock.sleep(80 * kMicrosPerSecond);
            auto box = std::make_shared<QtOwned<QWebSocket>>(new QWebSocket());
            out = box->get();
            co_return box;
        }(clock_, late);
    };
    RelayConnector stalled(relay_.wssEndpoint("/relay").toStdString(), provider(), clock_, options);
    auto timedOut = publish(stalled, randomId());
    clock_.advance(kRelayDialMicros - 1);
    EXPECT_FALSE(timedOut.done());
    clock_.advance(1);
    ASSERT_TRUE(timedOut.finish());
    EXPECT_EQ(timedOut.code(), "relay_dial_timeout");
    EXPECT_TRUE(timedOut.failedWith<RelayTimeout>());
    // The connection that arrives too late is closed and released.
    clock_.advance(10 * kMicrosPerSecond);
    // Deletions posted from the test body itself (outside any event) run only when asked for.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(late.isNull());
}

TEST_F(RelayRoomTest, PairedMessageRules)
{
    const std::string epoch = randomId();
    struct Case {
        const char* name;
        QString path;
        std::function<void(test::FakeRelay::Behaviour&)> setup;
        bool pairs; // false: the room closes
    } cases[] = {
        {"plain paired v1", "/relay", [](auto&) {}, true},
        {"plain paired v2", "/relay/v2", [](auto&) {}, true},
        {"paired with renewal epoch v2", "/relay/v2", [&](auto& b) { b.renewalEpoch = epoch; }, true},
        {"paired with renewal epoch on v1", "/relay",
         [&](auto& b) { b.pairedMessage = Json{{"kind", "paired"}, {"accountRenewalEpoch", epoch}}; }, false},
        {"paired with another key", "/relay/v2",
         [](auto& b) { b.pairedMessage = Json{{"kind", "paired"}, {"phone", "x"}}; }, false},
        {"paired with three keys", "/relay/v2",
         [&](auto& b) {
             b.pairedMessage = Json{{"kind", "paired"}, {"accountRenewalEpoch", epoch}, {"x", 1}};
         },
         false},
        {"upper-case epoch", "/relay/v2",
         [](auto& b) { b.pairedMessage = Json{{"kind", "paired"}, {"accountRenewalEpoch", std::string(48, 'A')}}; },
         false},
        {"second waiting", "/relay", [](auto& b) { b.pairedMessage = Json{{"kind", "waiting"}}; }, false},
        {"unknown kind", "/relay/v2", [](auto& b) { b.pairedMessage = Json{{"kind", "ready"}}; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay_.behaviour = {};
        c.setup(relay_.behaviour);
        auto conn = connector(relay_.wssEndpoint(c.path));
        const std::string room = randomId();
        auto host = published(*conn, room);
        ASSERT_TRUE(host);
        relay_.pairWithoutPhone(room);
        ASSERT_TRUE(test::pumpUntil([&] { return host->handshake().paired().isDone(); }));
        EXPECT_EQ(host->handshake().paired().get(), c.pairs);
        EXPECT_EQ(host->handshake().closed(), !c.pairs);
        if (c.pairs) {
            EXPECT_TRUE(host->handshake().subscription().isPaused());
            host->close();
        }
        EXPECT_TRUE(relaySawClose(room));
    }
}

TEST_F(RelayRoomTest, BytesAfterPairedStayBufferedInOrder)
{
    auto conn = connector(relay_.wssEndpoint("/relay"));
    const std::string room = randomId();
    auto host = published(*conn, room);
    ASSERT_TRUE(host);
    const QByteArray tunnelStart = QByteArray::fromHex("160301") + QByteArray("first tunnel bytes\n{\"kind\":\"x\"}\n");
    relay_.pairWithoutPhone(room, tunnelStart);
    // More bytes right behind: they wait in the paused subscription, after the buffered ones.
    relay_.sendRawToHost(room, "second");
    ASSERT_TRUE(test::pumpUntil([&] { return host->handshake().paired().isDone(); }));
    EXPECT_TRUE(host->handshake().paired().get());
    test::pumpFor(std::chrono::milliseconds(30));
    EXPECT_EQ(host->handshake().takeBuffered(), tunnelStart);
    EXPECT_TRUE(host->handshake().takeBuffered().isEmpty());
    std::vector<QByteArray> later;
    host->handshake().subscription().listen([&](QByteArray b) { later.push_back(b); }, [](std::exception_ptr) {}, [] {});
    host->handshake().subscription().resume();
    ASSERT_TRUE(test::pumpUntil([&] { return !later.empty(); }));
    EXPECT_EQ(later[0], QByteArray("second"));
    host->close();
}

// --- version-2 account renewals ---------------------------------------------------------------

class RelayRenewalTest : public RelayRoomTest {
public:
    std::shared_ptr<RelayHostConnection> pairedRoom()
    {
        relay_.behaviour.renewalEpoch = epoch_;
        conn_ = connector(relay_.wssEndpoint("/relay/v2"));
        room_ = randomId();
        auto host = published(*conn_, room_);
        if (!host)
            return nullptr;
        relay_.pairWithoutPhone(room_);
        EXPECT_TRUE(test::pumpUntil([&] { return host->handshake().paired().isDone(); }));
        EXPECT_TRUE(host->handshake().renewalEpoch() == epoch_);
        return host;
    }

    std::shared_ptr<test::FakeRelay::Room> seen() { return relay_.room(room_); }

    bool answers(std::size_t n)
    {
        return test::pumpUntil([&] { return seen()->controls.size() >= n || seen()->closed; });
    }

    std::string epoch_ = randomId();
    std::unique_ptr<RelayConnector> conn_;
    std::string room_;
};

TEST_F(RelayRenewalTest, ChallengeIsAnsweredWithTheProvidersToken)
{
    auto host = pairedRoom();
    ASSERT_TRUE(host);
    const std::string n1 = randomId();
    const Json challenge = relay_.challenge(room_, n1);
    ASSERT_TRUE(answers(1));
    ASSERT_EQ(seen()->controls.size(), 1u);
    const Json expected = AccountRenewalExchange::response(challenge, epoch_, room_, script_->account.idToken());
    EXPECT_TRUE(seen()->controls[0] == expected) << "renewal answer differs";
    EXPECT_EQ(seen()->controls[0]["kind"], "account_renew_response");
    EXPECT_TRUE(host->handshake().renewalOpen());

    relay_.sendRenewResult(room_, n1, true);
    ASSERT_TRUE(test::pumpUntil([&] { return !host->handshake().renewalOpen(); }));

    // The next cycle; a refusal ends the renewal just the same (the relay decides about the room).
    const std::string n2 = randomId();
    relay_.challenge(room_, n2);
    ASSERT_TRUE(answers(2));
    relay_.sendRenewResult(room_, n2, false);
    ASSERT_TRUE(test::pumpUntil([&] { return !host->handshake().renewalOpen(); }));
    clock_.advance(kRelayRenewalResultMicros * 2);
    test::pumpFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(host->handshake().closed());
    EXPECT_EQ(script_->calls, 2);
    host->close();
}

TEST_F(RelayRenewalTest, DefersWhenTheAccountCannotBeHadNow)
{
    struct Case {
        const char* name;
        Mode mode;
        std::int64_t advance;
    } cases[] = {
        {"provider slower than 6 s", Mode::slow, kRelayRenewalProviderMicros},
        {"network error", Mode::networkError, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_->mode = c.mode;
        auto host = pairedRoom();
        ASSERT_TRUE(host);
        const std::string nonce = randomId();
        const Json challenge = relay_.challenge(room_, nonce);
        ASSERT_TRUE(test::pumpUntil([&] { return host->handshake().renewalOpen(); }));
        test::pumpFor(std::chrono::milliseconds(20));
        if (c.advance) {
            EXPECT_TRUE(seen()->controls.empty());
            clock_.advance(c.advance);
        }
        ASSERT_TRUE(answers(1));
        ASSERT_EQ(seen()->controls.size(), 1u);
        Json deferral = challenge;
        deferral["kind"] = "account_renew_deferred";
        EXPECT_TRUE(seen()->controls[0] == deferral) << dumpJson(seen()->controls[0]);
        EXPECT_EQ(dumpJson(seen()->controls[0]).find("kind"), 2u); // keys in the challenge's order
        relay_.sendRenewResult(room_, nonce, false);
        ASSERT_TRUE(test::pumpUntil([&] { return !host->handshake().renewalOpen(); }));
        EXPECT_FALSE(host->handshake().closed());
        clock_.advance(kRelayRenewalResultMicros);
        host->close();
        script_->mode = Mode::give;
    }
}

TEST_F(RelayRenewalTest, ClosesTheRoom)
{
    struct Case {
        const char* name;
        std::function<void(RelayRenewalTest&)> act;
    } cases[] = {
        {"provider gives another account",
         [](RelayRenewalTest& t) {
             t.script_->account = testing::account("someone-else", "owner-id-token-2");
             t.relay_.challenge(t.room_, randomId());
         }},
        {"provider gives an unverified account",
         [](RelayRenewalTest& t) {
             t.script_->account = testing::account("owner-uid", "owner-id-token-2", false);
             t.relay_.challenge(t.room_, randomId());
         }},
        {"provider fails otherwise",
         [](RelayRenewalTest& t) {
             t.script_->mode = Mode::otherError;
             t.relay_.challenge(t.room_, randomId());
         }},
        {"provider gives an empty token",
         [](RelayRenewalTest& t) {
             t.script_->account = testing::account("owner-uid", "");
             t.relay_.challenge(t.room_, randomId());
         }},
        {"no result within 16 s",
         [](RelayRenewalTest& t) {
             t.relay_.challenge(t.room_, randomId());
             ASSERT_TRUE(t.answers(1));
             t.clock_.advance(kRelayRenewalResultMicros);
         }},
        {"no result within 16 s after a deferral",
         [](RelayRenewalTest& t) {
             t.script_->mode = Mode::networkError;
             t.relay_.challenge(t.room_, randomId());
             ASSERT_TRUE(t.answers(1));
             t.clock_.advance(kRelayRenewalResultMicros);
         }},
        {"second challenge before the result",
         [](RelayRenewalTest& t) {
             t.relay_.challenge(t.room_, randomId());
             ASSERT_TRUE(t.answers(1));
             t.relay_.challenge(t.room_, randomId());
         }},
        {"repeated nonce",
         [](RelayRenewalTest& t) {
             const std::string nonce = randomId();
             t.relay_.challenge(t.room_, nonce);
             ASSERT_TRUE(t.answers(1));
             t.relay_.sendRenewResult(t.room_, nonce, true);
             t.relay_.challenge(t.room_, nonce);
         }},
        {"result for another nonce",
         [](RelayRenewalTest& t) {
             t.relay_.challenge(t.room_, randomId());
             ASSERT_TRUE(t.answers(1));
             t.relay_.sendRenewResult(t.room_, randomId(), true);
         }},
        {"result before the answer",
         [](RelayRenewalTest& t) {
             t.script_->mode = Mode::slow;
             const std::string nonce = randomId();
             t.relay_.challenge(t.room_, nonce);
             t.relay_.sendRenewResult(t.room_, nonce, true);
         }},
        {"result with a sixth key",
         [](RelayRenewalTest& t) {
             const std::string nonce = randomId();
             t.relay_.challenge(t.room_, nonce);
             ASSERT_TRUE(t.answers(1));
             t.relay_.sendToHost(t.room_, Json{{"kind", "account_renew_result"}, {"session", t.room_}, {"epoch", t.epoch_},
                                               {"nonce", nonce}, {"accepted", true}, {"x", 1}});
         }},
        {"challenge for another epoch",
         [](RelayRenewalTest& t) {
             t.relay_.sendToHost(t.room_, Json{{"kind", "account_renew_challenge"}, {"session", t.room_},
                                               {"epoch", randomId()}, {"nonce", randomId()}});
         }},
        {"challenge for another room",
         [](RelayRenewalTest& t) {
             t.relay_.sendToHost(t.room_, Json{{"kind", "account_renew_challenge"}, {"session", randomId()},
                                               {"epoch", t.epoch_}, {"nonce", randomId()}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_->mode = Mode::give;
        script_->account = testing::account("owner-uid", "owner-id-token-2");
        auto host = pairedRoom();
        ASSERT_TRUE(host);
        c.act(*this);
        ASSERT_TRUE(test::pumpUntil([&] { return host->handshake().closed(); }));
        EXPECT_TRUE(relaySawClose(room_));
        clock_.advance(10 * kMicrosPerSecond); // let a slow provider finish
    }
}

TEST_F(RelayRenewalTest, RemembersTheLast64Nonces)
{
    auto host = pairedRoom();
    ASSERT_TRUE(host);
    std::vector<std::string> nonces;
    for (int i = 0; i < 65; ++i) {
        nonces.push_back(randomId());
        relay_.challenge(room_, nonces.back());
        ASSERT_TRUE(answers(static_cast<std::size_t>(i + 1)));
        relay_.sendRenewResult(room_, nonces.back(), true);
        ASSERT_TRUE(test::pumpUntil([&] { return !host->handshake().renewalOpen() || host->handshake().closed(); }));
    }
    // The first nonce has been forgotten (taking it again forgets the second); the third not.
    relay_.challenge(room_, nonces[0]);
    ASSERT_TRUE(answers(66));
    EXPECT_FALSE(host->handshake().closed());
    relay_.sendRenewResult(room_, nonces[0], true);
    ASSERT_TRUE(test::pumpUntil([&] { return !host->handshake().renewalOpen(); }));
    relay_.challenge(room_, nonces[2]);
    ASSERT_TRUE(test::pumpUntil([&] { return host->handshake().closed(); }));
}

} // namespace
} // namespace quenlo::lan
