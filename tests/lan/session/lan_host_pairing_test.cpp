// Pairing with the session host over real TLS with a simulated phone: the online hello with the
// pairing code, the approval dialog, the device-trust proof and remembering, the welcome, and the
// refusals of the online and offline hellos; the offline hello of a remembered phone and its lease.
#include "core/random_id.h"
#include "support/host_phone.h"

#include <QSslServer>

#include <gtest/gtest.h>

#include <functional>

namespace quenlo::test {
namespace {

using phonesim::HelloOptions;
using phonesim::OfflineHelloOptions;
using phonesim::PhoneSim;

std::size_t countEvents(const LanHostHarness& h, const std::string& code)
{
    const auto& events = h.diagnostics.events();
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.code == code; }));
}

TEST(LanHostPairing, PairProveRememberAndWelcome)
{
    LanHostHarness h;
    LanHostHarness::Options options;
    options.wifiAddresses = true;
    h.makeHost(options);
    h.start();
    auto phone = makePhone(h, h.ownerPhone(), 0, "Ayşe'nin telefonu");
    const auto welcome = pairPhone(h, *phone);
    ASSERT_TRUE(welcome) << phone->lastError();

    EXPECT_EQ(keysOf(*welcome),
              (std::vector<std::string>{"kind", "fileControl", "remoteSignalV1", "activationDenialsV1", "handoffV1",
                                        "feedbackV1", "shortcutsV1", "v", "session", "epoch", "modes", "deviceRecheck",
                                        "deviceTrustSync", "keyboardFeatures", "hostName", "inputPaused", "hostId"}));
    EXPECT_EQ((*welcome)["modes"], Json::array({"mouse", "keyboard", "gamepad"}));
    EXPECT_EQ((*welcome)["keyboardFeatures"], Json::array({"right_alt"}));
    EXPECT_EQ((*welcome)["handoffV1"], true);
    EXPECT_EQ((*welcome)["hostName"], "Test PC");
    EXPECT_EQ((*welcome)["inputPaused"], false);
    EXPECT_EQ((*welcome)["fileControl"]["session"], (*welcome)["session"]);
    EXPECT_TRUE(isRandomId((*welcome)["session"].get<std::string>()));
    EXPECT_TRUE(isRandomId((*welcome)["epoch"].get<std::string>()));

    // The dialog saw the phone's name, the account's e-mail and the phrase the phone shows.
    ASSERT_EQ(h.approvalRequests.size(), 1u);
    const auto& request = h.approvalRequests.front();
    EXPECT_EQ(request.name, "Ayşe'nin telefonu");
    EXPECT_EQ(request.email, h.ownerEmail);
    EXPECT_EQ(request.phrase, phone->phrase());
    EXPECT_EQ(request.phrase.size(), 8u);
    EXPECT_EQ(request.phrase.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_FALSE(request.guest);
    EXPECT_TRUE(static_cast<bool>(request.remember));

    // Proved and remembered.
    EXPECT_EQ(phone->proofsSent(), 1);
    EXPECT_EQ(phone->hostProofValid(), true);
    EXPECT_EQ(h.rememberCalls, 1);
    EXPECT_FALSE(h.host->rememberFailed());
    const auto grants = runTask(h.trust->list());
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].pin, phone->identity().fingerprint());
    EXPECT_EQ(grants[0].modes, (ControlModes{ControlMode::mouse, ControlMode::keyboard, ControlMode::gamepad}));

    const auto phones = h.host->phones();
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(phones[0].id, phone->sessionId());
    EXPECT_EQ(phones[0].name, "Ayşe'nin telefonu");
    EXPECT_FALSE(phones[0].active);
    for (const char* event : {"transportReached", "helloReceived", "awaitingApproval", "paired"})
        EXPECT_EQ(countEvents(h, event), 1u) << event;
    EXPECT_EQ(h.host->invite().used(), true) << "the code cannot pair another phone";
}

TEST(LanHostPairing, FramesReachTheSinkAndSilenceSuspends)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    auto phone = makePhone(h, h.ownerPhone());
    const auto welcome = pairPhone(h, *phone);
    ASSERT_TRUE(welcome);

    const auto activation = phone->activate("mouse");
    const auto activated = nextLine(*phone, "activated");
    ASSERT_TRUE(activated);
    EXPECT_EQ(keysOf(*activated), (std::vector<std::string>{"kind", "mode", "seq"}));
    EXPECT_EQ((*activated)["mode"], "mouse");
    EXPECT_EQ((*activated)["seq"], activation);
    phone->mouseDelta(5, -3);
    phone->button("left", true);
    phone->button("left", false);
    const auto beat = phone->heartbeat();
    const auto answer = nextLine(*phone, "heartbeat");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Json{{"kind", "heartbeat"}, {"active", true}, {"seq", beat}}));
    const auto log = h.port.log();
    EXPECT_NE(std::find(log.begin(), log.end(), "move 5,-3"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "left down"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "left up"), log.end());
    EXPECT_EQ(h.host->currentControlOwnerName(), "Test Phone");
    EXPECT_TRUE(h.host->phones()[0].active);

    // 400 ms without a frame: the session is fenced with a new epoch, not before.
    const std::string epoch = phone->epoch();
    h.advance(350'000);
    EXPECT_TRUE(h.host->phones()[0].active) << "still active 350 ms after the last frame";
    EXPECT_EQ(phone->countOfKind("suspended"), 0u);
    h.advance(100'000);
    const auto suspended = nextLine(*phone, "suspended");
    ASSERT_TRUE(suspended);
    EXPECT_EQ((*suspended)["reason"], "timeout");
    EXPECT_NE((*suspended)["epoch"], epoch);
    EXPECT_TRUE(isRandomId((*suspended)["epoch"].get<std::string>()));
    EXPECT_TRUE(h.waitFor([&] { return !h.host->phones()[0].active; }));

    // A frame of the old epoch is dropped without an answer; the new epoch works.
    phone->sendFrame("heartbeat", Json::object(), phonesim::FrameOverrides{.epoch = epoch});
    phone->heartbeat();
    const auto after = nextLine(*phone, "heartbeat");
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["active"], false);
    EXPECT_EQ(phone->countOfKind("heartbeat"), 2u);
    EXPECT_FALSE(phone->closed());
}

TEST(LanHostPairing, ProtocolMismatchIsTheOnlyRefusalTold)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    auto phone = makePhone(h, h.ownerPhone());
    connectPhone(*phone);
    HelloOptions hello;
    hello.code = h.host->invite().code();
    hello.set = {{"v", 2}};
    phone->sendHello(hello);
    const auto mismatch = nextLine(*phone, "protocol_mismatch");
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(*mismatch, (Json{{"kind", "protocol_mismatch"}, {"supported", 1}}));
    EXPECT_TRUE(lineClosed(*phone));
    EXPECT_EQ(countEvents(h, "protocolMismatch"), 1u);
    EXPECT_TRUE(h.host->invite().available()) << "a mismatch costs no try";

    // "v" as the text "1" is an invalid hello: closed without a word.
    auto other = makePhone(h, h.ownerPhone());
    connectPhone(*other);
    hello.set = {{"v", "1"}};
    other->sendHello(hello);
    EXPECT_TRUE(lineClosed(*other));
    EXPECT_EQ(other->countOfKind("protocol_mismatch"), 0u);
    EXPECT_EQ(other->received().size(), 0u);
}

TEST(LanHostPairing, FiveBadTriesSpendTheCode)
{
    // Hellos refused before the account lookup, each made from the current code: every one costs
    // the code a try, whatever was wrong with it.
    struct Case {
        std::string name;
        std::function<std::vector<HelloOptions>(const std::string& code)> bad;
    };
    const Case cases[] = {
        {"five wrong codes",
         [](const std::string& code) {
             std::vector<HelloOptions> bad(5);
             for (std::size_t i = 0; i < bad.size(); ++i) {
                 // The last digit moved on by 1 to 5.
                 bad[i].code = code;
                 bad[i].code.back() = static_cast<char>('0' + (code.back() - '0' + 1 + static_cast<int>(i)) % 10);
             }
             return bad;
         }},
        {"wrong code, malformed device id, empty name, name with a tab, long token",
         [](const std::string& code) {
             std::vector<HelloOptions> bad(5, HelloOptions{.code = code});
             bad[0].code = code == "111111111" ? "222222222" : "111111111";
             bad[1].deviceId = std::string(48, 'G');
             bad[2].name = "";
             bad[3].name = "bad\tname";
             bad[4].token = std::string(4097, 'x');
             return bad;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LanHostHarness h;
        h.makeHost();
        h.start();
        const std::string code = h.host->invite().code();
        for (auto hello : c.bad(code)) {
            hello.deviceTrust = false;
            auto phone = makePhone(h, h.ownerPhone());
            connectPhone(*phone);
            phone->sendHello(hello);
            EXPECT_TRUE(lineClosed(*phone));
            EXPECT_EQ(phone->countOfKind("pending"), 0u);
        }
        EXPECT_EQ(countEvents(h, "invalidInvite"), 5u);
        EXPECT_FALSE(h.host->invite().available());
        EXPECT_TRUE(h.accounts.callsOf("lookup").size() == 1u) << "no refused hello reached the account service";

        auto late = makePhone(h, h.ownerPhone());
        HelloOptions right;
        right.code = code;
        right.deviceTrust = false;
        EXPECT_FALSE(pairPhone(h, *late, right));
        EXPECT_TRUE(lineClosed(*late));
        EXPECT_EQ(late->countOfKind("pending"), 0u) << "the right code after five bad tries";
        EXPECT_TRUE(h.approvalRequests.empty());

        h.host->renewInvite();
        auto renewed = makePhone(h, h.ownerPhone());
        right.code = h.host->invite().code();
        EXPECT_TRUE(pairPhone(h, *renewed, right));
    }
}

// The online hello takes a name holding U+007F (only the offline hello refuses it). Such a name
// cannot go into a handoff offer: the phone's own request ends its own line, and nothing else.
TEST(LanHostPairing, OnlineNameWithDeleteIsWelcomedAndItsHandoffStaysItsOwn)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    auto owner = makePhone(h, h.ownerPhone(), 0, "Owner");
    auto odd = makePhone(h, h.ownerPhone(), 0, "Odd\x7fname");
    for (auto* phone : {owner.get(), odd.get()}) {
        h.host->renewInvite();
        HelloOptions hello;
        hello.deviceTrust = false;
        ASSERT_TRUE(pairPhone(h, *phone, hello));
        phone->announceActivationDenials();
        phone->announceControlHandoff();
    }
    EXPECT_EQ(h.host->invite().failures(), 0);
    EXPECT_EQ(countEvents(h, "invalidInvite"), 0u);
    ASSERT_EQ(h.host->phones().size(), 2u);
    EXPECT_EQ(h.host->phones()[1].name, "Odd\x7fname");

    owner->setOfferPolicy(phonesim::OfferPolicy::accept);
    owner->activate("mouse");
    ASSERT_TRUE(nextLine(*owner, "activated"));
    odd->heartbeat();
    owner->heartbeat();
    odd->requestHandoff("mouse");
    EXPECT_TRUE(lineClosed(*odd));
    const auto seq = owner->heartbeat();
    const auto answer = runTask(owner->nextMatching([seq](const Json& line) {
        return line.value("kind", std::string()) == "heartbeat" && line.value("seq", 0) == seq;
    }));
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["active"], true) << "the owner keeps control";
    EXPECT_EQ(owner->countOfKind("control_handoff_offer"), 0u);
    EXPECT_FALSE(owner->closed());
    EXPECT_EQ(h.host->currentControlOwnerName(), "Owner");
}

TEST(LanHostPairing, ApprovalAfterFortyFiveSecondsHasNoEffect)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    h.approval = LanHostHarness::Approval::manual;
    auto phone = makePhone(h, h.ownerPhone());
    connectPhone(*phone);
    HelloOptions hello;
    hello.code = h.host->invite().code();
    phone->sendHello(hello);
    ASSERT_TRUE(nextLine(*phone, "pending"));
    ASSERT_TRUE(h.waitFor([&] { return h.pendingApprovals.size() == 1; }));

    h.advance(44'900'000, 500'000);
    EXPECT_FALSE(phone->closed());
    h.advance(200'000);
    EXPECT_TRUE(lineClosed(*phone));
    // The dialog was dismissed with a refusal when the line went away; a late "allow" changes nothing.
    EXPECT_TRUE(h.pendingApprovals.front().answer.isDone());
    h.answerApproval(true);
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(h.host->phones().empty());
    EXPECT_EQ(phone->countOfKind("welcome"), 0u);
    EXPECT_EQ(phone->countOfKind("device_challenge"), 0u);
}

TEST(LanHostPairing, ALineDuringTheApprovalClosesTheConnection)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    h.approval = LanHostHarness::Approval::manual;
    auto phone = makePhone(h, h.ownerPhone());
    connectPhone(*phone);
    phone->sendHello(HelloOptions{.code = h.host->invite().code()});
    ASSERT_TRUE(nextLine(*phone, "pending"));
    ASSERT_TRUE(h.waitFor([&] { return h.pendingApprovals.size() == 1; }));
    phone->sendJson({{"kind", "activation_denials_ready"}});
    EXPECT_TRUE(lineClosed(*phone));
    EXPECT_TRUE(h.pendingApprovals.front().answer.isDone()) << "the dialog closed with the line";
}

TEST(LanHostPairing, FifthApprovedPhoneIsRefusedByTheGuard)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    std::vector<std::unique_ptr<PhoneSim>> phones;
    for (int i = 0; i < 5; ++i) {
        h.host->renewInvite();
        auto phone = makePhone(h, h.ownerPhone(), 0, "Phone " + std::to_string(i));
        HelloOptions hello;
        hello.deviceTrust = false;
        const auto welcome = pairPhone(h, *phone, hello);
        if (i < 4) {
            EXPECT_TRUE(welcome) << i;
        } else {
            EXPECT_FALSE(welcome);
            EXPECT_TRUE(lineClosed(*phone));
            EXPECT_EQ(h.approvalRequests.size(), 5u) << "refused after the approval";
        }
        phones.push_back(std::move(phone));
    }
    EXPECT_EQ(h.host->phones().size(), 4u);
}

TEST(LanHostPairing, AccountRefusals)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    const auto unverified = h.addAccount("unverified@example.com", false);
    auto phone = makePhone(h, unverified);
    EXPECT_FALSE(pairPhone(h, *phone));
    EXPECT_TRUE(lineClosed(*phone));
    EXPECT_EQ(countEvents(h, "emailUnverified"), 1u);

    const auto guest = h.addAccount("guest@example.com");
    auto guestPhone = makePhone(h, guest);
    EXPECT_FALSE(pairPhone(h, *guestPhone));
    EXPECT_EQ(countEvents(h, "accountMismatch"), 1u);

    auto badToken = makePhone(h, LanHostHarness::PhoneAccount{h.ownerUid, "not-a-token", h.ownerEmail});
    EXPECT_FALSE(pairPhone(h, *badToken));
    EXPECT_EQ(countEvents(h, "accountLookupFailed"), 1u);
    EXPECT_TRUE(h.approvalRequests.empty());
    EXPECT_TRUE(h.host->invite().available()) << "account refusals came before the code was spent";
}

TEST(LanHostPairing, GuestsPlayWithAControllerOnly)
{
    LanHostHarness h;
    LanHostHarness::Options options;
    options.allowGuests = true;
    options.wifiAddresses = true;
    h.makeHost(options);
    h.start();
    auto phone = makePhone(h, h.addAccount("guest@example.com"));
    const auto welcome = pairPhone(h, *phone);
    ASSERT_TRUE(welcome);
    EXPECT_EQ((*welcome)["modes"], Json::array({"gamepad"}));
    EXPECT_EQ((*welcome)["handoffV1"], false);
    EXPECT_EQ((*welcome)["shortcutsV1"], false);
    EXPECT_EQ((*welcome)["keyboardFeatures"], Json::array());
    EXPECT_FALSE(welcome->contains("fileControl"));
    ASSERT_EQ(h.approvalRequests.size(), 1u);
    EXPECT_TRUE(h.approvalRequests[0].guest);
    EXPECT_FALSE(static_cast<bool>(h.approvalRequests[0].remember));
    EXPECT_EQ(h.rememberCalls, 0);

    phone->announceActivationDenials();
    phone->announceControlHandoff();
    EXPECT_TRUE(lineClosed(*phone)) << "a gamepad-only guest may not take part in handoffs";
}

TEST(LanHostPairing, WithoutDeviceTrustThereIsNoProofNorFileControl)
{
    LanHostHarness h;
    LanHostHarness::Options options;
    options.wifiAddresses = true;
    h.makeHost(options);
    h.start();
    auto phone = makePhone(h, h.ownerPhone());
    HelloOptions hello;
    hello.deviceTrust = false;
    hello.accountRenewal = true;
    const auto welcome = pairPhone(h, *phone, hello);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(phone->countOfKind("device_challenge"), 0u);
    for (const char* key : {"deviceRecheck", "deviceTrustSync", "fileControl", "accountRenewalEpoch"})
        EXPECT_FALSE(welcome->contains(key)) << key;
    EXPECT_FALSE(static_cast<bool>(h.approvalRequests[0].remember));
}

TEST(LanHostPairing, ProofFaultsAndNamesRefused)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    for (auto fault : {phonesim::ProofFault::corruptSignature, phonesim::ProofFault::wrongScope,
                       phonesim::ProofFault::silent}) {
        h.host->renewInvite();
        auto phone = makePhone(h, h.ownerPhone());
        phone->setProofFault(fault);
        connectPhone(*phone);
        phone->sendHello(HelloOptions{.code = h.host->invite().code()});
        if (fault == phonesim::ProofFault::silent) {
            ASSERT_TRUE(nextLine(*phone, "device_challenge"));
            h.advance(8'100'000, 500'000);
        }
        EXPECT_TRUE(lineClosed(*phone));
        EXPECT_EQ(phone->countOfKind("welcome"), 0u);
    }
    EXPECT_EQ(h.rememberCalls, 0);
    EXPECT_TRUE(runTask(h.trust->list()).empty());
}

TEST(LanHostPairing, ForgettingAPhoneClosesItsLine)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    auto proved = makePhone(h, h.ownerPhone(), 0, "Proved");
    ASSERT_TRUE(pairPhone(h, *proved));
    h.host->renewInvite();
    auto other = makePhone(h, h.ownerPhone(), 1, "Other");
    ASSERT_TRUE(pairPhone(h, *other));

    EXPECT_THROW(h.host->disconnectTrustedDevice("not a pin"), FormatError);
    std::string pin = proved->identity().fingerprint();
    for (auto& c : pin)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    h.host->disconnectTrustedDevice(pin.substr(0, 2) + ":" + pin.substr(2));
    EXPECT_TRUE(lineClosed(*proved));
    EXPECT_FALSE(other->closed());
    EXPECT_EQ(h.host->phones().size(), 1u);

    h.host->disconnect(other->sessionId());
    EXPECT_TRUE(lineClosed(*other));
}

TEST(LanHostPairing, RememberFailureStillPairs)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    h.failRemember = true;
    auto phone = makePhone(h, h.ownerPhone());
    ASSERT_TRUE(pairPhone(h, *phone));
    EXPECT_TRUE(h.host->rememberFailed());
}

// Remembers a phone with identity `identity` and closes its line.
void rememberPhone(LanHostHarness& h, int identity)
{
    auto phone = makePhone(h, h.ownerPhone(), identity);
    ASSERT_TRUE(pairPhone(h, *phone));
    ASSERT_EQ(runTask(h.trust->list()).size(), 1u);
    phone->disconnect();
    ASSERT_TRUE(h.waitFor([&] { return h.host->phones().empty(); }));
}

TEST(LanHostOfflineHello, RememberedPhoneReconnectsAndRevokingClosesAtTheNextTick)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    rememberPhone(h, 0);

    auto phone = makePhone(h, h.ownerPhone(), 0, "Remembered");
    connectPhone(*phone);
    OfflineHelloOptions hello;
    hello.offlineModes = Json::array({"keyboard", "mouse"});
    phone->sendOfflineHello(hello);
    const auto welcome = nextLine(*phone, "welcome", 10000);
    ASSERT_TRUE(welcome) << phone->lastError();
    EXPECT_EQ(keysOf(*welcome),
              (std::vector<std::string>{"kind", "remoteSignalV1", "activationDenialsV1", "handoffV1", "feedbackV1",
                                        "shortcutsV1", "v", "session", "epoch", "offline", "modes",
                                        "keyboardFeatures", "hostName", "inputPaused", "hostId"}));
    EXPECT_EQ((*welcome)["modes"], Json::array({"mouse", "keyboard"}));
    EXPECT_EQ(h.approvalRequests.size(), 2u) << "the desktop user approves again";
    EXPECT_EQ(h.approvalRequests.back().email, h.ownerEmail);
    EXPECT_FALSE(static_cast<bool>(h.approvalRequests.back().remember));

    // The lease is checked on every tick; revoking the grant ends the line at the next one.
    h.advance(100'000);
    EXPECT_FALSE(phone->closed());
    runTask(h.trust->revoke(phone->identity().fingerprint()));
    EXPECT_FALSE(phone->closed());
    h.advance(50'000);
    EXPECT_TRUE(lineClosed(*phone));
    EXPECT_TRUE(h.waitFor([&] { return h.host->phones().empty(); }));
}

TEST(LanHostOfflineHello, AnOfflineLeaseOutlivesTheOwnersWindowOnAnOnlineHost)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    rememberPhone(h, 0);
    // The account service is out of reach from now on, so the owner's window cannot move.
    h.connectionAccount = []() -> QCoro::Task<auth::AccountSession> {
        return []() -> QCoro::Task<auth::AccountSession> {
            throw auth::AuthFailure("network_error");
            co_return auth::AccountSession("", "", "", false, std::nullopt, {});
        }();
    };
    auto phone = makePhone(h, h.ownerPhone(), 0);
    connectPhone(*phone);
    phone->sendOfflineHello(OfflineHelloOptions{});
    ASSERT_TRUE(nextLine(*phone, "welcome", 10000));
    h.advance(1805LL * kMicrosPerSecond, 1'000'000);
    EXPECT_TRUE(h.host->listening());
    EXPECT_FALSE(phone->closed());

    // Once the remembered phone goes, nothing holds the host any more.
    phone->disconnect();
    h.advance(100'000);
    EXPECT_TRUE(h.waitFor([&] { return !h.host->listening(); }));
    EXPECT_EQ(h.host->lastError(), "reauth_required");
}

TEST(LanHostOfflineHello, HostStartedOfflineTakesOnlyRememberedPhones)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    rememberPhone(h, 0);
    EXPECT_EQ(h.stop(), "");

    h.makeHost();
    h.start(auth::OfflineAccountIdentity{h.ownerUid, h.ownerEmail, h.clock.wallMillis() + 60'000});
    ASSERT_TRUE(h.host->listening());
    auto online = makePhone(h, h.ownerPhone(), 1);
    HelloOptions hello;
    hello.deviceTrust = false;
    EXPECT_FALSE(pairPhone(h, *online, hello));
    EXPECT_TRUE(lineClosed(*online));

    auto offline = makePhone(h, h.ownerPhone(), 0);
    connectPhone(*offline);
    offline->sendOfflineHello(OfflineHelloOptions{});
    ASSERT_TRUE(nextLine(*offline, "welcome", 10000));

    // The offline identity's expiry ends the host, whatever its phones hold.
    h.advance(61LL * kMicrosPerSecond, 1'000'000);
    EXPECT_TRUE(h.waitFor([&] { return !h.host->listening(); }));
    EXPECT_EQ(h.host->lastError(), "reauth_required");
    EXPECT_TRUE(lineClosed(*offline));
}

TEST(LanHostOfflineHello, Refusals)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    rememberPhone(h, 0);
    const auto other = h.addAccount("other@example.com");

    struct Case {
        std::string name;
        OfflineHelloOptions hello;
    };
    std::vector<Case> cases(6);
    cases[0].name = "seventh key";
    cases[0].hello.set = {{"extra", 1}};
    cases[1].name = "another account";
    cases[1].hello.uid = other.uid;
    cases[2].name = "name with DEL";
    cases[2].hello.name = "bad\x7fname";
    cases[3].name = "repeated modes";
    cases[3].hello.offlineModes = Json::array({"gamepad", "gamepad"});
    cases[4].name = "no modes";
    cases[4].hello.offlineModes = Json::array();
    cases[5].name = "unknown mode";
    cases[5].hello.offlineModes = Json::array({"mouse", "pen"});
    for (const auto& c : cases) {
        auto phone = makePhone(h, h.ownerPhone(), 0);
        connectPhone(*phone);
        phone->sendOfflineHello(c.hello);
        EXPECT_TRUE(lineClosed(*phone)) << c.name;
        EXPECT_EQ(phone->countOfKind("welcome"), 0u) << c.name;
    }
    EXPECT_EQ(h.approvalRequests.size(), 1u) << "no refused offline hello reached the dialog";

    // A phone that was never remembered has no grant.
    auto stranger = makePhone(h, h.ownerPhone(), 1);
    connectPhone(*stranger);
    stranger->sendOfflineHello(OfflineHelloOptions{});
    EXPECT_TRUE(lineClosed(*stranger));
}

TEST(LanHostOfflineHello, RefusedThroughTheRelayTunnel)
{
    LanHostHarness h;
    LanHostHarness::Options options;
    options.wifiAddresses = true;
    h.makeHost(options);
    h.start();
    rememberPhone(h, 0);

    // A stand-in for the relay tunnel's loopback TLS server, handing each connection to the host.
    QSslServer relay;
    QSslConfiguration configuration = h.identity.context();
    configuration.setPeerVerifyMode(QSslSocket::QueryPeer);
    relay.setSslConfiguration(configuration);
    ASSERT_TRUE(relay.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&relay, &QSslServer::pendingConnectionAvailable, &relay, [&]() {
        while (relay.hasPendingConnections())
            h.host->acceptTunnel(qobject_cast<QSslSocket*>(relay.nextPendingConnection()));
    });

    phonesim::PhoneSimOptions tunnelled = makePhone(h, h.ownerPhone(), 0)->options();
    tunnelled.port = relay.serverPort();
    PhoneSim offline(tunnelled);
    connectPhone(offline);
    offline.sendOfflineHello(OfflineHelloOptions{});
    EXPECT_TRUE(lineClosed(offline));

    // An online hello through the tunnel pairs, but gets no file control.
    h.host->renewInvite();
    PhoneSim online(tunnelled);
    const auto welcome = pairPhone(h, online);
    ASSERT_TRUE(welcome);
    EXPECT_FALSE(welcome->contains("fileControl"));
    EXPECT_TRUE(welcome->contains("deviceRecheck"));
}

} // namespace
} // namespace quenlo::test
