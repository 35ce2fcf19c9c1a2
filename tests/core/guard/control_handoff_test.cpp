// Control handoff: the wire readers and notices, the refusals of requests and answers, and scripted
// scenarios of two and three phones over the guard and the handoff, driven through a stand-in of
// the session host with a fake clock.
#include "phone_bench.h"

#include "core/protocol/control_handoff.h"
#include "core/random_id.h"

#include <gtest/gtest.h>

#include <functional>

namespace quenlo {
namespace {

using test::kGuestUid;
using test::kOwnerUid;
using test::Phone;
using test::PhoneBench;

const std::string kId = std::string(47, 'a') + "1";

template <typename Fn>
std::string formatCode(Fn&& fn)
{
    try {
        fn();
    } catch (const FormatError& failure) {
        return failure.code();
    }
    return "";
}

std::string offerId(const Phone& owner)
{
    return owner.last("control_handoff_offer").value()["id"];
}

// --- identifiers, intents, notices ---------------------------------------------------------

TEST(HandoffId, FormAndType)
{
    EXPECT_TRUE(validHandoffId(std::string(48, '0')));
    EXPECT_TRUE(validHandoffId(Json(kId)));
    for (const std::string& bad : {std::string(47, 'a'), std::string(49, 'a'), std::string(48, 'A'),
                                   std::string(47, 'a') + "g", std::string()})
        EXPECT_FALSE(validHandoffId(bad)) << bad;
    EXPECT_FALSE(validHandoffId(Json(1)));
    EXPECT_FALSE(validHandoffId(Json::array({kId})));
}

TEST(HandoffIntentRules, Construction)
{
    struct Case {
        std::string id;
        std::int64_t serial;
        ControlMode mode;
        bool shortcuts, feedback, ok;
    };
    const std::vector<Case> cases{
        {kId, 1, ControlMode::mouse, false, false, true},
        {kId, 2147483647, ControlMode::keyboard, false, false, true},
        {kId, 3, ControlMode::gamepad, true, true, true},
        {kId, 0, ControlMode::mouse, false, false, false},
        {kId, 2147483648, ControlMode::mouse, false, false, false},
        {"short", 1, ControlMode::mouse, false, false, false},
        {kId, 1, ControlMode::mouse, true, false, false},
        {kId, 1, ControlMode::keyboard, false, true, false},
    };
    for (const auto& c : cases) {
        auto code = formatCode([&] { HandoffIntent(c.id, c.serial, c.mode, c.shortcuts, c.feedback); });
        EXPECT_EQ(code, c.ok ? "" : "invalid_handoff_intent") << c.serial << " " << c.id;
    }
}

TEST(HandoffNotices, OfferNameRuleAndKeyOrder)
{
    const HandoffIntent intent(kId, 7, ControlMode::gamepad, true, false);
    const std::string emoji = "\xF0\x9F\x98\x80"; // two UTF-16 units
    struct Case {
        const char* label;
        std::string name;
        bool ok;
    };
    const std::vector<Case> cases{
        {"plain", "Ayşe'nin telefonu", true},
        {"64 units", std::string(62, 'x') + emoji, true},
        {"65 units", std::string(63, 'x') + emoji, false},
        {"empty", "", false},
        {"delete character", "Bad\x7Fname", false},
        {"tab", "a\tb", false},
        {"line feed", "a\nb", false},
        {"broken UTF-8", "a\xC3", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatCode([&] { HandoffNotice::offer(intent, c.name); }), c.ok ? "" : "invalid_handoff_offer")
            << c.label;

    EXPECT_EQ(dumpJson(HandoffNotice::offer(intent, "P").toJson()),
              R"({"kind":"control_handoff_offer","id":")" + kId
                  + R"(","serial":7,"name":"P","mode":"gamepad","shortcuts":true,"feedback":false,"expiresInMs":12000})");
    const std::string epoch(48, 'e'), lease(48, 'f');
    EXPECT_EQ(dumpJson(HandoffNotice::result(intent, HandoffCode::accepted, epoch, lease).toJson()),
              R"({"kind":"control_handoff_result","id":")" + kId + R"(","serial":7,"result":"accepted","epoch":")"
                  + epoch + R"(","lease":")" + lease + R"("})");
    EXPECT_EQ(dumpJson(HandoffNotice::closed(intent, HandoffCode::pcApproval).toJson()),
              R"({"kind":"control_handoff_closed","id":")" + kId + R"(","serial":7,"result":"pcApproval"})");
}

TEST(HandoffNotices, ResultCarriesEpochAndLeaseOnlyWhenAccepted)
{
    const HandoffIntent intent(kId, 1, ControlMode::mouse, false, false);
    const std::string good(48, 'b');
    struct Case {
        HandoffCode code;
        std::optional<std::string> epoch, lease;
        bool ok;
    };
    const std::vector<Case> cases{
        {HandoffCode::accepted, good, good, true},
        {HandoffCode::accepted, good, std::nullopt, false},
        {HandoffCode::accepted, std::nullopt, good, false},
        {HandoffCode::accepted, "x", good, false},
        {HandoffCode::accepted, good, std::string(48, 'B'), false},
        {HandoffCode::busy, std::nullopt, std::nullopt, true},
        {HandoffCode::declined, good, std::nullopt, false},
        {HandoffCode::timeout, std::nullopt, good, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatCode([&] { HandoffNotice::result(intent, c.code, c.epoch, c.lease); }),
                  c.ok ? "" : "invalid_handoff_result")
            << handoffCodeName(c.code);
    const std::vector<std::string> names{"available", "busy",      "unavailable", "waiting", "pcApproval",
                                         "accepted",  "declined", "cancelled",   "timeout", "obsolete"};
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(handoffCodeName(static_cast<HandoffCode>(i)), names[i]);
}

// --- wire readers ----------------------------------------------------------------------------

TEST(HandoffWireRead, RefusalsInTheirOrder)
{
    auto request = [](Json patch) {
        Json m = PhoneBench::requestLine(kId, 3, "keyboard");
        for (auto it = patch.begin(); it != patch.end(); ++it) {
            if (it.value().is_null())
                m.erase(it.key());
            else
                m[it.key()] = it.value();
        }
        return m;
    };
    struct Case {
        const char* label;
        std::function<void()> parse;
        const char* code;
    };
    const std::vector<Case> cases{
        {"ready with an extra key", [] { HandoffWire::parseReady({{"kind", "control_handoff_ready"}, {"x", 1}}); },
         "invalid_handoff_message"},
        {"ready of another kind", [] { HandoffWire::parseReady({{"kind", "control_handoff_cancel"}}); },
         "invalid_handoff_message"},
        {"not an object", [] { HandoffWire::parseRequest(Json::array()); }, "invalid_handoff_message"},
        {"request missing feedback", [&] { HandoffWire::parseRequest(request({{"feedback", nullptr}})); },
         "invalid_handoff_message"},
        {"request with an extra key", [&] { HandoffWire::parseRequest(request({{"name", "x"}})); },
         "invalid_handoff_message"},
        {"request under another kind", [&] { HandoffWire::parseRequest(request({{"kind", "control_handoff_answer"}})); },
         "invalid_handoff_message"},
        {"key set wins over a bad id", [&] { HandoffWire::parseRequest(request({{"id", "x"}, {"y", 1}})); },
         "invalid_handoff_message"},
        {"upper-case id", [&] { HandoffWire::parseRequest(request({{"id", std::string(48, 'A')}})); },
         "invalid_handoff_key"},
        {"serial 0", [&] { HandoffWire::parseRequest(request({{"serial", 0}})); }, "invalid_handoff_key"},
        {"serial 2^31", [&] { HandoffWire::parseRequest(request({{"serial", 2147483648LL}})); }, "invalid_handoff_key"},
        {"serial as real", [&] { HandoffWire::parseRequest(request({{"serial", 3.0}})); }, "invalid_handoff_key"},
        {"serial as text", [&] { HandoffWire::parseRequest(request({{"serial", "3"}})); }, "invalid_handoff_key"},
        {"id wins over a bad mode", [&] { HandoffWire::parseRequest(request({{"serial", 0}, {"mode", "pen"}})); },
         "invalid_handoff_key"},
        {"unknown mode", [&] { HandoffWire::parseRequest(request({{"mode", "pen"}})); }, "invalid_handoff_mode"},
        {"mode in other case", [&] { HandoffWire::parseRequest(request({{"mode", "Mouse"}})); }, "invalid_handoff_mode"},
        {"shortcuts not boolean", [&] { HandoffWire::parseRequest(request({{"shortcuts", 1}})); },
         "invalid_handoff_mode"},
        {"feedback not boolean", [&] { HandoffWire::parseRequest(request({{"feedback", "true"}})); },
         "invalid_handoff_mode"},
        {"shortcuts outside gamepad", [&] { HandoffWire::parseRequest(request({{"shortcuts", true}})); },
         "invalid_handoff_intent"},
        {"answer accept not boolean",
         [] { HandoffWire::parseAnswer({{"kind", "control_handoff_answer"}, {"id", kId}, {"serial", 1}, {"accept", 1}}); },
         "invalid_handoff_answer"},
        {"answer without accept",
         [] { HandoffWire::parseAnswer({{"kind", "control_handoff_answer"}, {"id", kId}, {"serial", 1}}); },
         "invalid_handoff_message"},
        {"cancel with a bad serial",
         [] { HandoffWire::parseCancel({{"kind", "control_handoff_cancel"}, {"id", kId}, {"serial", -1}}); },
         "invalid_handoff_key"},
        {"prepared with a bad epoch", [] { HandoffWire::prepared(kId, 1, "nope"); }, "invalid_handoff_preparation"},
        {"prepared with serial 0", [] { HandoffWire::prepared(kId, 0, kId); }, "invalid_handoff_preparation"},
        {"prepared with another reason",
         [] {
             Json m = HandoffWire::prepared(kId, 1, kId);
             m["reason"] = "control_handoff";
             HandoffWire::parsePrepared(m);
         },
         "invalid_handoff_preparation"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatCode(c.parse), c.code) << c.label;
}

TEST(HandoffWireRead, WellFormedMessages)
{
    EXPECT_NO_THROW(HandoffWire::parseReady({{"kind", "control_handoff_ready"}}));
    auto intent = HandoffWire::parseRequest(PhoneBench::requestLine(kId, 9, "gamepad", true, true));
    EXPECT_EQ(intent, HandoffIntent(kId, 9, ControlMode::gamepad, true, true));
    auto answer = HandoffWire::parseAnswer(PhoneBench::answerLine(kId, 2147483647, false));
    EXPECT_EQ(answer.id, kId);
    EXPECT_EQ(answer.serial, 2147483647);
    EXPECT_FALSE(answer.accept);
    auto cancel = HandoffWire::parseCancel(PhoneBench::cancelLine(kId, 4));
    EXPECT_EQ(cancel.serial, 4);

    const std::string epoch(48, 'c');
    Json prepared = HandoffWire::prepared(kId, 5, epoch);
    EXPECT_EQ(dumpJson(prepared), R"({"kind":"suspended","reason":"control_handoff_prepared","epoch":")" + epoch
                                      + R"(","requestId":")" + kId + R"(","requestSerial":5})");
    auto back = HandoffWire::parsePrepared(prepared);
    EXPECT_EQ(back.requestId, kId);
    EXPECT_EQ(back.serial, 5);
    EXPECT_EQ(back.epoch, epoch);
}

// --- scenarios -------------------------------------------------------------------------------

// Everyone who should stay alive sends a heartbeat every 50 ms.
class HandoffScenario : public ::testing::Test {
protected:
    std::string result(const Phone& p) { return p.last("control_handoff_result").value()["result"]; }
    std::vector<std::string> closedResults(const Phone& p)
    {
        std::vector<std::string> out;
        for (const auto& line : p.kind("control_handoff_closed"))
            out.push_back(line["result"]);
        return out;
    }

    PhoneBench bench;
};

TEST_F(HandoffScenario, TwoPhonesOwnDenyFenceStaleInputReplayAndPause)
{
    Phone& a = bench.connect("Ayşe");
    Phone& b = bench.connect("Bora");
    bench.negotiate(a);
    bench.negotiate(b);

    bench.activate(a, "mouse");
    EXPECT_EQ(bench.guard.inputOwner(), a.session);
    bench.frame(a, Command::mouseDelta, {{"dx", 3}, {"dy", -2}});
    EXPECT_TRUE(a.open);

    // Denied with the capability: answered, the line stays.
    bench.activate(b, "keyboard");
    ASSERT_TRUE(b.last("activation_denied"));
    EXPECT_EQ(*b.last("activation_denied"), (Json{{"kind", "activation_denied"}, {"seq", b.seq}, {"reason", "control_owned"}}));
    EXPECT_TRUE(b.open);
    const std::int64_t deniedSeq = b.seq;

    // Fence at exactly 400 ms of silence, once.
    bench.run(300, {&a, &b});
    const std::string oldEpoch = a.epoch;
    bench.clock.advanceMillis(200);
    bench.heartbeat(b);
    bench.tick();
    bench.clock.advanceMillis(199);
    bench.heartbeat(b);
    bench.tick();
    EXPECT_TRUE(a.kind("suspended").empty()) << "399 ms of silence is still in time";
    bench.clock.advanceMillis(1);
    bench.tick();
    ASSERT_EQ(a.kind("suspended").size(), 1u);
    EXPECT_EQ(a.kind("suspended")[0]["reason"], "timeout");
    EXPECT_NE(a.epoch, oldEpoch);
    EXPECT_EQ(a.epoch, a.session->epoch());
    EXPECT_EQ(bench.guard.inputOwner(), nullptr);
    bench.run(100, {&b});
    EXPECT_EQ(a.kind("suspended").size(), 1u) << "fenced once";

    // Late input on the old epoch is dropped without an answer; the line stays.
    const auto droppedBefore = bench.dropped;
    const auto linesBefore = a.received.size();
    bench.frame(a, Command::mouseDelta, {{"dx", 1}, {"dy", 1}}, oldEpoch);
    EXPECT_EQ(bench.dropped, droppedBefore + 1);
    EXPECT_EQ(a.received.size(), linesBefore);
    EXPECT_TRUE(a.open);

    // A heartbeat on the new epoch within 400 ms of the fence is accepted; then a fresh activation.
    bench.heartbeat(a);
    EXPECT_EQ(*a.last("heartbeat"), (Json{{"kind", "heartbeat"}, {"active", false}, {"seq", a.seq}}));
    bench.activate(a, "mouse");
    EXPECT_EQ(bench.guard.inputOwner(), a.session);

    // Pause: everyone suspended with a fresh epoch; activations answered "host_paused".
    bench.setPaused(true);
    EXPECT_EQ(a.last("suspended").value()["reason"], "host_paused");
    EXPECT_EQ(bench.guard.inputOwner(), nullptr);
    bench.activate(a, "mouse");
    EXPECT_EQ(a.received.back(), (Json{{"kind", "suspended"}, {"reason", "host_paused"}}));
    EXPECT_FALSE(a.session->active());
    bench.heartbeat(b);
    EXPECT_EQ(b.last("heartbeat").value()["active"], false);
    bench.setPaused(false);
    EXPECT_EQ(*b.last("suspended"),
              (Json{{"kind", "suspended"}, {"reason", "host_resumed"}, {"epoch", b.session->epoch()}}));
    bench.activate(b, "keyboard");
    EXPECT_EQ(bench.guard.inputOwner(), b.session);

    // Replaying the seq of the refused activation closes only that line.
    bench.frame(b, Command::activate, {{"mode", "keyboard"}}, std::nullopt, deniedSeq);
    EXPECT_FALSE(b.open);
    EXPECT_EQ(b.closeReason, "replay");
    EXPECT_TRUE(a.open);
    EXPECT_EQ(bench.guard.sessions().size(), 1u);
    EXPECT_EQ(bench.guard.inputOwner(), nullptr);
}

TEST_F(HandoffScenario, PhoneWithoutDenialSupportLosesItsLineOnARefusal)
{
    Phone& a = bench.connect("A");
    Phone& old = bench.connect("Old");
    bench.activate(a, "mouse");
    bench.activate(old, "keyboard");
    EXPECT_FALSE(old.open);
    EXPECT_EQ(old.closeReason, "control_owned");
    EXPECT_TRUE(a.open);
    EXPECT_EQ(bench.guard.inputOwner(), a.session);
}

TEST_F(HandoffScenario, ThreePhonesHandoffWithReservation)
{
    Phone& a = bench.connect("Ayşe");
    Phone& b = bench.connect("Bora");
    Phone& c = bench.connect("Cem");
    for (Phone* p : {&a, &b, &c})
        bench.negotiate(*p);
    bench.activate(a, "mouse");
    bench.run(100, {&a, &b, &c});

    const std::string requestId = randomId();
    bench.request(b, PhoneBench::requestLine(requestId, 1, "keyboard"));
    EXPECT_EQ(bench.lastCode, HandoffCode::waiting);
    EXPECT_EQ(result(b), "waiting");
    auto offer = a.last("control_handoff_offer").value();
    EXPECT_EQ(offer["name"], "Bora");
    EXPECT_EQ(offer["serial"], 1);
    EXPECT_EQ(offer["mode"], "keyboard");
    EXPECT_EQ(offer["expiresInMs"], 12000);
    EXPECT_NE(offer["id"], requestId);
    ASSERT_TRUE(bench.handoff.pending());
    EXPECT_EQ(bench.handoff.pending()->requesterName, "Bora");

    // One request at a time.
    bench.request(c, PhoneBench::requestLine(randomId(), 1, "mouse"));
    EXPECT_EQ(bench.lastCode, HandoffCode::busy);
    EXPECT_EQ(result(c), "busy");

    bench.run(500, {&a, &b, &c});
    // An answer with the right id but another serial is ignored.
    bench.answer(a, PhoneBench::answerLine(offerId(a), 2, true));
    EXPECT_EQ(bench.lastAnswerTaken, false);
    EXPECT_TRUE(a.open);

    const std::string ownerEpochBefore = a.epoch;
    const std::string requesterEpochBefore = b.epoch;
    bench.answer(a, PhoneBench::answerLine(offerId(a), 1, true));
    EXPECT_EQ(bench.lastAnswerTaken, true);
    // The owner: suspended on a new epoch, then the closed notice.
    auto suspended = a.last("suspended").value();
    EXPECT_EQ(suspended["reason"], "control_handoff");
    EXPECT_NE(a.epoch, ownerEpochBefore);
    EXPECT_EQ(a.epoch, a.session->epoch());
    EXPECT_EQ(closedResults(a), std::vector<std::string>{"accepted"});
    // The requester: prepared on its new epoch, then accepted with that epoch and the lease.
    auto prepared = HandoffWire::parsePrepared(b.last("suspended").value());
    EXPECT_EQ(prepared.requestId, requestId);
    EXPECT_EQ(prepared.serial, 1);
    auto accepted = b.last("control_handoff_result").value();
    EXPECT_EQ(accepted["result"], "accepted");
    EXPECT_EQ(accepted["epoch"], prepared.epoch);
    EXPECT_NE(b.epoch, requesterEpochBefore);
    EXPECT_EQ(b.epoch, b.session->epoch());
    EXPECT_TRUE(accepted["lease"] == offer["id"]);
    auto reservation = bench.guard.controlReservation();
    ASSERT_TRUE(reservation);
    EXPECT_EQ(reservation->sessionId, b.sessionId);
    EXPECT_EQ(bench.guard.inputOwner(), nullptr);

    // The third phone cannot slip in; the old owner's late frame is dropped.
    bench.activate(c, "mouse");
    EXPECT_EQ(c.last("activation_denied").value()["reason"], "control_owned");
    bench.frame(a, Command::mouseDelta, {{"dx", 1}, {"dy", 1}}, ownerEpochBefore);
    EXPECT_TRUE(a.open);

    bench.run(1000, {&a, &b, &c});
    ASSERT_TRUE(bench.handoff.pending());
    const auto linesBefore = a.received.size() + b.received.size();
    bench.activate(b, "keyboard", {{"handoff", accepted["lease"]}});
    EXPECT_EQ(bench.guard.inputOwner(), b.session);
    EXPECT_FALSE(bench.handoff.pending());
    EXPECT_FALSE(bench.guard.controlReservation());
    EXPECT_EQ(a.received.size() + b.received.size(), linesBefore + 1) << "only b's activated line";
    bench.run(3000, {&a, &b, &c});
    EXPECT_EQ(closedResults(a), std::vector<std::string>{"accepted"});

    // "busy" within 3 s of the phone's previous request, then a fresh request goes to the new owner.
    bench.request(c, PhoneBench::requestLine(randomId(), 2, "mouse"));
    EXPECT_EQ(bench.lastCode, HandoffCode::waiting);
    EXPECT_EQ(b.last("control_handoff_offer").value()["name"], "Cem");
    bench.cancel(c, PhoneBench::cancelLine(bench.handoff.pending()->intent.id(), 2));
    EXPECT_EQ(bench.lastAnswerTaken, true);
    EXPECT_EQ(result(c), "cancelled");
    EXPECT_EQ(closedResults(b), std::vector<std::string>{"cancelled"});
    bench.run(2900, {&a, &b, &c});
    bench.request(c, PhoneBench::requestLine(randomId(), 3, "mouse"));
    EXPECT_EQ(bench.lastCode, HandoffCode::busy);
    EXPECT_FALSE(bench.handoff.pending());
    bench.run(100, {&a, &b, &c});
    bench.request(c, PhoneBench::requestLine(randomId(), 4, "mouse"));
    EXPECT_EQ(bench.lastCode, HandoffCode::busy) << "the busy answer counted as a request too";
    bench.run(3000, {&a, &b, &c});
    bench.request(c, PhoneBench::requestLine(randomId(), 5, "mouse"));
    EXPECT_EQ(bench.lastCode, HandoffCode::waiting);
    for (Phone* p : {&a, &b, &c})
        EXPECT_TRUE(p->open);
}

TEST_F(HandoffScenario, ReservationTimesOutAfterTwoSeconds)
{
    Phone& a = bench.connect("A");
    Phone& b = bench.connect("B");
    bench.negotiate(a);
    bench.negotiate(b);
    bench.activate(a, "keyboard");
    bench.run(100, {&a, &b});
    bench.request(b, PhoneBench::requestLine(randomId(), 1, "mouse"));
    bench.answer(a, PhoneBench::answerLine(offerId(a), 1, true));
    const std::string lease = b.last("control_handoff_result").value()["lease"];

    bench.run(1950, {&a, &b});
    EXPECT_TRUE(bench.handoff.pending());
    bench.run(50, {&a, &b});
    EXPECT_FALSE(bench.handoff.pending());
    EXPECT_EQ(result(b), "timeout");
    EXPECT_EQ(closedResults(a), (std::vector<std::string>{"accepted", "timeout"}));
    EXPECT_FALSE(bench.guard.controlReservation());

    bench.activate(b, "mouse", {{"handoff", lease}});
    EXPECT_EQ(b.last("activation_denied").value()["reason"], "handoff_expired");
    EXPECT_TRUE(b.open);
}

TEST_F(HandoffScenario, OfferRunsOutAfterTwelveSeconds)
{
    Phone& a = bench.connect("A");
    Phone& b = bench.connect("B");
    bench.negotiate(a);
    bench.negotiate(b);
    bench.activate(a, "mouse");
    bench.request(b, PhoneBench::requestLine(randomId(), 1, "keyboard"));
    bench.run(11950, {&a, &b});
    EXPECT_TRUE(bench.handoff.pending());
    bench.run(50, {&a, &b});
    EXPECT_EQ(result(b), "timeout");
    EXPECT_EQ(closedResults(a), std::vector<std::string>{"timeout"});
    bench.answer(a, PhoneBench::answerLine(offerId(a), 1, true));
    EXPECT_EQ(bench.lastAnswerTaken, false);
    EXPECT_EQ(bench.guard.inputOwner(), a.session);
}

TEST_F(HandoffScenario, DesktopUserDecidesForAnOwnerThatCannotAnswer)
{
    Phone& a = bench.connect("A");
    Phone& b = bench.connect("B");
    a.denialsReady = true; // but not ready for handoff
    bench.negotiate(b);
    bench.activate(a, "mouse");
    bench.request(b, PhoneBench::requestLine(randomId(), 1, "keyboard"));
    EXPECT_EQ(bench.lastCode, HandoffCode::pcApproval);
    EXPECT_TRUE(a.kind("control_handoff_offer").empty());
    const auto& pending = *bench.handoff.pending();
    const std::string offer = pending.id();

    EXPECT_FALSE(bench.handoff.answerFromPc(randomId(), 1, true));
    EXPECT_FALSE(bench.handoff.answerFromPc(offer, 2, true));
    EXPECT_TRUE(bench.handoff.answerFromPc(offer, 1, true));
    EXPECT_EQ(a.last("suspended").value()["reason"], "control_handoff");
    EXPECT_TRUE(a.kind("control_handoff_closed").empty());
    EXPECT_EQ(result(b), "accepted");
    // Once reserved, the card's buttons do nothing.
    EXPECT_FALSE(bench.handoff.answerFromPc(offer, 1, true));

    bench.activate(b, "keyboard", {{"handoff", b.last("control_handoff_result").value()["lease"]}});
    EXPECT_EQ(bench.guard.inputOwner(), b.session);
    EXPECT_FALSE(bench.handoff.pending());
}

TEST_F(HandoffScenario, DeclinedByTheOwnerOrTheDesktopUser)
{
    Phone& a = bench.connect("A");
    Phone& b = bench.connect("B");
    bench.negotiate(a);
    bench.negotiate(b);
    bench.activate(a, "mouse");
    bench.request(b, PhoneBench::requestLine(randomId(), 1, "keyboard"));
    bench.answer(a, PhoneBench::answerLine(offerId(a), 1, false));
    EXPECT_EQ(bench.lastAnswerTaken, true);
    EXPECT_EQ(result(b), "declined");
    EXPECT_EQ(closedResults(a), std::vector<std::string>{"declined"});
    EXPECT_EQ(bench.guard.inputOwner(), a.session);

    bench.run(3000, {&a, &b});
    bench.request(b, PhoneBench::requestLine(randomId(), 2, "keyboard"));
    EXPECT_TRUE(bench.handoff.answerFromPc(bench.handoff.pending()->id(), 2, false));
    EXPECT_EQ(result(b), "declined");
}

TEST_F(HandoffScenario, OwnerLeavingMidOfferMakesItObsolete)
{
    Phone& a = bench.connect("A");
    Phone& b = bench.connect("B");
    bench.negotiate(a);
    bench.negotiate(b);
    bench.activate(a, "mouse");
    bench.request(b, PhoneBench::requestLine(randomId(), 1, "keyboard"));
    const int changes = bench.changes;
    bench.closeLine(a, "socket_closed");
    EXPECT_FALSE(bench.handoff.pending());
    EXPECT_EQ(result(b), "obsolete");
    EXPECT_GT(bench.changes, changes);
    // Nobody owns now: a new request is simply told to activate.
    bench.run(3000, {&b});
    bench.request(b, PhoneBench::requestLine(randomId(), 2, "keyboard"));
    EXPECT_EQ(bench.lastCode, HandoffCode::available);
    EXPECT_FALSE(bench.handoff.pending());
}

TEST_F(HandoffScenario, OwnerGivingUpTheDesktopMakesItObsolete)
{
    Phone& a = bench.connect("A");
    Phone& b = bench.connect("B");
    bench.negotiate(a);
    bench.negotiate(b);
    bench.activate(a, "mouse");
    bench.request(b, PhoneBench::requestLine(randomId(), 1, "keyboard"));
    bench.activate(a, "gamepad");
    bench.tick();
    EXPECT_EQ(result(b), "obsolete");
    EXPECT_EQ(closedResults(a), std::vector<std::string>{"obsolete"});
}

TEST_F(HandoffScenario, RequesterExpiringCancels)
{
    Phone& a = bench.connect("A");
    Phone& b = bench.connect("B");
    bench.negotiate(a);
    bench.negotiate(b);
    bench.activate(a, "mouse");
    bench.run(100, {&a, &b});
    bench.request(b, PhoneBench::requestLine(randomId(), 1, "keyboard"));
    bench.run(400, {&a});
    EXPECT_EQ(b.last("suspended").value()["reason"], "timeout");
    EXPECT_FALSE(bench.handoff.pending());
    EXPECT_EQ(result(b), "cancelled");
    EXPECT_EQ(closedResults(a), std::vector<std::string>{"cancelled"});
    EXPECT_EQ(bench.guard.inputOwner(), a.session);
}

TEST_F(HandoffScenario, PauseCancelsAPendingRequest)
{
    Phone& a = bench.connect("A");
    Phone& b = bench.connect("B");
    bench.negotiate(a);
    bench.negotiate(b);
    bench.activate(a, "mouse");
    bench.request(b, PhoneBench::requestLine(randomId(), 1, "keyboard"));
    bench.answer(a, PhoneBench::answerLine(offerId(a), 1, true));
    ASSERT_TRUE(bench.guard.controlReservation());
    bench.setPaused(true);
    EXPECT_EQ(result(b), "cancelled");
    EXPECT_EQ(closedResults(a), (std::vector<std::string>{"accepted", "cancelled"}));
    EXPECT_FALSE(bench.guard.controlReservation());
    bench.run(3000, {&a, &b});
    bench.request(b, PhoneBench::requestLine(randomId(), 2, "keyboard"));
    EXPECT_EQ(bench.lastCode, HandoffCode::unavailable) << "input paused";
}

TEST_F(HandoffScenario, ReplayedSerialClosesTheRequestersLine)
{
    Phone& a = bench.connect("A");
    Phone& b = bench.connect("B");
    Phone& c = bench.connect("C");
    for (Phone* p : {&a, &b, &c})
        bench.negotiate(*p);
    bench.activate(a, "mouse");
    bench.request(c, PhoneBench::requestLine(randomId(), 1, "keyboard"));
    ASSERT_EQ(bench.lastCode, HandoffCode::waiting);
    bench.request(b, PhoneBench::requestLine(randomId(), 7, "keyboard"));
    EXPECT_EQ(bench.lastCode, HandoffCode::busy);
    bench.request(b, PhoneBench::requestLine(randomId(), 7, "keyboard"));
    EXPECT_FALSE(b.open);
    EXPECT_EQ(b.closeReason, "handoff_replay");
    EXPECT_TRUE(a.open);
    EXPECT_TRUE(c.open);
    ASSERT_TRUE(bench.handoff.pending());
    EXPECT_EQ(bench.handoff.pending()->requester, c.sessionId);
}

// The mend: a name that the online hello let through but that cannot be offered. The refusal
// comes out of the requester's own request and touches nothing else.
TEST_F(HandoffScenario, UnofferableRequesterNameClosesOnlyTheRequestersLine)
{
    Phone& a = bench.connect("Ayşe");
    Phone& bad = bench.connect("Bad\x7Fname");
    Phone& c = bench.connect("Cem");
    for (Phone* p : {&a, &bad, &c})
        bench.negotiate(*p);
    bench.activate(a, "mouse");
    bench.run(100, {&a, &bad, &c});
    const int changes = bench.changes;
    const auto ownerLines = a.received.size();

    bench.request(bad, PhoneBench::requestLine(randomId(), 1, "keyboard"));
    EXPECT_FALSE(bad.open);
    EXPECT_EQ(bad.closeReason, "invalid_handoff_offer");
    EXPECT_TRUE(a.open);
    EXPECT_TRUE(c.open);
    EXPECT_EQ(a.received.size(), ownerLines) << "the owner heard nothing";
    EXPECT_FALSE(bench.handoff.pending());
    EXPECT_EQ(bench.changes, changes);
    EXPECT_EQ(bench.guard.inputOwner(), a.session);

    // The handoff is intact for everyone else.
    bench.run(100, {&a, &c});
    bench.request(c, PhoneBench::requestLine(randomId(), 1, "keyboard"));
    EXPECT_EQ(bench.lastCode, HandoffCode::waiting);
    bench.answer(a, PhoneBench::answerLine(offerId(a), 1, true));
    EXPECT_EQ(result(c), "accepted");
    EXPECT_TRUE(a.open);
}

// --- request and answer refusals -------------------------------------------------------------

TEST(HandoffRequests, CodesAndRefusals)
{
    struct Case {
        const char* label;
        // Builds the situation on a bench with owner "a" active in mouse mode and "r" requesting.
        std::function<void(PhoneBench&, Phone& a, Phone& r)> setup;
        Json request;
        std::optional<HandoffCode> code; // or the refusal that closes r's line
        const char* closes = "";
    };
    const std::string rid = randomId();
    const std::vector<Case> cases{
        {"line not ready", [](PhoneBench&, Phone&, Phone& r) { r.handoffReady = false; },
         PhoneBench::requestLine(rid, 1, "keyboard"), std::nullopt, "handoff_not_negotiated"},
        {"line not ready inside the handoff too",
         [](PhoneBench& b, Phone&, Phone& r) {
             r.handoffReady = false;
             EXPECT_THROW(b.handoff.request(r.sessionId, HandoffIntent(randomId(), 1, ControlMode::mouse, false, false)),
                          ProtocolException);
             // Refused before its serial was recorded: the same serial is still fresh below.
             r.handoffReady = true;
         },
         PhoneBench::requestLine(rid, 1, "keyboard"), HandoffCode::waiting},
        {"requester not eligible", [](PhoneBench&, Phone&, Phone& r) { r.eligible = false; },
         PhoneBench::requestLine(rid, 1, "keyboard"), HandoffCode::unavailable},
        {"plain gamepad", {}, PhoneBench::requestLine(rid, 1, "gamepad"), HandoffCode::unavailable},
        {"gamepad with shortcuts", {}, PhoneBench::requestLine(rid, 1, "gamepad", true), HandoffCode::waiting},
        {"input paused",
         [](PhoneBench& b, Phone&, Phone&) { b.guard.setInputPaused(true); },
         PhoneBench::requestLine(rid, 1, "keyboard"), HandoffCode::unavailable},
        {"nobody owns",
         [](PhoneBench& b, Phone& a, Phone&) { b.frame(a, Command::suspend); },
         PhoneBench::requestLine(rid, 1, "keyboard"), HandoffCode::available},
        {"reserved while nobody owns",
         [](PhoneBench& b, Phone& a, Phone&) {
             auto& x = b.connect("X");
             b.heartbeat(x);
             ASSERT_TRUE(b.guard.reserveControl(a.sessionId, randomId(), ControlMode::mouse, x.sessionId, false));
         },
         PhoneBench::requestLine(rid, 1, "keyboard"), HandoffCode::busy},
        {"owner not eligible", [](PhoneBench&, Phone& a, Phone&) { a.eligible = false; },
         PhoneBench::requestLine(rid, 1, "keyboard"), HandoffCode::unavailable},
        {"owner line gone from the host's view",
         [](PhoneBench&, Phone& a, Phone&) { a.open = false; }, PhoneBench::requestLine(rid, 1, "keyboard"),
         HandoffCode::unavailable},
        {"owner asks for itself",
         [](PhoneBench& b, Phone& a, Phone& r) {
             b.frame(a, Command::suspend);
             b.activate(r, "mouse");
         },
         PhoneBench::requestLine(rid, 1, "keyboard"), HandoffCode::unavailable},
        {"owner's line not ready",
         [](PhoneBench&, Phone& a, Phone&) { a.handoffReady = false; }, PhoneBench::requestLine(rid, 1, "keyboard"),
         HandoffCode::pcApproval},
        {"offer id equal to the request id", [rid](PhoneBench& b, Phone&, Phone&) { b.queuedIds.push_back(rid); },
         PhoneBench::requestLine(rid, 1, "keyboard"), std::nullopt, "invalid_handoff_offer_id"},
        {"offer id equal to the owner's epoch",
         [](PhoneBench& b, Phone& a, Phone&) { b.queuedIds.push_back(a.session->epoch()); },
         PhoneBench::requestLine(rid, 1, "keyboard"), std::nullopt, "invalid_handoff_offer_id"},
        {"offer id not a random identifier", [](PhoneBench& b, Phone&, Phone&) { b.queuedIds.push_back("x"); },
         PhoneBench::requestLine(rid, 1, "keyboard"), std::nullopt, "invalid_handoff_offer_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PhoneBench bench;
        Phone& a = bench.connect("A");
        Phone& r = bench.connect("R");
        bench.negotiate(a);
        bench.negotiate(r);
        bench.activate(a, "mouse");
        if (c.setup)
            c.setup(bench, a, r);
        bench.lastCode.reset();
        bench.request(r, c.request);
        EXPECT_EQ(bench.lastCode, c.code);
        EXPECT_EQ(r.closeReason, c.closes);
        if (c.code && r.handoffReady) {
            EXPECT_EQ(r.last("control_handoff_result").value()["result"], handoffCodeName(*c.code));
        }
        const bool stored = c.code == HandoffCode::waiting || c.code == HandoffCode::pcApproval;
        EXPECT_EQ(bench.handoff.pending().has_value(), stored);
    }
}

TEST(HandoffRequests, GuestAndKeyboardlessPhonesCannotAsk)
{
    PhoneBench bench;
    Phone& a = bench.connect("A");
    Phone& guest = bench.connect("Guest", kGuestUid, std::set<ControlMode>{ControlMode::gamepad});
    Phone& other = bench.connect("Other", kGuestUid);
    Phone& mouseOnly = bench.connect("Mouse", kOwnerUid, std::set<ControlMode>{ControlMode::mouse});
    bench.negotiate(a);
    bench.activate(a, "mouse");
    // A phone without keyboard mode may not even announce handoff.
    bench.negotiate(guest);
    EXPECT_EQ(guest.closeReason, "handoff_forbidden");
    bench.negotiate(mouseOnly);
    EXPECT_EQ(mouseOnly.closeReason, "handoff_forbidden");
    // Another account is never allowed.
    bench.negotiate(other);
    bench.request(other, PhoneBench::requestLine(randomId(), 1, "keyboard"));
    EXPECT_EQ(bench.lastCode, HandoffCode::unavailable);
    EXPECT_FALSE(bench.handoff.pending());
}

TEST(HandoffRequests, MouseOnlyHostRefusesGamepadShortcuts)
{
    PhoneBench bench({ControlMode::mouse, ControlMode::keyboard});
    Phone& a = bench.connect("A");
    Phone& r = bench.connect("R");
    bench.negotiate(a);
    bench.negotiate(r);
    bench.activate(a, "mouse");
    bench.request(r, PhoneBench::requestLine(randomId(), 1, "gamepad", true));
    EXPECT_EQ(bench.lastCode, HandoffCode::unavailable);
}

TEST(HandoffRequests, SecondRequestOfThePendingRequesterIsAFault)
{
    PhoneBench bench;
    Phone& a = bench.connect("A");
    Phone& r = bench.connect("R");
    bench.negotiate(a);
    bench.negotiate(r);
    bench.activate(a, "mouse");
    bench.request(r, PhoneBench::requestLine(randomId(), 1, "keyboard"));
    bench.request(r, PhoneBench::requestLine(randomId(), 2, "keyboard"));
    EXPECT_EQ(r.closeReason, "handoff_pending");
    // Its line ended: the owner learns the offer is obsolete.
    EXPECT_EQ(a.last("control_handoff_closed").value()["result"], "obsolete");
}

TEST(HandoffAnswers, ScopeMismatchesAndCollisions)
{
    PhoneBench bench;
    Phone& a = bench.connect("A");
    Phone& r = bench.connect("R");
    Phone& x = bench.connect("X");
    for (Phone* p : {&a, &r, &x})
        bench.negotiate(*p);
    bench.activate(a, "mouse");
    bench.request(r, PhoneBench::requestLine(randomId(), 1, "keyboard"));
    const std::string offer = bench.handoff.pending()->id();

    // Not matching the pending offer: ignored, whoever sends it.
    bench.answer(x, PhoneBench::answerLine(randomId(), 1, true));
    EXPECT_EQ(bench.lastAnswerTaken, false);
    EXPECT_TRUE(x.open);
    // Matching, but not from the owner: a fault of that phone.
    EXPECT_THROW(bench.handoff.answer(r.sessionId, offer, 1, true), ProtocolException);
    bench.answer(x, PhoneBench::answerLine(offer, 1, true));
    EXPECT_EQ(x.closeReason, "handoff_answer_scope");
    EXPECT_TRUE(a.open);
    ASSERT_TRUE(bench.handoff.pending());
    // The owner's line not ready: a fault as well.
    a.handoffReady = false;
    EXPECT_THROW(bench.handoff.answer(a.sessionId, offer, 1, true), ProtocolException);
    a.handoffReady = true;

    // Cancel only by the requester with its own id and serial.
    EXPECT_FALSE(bench.handoff.cancel(a.sessionId, bench.handoff.pending()->intent.id(), 1));
    EXPECT_FALSE(bench.handoff.cancel(r.sessionId, offer, 1));
    EXPECT_FALSE(bench.handoff.cancel(r.sessionId, bench.handoff.pending()->intent.id(), 2));

    struct Collision {
        const char* label;
        std::vector<std::string> ids;
    };
    const std::string fresh = randomId();
    const std::vector<Collision> collisions{
        {"both epochs equal", {fresh, fresh}},
        {"owner epoch is the offer id", {offer, randomId()}},
        {"requester epoch is its old epoch", {randomId(), r.session->epoch()}},
        {"owner epoch is its old epoch", {a.session->epoch(), randomId()}},
        {"not a random identifier", {randomId(), "nope"}},
    };
    for (const auto& c : collisions) {
        bench.queuedIds.assign(c.ids.begin(), c.ids.end());
        const std::string ownerEpoch = a.session->epoch();
        try {
            bench.handoff.answer(a.sessionId, offer, 1, true);
            ADD_FAILURE() << c.label;
        } catch (const ProtocolException& failure) {
            EXPECT_EQ(failure.reason(), "invalid_handoff_epoch") << c.label;
        }
        EXPECT_EQ(a.session->epoch(), ownerEpoch) << c.label;
        EXPECT_EQ(bench.guard.inputOwner(), a.session) << c.label;
        ASSERT_TRUE(bench.handoff.pending()) << c.label;
        EXPECT_FALSE(bench.handoff.pending()->reservation) << c.label;
    }
    bench.queuedIds.clear();
    bench.answer(a, PhoneBench::answerLine(offer, 1, true));
    EXPECT_EQ(bench.lastAnswerTaken, true);
}

TEST(HandoffAnswers, GuardRefusingTheReservationMakesItObsolete)
{
    PhoneBench bench;
    Phone& a = bench.connect("A");
    Phone& r = bench.connect("R");
    bench.negotiate(a);
    bench.negotiate(r);
    bench.activate(a, "mouse");
    bench.heartbeat(r);
    bench.request(r, PhoneBench::requestLine(randomId(), 1, "keyboard"));
    // The requester has said nothing for 400 ms (no tick ran to fence it): no reservation.
    bench.clock.advanceMillis(399);
    bench.heartbeat(a);
    bench.clock.advanceMillis(1);
    bench.answer(a, PhoneBench::answerLine(offerId(a), 1, true));
    EXPECT_EQ(bench.lastAnswerTaken, false);
    EXPECT_EQ(a.last("control_handoff_closed").value()["result"], "obsolete");
    EXPECT_EQ(r.last("control_handoff_result").value()["result"], "obsolete");
    EXPECT_EQ(bench.guard.inputOwner(), a.session);
    EXPECT_FALSE(bench.handoff.pending());
}

TEST(HandoffAnswers, RequesterChangingEligibilityOrEpochMakesItObsolete)
{
    for (int variant = 0; variant < 2; ++variant) {
        PhoneBench bench;
        Phone& a = bench.connect("A");
        Phone& r = bench.connect("R");
        bench.negotiate(a);
        bench.negotiate(r);
        bench.activate(a, "mouse");
        bench.request(r, PhoneBench::requestLine(randomId(), 1, "keyboard"));
        if (variant == 0)
            r.eligible = false;
        else
            r.session->rotateEpoch(randomId());
        bench.tick();
        EXPECT_EQ(r.last("control_handoff_result").value()["result"], "obsolete") << variant;
        EXPECT_FALSE(bench.handoff.pending());
    }
}

TEST(HandoffAnswers, ReservationVanishingWithoutTheAgreedActivationIsObsolete)
{
    // 0: the requester does nothing; 1: it takes the desktop in another mode; 2: as agreed.
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        PhoneBench bench;
        Phone& a = bench.connect("A");
        Phone& r = bench.connect("R");
        bench.negotiate(a);
        bench.negotiate(r);
        bench.activate(a, "mouse");
        bench.request(r, PhoneBench::requestLine(randomId(), 1, "keyboard"));
        bench.answer(a, PhoneBench::answerLine(offerId(a), 1, true));
        ASSERT_TRUE(bench.guard.cancelControlReservation(r.sessionId));
        if (variant == 1)
            bench.activate(r, "mouse");
        if (variant == 2)
            bench.activate(r, "keyboard");
        EXPECT_EQ(bench.guard.inputOwner() == r.session, variant != 0);
        const auto notices = r.kind("control_handoff_result").size();
        bench.tick();
        EXPECT_FALSE(bench.handoff.pending());
        if (variant == 2) {
            EXPECT_EQ(r.kind("control_handoff_result").size(), notices) << "cleared without a notice";
        } else {
            EXPECT_EQ(r.last("control_handoff_result").value()["result"], "obsolete");
            EXPECT_EQ(a.kind("control_handoff_closed").back()["result"], "obsolete");
        }
    }
}

TEST(HandoffAnswers, RequesterCancellingDuringTheReservationFreesTheDesktop)
{
    PhoneBench bench;
    Phone& a = bench.connect("A");
    Phone& r = bench.connect("R");
    bench.negotiate(a);
    bench.negotiate(r);
    bench.activate(a, "mouse");
    const std::string requestId = randomId();
    bench.request(r, PhoneBench::requestLine(requestId, 1, "keyboard"));
    bench.answer(a, PhoneBench::answerLine(offerId(a), 1, true));
    ASSERT_TRUE(bench.guard.controlReservation());
    bench.cancel(r, PhoneBench::cancelLine(requestId, 1));
    EXPECT_EQ(bench.lastAnswerTaken, true);
    EXPECT_FALSE(bench.guard.controlReservation());
    EXPECT_EQ(a.kind("control_handoff_closed").back()["result"], "cancelled");
    bench.activate(a, "mouse");
    EXPECT_EQ(bench.guard.inputOwner(), a.session);
}

TEST(HandoffRequests, BusyAnswerWhilePendingStillStartsTheRepeatWindow)
{
    PhoneBench bench;
    Phone& a = bench.connect("A");
    Phone& b = bench.connect("B");
    Phone& c = bench.connect("C");
    for (Phone* p : {&a, &b, &c})
        bench.negotiate(*p);
    bench.activate(a, "mouse");
    const std::string requestId = randomId();
    bench.request(b, PhoneBench::requestLine(requestId, 1, "keyboard"));
    bench.request(c, PhoneBench::requestLine(randomId(), 1, "keyboard"));
    EXPECT_EQ(bench.lastCode, HandoffCode::busy);
    bench.cancel(b, PhoneBench::cancelLine(requestId, 1));
    bench.run(2950, {&a, &b, &c});
    bench.request(c, PhoneBench::requestLine(randomId(), 2, "keyboard"));
    EXPECT_EQ(bench.lastCode, HandoffCode::busy);
    bench.run(3000, {&a, &b, &c});
    bench.request(c, PhoneBench::requestLine(randomId(), 3, "keyboard"));
    EXPECT_EQ(bench.lastCode, HandoffCode::waiting);
}

} // namespace
} // namespace quenlo
