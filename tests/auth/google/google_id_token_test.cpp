// The ID token check against a fake key-set server over real TLS: signature, header, claims,
// key caching and refetching, and the caching headers.
#include "auth/google_id_token.h"
#include "auth/google_key_set.h"
#include "auth/rs256.h"
#include "core/crypto.h"
#include "fakes/fake_key_set_server.h"
#include "fakes/test_id_token.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace quenlo::auth {
namespace {

using test::FakeKeySetServer;
using test::TestRsaKey;

constexpr const char* kTokenClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.example.test";
constexpr const char* kTokenIssuer = "accounts.example.test";
constexpr const char* kNonce = "nonce-of-this-attempt";
constexpr std::int64_t kNow = 1'800'000'000;

const TestRsaKey& tokenSigningKey()
{
    static TestRsaKey key;
    return key;
}

const TestRsaKey& otherKey()
{
    static TestRsaKey key;
    return key;
}

Json header(const std::string& kid = "k1")
{
    return Json{{"alg", "RS256"}, {"kid", kid}, {"typ", "JWT"}};
}

Json claims()
{
    return Json{{"iss", kTokenIssuer},
                {"aud", kTokenClientId},
                {"sub", "1234567890"},
                {"email", "user@example.test"},
                {"email_verified", true},
                {"nonce", kNonce},
                {"iat", kNow - 10},
                {"exp", kNow + 3600}};
}

class GoogleIdTokenTest : public ::testing::Test {
protected:
    GoogleIdTokenTest()
    {
        keySet.publish({{"k1", &tokenSigningKey()}});
        keys = GoogleKeySet::create(
            clock, std::make_shared<HttpsKeySetFetcher>(clock, QUrl(QString::fromStdString(keySet.address())),
                                                        keySet.clientTls()));
    }

    // The refusal code, or "" when the token passes.
    std::string verdict(const std::string& token, std::int64_t now = kNow)
    {
        try {
            test::runTask(verifyGoogleIdToken(keys, rules, token, kNonce, now));
            return "";
        } catch (const GoogleTokenRejected& e) {
            return e.code();
        }
    }

    test::FakeClock clock;
    FakeKeySetServer keySet;
    std::shared_ptr<GoogleKeySet> keys;
    GoogleTokenRules rules{kTokenClientId, {kTokenIssuer, std::string("https://") + kTokenIssuer}};
};

TEST_F(GoogleIdTokenTest, AcceptsATokenSignedByAPublishedKeyForEitherIssuerForm)
{
    EXPECT_EQ(verdict(test::signJwt(tokenSigningKey(), header(), claims())), "");
    Json prefixed = claims();
    prefixed["iss"] = std::string("https://") + kTokenIssuer;
    EXPECT_EQ(verdict(test::signJwt(tokenSigningKey(), header(), prefixed)), "");
    EXPECT_EQ(keySet.requests(), 1) << "the second token uses the cached key set";
}

TEST_F(GoogleIdTokenTest, RefusesEveryBrokenPart)
{
    auto withClaim = [](const char* name, Json value) {
        Json c = claims();
        c[name] = std::move(value);
        return test::signJwt(tokenSigningKey(), header(), c);
    };
    auto withoutClaim = [](const char* name) {
        Json c = claims();
        c.erase(name);
        return test::signJwt(tokenSigningKey(), header(), c);
    };
    const std::string good = test::signJwt(tokenSigningKey(), header(), claims());
    const std::string goodSigningInput = good.substr(0, good.rfind('.'));
    struct Case {
        const char* name;
        std::string token;
        const char* code;
    } cases[] = {
        {"two parts", goodSigningInput, "token_malformed"},
        {"padding", good + "=", "token_malformed"},
        {"too long", good + std::string(kMaxIdTokenLength, 'A'), "token_malformed"},
        {"alg none", test::signJwt(tokenSigningKey(), Json{{"alg", "none"}, {"kid", "k1"}}, claims()), "token_header"},
        {"alg HS256", test::signJwt(tokenSigningKey(), Json{{"alg", "HS256"}, {"kid", "k1"}}, claims()), "token_header"},
        {"no kid", test::signJwt(tokenSigningKey(), Json{{"alg", "RS256"}}, claims()), "token_header"},
        {"numeric kid", test::signJwt(tokenSigningKey(), Json{{"alg", "RS256"}, {"kid", 1}}, claims()), "token_header"},
        {"crit", test::signJwt(tokenSigningKey(), Json{{"alg", "RS256"}, {"kid", "k1"}, {"crit", {"x"}}}, claims()),
         "token_header"},
        {"header not json", "bm90LWpzb24." + test::jwtPart(claims()) + ".AAAA", "token_header"},
        {"unknown kid", test::signJwt(tokenSigningKey(), header("k9"), claims()), "token_key_unknown"},
        {"signed by another key", test::signJwt(otherKey(), header(), claims()), "token_signature"},
        {"claims changed after signing",
         test::jwtPart(header()) + "." + test::jwtPart(Json{{"nonce", kNonce}, {"aud", kTokenClientId}}) + "." +
             good.substr(good.rfind('.') + 1),
         "token_signature"},
        {"short signature", goodSigningInput + ".AAAA", "token_signature"},
        {"wrong nonce", withClaim("nonce", "another"), "token_nonce"},
        {"no nonce", withoutClaim("nonce"), "token_nonce"},
        {"wrong audience", withClaim("aud", "other.apps.example.test"), "token_audience"},
        {"audience list", withClaim("aud", Json::array({kTokenClientId})), "token_audience"},
        {"wrong issuer", withClaim("iss", "evil.example.test"), "token_issuer"},
        {"expired this second", withClaim("exp", kNow), "token_expired"},
        {"expiry as a real number", withClaim("exp", static_cast<double>(kNow + 3600)), "token_expired"},
        {"expiry as text", withClaim("exp", std::to_string(kNow + 3600)), "token_expired"},
        {"no expiry", withoutClaim("exp"), "token_expired"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdict(c.token), c.code) << c.name;
    EXPECT_EQ(verdict(withClaim("exp", kNow + 1)), "");
}

TEST_F(GoogleIdTokenTest, AnUnknownKidFetchesTheSetOnceMoreAndFindsARotatedKey)
{
    EXPECT_EQ(verdict(test::signJwt(tokenSigningKey(), header(), claims())), "");
    EXPECT_EQ(keySet.requests(), 1);
    keySet.publish({{"k1", &tokenSigningKey()}, {"k2", &otherKey()}});
    EXPECT_EQ(verdict(test::signJwt(otherKey(), header("k2"), claims())), "");
    EXPECT_EQ(keySet.requests(), 2);
    EXPECT_EQ(verdict(test::signJwt(otherKey(), header("k3"), claims())), "token_key_unknown");
    EXPECT_EQ(keySet.requests(), 3);
}

TEST_F(GoogleIdTokenTest, TheCachedSetIsUsedAsLongAsItsHeadersAllow)
{
    keySet.setHeaders({{"Cache-Control", "public, max-age=600, must-revalidate"}});
    const std::string token = test::signJwt(tokenSigningKey(), header(), claims());
    EXPECT_EQ(verdict(token), "");
    clock.advance(599 * kMicrosPerSecond);
    EXPECT_EQ(verdict(token), "");
    EXPECT_EQ(keySet.requests(), 1);
    clock.advance(kMicrosPerSecond);
    EXPECT_EQ(verdict(token), "");
    EXPECT_EQ(keySet.requests(), 2);

    keySet.setHeaders({{"Cache-Control", "no-store"}});
    clock.advance(601 * kMicrosPerSecond);
    EXPECT_EQ(verdict(token), "");
    EXPECT_EQ(verdict(token), "");
    EXPECT_EQ(keySet.requests(), 4);
}

TEST_F(GoogleIdTokenTest, AKeySetThatCannotBeFetchedOrReadRefusesTheToken)
{
    const std::string token = test::signJwt(tokenSigningKey(), header(), claims());
    keySet.setStatus(500);
    EXPECT_EQ(verdict(token), "key_set_unavailable");
    keySet.setStatus(200);
    keySet.setBody("[]");
    EXPECT_EQ(verdict(token), "key_set_unavailable");
    keySet.setBody(std::string(HttpsKeySetFetcher::kMaxKeySetBytes + 1, ' '));
    EXPECT_EQ(verdict(token), "key_set_unavailable");

    // A key set reached without TLS trust in its certificate is never used.
    auto untrusted = GoogleKeySet::create(
        clock, std::make_shared<HttpsKeySetFetcher>(clock, QUrl(QString::fromStdString(keySet.address()))));
    keySet.publish({{"k1", &tokenSigningKey()}});
    try {
        test::runTask(verifyGoogleIdToken(untrusted, rules, token, kNonce, kNow));
        ADD_FAILURE() << "an untrusted key set was used";
    } catch (const GoogleTokenRejected& e) {
        EXPECT_EQ(e.code(), "key_set_unavailable");
    }
}

TEST_F(GoogleIdTokenTest, ASilentKeySetServerTimesOutOnTheClock)
{
    keySet.setSilent(true);
    auto task = verifyGoogleIdToken(keys, rules, test::signJwt(tokenSigningKey(), header(), claims()), kNonce, kNow);
    ASSERT_TRUE(test::pumpUntil([&] { return keySet.requests() == 1; }));
    clock.advance(HttpsKeySetFetcher::kExchangeMicros);
    try {
        test::runTask(std::move(task));
        ADD_FAILURE() << "a silent key set server was waited for beyond the limit";
    } catch (const GoogleTokenRejected& e) {
        EXPECT_EQ(e.code(), "key_set_unavailable");
    }
}

TEST(GoogleKeySetParse, KeepsOnlyUsableRsaSigningKeys)
{
    const Json good = tokenSigningKey().jwk("good");
    auto variant = [&](const char* kid, const char* field, Json value) {
        Json entry = good;
        entry["kid"] = kid;
        if (value.is_null())
            entry.erase(field);
        else
            entry[field] = std::move(value);
        return entry;
    };
    TestRsaKey weak(1024);
    Json set = {{"keys",
                 {good, variant("ec", "kty", "EC"), variant("enc", "use", "enc"), variant("hs", "alg", "HS256"),
                  variant("no-use", "use", nullptr), variant("bad-n", "n", "***"), variant("dup", "kid", "dup"),
                  variant("dup", "kid", "dup"), weak.jwk("weak"), Json("not an object")}}};
    auto keys = parseKeySet(dumpJson(set));
    std::vector<std::string> kids;
    for (const auto& [kid, key] : keys)
        kids.push_back(kid);
    EXPECT_EQ(kids, (std::vector<std::string>{"good", "no-use"}));

    for (const char* bad : {"[]", "{}", "{\"keys\":{}}", "{\"keys\":[],\"keys\":[]}", "not json"})
        EXPECT_THROW(parseKeySet(bad), FormatError) << bad;
}

TEST(GoogleKeySetParse, LifetimeFollowsTheCachingHeaders)
{
    const std::int64_t now = 1'800'000'000'000;
    const std::int64_t s = kMicrosPerSecond;
    struct Case {
        const char* cacheControl;
        const char* age;
        const char* expires;
        const char* date;
        std::int64_t lifetime;
    } cases[] = {
        {"public, max-age=19958, must-revalidate, no-transform", "", "", "", 19958 * s},
        {"max-age=600", "100", "", "", 500 * s},
        {"max-age=600", "900", "", "", 0},
        {"MAX-AGE=60", "", "", "", 60 * s},
        {"no-cache", "", "", "", 0},
        {"max-age=600, no-store", "", "", "", 0},
        {"max-age=abc", "", "", "", 0},
        {"max-age=99999999", "", "", "", kMaxKeySetLifetimeMicros},
        {"", "", "Thu, 01 Jan 2026 01:00:00 GMT", "Thu, 01 Jan 2026 00:00:00 GMT", 3600 * s},
        {"", "", "0", "", 0},
        {"", "", "", "", kDefaultKeySetLifetimeMicros},
        {"public", "", "", "", kDefaultKeySetLifetimeMicros},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keySetLifetimeMicros(c.cacheControl, c.age, c.expires, c.date, now), c.lifetime)
            << c.cacheControl << "|" << c.expires;
}

TEST(Rs256, VerifiesOnlyTheSignedDataWithTheRightKey)
{
    const QByteArray data = "header.claims";
    const QByteArray signature = tokenSigningKey().signRs256(data);
    EXPECT_TRUE(verifyRs256(tokenSigningKey().modulus(), tokenSigningKey().exponent(), data, signature));
    EXPECT_FALSE(verifyRs256(tokenSigningKey().modulus(), tokenSigningKey().exponent(), "header.claimz", signature));
    EXPECT_FALSE(verifyRs256(otherKey().modulus(), otherKey().exponent(), data, signature));
    QByteArray flipped = signature;
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    EXPECT_FALSE(verifyRs256(tokenSigningKey().modulus(), tokenSigningKey().exponent(), data, flipped));
    EXPECT_FALSE(verifyRs256(tokenSigningKey().modulus(), tokenSigningKey().exponent(), data, QByteArray(1, '\0') + signature));
    EXPECT_FALSE(verifyRs256(tokenSigningKey().modulus(), QByteArray("\x01", 1), data, signature));
}

} // namespace
} // namespace quenlo::auth
