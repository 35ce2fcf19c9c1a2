// The simulator's session side against a scripted computer over real TLS: frames that the
// application's own decoder accepts, seq and epoch following the computer's lines, heartbeats on a
// virtual clock, renewal and handoff answers, raw bytes, the received-line log and several phones.
#include "fake_host.h"
#include "phone_sim.h"

#include "core/protocol/frame.h"
#include "core/random_id.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace quenlo::phonesim::test {
namespace {

using quenlo::test::FakeClock;
using quenlo::test::pumpUntil;
using quenlo::test::runTask;

PhoneSimOptions optionsFor(const FakeHost& host, int identityIndex = 0)
{
    PhoneSimOptions options;
    options.port = host.port();
    options.hostFingerprint = host.fingerprint();
    options.identity = PhoneIdentity::shared(identityIndex);
    options.token = "phone-token";
    options.uid = "phone-uid";
    options.scope = "quenlo.auth.v1.scope";
    return options;
}

// A phone connected to the host and welcomed into a session.
struct Welcomed {
    std::string session = randomId();
    std::string epoch = randomId();
    std::string renewalEpoch = randomId();
    std::unique_ptr<PhoneSim> phone;
    FakeHost::Connection* line = nullptr;
    std::size_t seen = 0; // lines of the computer's log already looked at

    Welcomed(FakeHost& host, PhoneSimOptions options, std::size_t index = 0, const Json& fileControl = nullptr)
    {
        phone = std::make_unique<PhoneSim>(std::move(options));
        runTask(phone->connect());
        line = &host.connection(index);
        line->send(welcomeLine(session, epoch, renewalEpoch, fileControl));
        EXPECT_TRUE(runTask(phone->next("welcome")));
    }

    // The next line the computer received.
    Json nextAtHost() { return line->waitLine(seen++); }
    Frame nextFrame() { return Frame::decode(dumpJson(nextAtHost())); }
};

TEST(PhoneSimSession, FramesPassTheDecoderAndFollowSessionAndEpoch)
{
    FakeHost host;
    Welcomed w(host, optionsFor(host));
    EXPECT_EQ(w.phone->sessionId(), w.session);
    EXPECT_EQ(w.phone->renewalEpoch(), w.renewalEpoch);

    w.phone->activate("mouse");
    w.phone->mouseDelta(200, -3.5);
    w.phone->scroll(2.5);
    w.phone->button("left", true);
    w.phone->key("AltGr", true);
    w.phone->text("merhaba dünya");
    w.phone->gamepadState(-1, 1, 0.5, 0, 0, 1, 65535);
    w.phone->mouseShortcut("back", true, {"Control", "C"});
    w.phone->gamepadShortcut("lb", false, {"Alt", "Tab"});
    w.phone->suspend();
    w.phone->releaseAll();
    const std::vector<Command> expected = {Command::activate, Command::mouseDelta,    Command::scroll,
                                           Command::button,   Command::key,           Command::text,
                                           Command::gamepadState, Command::mouseShortcut, Command::gamepadShortcut,
                                           Command::suspend,  Command::releaseAll};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const Frame frame = w.nextFrame();
        EXPECT_EQ(frame.command(), expected[i]);
        EXPECT_EQ(frame.session(), w.session);
        EXPECT_EQ(frame.epoch(), w.epoch);
        EXPECT_EQ(frame.seq(), static_cast<std::int64_t>(i + 1));
    }

    // A fenced session's new epoch, then a handoff's prepared epoch and its accepted result.
    const std::string fenced = randomId();
    w.line->send({{"kind", "suspended"}, {"reason", "timeout"}, {"epoch", fenced}});
    ASSERT_TRUE(runTask(w.phone->next("suspended")));
    w.phone->heartbeat();
    Frame beat = w.nextFrame();
    EXPECT_EQ(beat.epoch(), fenced);
    EXPECT_EQ(beat.seq(), 12);

    w.phone->announceActivationDenials();
    w.phone->announceControlHandoff();
    EXPECT_EQ(w.nextAtHost(), Json({{"kind", "activation_denials_ready"}}));
    EXPECT_EQ(w.nextAtHost(), Json({{"kind", "control_handoff_ready"}}));
    const HandoffTicket ticket = w.phone->requestHandoff("keyboard");
    const Json request = w.nextAtHost();
    EXPECT_EQ(request, Json({{"kind", "control_handoff_request"},
                             {"id", ticket.id},
                             {"serial", 1},
                             {"mode", "keyboard"},
                             {"shortcuts", false},
                             {"feedback", false}}));
    const std::string prepared = randomId();
    const std::string granted = randomId();
    const std::string lease = randomId();
    w.line->send({{"kind", "suspended"},
                  {"reason", "control_handoff_prepared"},
                  {"epoch", prepared},
                  {"requestId", ticket.id},
                  {"requestSerial", 1}});
    w.line->send({{"kind", "control_handoff_result"},
                  {"id", ticket.id},
                  {"serial", 1},
                  {"result", "accepted"},
                  {"epoch", granted},
                  {"lease", lease}});
    // The phone activates on its own with the lease on the granted epoch.
    const Frame activation = w.nextFrame();
    EXPECT_EQ(activation.command(), Command::activate);
    EXPECT_EQ(activation.epoch(), granted);
    EXPECT_EQ(activation.payload(), Json({{"mode", "keyboard"}, {"handoff", lease}}));
    EXPECT_EQ(w.phone->handoffLease(), lease);
}

TEST(PhoneSimSession, OverridesChangeTheEnvelopeWithoutMovingTheCounter)
{
    FakeHost host;
    Welcomed w(host, optionsFor(host));
    w.phone->heartbeat();
    w.phone->sendFrame("heartbeat", Json::object(), {.seq = 1});
    w.phone->sendFrame("mouseDelta", Json{{"dx", 1}, {"dy", 1}}, {.set = {{"v", 2}}, .drop = {"epoch"}});
    w.phone->sendFrame("heartbeat", Json::object(), {.session = "other"});
    EXPECT_EQ(w.nextFrame().seq(), 1);
    EXPECT_EQ(w.nextFrame().seq(), 1);
    const Json broken = w.nextAtHost();
    EXPECT_EQ(broken.value("v", 0), 2);
    EXPECT_FALSE(broken.contains("epoch"));
    EXPECT_EQ(broken.value("seq", 0), 2);
    const Frame other = w.nextFrame();
    EXPECT_EQ(other.session(), "other");
    EXPECT_EQ(other.seq(), 3);
}

TEST(PhoneSimSession, NoFrameBeforeAWelcome)
{
    FakeHost host;
    PhoneSim phone(optionsFor(host));
    runTask(phone.connect());
    try {
        phone.heartbeat();
        FAIL() << "a frame without a session";
    } catch (const PhoneSimError& error) {
        EXPECT_EQ(error.code(), "no_session");
    }
}

TEST(PhoneSimSession, HeartbeatsRunOnThePhoneClockAndStopOnDemand)
{
    FakeHost host;
    FakeClock clock;
    auto options = optionsFor(host);
    options.clock = &clock;
    Welcomed w(host, options);
    w.phone->startHeartbeats(100'000);
    clock.advanceMillis(350);
    for (int i = 1; i <= 3; ++i) {
        const Frame beat = w.nextFrame();
        EXPECT_EQ(beat.command(), Command::heartbeat);
        EXPECT_EQ(beat.seq(), i);
    }
    w.phone->stopHeartbeats();
    EXPECT_FALSE(w.phone->heartbeating());
    clock.advanceMillis(1000);
    w.phone->sendJson({{"kind", "marker"}});
    EXPECT_EQ(w.nextAtHost().value("kind", ""), "marker");
}

// A slow link: the phone's lines (its own answers too) leave after the write delay on the phone
// clock, in the order they were sent; raw bytes are not held back.
TEST(PhoneSimSession, WriteDelayHoldsLinesBackInOrder)
{
    FakeHost host;
    FakeClock clock;
    auto options = optionsFor(host);
    options.clock = &clock;
    options.writeDelayMicros = 450'000;
    Welcomed w(host, options);
    const std::size_t before = w.line->lines.size();

    w.phone->sendJson({{"kind", "first"}});
    clock.advanceMillis(100);
    w.phone->heartbeat();
    w.phone->sendJson({{"kind", "third"}});
    quenlo::test::pumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(w.line->lines.size(), before) << "nothing left before its delay";

    clock.advanceMillis(349);
    quenlo::test::pumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(w.line->lines.size(), before);
    clock.advanceMillis(1);
    ASSERT_TRUE(w.line->waitLines(before + 1));
    quenlo::test::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(w.line->lines.size(), before + 1) << "only the first line was due";
    EXPECT_EQ(w.line->lines.back().value("kind", ""), "first");

    w.phone->writeRaw("{\"kind\":\"raw\"}\n");
    ASSERT_TRUE(w.line->waitLines(before + 2));
    EXPECT_EQ(w.line->lines.back().value("kind", ""), "raw");

    clock.advanceMillis(100);
    ASSERT_TRUE(w.line->waitLines(before + 4));
    EXPECT_EQ(w.line->lines[before + 2].value("command", ""), "heartbeat");
    EXPECT_EQ(w.line->lines[before + 3].value("kind", ""), "third");
}

TEST(PhoneSimSession, RenewalAnswersFollowThePolicy)
{
    FakeHost host;
    Welcomed w(host, optionsFor(host));
    auto challenge = [&] {
        const std::string nonce = randomId();
        w.line->send({{"kind", "account_renew_challenge"},
                      {"session", w.session},
                      {"epoch", w.renewalEpoch},
                      {"nonce", nonce}});
        return nonce;
    };

    std::string nonce = challenge();
    EXPECT_EQ(w.nextAtHost(), Json({{"kind", "account_renew_response"},
                                    {"session", w.session},
                                    {"epoch", w.renewalEpoch},
                                    {"nonce", nonce},
                                    {"token", "phone-token"}}));

    w.phone->setRenewalPolicy(RenewalPolicy::defer);
    nonce = challenge();
    EXPECT_EQ(w.nextAtHost(), Json({{"kind", "account_renew_deferred"},
                                    {"session", w.session},
                                    {"epoch", w.renewalEpoch},
                                    {"nonce", nonce}}));

    w.phone->setRenewalPolicy(RenewalPolicy::corrupt);
    nonce = challenge();
    const Json corrupt = w.nextAtHost();
    EXPECT_EQ(corrupt.value("kind", ""), "account_renew_response");
    EXPECT_TRUE(isRandomId(corrupt.value("nonce", "")));
    EXPECT_NE(corrupt.value("nonce", ""), nonce);

    w.phone->setRenewalPolicy(RenewalPolicy::ignore);
    challenge();
    ASSERT_TRUE(pumpUntil([&] { return w.phone->renewalChallenges() == 4; }));
    w.phone->sendJson({{"kind", "marker"}});
    EXPECT_EQ(w.nextAtHost().value("kind", ""), "marker");

    // A challenge for another renewal epoch is not answered.
    w.phone->setRenewalPolicy(RenewalPolicy::answer);
    w.line->send({{"kind", "account_renew_challenge"}, {"session", w.session}, {"epoch", randomId()}, {"nonce", randomId()}});
    ASSERT_TRUE(pumpUntil([&] { return w.phone->renewalChallenges() == 5; }));
    EXPECT_EQ(w.phone->lastError(), "renewal_challenge_invalid");
    w.phone->sendJson({{"kind", "marker"}});
    EXPECT_EQ(w.nextAtHost().value("kind", ""), "marker");
}

TEST(PhoneSimSession, HandoffOffersAreAnsweredByPolicy)
{
    FakeHost host;
    Welcomed w(host, optionsFor(host));
    auto offer = [&](std::int64_t serial) {
        const std::string id = randomId();
        w.line->send({{"kind", "control_handoff_offer"},
                      {"id", id},
                      {"serial", serial},
                      {"name", "Other"},
                      {"mode", "mouse"},
                      {"shortcuts", false},
                      {"feedback", false},
                      {"expiresInMs", 12000}});
        return id;
    };
    std::string id = offer(1);
    ASSERT_TRUE(runTask(w.phone->next("control_handoff_offer")));
    w.phone->setOfferPolicy(OfferPolicy::accept);
    id = offer(2);
    EXPECT_EQ(w.nextAtHost(), Json({{"kind", "control_handoff_answer"}, {"id", id}, {"serial", 2}, {"accept", true}}));
    w.phone->setOfferPolicy(OfferPolicy::decline);
    id = offer(3);
    EXPECT_EQ(w.nextAtHost(), Json({{"kind", "control_handoff_answer"}, {"id", id}, {"serial", 3}, {"accept", false}}));
}

TEST(PhoneSimSession, RawBytesInAnyChunkingMakeTheSameLines)
{
    FakeHost host;
    Welcomed w(host, optionsFor(host));
    const QByteArray two = "{\"kind\":\"one\"}\n{\"kind\":\"two\"}\n";
    runTask(w.phone->sendRaw(two, {1}, 1000));
    runTask(w.phone->sendRaw(two, {5, 20, 3}));
    w.phone->writeRaw(two);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(w.nextAtHost().value("kind", ""), "one");
        EXPECT_EQ(w.nextAtHost().value("kind", ""), "two");
    }
    // A line longer than the computer takes ends it.
    w.phone->writeRaw(QByteArray(8193, 'x') + "\n");
    EXPECT_TRUE(w.line->waitEnded());
    EXPECT_TRUE(runTask(w.phone->waitClosed()));
    EXPECT_EQ(w.phone->lastError(), "remote_closed");
}

TEST(PhoneSimSession, NextHandsOutEachLineOnceInOrder)
{
    FakeHost host;
    FakeClock waits;
    auto options = optionsFor(host);
    options.waitClock = &waits;
    Welcomed w(host, options);
    w.line->send({{"kind", "a"}, {"n", 1}});
    w.line->send({{"kind", "b"}, {"n", 2}});
    w.line->send({{"kind", "a"}, {"n", 3}});
    auto second = runTask(w.phone->nextMatching([](const Json& j) { return j.value("n", 0) == 3; }));
    ASSERT_TRUE(second);
    auto first = runTask(w.phone->next("a"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value("n", 0), 1);
    EXPECT_EQ(runTask(w.phone->next("b"))->value("n", 0), 2);
    // Nothing more of that kind: the limit runs out on the wait clock.
    EXPECT_FALSE(runTask(w.phone->next("a", 2000), waits));
    EXPECT_EQ(w.phone->countOfKind("a"), 2u);
    EXPECT_EQ(w.phone->receivedOfKind("b").size(), 1u);

    // A line that ends gives nothing to a waiter.
    w.line->channel->close();
    EXPECT_FALSE(runTask(w.phone->next("never", 60'000)));
}

TEST(PhoneSimSession, AnnouncementsAfterTheWelcomeEchoTheFileScope)
{
    FakeHost host;
    auto options = optionsFor(host);
    options.announceOnWelcome = {"activation_denials_ready", "control_handoff_ready", "remote_signal_ready",
                                 "file_control_ready"};
    const Json scope = {{"v", 1}, {"session", "file-session"}, {"epoch", randomId()}};
    Welcomed w(host, options, 0, scope);
    EXPECT_EQ(w.nextAtHost(), Json({{"kind", "activation_denials_ready"}}));
    EXPECT_EQ(w.nextAtHost(), Json({{"kind", "control_handoff_ready"}}));
    EXPECT_EQ(w.nextAtHost(), Json({{"kind", "remote_signal_ready"}}));
    EXPECT_EQ(w.nextAtHost(), Json({{"kind", "file_control_ready"},
                                    {"v", 1},
                                    {"session", "file-session"},
                                    {"epoch", scope["epoch"]}}));
}

TEST(PhoneSimSession, SeveralPhonesAtOnceAndAReconnect)
{
    FakeHost host;
    std::vector<std::unique_ptr<Welcomed>> phones;
    for (int i = 0; i < 3; ++i)
        phones.push_back(std::make_unique<Welcomed>(host, optionsFor(host, i), static_cast<std::size_t>(i)));
    for (auto& w : phones)
        w->phone->mouseDelta(1, 1);
    for (auto& w : phones) {
        const Frame frame = w->nextFrame();
        EXPECT_EQ(frame.session(), w->session);
        EXPECT_EQ(frame.seq(), 1);
    }
    EXPECT_NE(phones[0]->phone->deviceId(), phones[1]->phone->deviceId());

    // The first phone's line ends; it connects again and starts over with the next welcome.
    auto& first = *phones[0];
    first.phone->disconnect();
    EXPECT_EQ(first.phone->lastError(), "local_closed");
    EXPECT_TRUE(first.line->waitEnded());
    runTask(first.phone->connect());
    EXPECT_TRUE(first.phone->lastError().empty());
    EXPECT_FALSE(first.phone->welcomed());
    auto& again = host.connection(3);
    const std::string session = randomId();
    again.send(welcomeLine(session, randomId()));
    auto welcome = runTask(first.phone->next("welcome"));
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->value("session", ""), session);
    first.phone->heartbeat();
    EXPECT_EQ(Frame::decode(dumpJson(again.waitLine(0))).seq(), 1);
}

} // namespace
} // namespace quenlo::phonesim::test
