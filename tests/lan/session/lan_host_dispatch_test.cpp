// Lines of a welcomed phone: the rate limit, activation refusals, control handoff between two
// phones, pausing, device rechecks and trust queries, controllers with force feedback, shortcut
// chords, failing input and the host's stop with input still held.
#include "core/random_id.h"
#include "support/host_phone.h"

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using phonesim::HelloOptions;
using phonesim::PhoneSim;

struct TwoPhones {
    std::unique_ptr<PhoneSim> first;
    std::unique_ptr<PhoneSim> second;
};

// Two phones of the owner without device trust, both announcing denials (and handoff when asked).
TwoPhones pairTwo(LanHostHarness& h, bool handoff)
{
    TwoPhones phones;
    phones.first = makePhone(h, h.ownerPhone(), 0, "First");
    phones.second = makePhone(h, h.ownerPhone(), 0, "Second");
    for (auto* phone : {phones.first.get(), phones.second.get()}) {
        h.host->renewInvite();
        HelloOptions hello;
        hello.deviceTrust = false;
        EXPECT_TRUE(pairPhone(h, *phone, hello));
        phone->announceActivationDenials();
        if (handoff)
            phone->announceControlHandoff();
    }
    return phones;
}

// Sends a heartbeat and waits for its answer, so everything the phone sent before was handled.
bool roundTrip(PhoneSim& phone)
{
    const auto seq = phone.heartbeat();
    auto answer = runTask(phone.nextMatching(
        [seq](const Json& line) { return line.value("kind", std::string()) == "heartbeat" && line.value("seq", 0) == seq; }));
    return answer.has_value();
}

TEST(LanHostDispatch, ThreeHundredLinesASecondAndNoMore)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    auto phone = makePhone(h, h.ownerPhone());
    HelloOptions hello;
    hello.deviceTrust = false;
    ASSERT_TRUE(pairPhone(h, *phone, hello));

    // Each second: 297 announcements and three heartbeats (which also keep the session in time).
    for (int second = 0; second < 3; ++second) {
        for (int i = 0; i < 297; ++i)
            phone->announceActivationDenials();
        ASSERT_TRUE(roundTrip(*phone)) << "second " << second;
        h.advance(350'000, 350'000);
        ASSERT_TRUE(roundTrip(*phone)) << "second " << second;
        h.advance(350'000, 350'000);
        ASSERT_TRUE(roundTrip(*phone)) << "second " << second;
        h.advance(300'000, 300'000);
    }
    EXPECT_FALSE(phone->closed());
    for (int i = 0; i < 301; ++i)
        phone->announceActivationDenials();
    EXPECT_TRUE(lineClosed(*phone));
}

TEST(LanHostDispatch, RefusedActivationIsAnsweredAndTheLineStays)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    auto phones = pairTwo(h, false);
    phones.first->activate("mouse");
    ASSERT_TRUE(nextLine(*phones.first, "activated"));

    const auto seq = phones.second->activate("mouse");
    const auto denied = nextLine(*phones.second, "activation_denied");
    ASSERT_TRUE(denied);
    EXPECT_EQ(keysOf(*denied), (std::vector<std::string>{"kind", "seq", "reason"}));
    EXPECT_EQ((*denied)["seq"], seq);
    EXPECT_EQ((*denied)["reason"], "control_owned");
    EXPECT_TRUE(roundTrip(*phones.second));
    EXPECT_EQ(h.host->currentControlOwnerName(), "First");

    // A phone that did not announce it understands refusals loses its line instead.
    h.host->renewInvite();
    auto third = makePhone(h, h.ownerPhone(), 0, "Third");
    HelloOptions hello;
    hello.deviceTrust = false;
    ASSERT_TRUE(pairPhone(h, *third, hello));
    third->activate("mouse");
    EXPECT_TRUE(lineClosed(*third));
}

TEST(LanHostDispatch, HandoffThroughTheLine)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    auto phones = pairTwo(h, true);
    phones.first->setOfferPolicy(phonesim::OfferPolicy::accept);
    phones.first->activate("mouse");
    ASSERT_TRUE(nextLine(*phones.first, "activated"));
    ASSERT_TRUE(roundTrip(*phones.second));

    phones.second->requestHandoff("mouse");
    const auto offer = nextLine(*phones.first, "control_handoff_offer");
    ASSERT_TRUE(offer);
    const auto suspended = nextLine(*phones.first, "suspended");
    ASSERT_TRUE(suspended);
    EXPECT_EQ((*suspended)["reason"], "control_handoff");
    const auto result = runTask(phones.second->nextMatching(
        [](const Json& line) { return line.value("kind", std::string()) == "control_handoff_result" && line.value("result", std::string()) == "accepted"; }));
    ASSERT_TRUE(result);
    const auto activated = nextLine(*phones.second, "activated");
    ASSERT_TRUE(activated) << phones.second->lastError();
    EXPECT_EQ((*activated)["mode"], "mouse");
    EXPECT_EQ(h.host->currentControlOwnerName(), "Second");
    EXPECT_FALSE(phones.first->closed());
}

TEST(LanHostDispatch, CapabilityOrderAndForeignSessions)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    auto phones = pairTwo(h, false);
    {
        h.host->renewInvite();
        auto early = makePhone(h, h.ownerPhone(), 0, "Early");
        HelloOptions hello;
        hello.deviceTrust = false;
        ASSERT_TRUE(pairPhone(h, *early, hello));
        early->announceControlHandoff();
        EXPECT_TRUE(lineClosed(*early)) << "handoff before activation denials is forbidden";
    }
    {
        phones.first->sendFrame("heartbeat", Json::object(),
                                phonesim::FrameOverrides{.session = phones.second->sessionId()});
        EXPECT_TRUE(lineClosed(*phones.first)) << "a frame of another phone's session";
    }
    {
        phones.second->announceRemoteSignals();
        phones.second->sendJson({{"kind", "remote_signal_ready"}, {"extra", true}});
        EXPECT_TRUE(lineClosed(*phones.second));
    }
}

TEST(LanHostDispatch, PauseAndResume)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    auto phone = mousePhone(h);
    ASSERT_TRUE(phone);
    const std::string before = phone->epoch();

    h.host->setInputPaused(true);
    h.host->setInputPaused(true);
    EXPECT_TRUE(h.host->inputPaused());
    const auto paused = nextLine(*phone, "suspended");
    ASSERT_TRUE(paused);
    EXPECT_EQ((*paused)["reason"], "host_paused");
    EXPECT_NE((*paused)["epoch"], before);
    const auto sent = h.port.attempts.size();

    phone->mouseDelta(10, 10);
    const auto beat = phone->heartbeat();
    const auto answer = nextLine(*phone, "heartbeat");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Json{{"kind", "heartbeat"}, {"active", false}, {"seq", beat}}));
    phone->activate("mouse");
    const auto refused = nextLine(*phone, "suspended");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, (Json{{"kind", "suspended"}, {"reason", "host_paused"}}));
    EXPECT_EQ(h.port.attempts.size(), sent) << "nothing reached the desktop while paused";
    EXPECT_EQ(phone->countOfKind("suspended"), 2u) << "pausing twice told the phone once";

    h.host->setInputPaused(false);
    const auto resumed = nextLine(*phone, "suspended");
    ASSERT_TRUE(resumed);
    EXPECT_EQ((*resumed)["reason"], "host_resumed");
    EXPECT_EQ((*resumed)["epoch"], (*paused)["epoch"]);
    phone->activate("mouse");
    EXPECT_TRUE(nextLine(*phone, "activated"));
}

TEST(LanHostDispatch, DeviceRecheckAndTrustQuery)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    h.approval = LanHostHarness::Approval::allow; // not remembered
    auto phone = makePhone(h, h.ownerPhone());
    ASSERT_TRUE(pairPhone(h, *phone));

    const std::string id = phone->sendTrustQuery();
    const auto state = nextLine(*phone, "device_trust_state");
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, (Json{{"kind", "device_trust_state"}, {"id", id}, {"grant", nullptr}}));
    EXPECT_FALSE(h.host->trustStatus(phone->sessionId()));

    phone->sendDeviceRecheck();
    ASSERT_TRUE(nextLine(*phone, "device_rechallenge"));
    ASSERT_TRUE(nextLine(*phone, "device_rechecked"));

    // During a recheck (the phone does not answer) heartbeats pass and input closes the line.
    phone->setProofFault(phonesim::ProofFault::silent);
    phone->sendDeviceRecheck();
    ASSERT_TRUE(nextLine(*phone, "device_rechallenge"));
    EXPECT_TRUE(roundTrip(*phone));
    phone->sendTrustQuery();
    EXPECT_TRUE(lineClosed(*phone)) << "no trust query during a recheck";
}

TEST(LanHostDispatch, RecheckWhileActiveAndTrustQueryWithAGrant)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    auto phone = makePhone(h, h.ownerPhone());
    ASSERT_TRUE(pairPhone(h, *phone)); // remembered
    const auto grantWire = phonesim::PhoneSim::grantWire(h.clock.wallMillis() + 86'400'000, {"keyboard", "mouse"});
    phone->sendTrustQuery(grantWire);
    const auto state = nextLine(*phone, "device_trust_state");
    ASSERT_TRUE(state);
    ASSERT_TRUE((*state)["grant"].is_object());
    EXPECT_EQ((*state)["grant"]["modes"], Json::array({"gamepad", "keyboard", "mouse"}));
    const auto agreed = h.host->trustStatus(phone->sessionId());
    ASSERT_TRUE(agreed);
    EXPECT_EQ(agreed->modes(), (ControlModes{ControlMode::mouse, ControlMode::keyboard}));

    phone->activate("keyboard");
    ASSERT_TRUE(nextLine(*phone, "activated"));
    phone->sendDeviceRecheck();
    EXPECT_TRUE(lineClosed(*phone)) << "no recheck while active";
}

// A trust query is answered with the grant while the device proof is fresh; a later one is answered
// as for a phone without a grant, stores nothing and keeps the line; a recheck refreshes the proof.
TEST(LanHostDispatch, LateTrustQueryIsAnsweredWithoutAGrantAndTheLineStays)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    auto phone = makePhone(h, h.ownerPhone());
    ASSERT_TRUE(pairPhone(h, *phone)); // remembered; the proof was verified just now
    const std::int64_t provedAt = h.clock.wallMillis();
    auto query = [&](std::int64_t afterMillis) {
        h.advance((provedAt + afterMillis - h.clock.wallMillis()) * 1000, 1'000'000);
        const std::string id = phone->sendTrustQuery();
        auto state = nextLine(*phone, "device_trust_state");
        EXPECT_TRUE(state) << "no answer at " << afterMillis << " ms";
        if (state) {
            EXPECT_EQ((*state)["id"], id);
        }
        return state ? (*state)["grant"] : Json("none");
    };

    const Json early = query(10'000);
    ASSERT_TRUE(early.is_object()) << early.dump();
    EXPECT_EQ(early["modes"], Json::array({"gamepad", "keyboard", "mouse"}));
    const auto stored = h.store.value(h.trust->key());

    const Json late = query(31'000);
    EXPECT_TRUE(late.is_null()) << late.dump();
    EXPECT_FALSE(h.host->trustStatus(phone->sessionId()));
    EXPECT_EQ(h.store.value(h.trust->key()), stored) << "the late query stored nothing";
    EXPECT_TRUE(roundTrip(*phone)) << "the line stays open";
    EXPECT_FALSE(phone->closed());

    phone->sendDeviceRecheck();
    ASSERT_TRUE(nextLine(*phone, "device_rechecked"));
    phone->sendTrustQuery();
    const auto refreshed = nextLine(*phone, "device_trust_state");
    ASSERT_TRUE(refreshed);
    EXPECT_TRUE((*refreshed)["grant"].is_object()) << "a fresh proof resolves the grant again";
}

TEST(LanHostDispatch, ControllerStatesAndForceFeedbackPacing)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    auto phone = makePhone(h, h.ownerPhone());
    HelloOptions hello;
    hello.deviceTrust = false;
    ASSERT_TRUE(pairPhone(h, *phone, hello));
    const auto activation = phone->activate("gamepad", phonesim::ActivateOptions{.feedback = true});
    const auto activated = nextLine(*phone, "activated");
    ASSERT_TRUE(activated);
    EXPECT_EQ(keysOf(*activated), (std::vector<std::string>{"kind", "mode", "seq", "gameFeedbackAvailable", "player",
                                                            "shortcutsEnabled"}));
    EXPECT_EQ((*activated)["player"], 1);
    EXPECT_EQ((*activated)["gameFeedbackAvailable"], true);
    EXPECT_EQ((*activated)["shortcutsEnabled"], false);

    const auto writes = h.driver->writes.size();
    phone->gamepadState(0.5, 0, 0, 0, 0, 1, 0x1000);
    ASSERT_TRUE(roundTrip(*phone));
    EXPECT_GT(h.driver->writes.size(), writes);

    // A level of 0.5 goes out at most every 100 ms; its return to 0 goes out once.
    HarnessFeedback::level = 0.5;
    h.advance(300'000, 50'000);
    ASSERT_TRUE(roundTrip(*phone));
    auto feedback = phone->receivedOfKind("game_feedback");
    ASSERT_EQ(feedback.size(), 3u);
    EXPECT_EQ(keysOf(feedback[0]), (std::vector<std::string>{"kind", "activation", "power", "available"}));
    EXPECT_EQ(feedback[0]["activation"], activation);
    EXPECT_DOUBLE_EQ(feedback[0]["power"].get<double>(), 0.5);
    HarnessFeedback::level = 0.0;
    h.advance(50'000);
    h.advance(50'000);
    ASSERT_TRUE(roundTrip(*phone));
    feedback = phone->receivedOfKind("game_feedback");
    ASSERT_EQ(feedback.size(), 4u);
    EXPECT_DOUBLE_EQ(feedback[3]["power"].get<double>(), 0.0);
    EXPECT_EQ(feedback[3]["available"], true);

    // Suspending releases the controller.
    phone->suspend();
    ASSERT_TRUE(nextLine(*phone, "suspended"));
    EXPECT_TRUE(h.gamepad->leases().empty());
}

TEST(LanHostDispatch, ShortcutChordsBecomeKeyTransitions)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    auto phone = mousePhone(h);
    ASSERT_TRUE(phone);
    phone->mouseShortcut("back", true, {"Alt", "ArrowLeft"});
    ASSERT_TRUE(roundTrip(*phone));
    EXPECT_EQ(h.sink->pressedKeys(), (std::vector<std::string>{"Alt", "ArrowLeft"}));
    phone->mouseShortcut("back", false, {"Alt", "ArrowLeft"});
    ASSERT_TRUE(roundTrip(*phone));
    EXPECT_TRUE(h.sink->pressedKeys().empty());
}

TEST(LanHostDispatch, RefusedInputStopsTheWholeHost)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    auto phones = pairTwo(h, false);
    phones.first->activate("mouse");
    ASSERT_TRUE(nextLine(*phones.first, "activated"));
    h.port.refuse = RecordingInputPort::refusing("move 3,0");
    phones.first->mouseDelta(3, 0);
    EXPECT_TRUE(lineClosed(*phones.first));
    EXPECT_TRUE(lineClosed(*phones.second)) << "every phone goes with the host";
    EXPECT_TRUE(h.waitFor([&] { return !h.host->listening(); }));
    EXPECT_EQ(h.host->lastError(), "input_failed");
}

TEST(LanHostStop, FailingReleaseLeavesCleanupPendingUntilARetry)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    auto phone = makePhone(h, h.ownerPhone());
    HelloOptions hello;
    hello.deviceTrust = false;
    ASSERT_TRUE(pairPhone(h, *phone, hello));
    phone->activate("keyboard");
    ASSERT_TRUE(nextLine(*phone, "activated"));
    phone->key("A", true);
    ASSERT_TRUE(roundTrip(*phone));
    ASSERT_EQ(h.sink->pressedKeys(), std::vector<std::string>{"A"});

    h.port.refuse = RecordingInputPort::refusing("key 65 up");
    EXPECT_EQ(h.stop(), "input_cleanup_pending");
    EXPECT_EQ(h.host->lastError(), "input_cleanup_pending");
    EXPECT_FALSE(h.host->listening());
    EXPECT_TRUE(lineClosed(*phone));

    h.port.refuse = nullptr;
    EXPECT_EQ(h.stop(), "");
    EXPECT_EQ(h.host->lastError(), std::nullopt);
    EXPECT_TRUE(h.sink->pressedKeys().empty());
    const auto log = h.port.log();
    EXPECT_EQ(log.back(), "key 65 up");
}

} // namespace
} // namespace quenlo::test
