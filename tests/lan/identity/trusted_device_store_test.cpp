#include "cloud/local_account_erase.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/random_id.h"
#include "core/storage/storage_keys.h"
#include "fake_account_lookup.h"
#include "fakes/fake_encrypted_store.h"
#include "lan/identity/trusted_device_store.h"
#include "support/fake_clock.h"
#include "support/run_task.h"
#include "test_identities.h"

#include <gtest/gtest.h>

namespace quenlo::lan {
namespace {

using quenlo::test::FakeEncryptedStore;
using quenlo::test::runTask;
using quenlo::test::StoreOp;

constexpr std::int64_t kTrustedNow = 1'800'000'000'000;
constexpr std::int64_t kTrustedSecond = 1000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kTrustedDay = 86'400'000;
constexpr std::int64_t kUs = 1000; // microseconds per millisecond
const std::string kTrustedScope = accountScopeString("web-api-key");
const std::string kTrustedUid = "owner-uid";
const std::string kToken = "owner-id-token";

std::string pinOf(int n)
{
    std::string pin = sha256Hex(QByteArray::number(n));
    return pin;
}

class TrustStoreTest : public ::testing::Test {
protected:
    quenlo::test::FakeClock clock{kTrustedNow};
    FakeEncryptedStore encrypted;
    SecureSessionVault vault{encrypted};
    fx::FakeAccountLookup api{kTrustedScope, &clock};
    HostIdentity host = fx::hostIdentityAt(kTrustedNow, 0);
    TrustedDeviceStore store{vault, api, host, DeviceTrustRole::host, kTrustedUid, clock};
    const std::string key = kTrustedScope + ".trustedDevices.host." + accountKeySuffix(kTrustedUid);

    TrustStoreTest() { api.accounts[kToken] = {kTrustedUid, true}; }

    // A proof result as the exchange gives it, for the phone with this pin.
    VerifiedDevicePeer peerFor(const std::string& pin, std::int64_t verifiedAt, std::int64_t certExpires = kTrustedNow + 365 * kTrustedDay)
    {
        return VerifiedDevicePeer{DeviceTrustContext(host.fingerprint(), pin, kTrustedScope, kTrustedUid), DeviceTrustRole::phone,
                                  verifiedAt, certExpires};
    }
    VerifiedDevicePeer freshPeer(const std::string& pin) { return peerFor(pin, clock.wallMillis()); }

    void approve(const VerifiedDevicePeer& peer, ControlModes modes = {ControlMode::mouse, ControlMode::keyboard})
    {
        runTask(store.approve(kToken, std::move(modes), peer, [] { return true; }), clock);
    }
    bool approveFails(const VerifiedDevicePeer& peer, std::function<bool()> wanted = [] { return true; },
                      std::string token = kToken, ControlModes modes = {ControlMode::mouse})
    {
        return failsUnavailable(store.approve(std::move(token), std::move(modes), peer, std::move(wanted)));
    }
    template <typename T>
    bool failsUnavailable(QCoro::Task<T> task)
    {
        try {
            runTask(std::move(task), clock);
            return false;
        } catch (const DeviceTrustUnavailable& e) {
            EXPECT_STREQ(e.what(), "Device trust unavailable");
            return true;
        }
    }
    std::vector<TrustedDeviceGrant> list() { return runTask(store.list(), clock); }
    std::optional<TrustedDeviceGrant> resolve(const VerifiedDevicePeer& peer)
    {
        return runTask(store.resolve(peer), clock);
    }
    Json storedRecord() { return parseJsonStrict(*encrypted.value(key)); }

    static Json grantJson(const std::string& pin, std::int64_t verified, std::int64_t expires,
                          std::optional<std::int64_t> revoked = std::nullopt, Json modes = Json::array({"mouse"}))
    {
        Json g = Json::object();
        g["pin"] = pin;
        g["verified"] = verified;
        g["expires"] = expires;
        g["revoked"] = revoked ? Json(*revoked) : Json(nullptr);
        g["modes"] = std::move(modes);
        return g;
    }
    Json recordJson(Json peers, std::int64_t clockValue = kTrustedNow - kHour)
    {
        Json r = Json::object();
        r["v"] = 1;
        r["project"] = kTrustedScope;
        r["user"] = kTrustedUid;
        r["role"] = "host";
        r["local"] = host.fingerprint();
        r["clock"] = clockValue;
        r["peers"] = std::move(peers);
        return r;
    }
};

TEST_F(TrustStoreTest, KeyAndConstruction)
{
    EXPECT_EQ(store.key(), key);
    EXPECT_EQ(TrustedDeviceStore(vault, api, host, DeviceTrustRole::phone, kTrustedUid, clock).key(),
              kTrustedScope + ".trustedDevices.phone." + accountKeySuffix(kTrustedUid));
    for (const std::string& bad : {std::string(), std::string(257, 'u'), std::string("a\tb")})
        EXPECT_THROW(TrustedDeviceStore(vault, api, host, DeviceTrustRole::host, bad, clock), DeviceTrustUnavailable);
    EXPECT_NO_THROW(TrustedDeviceStore(vault, api, host, DeviceTrustRole::host, std::string(256, 'u'), clock));
}

// The whole road of a remembered phone, with the real exchange and a test phone identity.
TEST_F(TrustStoreTest, ChallengeProofApproveResolveLeaseRevoke)
{
    fx::TestPhone phone(kTrustedNow, 5);
    auto verify = [&]() {
        HostDeviceHandshake handshake(host, phone.offer(randomId()), kTrustedScope, kTrustedUid, clock);
        const std::string nonce = handshake.challenge()["nonce"];
        Json proof = Json::object();
        proof["kind"] = "device_proof";
        proof["signature"] = phone.sign(handshake.context(), DeviceTrustRole::phone, nonce);
        auto peer = handshake.verify(proof);
        EXPECT_TRUE(peer);
        return *peer;
    };

    VerifiedDevicePeer peer = verify();
    EXPECT_TRUE(list().empty());
    approve(peer);
    std::vector<TrustedDeviceGrant> grants = list();
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].pin, phone.fingerprint());
    EXPECT_EQ(grants[0].verified, peer.verifiedAt);
    EXPECT_EQ(grants[0].expires, peer.verifiedAt + 30 * kTrustedDay);
    EXPECT_EQ(grants[0].modes, (ControlModes{ControlMode::mouse, ControlMode::keyboard}));
    EXPECT_EQ(dumpJson(storedRecord()),
              dumpJson(recordJson(Json::array({grantJson(phone.fingerprint(), peer.verifiedAt, peer.verifiedAt + 30 * kTrustedDay,
                                                         std::nullopt, Json::array({"keyboard", "mouse"}))}),
                                  clock.wallMillis())));

    // Resolution is tied to a fresh proof: within 30 seconds only.
    clock.advanceMillis(29 * kTrustedSecond);
    auto resolved = resolve(peer);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, grants[0]);
    clock.advanceMillis(kTrustedSecond);
    EXPECT_TRUE(failsUnavailable(store.resolve(peer))) << "30 seconds after the proof";

    // An offline lease of a fresh proof: the requested modes the grant holds.
    int closes = 0;
    auto lease = runTask(TrustedOfflineLease::open(std::nullopt, [&] { ++closes; }, verify(), store,
                                                   {ControlMode::mouse, ControlMode::gamepad}),
                         clock);
    EXPECT_EQ(lease->modes(), ControlModes{ControlMode::mouse});
    EXPECT_EQ(lease->end(), grants[0].expires);
    EXPECT_TRUE(lease->valid());
    clock.advanceMillis(10 * kTrustedDay); // both clocks
    EXPECT_TRUE(lease->valid());
    EXPECT_TRUE(runTask(lease->refresh(), clock));

    // The wall clock alone goes back a second: the lease ends and closes the line once.
    clock.setWall(clock.wallMillis() - kTrustedSecond);
    EXPECT_FALSE(lease->valid());
    EXPECT_FALSE(lease->valid());
    EXPECT_EQ(closes, 1);
    clock.setWall(clock.wallMillis() + kTrustedSecond);

    // Revocation ends a running lease and blocks the phone.
    auto second = runTask(TrustedOfflineLease::open(std::nullopt, [&] { ++closes; }, verify(), store,
                                                    {ControlMode::keyboard}),
                          clock);
    EXPECT_TRUE(second->valid());
    runTask(store.revoke(phone.fingerprint()), clock);
    EXPECT_FALSE(second->valid());
    EXPECT_EQ(closes, 2);
    grants = list();
    ASSERT_EQ(grants.size(), 1u) << "a revoked grant stays in the record";
    EXPECT_EQ(grants[0].revoked, clock.wallMillis());
    EXPECT_FALSE(resolve(verify())) << "revoked";
    EXPECT_TRUE(failsUnavailable(
        TrustedOfflineLease::open(std::nullopt, [] {}, verify(), store, {ControlMode::keyboard})));
}

TEST_F(TrustStoreTest, LeaseBindsBothClocksAndTheLimit)
{
    const std::string pin = pinOf(1);
    approve(freshPeer(pin));
    auto open = [&](std::optional<std::int64_t> limit, int* closes) {
        return runTask(TrustedOfflineLease::open(limit, [closes] { ++*closes; }, freshPeer(pin), store,
                                                 {ControlMode::mouse}),
                       clock);
    };

    // A limit one hour ahead ends the lease after an hour although the grant runs for 30 days.
    int closes = 0;
    auto limited = open(clock.wallMillis() + kHour, &closes);
    EXPECT_EQ(limited->end(), clock.wallMillis() + kHour);
    clock.advanceMillis(kHour - 1);
    EXPECT_TRUE(limited->valid());
    clock.advanceMillis(1);
    EXPECT_FALSE(limited->valid());
    EXPECT_EQ(closes, 1);

    // The monotonic clock passes the end while the wall clock is held back: the lease ends.
    closes = 0;
    auto mono = open(clock.wallMillis() + kHour, &closes);
    const std::int64_t wall = clock.wallMillis();
    clock.advanceMillis(30 * 60 * kTrustedSecond);
    EXPECT_TRUE(mono->valid());
    const std::int64_t lastWall = clock.wallMillis();
    clock.advanceMillis(31 * 60 * kTrustedSecond);
    clock.setWall(lastWall); // the wall clock did not move (set back by the user)
    EXPECT_LT(clock.wallMillis(), wall + kHour);
    EXPECT_FALSE(mono->valid());
    EXPECT_EQ(closes, 1);

    // The wall clock alone passes the end while the monotonic clock has not.
    closes = 0;
    clock.setWall(clock.wallMillis());
    auto wallBound = open(clock.wallMillis() + kHour, &closes);
    clock.setWall(clock.wallMillis() + kHour);
    EXPECT_FALSE(wallBound->valid());
    EXPECT_EQ(closes, 1);

    // close() ends a lease without running the close action.
    closes = 0;
    auto closed = open(std::nullopt, &closes);
    EXPECT_TRUE(closed->close());
    EXPECT_FALSE(closed->valid());
    EXPECT_EQ(closes, 0);

    // No common mode, or a limit already past, refuses the lease.
    EXPECT_TRUE(failsUnavailable(
        TrustedOfflineLease::open(std::nullopt, [] {}, freshPeer(pin), store, {ControlMode::gamepad})));
    EXPECT_TRUE(failsUnavailable(TrustedOfflineLease::open(clock.wallMillis(), [] {}, freshPeer(pin), store,
                                                           {ControlMode::mouse})));
}

TEST_F(TrustStoreTest, RefreshSeesAReapprovedGrant)
{
    const std::string pin = pinOf(2);
    approve(freshPeer(pin));
    int closes = 0;
    auto lease = runTask(TrustedOfflineLease::open(std::nullopt, [&] { ++closes; }, freshPeer(pin), store,
                                                   {ControlMode::mouse}),
                         clock);
    // Two refreshes at once share one run.
    auto both = [&]() -> QCoro::Task<std::pair<bool, bool>> {
        auto a = lease->refresh();
        auto b = lease->refresh();
        bool x = co_await std::move(a);
        bool y = co_await std::move(b);
        co_return std::make_pair(x, y);
    };
    encrypted.clearCalls();
    encrypted.setDeferred(true);
    EXPECT_EQ(runTask(both(), clock), std::make_pair(true, true));
    EXPECT_EQ(encrypted.count(StoreOp::read, key), 1u);
    encrypted.setDeferred(false);

    clock.advanceMillis(kTrustedSecond);
    approve(freshPeer(pin)); // a new proof and consent: a new grant from a later verification
    EXPECT_TRUE(lease->valid()) << "valid() checks the revision and clocks, not the record";
    EXPECT_FALSE(runTask(lease->refresh(), clock));
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(lease->valid());

    // A grant that lost a leased mode also ends the lease on refresh.
    auto second = runTask(TrustedOfflineLease::open(std::nullopt, [] {}, freshPeer(pin), store,
                                                    {ControlMode::keyboard}),
                          clock);
    clock.advanceMillis(kTrustedSecond);
    runTask(store.approve(kToken, {ControlMode::mouse}, freshPeer(pin), [] { return true; }), clock);
    EXPECT_FALSE(runTask(second->refresh(), clock));
}

TEST_F(TrustStoreTest, GrantNeverOutlivesEitherCertificate)
{
    const std::string pinA = pinOf(3), pinB = pinOf(4);
    approve(peerFor(pinA, clock.wallMillis(), clock.wallMillis() + 3 * kTrustedDay));
    EXPECT_EQ(list()[0].expires, clock.wallMillis() + 3 * kTrustedDay);

    // A host certificate that ends tomorrow.
    HostIdentity ending = fx::hostIdentityAt(kTrustedNow - 364 * kTrustedDay, 1);
    TrustedDeviceStore endingStore(vault, api, ending, DeviceTrustRole::host, kTrustedUid, clock);
    VerifiedDevicePeer peer{DeviceTrustContext(ending.fingerprint(), pinB, kTrustedScope, kTrustedUid), DeviceTrustRole::phone,
                            clock.wallMillis(), kTrustedNow + 365 * kTrustedDay};
    runTask(endingStore.approve(kToken, {ControlMode::mouse}, peer, [] { return true; }), clock);
    auto grants = runTask(endingStore.list(), clock);
    ASSERT_EQ(grants.size(), 1u) << "the other identity's grants read as none";
    EXPECT_EQ(grants[0].expires, ending.validUntil());
    EXPECT_LE(ending.validUntil() - clock.wallMillis(), kTrustedDay);
}

TEST_F(TrustStoreTest, ThirtyTwoGrantsAtMost)
{
    Json peers = Json::array();
    for (int i = 0; i < 32; ++i) {
        const std::int64_t verified = kTrustedNow - 40 * kTrustedDay + i;
        // Expired and revoked grants count too.
        peers.push_back(grantJson(pinOf(100 + i), verified, verified + 30 * kTrustedDay,
                                  i % 2 ? std::optional<std::int64_t>(verified + 1) : std::nullopt));
    }
    encrypted.set(key, dumpJson(recordJson(peers)));
    EXPECT_EQ(list().size(), 32u);
    EXPECT_TRUE(approveFails(freshPeer(pinOf(999))));
    EXPECT_EQ(list().size(), 32u);

    // One of the 32 (not revoked) approved again replaces its own grant.
    approve(freshPeer(pinOf(100)));
    auto grants = list();
    ASSERT_EQ(grants.size(), 32u);
    EXPECT_EQ(grants.back().pin, pinOf(100));
    EXPECT_EQ(grants.back().verified, clock.wallMillis());
}

TEST_F(TrustStoreTest, RevocationBlocksOlderProofsOnly)
{
    const std::string pin = pinOf(5);
    VerifiedDevicePeer first = freshPeer(pin);
    approve(first);
    VerifiedDevicePeer sameMoment = freshPeer(pin); // verified at the revocation's millisecond
    runTask(store.revoke(pin), clock);
    EXPECT_TRUE(approveFails(sameMoment));
    EXPECT_TRUE(approveFails(first));

    clock.advanceMillis(1);
    VerifiedDevicePeer fresh = freshPeer(pin);
    approve(fresh);
    auto grants = list();
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].verified, fresh.verifiedAt);
    EXPECT_FALSE(grants[0].revoked);

    // A pin that is not stored still rewrites the record (its clock moves) and changes no grant.
    clock.advanceMillis(5 * kTrustedSecond);
    const Json before = storedRecord();
    runTask(store.revoke(pinOf(6)), clock);
    const Json after = storedRecord();
    EXPECT_EQ(after["peers"], before["peers"]);
    EXPECT_EQ(after["clock"], clock.wallMillis());
    EXPECT_NE(after["clock"], before["clock"]);

    // A malformed pin fails at once and changes nothing, the revision included.
    const auto revision = store.revision();
    try {
        runTask(store.revoke("xyz"), clock);
        ADD_FAILURE();
    } catch (const FormatError& e) {
        EXPECT_EQ(e.code(), "invalid_fingerprint");
    }
    EXPECT_EQ(store.revision(), revision);
    // An upper-case pin with colons is normalised.
    std::string spaced;
    for (std::size_t i = 0; i < 64; i += 2)
        spaced += (i ? ":" : "") + pin.substr(i, 2);
    for (auto& c : spaced)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    runTask(store.revoke(spaced), clock);
    EXPECT_TRUE(list()[0].revoked);
}

TEST_F(TrustStoreTest, ClockSetBackRefusesUntilItPassesTheStoredClock)
{
    const std::string pin = pinOf(7);
    approve(freshPeer(pin));
    const std::int64_t written = clock.wallMillis();
    clock.setWall(written - kHour);
    EXPECT_TRUE(failsUnavailable(store.list()));
    EXPECT_TRUE(failsUnavailable(store.resolve(freshPeer(pin))));
    EXPECT_TRUE(approveFails(freshPeer(pin)));
    EXPECT_TRUE(failsUnavailable(store.revoke(pin)));
    EXPECT_FALSE(runTask(store.resetUnreadable(), clock)) << "the clock guard is not a broken record";
    EXPECT_TRUE(encrypted.value(key));

    clock.setWall(written);
    EXPECT_EQ(list().size(), 1u);
}

TEST_F(TrustStoreTest, UnreadableRecordsFailEveryOperationUntilReset)
{
    const std::int64_t v = kTrustedNow - kTrustedDay;
    auto peers33 = Json::array();
    for (int i = 0; i < 33; ++i)
        peers33.push_back(grantJson(pinOf(200 + i), v, v + kTrustedDay));
    auto withPeer = [&](Json peer) { return dumpJson(recordJson(Json::array({std::move(peer)}))); };
    Json fourKeys = grantJson(pinOf(8), v, v + kTrustedDay);
    fourKeys.erase("modes");
    Json noRevoked = grantJson(pinOf(8), v, v + kTrustedDay);
    noRevoked.erase("revoked");
    Json upperPin = grantJson(pinOf(8), v, v + kTrustedDay);
    upperPin["pin"] = std::string(64, 'A');
    Json revokedAfterClock = grantJson(pinOf(8), v, v + kTrustedDay, kTrustedNow);
    Json project = recordJson(Json::array());
    project["project"] = "quenlo.auth.v1.other";
    Json sevenPlus = recordJson(Json::array());
    sevenPlus["extra"] = 1;
    std::string longRecord = dumpJson(recordJson(Json::array()));
    longRecord.insert(longRecord.size() - 1, std::string(131073 - longRecord.size(), ' '));

    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"33 peers", dumpJson(recordJson(peers33))},
        {"peer with four keys", withPeer(fourKeys)},
        {"peer without revoked", withPeer(noRevoked)},
        {"expiry 30 days and 1 ms after verification", withPeer(grantJson(pinOf(8), v - 30 * kTrustedDay, v + 1))},
        {"expiry not after verification", withPeer(grantJson(pinOf(8), v, v))},
        {"pin equal to local", withPeer(grantJson(host.fingerprint(), v, v + kTrustedDay))},
        {"upper-case pin", withPeer(upperPin)},
        {"repeated pin", dumpJson(recordJson(Json::array({grantJson(pinOf(8), v, v + kTrustedDay), grantJson(pinOf(8), v, v + kTrustedDay)})))},
        {"revoked after clock", withPeer(revokedAfterClock)},
        {"verified after clock", withPeer(grantJson(pinOf(8), kTrustedNow - 10, kTrustedNow + kTrustedDay))},
        {"unknown mode", withPeer(grantJson(pinOf(8), v, v + kTrustedDay, std::nullopt, Json::array({"pen"})))},
        {"repeated mode", withPeer(grantJson(pinOf(8), v, v + kTrustedDay, std::nullopt, Json::array({"mouse", "mouse"})))},
        {"no modes", withPeer(grantJson(pinOf(8), v, v + kTrustedDay, std::nullopt, Json::array()))},
        {"other project", dumpJson(project)},
        {"eighth key", dumpJson(sevenPlus)},
        {"131073 characters", longRecord},
        {"not JSON", "{"},
    };
    const std::string pin = pinOf(8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        encrypted.set(key, c.text);
        EXPECT_TRUE(failsUnavailable(store.list()));
        EXPECT_TRUE(failsUnavailable(store.resolve(freshPeer(pin))));
        EXPECT_TRUE(approveFails(freshPeer(pin)));
        EXPECT_TRUE(failsUnavailable(store.revoke(pin)));
        EXPECT_EQ(*encrypted.value(key), c.text) << "refusals change nothing";
        // The reset replaces only this unreadable record; then the account starts over.
        EXPECT_TRUE(runTask(store.resetUnreadable(), clock));
        EXPECT_FALSE(encrypted.value(key));
        EXPECT_TRUE(list().empty());
    }
    // A readable record, and a missing one, are left alone by the reset.
    encrypted.set(key, dumpJson(recordJson(Json::array({grantJson(pin, v, v + kTrustedDay)}))));
    EXPECT_FALSE(runTask(store.resetUnreadable(), clock));
    EXPECT_EQ(list().size(), 1u);
    encrypted.set(key, dumpJson(recordJson(Json::array())));
    const std::string exact = [&] {
        std::string text = dumpJson(recordJson(Json::array()));
        text.insert(text.size() - 1, std::string(131072 - text.size(), ' '));
        return text;
    }();
    encrypted.set(key, exact);
    EXPECT_TRUE(list().empty()) << "131072 characters still read";
}

TEST_F(TrustStoreTest, AnotherHostIdentityReadsAsNoGrants)
{
    approve(freshPeer(pinOf(9)));
    HostIdentity renewed = fx::hostIdentityAt(kTrustedNow, 2);
    TrustedDeviceStore after(vault, api, renewed, DeviceTrustRole::host, kTrustedUid, clock);
    EXPECT_TRUE(runTask(after.list(), clock).empty());
    EXPECT_EQ(storedRecord()["peers"].size(), 1u) << "the record still holds the grant until the next write";
    VerifiedDevicePeer peer{DeviceTrustContext(renewed.fingerprint(), pinOf(10), kTrustedScope, kTrustedUid), DeviceTrustRole::phone,
                            clock.wallMillis(), kTrustedNow + kTrustedDay};
    runTask(after.approve(kToken, {ControlMode::mouse}, peer, [] { return true; }), clock);
    EXPECT_EQ(storedRecord()["local"], renewed.fingerprint());
    EXPECT_EQ(storedRecord()["peers"].size(), 1u);
}

TEST_F(TrustStoreTest, ApproveChecksTheOwnerAndTheProof)
{
    const std::string pin = pinOf(11);
    api.accounts["unverified"] = {kTrustedUid, false};
    api.accounts["other"] = {"someone-else", true};
    api.failures["down"] = "network_error";
    EXPECT_TRUE(approveFails(freshPeer(pin), [] { return true; }, "unverified"));
    EXPECT_TRUE(approveFails(freshPeer(pin), [] { return true; }, "other"));
    EXPECT_TRUE(approveFails(freshPeer(pin), [] { return true; }, "down"));
    EXPECT_TRUE(approveFails(freshPeer(pin), [] { return true; }, ""));
    EXPECT_TRUE(approveFails(freshPeer(pin), [] { return true; }, std::string(4097, 't')));
    EXPECT_TRUE(approveFails(freshPeer(pin), [] { return true; }, kToken, {}));
    EXPECT_TRUE(approveFails(peerFor(pin, clock.wallMillis() - 30 * kTrustedSecond)));
    EXPECT_TRUE(approveFails(peerFor(pin, clock.wallMillis() + 1)));
    EXPECT_TRUE(approveFails(peerFor(pin, clock.wallMillis(), clock.wallMillis())));
    // Another account, another scope, another host identity.
    EXPECT_TRUE(approveFails(VerifiedDevicePeer{DeviceTrustContext(host.fingerprint(), pin, kTrustedScope, "intruder"),
                                                DeviceTrustRole::phone, clock.wallMillis(), kTrustedNow + kTrustedDay}));
    EXPECT_TRUE(approveFails(VerifiedDevicePeer{DeviceTrustContext(host.fingerprint(), pin, "other-scope", kTrustedUid),
                                                DeviceTrustRole::phone, clock.wallMillis(), kTrustedNow + kTrustedDay}));
    EXPECT_TRUE(approveFails(VerifiedDevicePeer{DeviceTrustContext(std::string(64, 'e'), pin, kTrustedScope, kTrustedUid),
                                                DeviceTrustRole::phone, clock.wallMillis(), kTrustedNow + kTrustedDay}));
    // The phone-role store never approves or resolves.
    TrustedDeviceStore phoneRole(vault, api, host, DeviceTrustRole::phone, kTrustedUid, clock);
    EXPECT_TRUE(failsUnavailable(phoneRole.approve(kToken, {ControlMode::mouse}, freshPeer(pin), [] { return true; })));
    EXPECT_FALSE(encrypted.value(key));
    EXPECT_FALSE(encrypted.value(phoneRole.key()));

    // A lookup that takes 29 seconds still fits; one that takes 30 does not.
    api.delays[kToken] = 29 * kTrustedSecond * kUs;
    runTask(store.approve(kToken, {ControlMode::mouse}, freshPeer(pin), [] { return true; }), clock);
    api.delays[kToken] = 30 * kTrustedSecond * kUs;
    EXPECT_TRUE(approveFails(freshPeer(pinOf(12))));
}

TEST_F(TrustStoreTest, StillWantedIsAskedAfterEveryWait)
{
    for (int refuseAt = 1; refuseAt <= 3; ++refuseAt) {
        SCOPED_TRACE(refuseAt);
        int asked = 0;
        EXPECT_TRUE(approveFails(freshPeer(pinOf(13)), [&] { return ++asked != refuseAt; }));
        EXPECT_EQ(asked, refuseAt);
        EXPECT_FALSE(encrypted.value(key));
    }
    int asked = 0;
    runTask(store.approve(kToken, {ControlMode::mouse}, freshPeer(pinOf(13)), [&] { return ++asked > 0; }), clock);
    EXPECT_EQ(asked, 3);
}

TEST_F(TrustStoreTest, RevocationOrErasureMeanwhileFailsRunningOperations)
{
    const std::string pin = pinOf(14);
    // A revocation while the owner's token is being looked up.
    api.duringLookup = [&] {
        auto revoking = store.revoke(pinOf(15));
        (void)revoking;
    };
    EXPECT_TRUE(approveFails(freshPeer(pin)));
    EXPECT_TRUE(list().empty());

    approve(freshPeer(pin));
    // An erasure queued behind a resolve that already noted the revision.
    encrypted.setDeferred(true);
    auto erase = [&]() -> QCoro::Task<std::optional<TrustedDeviceGrant>> {
        auto resolving = store.resolve(freshPeer(pin));
        auto erasing = TrustedDeviceStore::eraseAccount(vault, kTrustedScope, kTrustedUid);
        co_await std::move(erasing);
        co_return co_await std::move(resolving);
    };
    TrustedDeviceStore phoneRole(vault, api, host, DeviceTrustRole::phone, kTrustedUid, clock);
    encrypted.set(phoneRole.key(), "anything");
    EXPECT_TRUE(failsUnavailable(erase()));
    EXPECT_FALSE(encrypted.value(key));
    EXPECT_FALSE(encrypted.value(phoneRole.key()));

    // A failed deletion fails the erase.
    encrypted.set(key, "x");
    encrypted.fail({StoreOp::remove, key});
    EXPECT_TRUE(failsUnavailable(TrustedDeviceStore::eraseAccount(vault, kTrustedScope, kTrustedUid)));
}

// The local erase of a deleted account while an approval of a phone is under way: the approval
// fails and writes nothing after the erase removed the record, wherever it was when the erase began.
TEST_F(TrustStoreTest, AnApprovalRunningDuringTheLocalAccountEraseWritesNothingAfterIt)
{
    enum class At { tokenLookup, recordRead };
    for (At at : {At::tokenLookup, At::recordRead}) {
        SCOPED_TRACE(at == At::tokenLookup ? "erase during the token lookup" : "erase during the record read");
        encrypted.setDeferred(false);
        approve(freshPeer(pinOf(20))); // a phone remembered before
        ASSERT_TRUE(encrypted.value(key));
        encrypted.setDeferred(true);
        encrypted.clearCalls();

        std::optional<QCoro::Task<bool>> erasing;
        auto startErase = [&] { erasing.emplace(cloud::eraseLocalAccount(encrypted, kTrustedScope, kTrustedUid)); };
        if (at == At::tokenLookup)
            api.duringLookup = startErase;
        else
            encrypted.holdNext(StoreOp::read, key);
        auto approving = store.approve(kToken, {ControlMode::mouse}, freshPeer(pinOf(21)), [] { return true; });
        if (at == At::recordRead) {
            ASSERT_TRUE(quenlo::test::pumpUntil([&] { return encrypted.heldCount() == 1; }));
            startErase();
            encrypted.releaseHeld(true);
        }
        EXPECT_TRUE(failsUnavailable(std::move(approving)));
        ASSERT_TRUE(erasing.has_value());
        EXPECT_TRUE(runTask(std::move(*erasing), clock));

        EXPECT_FALSE(encrypted.value(key)) << "the approval wrote after the erase";
        const auto& calls = encrypted.calls();
        std::size_t lastRemove = 0;
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i].key == key && calls[i].op == StoreOp::remove)
                lastRemove = i + 1;
        ASSERT_GT(lastRemove, 0u);
        for (std::size_t i = lastRemove; i < calls.size(); ++i)
            EXPECT_FALSE(calls[i].key == key && calls[i].op == StoreOp::write);
        EXPECT_TRUE(list().empty());
    }
}

TEST_F(TrustStoreTest, StoreFailuresBecomeDeviceTrustUnavailable)
{
    approve(freshPeer(pinOf(16)));
    const std::string before = *encrypted.value(key);
    encrypted.fail({StoreOp::read, key});
    EXPECT_TRUE(failsUnavailable(store.list()));
    encrypted.fail({StoreOp::write, key, 1, "secure_store_io_failed"});
    EXPECT_TRUE(failsUnavailable(store.revoke(pinOf(16))));
    EXPECT_EQ(*encrypted.value(key), before);
    EXPECT_EQ(list().size(), 1u) << "a failure does not block the queue";
}

} // namespace
} // namespace quenlo::lan
