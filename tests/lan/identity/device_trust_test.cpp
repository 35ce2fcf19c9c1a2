#include "core/crypto.h"
#include "core/errors.h"
#include "core/random_id.h"
#include "lan/identity/device_trust.h"
#include "support/fake_clock.h"
#include "test_identities.h"

#include <gtest/gtest.h>

namespace quenlo::lan {
namespace {

constexpr std::int64_t kTrustNow = 1'800'000'000'000;
constexpr std::int64_t kTrustDay = 86'400'000;
constexpr std::int64_t kSecondUs = 1'000'000;
const std::string kTrustScope = "quenlo.auth.v1." + std::string(64, 'c');
const std::string kTrustUid = "uid-0001";

std::string trustFailCode(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const QuenloError& e) {
        return e.code();
    }
    return "no failure";
}

TEST(DeviceTrustContext, ChecksAndNormalises)
{
    const std::string host(64, 'a'), phone(64, 'b');
    std::string upperColons;
    for (int i = 0; i < 32; ++i)
        upperColons += (i ? ":" : "") + std::string("BB");
    DeviceTrustContext context(host, upperColons, kTrustScope, kTrustUid);
    EXPECT_EQ(context.phoneFingerprint(), phone);

    EXPECT_EQ(trustFailCode([&] { DeviceTrustContext(host, host, kTrustScope, kTrustUid); }), "distinct_device_keys_required");
    EXPECT_EQ(trustFailCode([&] { DeviceTrustContext(host, upperColons.substr(3), kTrustScope, kTrustUid); }), "invalid_fingerprint");
    for (const std::string& bad : {std::string(), std::string(257, 'x'), std::string("a\nb"), std::string("a\x1f")}) {
        EXPECT_EQ(trustFailCode([&] { DeviceTrustContext(host, phone, bad, kTrustUid); }), "invalid_trust_context");
        EXPECT_EQ(trustFailCode([&] { DeviceTrustContext(host, phone, kTrustScope, bad); }), "invalid_trust_context");
    }
    EXPECT_EQ(trustFailCode([&] { DeviceTrustContext(host, phone, std::string(256, 'x'), kTrustUid); }), "no failure");
    // 256 UTF-16 units of a two-byte letter pass; characters, not bytes, are counted.
    std::string turkish;
    for (int i = 0; i < 256; ++i)
        turkish += "\xC4\x9F"; // ğ
    EXPECT_EQ(trustFailCode([&] { DeviceTrustContext(host, phone, kTrustScope, turkish); }), "no failure");
}

TEST(DeviceTrustContext, SignedMessageIsTheExactCompactArray)
{
    DeviceTrustContext context(std::string(64, 'a'), std::string(64, 'b'), "scope \"q\"\\", "\xC3\xBC" "id");
    const std::string nonce(48, '7');
    const QByteArray message = context.message(DeviceTrustRole::phone, nonce);
    const std::string expected = "[\"quenlo-device-trust/1\",1,\"scope \\\"q\\\"\\\\\",\"\xC3\xBC" "id\",\"" +
                                 std::string(64, 'a') + "\",\"" + std::string(64, 'b') + "\",\"phone\",\"" + nonce +
                                 "\"]";
    EXPECT_EQ(message.toStdString(), expected);
    std::string hostExpected = expected;
    hostExpected.replace(hostExpected.find("\"phone\""), 7, "\"host\"");
    EXPECT_EQ(context.message(DeviceTrustRole::host, nonce).toStdString(), hostExpected);
    for (const std::string& bad : {std::string(47, 'a'), std::string(48, 'A'), std::string(49, 'a'), std::string()})
        EXPECT_EQ(trustFailCode([&] { context.message(DeviceTrustRole::host, bad); }), "invalid_trust_nonce");
}

class DeviceTrustExchange : public ::testing::Test {
protected:
    quenlo::test::FakeClock clock{kTrustNow};
    HostIdentity host = fx::hostIdentityAt(kTrustNow, 0);
    fx::TestPhone phone{kTrustNow, 5};
    std::string phoneNonce = randomId();

    HostDeviceHandshake handshake(const Json& offer) { return HostDeviceHandshake(host, offer, kTrustScope, kTrustUid, clock); }
    static Json proof(const std::string& signature)
    {
        Json message = Json::object();
        message["kind"] = "device_proof";
        message["signature"] = signature;
        return message;
    }
};

TEST_F(DeviceTrustExchange, ChallengeProofVerifyEndToEnd)
{
    HostDeviceHandshake exchange = handshake(phone.offer(phoneNonce));
    Json challenge = exchange.challenge();
    ASSERT_TRUE(hasExactKeys(challenge, {"kind", "nonce", "signature"}));
    EXPECT_EQ(challenge["kind"], "device_challenge");
    const std::string hostNonce = challenge["nonce"];
    EXPECT_TRUE(isRandomId(hostNonce));
    const std::string hostSignature = challenge["signature"];
    EXPECT_EQ(hostSignature.size(), 344u);

    // The phone checks the computer's signature over its own nonce with the pinned certificate.
    const DeviceTrustContext& context = exchange.context();
    EXPECT_EQ(context.hostFingerprint(), host.fingerprint());
    EXPECT_EQ(context.phoneFingerprint(), phone.fingerprint());
    EXPECT_TRUE(fx::TestPhone::verifyHostChallenge(context, host.certificate(), phoneNonce, hostSignature));
    EXPECT_FALSE(fx::TestPhone::verifyHostChallenge(context, host.certificate(), hostNonce, hostSignature));

    clock.advance(29 * kSecondUs);
    auto peer = exchange.verify(proof(phone.sign(context, DeviceTrustRole::phone, hostNonce)));
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->context == context);
    EXPECT_EQ(peer->role, DeviceTrustRole::phone);
    EXPECT_EQ(peer->verifiedAt, clock.wallMillis());
    EXPECT_EQ(peer->certificateExpires, phone.notAfter());
}

TEST_F(DeviceTrustExchange, OfferRefusals)
{
    auto with = [&](const std::function<void(Json&)>& change) {
        Json offer = phone.offer(phoneNonce);
        change(offer);
        return trustFailCode([&] { handshake(offer); });
    };
    EXPECT_EQ(with([](Json&) {}), "no failure");
    EXPECT_EQ(with([](Json& o) { o["extra"] = 1; }), "invalid_device_offer");
    EXPECT_EQ(with([](Json& o) { o["v"] = 2; }), "invalid_device_offer");
    EXPECT_EQ(with([](Json& o) { o["v"] = "1"; }), "invalid_device_offer");
    EXPECT_EQ(with([](Json& o) { o["v"] = 1.0; }), "invalid_device_offer");
    EXPECT_EQ(with([](Json& o) { o.erase("nonce"); }), "invalid_device_offer");
    EXPECT_EQ(trustFailCode([&] { handshake(Json::array()); }), "invalid_device_offer");
    EXPECT_EQ(with([](Json& o) { o["certificate"] = ""; }), "invalid_device_certificate");
    EXPECT_EQ(with([](Json& o) { o["certificate"] = 5; }), "invalid_device_certificate");
    EXPECT_EQ(with([](Json& o) { o["certificate"] = "not a certificate"; }), "invalid_device_certificate");
    EXPECT_EQ(with([&](Json& o) {
                  std::string cert = phone.certificate();
                  o["certificate"] = cert + std::string(4097 - cert.size(), '\n');
              }),
              "invalid_device_certificate");
    EXPECT_EQ(with([&](Json& o) {
                  std::string cert = phone.certificate();
                  o["certificate"] = cert + std::string(4096 - cert.size(), '\n');
              }),
              "no failure");
    EXPECT_EQ(with([&](Json& o) {
                  std::string upper = phoneNonce;
                  for (auto& c : upper)
                      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                  o["nonce"] = upper == phoneNonce ? std::string(48, 'A') : upper;
              }),
              "invalid_device_nonce");
    EXPECT_EQ(with([](Json& o) { o["nonce"] = std::string(47, 'a'); }), "invalid_device_nonce");
    // A phone that presents the computer's own certificate.
    EXPECT_EQ(with([&](Json& o) { o["certificate"] = host.certificate(); }), "distinct_device_keys_required");
}

TEST_F(DeviceTrustExchange, DeliberateFaultsGiveNothing)
{
    auto flipUnusedBits = [](std::string sig) {
        // 256 bytes end in "X==": the last data character carries 4 unused bits.
        const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const auto index = alphabet.find(sig[341]);
        sig[341] = alphabet[index ^ 1];
        return sig;
    };
    struct Case {
        const char* name;
        std::function<Json(HostDeviceHandshake&, const std::string& hostNonce)> proof;
        std::int64_t waitUs = 0;
    };
    std::vector<Case> cases = {
        {"wrong role", [&](HostDeviceHandshake& h, const std::string& n) {
             return proof(phone.sign(h.context(), DeviceTrustRole::host, n));
         }},
        {"own nonce", [&](HostDeviceHandshake& h, const std::string&) {
             return proof(phone.sign(h.context(), DeviceTrustRole::phone, phoneNonce));
         }},
        {"343 characters", [&](HostDeviceHandshake& h, const std::string& n) {
             return proof(phone.sign(h.context(), DeviceTrustRole::phone, n).substr(0, 343));
         }},
        {"345 characters", [&](HostDeviceHandshake& h, const std::string& n) {
             return proof(phone.sign(h.context(), DeviceTrustRole::phone, n) + "=");
         }},
        {"no padding", [&](HostDeviceHandshake& h, const std::string& n) {
             return proof(phone.sign(h.context(), DeviceTrustRole::phone, n).substr(0, 342) + "AA");
         }},
        {"non-canonical spelling", [&](HostDeviceHandshake& h, const std::string& n) {
             return proof(flipUnusedBits(phone.sign(h.context(), DeviceTrustRole::phone, n)));
         }},
        {"late: 30 seconds", [&](HostDeviceHandshake& h, const std::string& n) {
             return proof(phone.sign(h.context(), DeviceTrustRole::phone, n));
         }, 30 * kSecondUs},
        {"another key signs", [&](HostDeviceHandshake& h, const std::string& n) {
             fx::TestPhone impostor(kTrustNow, 6);
             return proof(impostor.sign(h.context(), DeviceTrustRole::phone, n));
         }},
        {"wrong kind", [&](HostDeviceHandshake& h, const std::string& n) {
             Json m = proof(phone.sign(h.context(), DeviceTrustRole::phone, n));
             m["kind"] = "device_reproof";
             return m;
         }},
        {"third key", [&](HostDeviceHandshake& h, const std::string& n) {
             Json m = proof(phone.sign(h.context(), DeviceTrustRole::phone, n));
             m["offlineModes"] = Json::array();
             return m;
         }},
    };
    // The unchanged proof on a fresh challenge passes, so each case fails for its own reason.
    {
        HostDeviceHandshake h = handshake(phone.offer(phoneNonce));
        const std::string n = h.challenge()["nonce"];
        ASSERT_TRUE(h.verify(proof(phone.sign(h.context(), DeviceTrustRole::phone, n))));
        EXPECT_EQ(flipUnusedBits(phone.sign(h.context(), DeviceTrustRole::phone, n)).size(), 344u);
        EXPECT_TRUE(base64DecodeCanonical(phone.sign(h.context(), DeviceTrustRole::phone, n)));
        EXPECT_FALSE(base64DecodeCanonical(flipUnusedBits(phone.sign(h.context(), DeviceTrustRole::phone, n))));
    }
    for (const auto& c : cases) {
        HostDeviceHandshake h = handshake(phone.offer(phoneNonce));
        const std::string n = h.challenge()["nonce"];
        Json message = c.proof(h, n);
        clock.advance(c.waitUs);
        EXPECT_FALSE(h.verify(message)) << c.name;
    }
}

TEST_F(DeviceTrustExchange, ChallengeAdmitsOneAttempt)
{
    HostDeviceHandshake h = handshake(phone.offer(phoneNonce));
    const std::string n = h.challenge()["nonce"];
    const Json good = proof(phone.sign(h.context(), DeviceTrustRole::phone, n));
    EXPECT_FALSE(h.verify(proof(std::string(344, 'A'))));
    EXPECT_FALSE(h.verify(good)) << "a right proof after a wrong one";

    HostDeviceHandshake again = handshake(phone.offer(phoneNonce));
    const std::string n2 = again.challenge()["nonce"];
    const Json good2 = proof(phone.sign(again.context(), DeviceTrustRole::phone, n2));
    EXPECT_TRUE(again.verify(good2));
    EXPECT_FALSE(again.verify(good2)) << "the same proof twice";
}

TEST_F(DeviceTrustExchange, PhoneCertificateMustBeValidRsa2048AtTheWallClock)
{
    auto verifyWith = [&](fx::TestPhone& p) {
        HostDeviceHandshake h(host, p.offer(phoneNonce), kTrustScope, kTrustUid, clock);
        const std::string n = h.challenge()["nonce"];
        return h.verify(proof(p.sign(h.context(), DeviceTrustRole::phone, n))).has_value();
    };
    EVP_PKEY* key = fx::cachedKey(5);
    fx::TestPhone expired(key, fx::certificateFor(key, {kTrustNow - 10 * kTrustDay, kTrustNow}));
    fx::TestPhone future(key, fx::certificateFor(key, {kTrustNow + 1000, kTrustNow + kTrustDay}));
    fx::TestPhone justStarted(key, fx::certificateFor(key, {kTrustNow, kTrustNow + kTrustDay}));
    EXPECT_FALSE(verifyWith(expired)) << "now must be before notAfter";
    EXPECT_FALSE(verifyWith(future)) << "now must not be before notBefore";
    EXPECT_TRUE(verifyWith(justStarted));

    static x509::Pkey exponent3 = x509::generateRsaKey(2048, 3);
    static x509::Pkey small = x509::generateRsaKey(1024, 65537);
    fx::TestPhone e3(exponent3.get(), fx::certificateFor(exponent3.get(), {kTrustNow - 1000, kTrustNow + kTrustDay}));
    fx::TestPhone bits1024(small.get(), fx::certificateFor(small.get(), {kTrustNow - 1000, kTrustNow + kTrustDay}));
    EXPECT_FALSE(verifyWith(e3));
    EXPECT_FALSE(verifyWith(bits1024));

    // The wall clock moved on its own (set forward past the certificate's end) also refuses.
    fx::TestPhone shortLived(key, fx::certificateFor(key, {kTrustNow - 1000, kTrustNow + 5000}));
    HostDeviceHandshake h(host, shortLived.offer(phoneNonce), kTrustScope, kTrustUid, clock);
    const std::string n = h.challenge()["nonce"];
    clock.setWall(kTrustNow + 5000);
    EXPECT_FALSE(h.verify(proof(shortLived.sign(h.context(), DeviceTrustRole::phone, n))));
}

TEST_F(DeviceTrustExchange, ProofNeedsTheMatchingHostIdentity)
{
    HostIdentity other = fx::hostIdentityAt(kTrustNow, 1);
    DeviceTrustContext context(host.fingerprint(), phone.fingerprint(), kTrustScope, kTrustUid);
    EXPECT_EQ(trustFailCode([&] { createDeviceTrustProof(context, other, phoneNonce); }), "device_identity_mismatch");
    EXPECT_EQ(trustFailCode([&] { createDeviceTrustProof(context, host, "nonce"); }), "invalid_trust_nonce");
    const std::string sig = createDeviceTrustProof(context, host, phoneNonce);
    EXPECT_EQ(sig.size(), 344u);
    EXPECT_TRUE(fx::TestPhone::verifyHostChallenge(context, host.certificate(), phoneNonce, sig));
}

TEST(DeviceTrustStatus, ParseAcceptsOnlyTheWireForm)
{
    const std::int64_t t = kTrustNow;
    auto parse = [&](const std::string& text) { return DeviceTrustStatus::parse(parseJsonStrict(text), t); };
    auto code = [&](const std::string& text) { return trustFailCode([&] { parse(text); }); };

    EXPECT_FALSE(parse("null"));
    auto status = parse("{\"expires\":" + std::to_string(t + 5 * kTrustDay) + ",\"modes\":[\"mouse\",\"gamepad\"]}");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->expires(), t + 5 * kTrustDay);
    EXPECT_EQ(status->asOf(), t);
    EXPECT_EQ(status->modes(), (ControlModes{ControlMode::mouse, ControlMode::gamepad}));
    EXPECT_EQ(dumpJson(status->wire()),
              "{\"expires\":" + std::to_string(t + 5 * kTrustDay) + ",\"modes\":[\"gamepad\",\"mouse\"]}");

    EXPECT_FALSE(parse("{\"expires\":" + std::to_string(t - 60'000) + ",\"modes\":[\"mouse\"]}")) << "ended";
    EXPECT_FALSE(parse("{\"expires\":" + std::to_string(t) + ",\"modes\":[\"mouse\"]}")) << "ends now";
    EXPECT_TRUE(parse("{\"expires\":" + std::to_string(t + 2'592'300'000) + ",\"modes\":[\"mouse\"]}"));

    const std::string ok = std::to_string(t + kTrustDay);
    for (const std::string& bad : {
             "{\"expires\":" + std::to_string(t + 31 * kTrustDay) + ",\"modes\":[\"mouse\"]}",
             "{\"expires\":" + std::to_string(t + 2'592'300'001) + ",\"modes\":[\"mouse\"]}",
             "{\"expires\":" + ok + ",\"modes\":[\"mouse\",\"mouse\"]}",
             "{\"expires\":" + ok + ",\"modes\":[]}",
             "{\"expires\":" + ok + ",\"modes\":[\"mouse\",\"keyboard\",\"gamepad\",\"mouse\"]}",
             "{\"expires\":" + ok + ",\"modes\":[\"mouse\"],\"x\":1}",
             "{\"expires\":" + ok + ",\"modes\":[\"pen\"]}",
             "{\"expires\":" + ok + ".0,\"modes\":[\"mouse\"]}",
             std::string("{\"expires\":-1,\"modes\":[\"mouse\"]}"),
             "{\"expires\":\"" + ok + "\",\"modes\":[\"mouse\"]}",
             std::string("{\"modes\":[\"mouse\"]}"),
             std::string("[]"),
         })
        EXPECT_EQ(code(bad), "") << bad;
}

TEST(DeviceTrustStatus, IntersectTakesCommonModesAndEarlierEnd)
{
    const std::int64_t t = kTrustNow;
    DeviceTrustStatus host(t + 5 * kTrustDay, t, {ControlMode::mouse, ControlMode::keyboard});
    DeviceTrustStatus phone(t + 10 * kTrustDay, t, {ControlMode::keyboard, ControlMode::gamepad});
    auto both = DeviceTrustStatus::intersect(host, phone, {ControlMode::keyboard}, t);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->modes(), ControlModes{ControlMode::keyboard});
    EXPECT_EQ(both->expires(), t + 5 * kTrustDay);
    EXPECT_FALSE(DeviceTrustStatus::intersect(host, phone, {ControlMode::mouse}, t));
    EXPECT_FALSE(DeviceTrustStatus::intersect(std::nullopt, phone, {ControlMode::keyboard}, t));
    EXPECT_FALSE(DeviceTrustStatus::intersect(host, phone, {ControlMode::keyboard}, t + 5 * kTrustDay)) << "host ended";
    EXPECT_FALSE(DeviceTrustStatus::intersect(host, phone, {ControlMode::keyboard}, t - 1)) << "before asOf";
}

TEST(DeviceTrustStatus, FromGrantNeedsAUsableGrant)
{
    TrustedDeviceGrant grant{std::string(64, 'b'), kTrustNow - 1000, kTrustNow + kTrustDay, std::nullopt, {ControlMode::mouse}};
    auto status = DeviceTrustStatus::fromGrant(grant, kTrustNow);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->expires(), kTrustNow + kTrustDay);
    EXPECT_EQ(status->asOf(), kTrustNow);
    EXPECT_FALSE(DeviceTrustStatus::fromGrant(std::nullopt, kTrustNow));
    EXPECT_FALSE(DeviceTrustStatus::fromGrant(grant, kTrustNow + kTrustDay));
    EXPECT_FALSE(DeviceTrustStatus::fromGrant(grant, kTrustNow - 2000));
    grant.revoked = kTrustNow;
    EXPECT_FALSE(DeviceTrustStatus::fromGrant(grant, kTrustNow));
}

} // namespace
} // namespace quenlo::lan

namespace quenlo::lan {
namespace {

TEST_F(DeviceTrustExchange, RecheckBodies)
{
    Json recheck = Json::object({{"kind", "device_recheck"}, {"offer", phone.offer(phoneNonce)}});
    HostDeviceHandshake h = handshake(deviceRecheckOffer(recheck));
    Json rechallenge = h.rechallenge();
    EXPECT_EQ(rechallenge["kind"], "device_rechallenge");
    ASSERT_TRUE(hasExactKeys(rechallenge, {"kind", "nonce", "signature"}));
    Json reproof = Json::object({{"kind", "device_reproof"},
                                 {"signature", phone.sign(h.context(), DeviceTrustRole::phone, rechallenge["nonce"])}});
    EXPECT_FALSE(h.verify(reproof)) << "a reproof is not a proof";
    HostDeviceHandshake h2 = handshake(deviceRecheckOffer(recheck));
    Json rc2 = h2.rechallenge();
    reproof["signature"] = phone.sign(h2.context(), DeviceTrustRole::phone, rc2["nonce"]);
    EXPECT_TRUE(h2.verifyReproof(reproof));
    EXPECT_EQ(dumpJson(deviceRecheckedMessage()), "{\"kind\":\"device_rechecked\"}");

    Json extra = recheck;
    extra["x"] = 1;
    Json wrongKind = recheck;
    wrongKind["kind"] = "device_reproof";
    EXPECT_EQ(trustFailCode([&] { deviceRecheckOffer(extra); }), "invalid_device_recheck");
    EXPECT_EQ(trustFailCode([&] { deviceRecheckOffer(wrongKind); }), "invalid_device_recheck");
}

TEST(DeviceTrustQuery, ParseAndAnswer)
{
    const std::string id = randomId();
    const std::string expires = std::to_string(kTrustNow + kTrustDay);
    auto query = parseDeviceTrustQuery(
        parseJsonStrict("{\"kind\":\"device_trust_query\",\"id\":\"" + id + "\",\"grant\":{\"expires\":" + expires +
                        ",\"modes\":[\"keyboard\"]}}"),
        kTrustNow);
    EXPECT_EQ(query.id, id);
    ASSERT_TRUE(query.phoneStatus);
    EXPECT_EQ(query.phoneStatus->modes(), ControlModes{ControlMode::keyboard});
    EXPECT_FALSE(parseDeviceTrustQuery(
                     parseJsonStrict("{\"kind\":\"device_trust_query\",\"id\":\"" + id + "\",\"grant\":null}"), kTrustNow)
                     .phoneStatus);
    for (const std::string& bad : {"{\"kind\":\"device_trust_query\",\"id\":\"" + id + "\"}",
                                   std::string("{\"kind\":\"device_trust_query\",\"id\":\"ABC\",\"grant\":null}"),
                                   "{\"kind\":\"device_trust_state\",\"id\":\"" + id + "\",\"grant\":null}",
                                   "{\"kind\":\"device_trust_query\",\"id\":\"" + id + "\",\"grant\":null,\"x\":1}"})
        EXPECT_EQ(trustFailCode([&] { parseDeviceTrustQuery(parseJsonStrict(bad), kTrustNow); }), "invalid_trust_query") << bad;
    EXPECT_EQ(trustFailCode([&] {
                  parseDeviceTrustQuery(parseJsonStrict("{\"kind\":\"device_trust_query\",\"id\":\"" + id +
                                                        "\",\"grant\":{\"expires\":1}}"),
                                        kTrustNow);
              }),
              "");

    DeviceTrustStatus status(kTrustNow + kTrustDay, kTrustNow, {ControlMode::mouse, ControlMode::gamepad});
    EXPECT_EQ(dumpJson(deviceTrustStateMessage(id, status)),
              "{\"kind\":\"device_trust_state\",\"id\":\"" + id + "\",\"grant\":{\"expires\":" + expires +
                  ",\"modes\":[\"gamepad\",\"mouse\"]}}");
    EXPECT_EQ(dumpJson(deviceTrustStateMessage(id, std::nullopt)),
              "{\"kind\":\"device_trust_state\",\"id\":\"" + id + "\",\"grant\":null}");
}

} // namespace
} // namespace quenlo::lan
