// A scripted browser walks the sign-in page of one attempt against the real portal: the page and
// its headers, every refusal, body limits, cancel, completion, single use and the request budget.
#include "auth/desktop_google_identity.h"
#include "auth/google_portal.h"
#include "auth/google_sign_in_page.h"
#include "fakes/fake_key_set_server.h"
#include "fakes/test_id_token.h"
#include "support/fake_clock.h"
#include "support/run_task.h"
#include "test_browser.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quenlo::auth {
namespace {

using test::BrowserAnswer;
using test::BrowserConnection;
using test::BrowserRequest;
using test::TestBrowser;

constexpr const char* kPortalClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.example.test";
constexpr const char* kPortalIssuer = "accounts.example.test";
constexpr const char* kIdentityServices = "https://gsi.example.test";

const test::TestRsaKey& portalSigningKey()
{
    static test::TestRsaKey key;
    return key;
}

class GooglePortalTest : public ::testing::Test {
protected:
    GooglePortalTest()
    {
        keySet.publish({{"k1", &portalSigningKey()}});
        GoogleSignInSettings settings{kPortalClientId, ".apps.example.test", kIdentityServices,
                                      {kPortalIssuer, std::string("https://") + kPortalIssuer}, keySet.address(), "google.com"};
        auto keys = GoogleKeySet::create(
            clock, std::make_shared<HttpsKeySetFetcher>(clock, QUrl(QString::fromStdString(keySet.address())),
                                                        keySet.clientTls()));
        identity = std::make_unique<DesktopGoogleIdentity>(
            clock, settings, 0, [](const QString&) {}, keys);
        portal = GooglePortal::create(clock, {kPortalClientId, kIdentityServices, 0},
                                      [this](std::string token, std::string nonce, std::int64_t now) {
                                          return identity->checkGoogleTokenFlow(std::move(token), std::move(nonce), now);
                                      });
        portal->start();
        browser = std::make_unique<TestBrowser>(portal->port());
    }

    ~GooglePortalTest() override { test::runTask(portal->close().wait()); }

    std::string path(const std::string& leaf) const { return portal->basePath() + leaf; }
    const std::string& flow() const { return portal->challenge().flowToken(); }

    std::string token(const std::string& nonce)
    {
        Json claims = {{"iss", kPortalIssuer},     {"aud", kPortalClientId}, {"sub", "42"},
                       {"nonce", nonce},     {"email", "user@example.test"},
                       {"exp", clock.wallMillis() / 1000 + 600}};
        return test::signJwt(portalSigningKey(), Json{{"alg", "RS256"}, {"kid", "k1"}}, claims);
    }
    std::string completeBody(const std::string& idToken) { return dumpJson(Json{{"idToken", idToken}}); }

    BrowserAnswer complete(const std::string& idToken)
    {
        return browser->send(browser->post(path("/complete"), flow(), completeBody(idToken)));
    }

    test::FakeClock clock;
    test::FakeKeySetServer keySet;
    std::unique_ptr<DesktopGoogleIdentity> identity;
    std::shared_ptr<GooglePortal> portal;
    std::unique_ptr<TestBrowser> browser;
};

TEST_F(GooglePortalTest, ServesThePageWithItsPolicyAndNoCrossOriginGrants)
{
    EXPECT_TRUE(portal->pageAddress() == "http://localhost:" + std::to_string(portal->port()) + "/" + flow() + "/auth");
    EXPECT_EQ(flow().size(), 43u);
    EXPECT_EQ(portal->challenge().nonce().size(), 43u);
    EXPECT_TRUE(flow() != portal->challenge().nonce());

    auto answer = browser->send(browser->page(path("/auth")));
    ASSERT_EQ(answer.status, 200);
    const std::string& nonce = portal->challenge().nonce();
    EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(answer.header("cache-control"), "no-store");
    EXPECT_EQ(answer.header("referrer-policy"), "no-referrer-when-downgrade");
    EXPECT_EQ(answer.header("x-frame-options"), "DENY");
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(answer.header("cross-origin-opener-policy"), "same-origin-allow-popups");
    EXPECT_EQ(answer.header("connection"), "close");
    EXPECT_EQ(answer.header("content-security-policy"),
              "default-src 'none'; script-src 'nonce-" + nonce + "' https://gsi.example.test/gsi/client; style-src 'nonce-" +
                  nonce +
                  "' https://gsi.example.test/gsi/style; connect-src 'self' https://gsi.example.test/gsi/; frame-src "
                  "https://gsi.example.test/gsi/; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    for (const auto& [name, value] : answer.headers)
        EXPECT_NE(name.rfind("access-control-", 0), 0u) << name;

    // Expected pieces carry the flow token, so a miss is reported by its position only.
    const std::string& html = answer.body;
    const std::vector<std::string> expected = {
        "<html lang=\"tr\">", "<title>Quenlo • Google girişi</title>",
        "Google hesabınızı seçin. İşlem bitince uygulamaya dönebilirsiniz.", "Google giriş servisi hazırlanıyor…",
        ">Vazgeç</button>", "<script nonce=\"" + nonce + "\">", "<style nonce=\"" + nonce + "\">",
        "const CLIENT_ID = \"" + std::string(kPortalClientId) + "\";", "const BASE_PATH = \"/" + flow() + "\";",
        "const FLOW_TOKEN = \"" + flow() + "\";", "const NONCE = \"" + nonce + "\";", "\"X-Quenlo-Flow\": FLOW_TOKEN",
        "\"https://gsi.example.test/gsi/client\"", "İptal edildi. Uygulamaya dönebilirsiniz.",
        "Google hesabı seçildi. Quenlo uygulamasına dönün.", "Giriş tamamlanamadı. Uygulamadan yeniden deneyin.",
        "Devam etmek için Google hesabınızı seçin.", "Google giriş servisine ulaşılamadı. Uygulamadan yeniden deneyin."};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(html.find(expected[i]) != std::string::npos) << "expected piece " << i;
    EXPECT_EQ(std::count(html.begin(), html.end(), '<') - std::count(html.begin(), html.end(), '>'), 0);
}

TEST_F(GooglePortalTest, RefusesForeignHostsOriginsTokensAndMediaTypes)
{
    const std::string port = std::to_string(portal->port());
    auto withHeader = [](BrowserRequest request, const std::string& name, const std::string& value) {
        request.headers.erase(std::remove_if(request.headers.begin(), request.headers.end(),
                                             [&](const auto& h) { return h.first == name; }),
                              request.headers.end());
        if (!value.empty())
            request.header(name, value);
        return request;
    };
    const BrowserRequest page = browser->page(path("/auth"));
    const BrowserRequest post = browser->post(path("/complete"), flow(), completeBody(token(portal->challenge().nonce())));
    struct Case {
        const char* name;
        BrowserRequest request;
        int status;
        std::string_view text;
    } cases[] = {
        {"host in digits", withHeader(page, "Host", "127.0.0.1:" + port), 403, answer_text::kRefused},
        {"host of another port", withHeader(page, "Host", "localhost:1"), 403, answer_text::kRefused},
        {"host without port", withHeader(page, "Host", "localhost"), 403, answer_text::kRefused},
        {"no host", withHeader(page, "Host", ""), 403, answer_text::kRefused},
        {"two hosts", BrowserRequest(page).header("Host", "localhost:" + port), 403, answer_text::kRefused},
        {"query", [&] { BrowserRequest r = page; r.target += "?x=1"; return r; }(), 403, answer_text::kRefused},
        {"another flow token in the path", browser->page("/" + std::string(43, 'A') + "/auth"), 404, answer_text::kNotFound},
        {"page by POST", browser->post(path("/auth"), flow(), "{}"), 404, answer_text::kNotFound},
        {"complete by GET", browser->page(path("/complete")), 404, answer_text::kNotFound},
        {"unknown leaf", browser->post(path("/other"), flow(), "{}"), 404, answer_text::kNotFound},
        {"no flow header", withHeader(post, "X-Quenlo-Flow", ""), 403, answer_text::kRefused},
        {"another flow header", withHeader(post, "X-Quenlo-Flow", std::string(43, 'A')), 403, answer_text::kRefused},
        {"flow header twice", BrowserRequest(post).header("X-Quenlo-Flow", flow()), 403, answer_text::kRefused},
        {"foreign origin", withHeader(post, "Origin", "http://evil.example"), 403, answer_text::kRefused},
        {"origin in digits", withHeader(post, "Origin", "http://127.0.0.1:" + port), 403, answer_text::kRefused},
        {"no origin", withHeader(post, "Origin", ""), 403, answer_text::kRefused},
        {"text/plain", withHeader(post, "Content-Type", "text/plain"), 403, answer_text::kRefused},
        {"json with another charset", withHeader(post, "Content-Type", "application/json; charset=latin1"), 403,
         answer_text::kRefused},
        {"declared length above the limit",
         [&] {
             BrowserRequest r = post;
             r.body = std::string(GooglePortal::kMaxBodyBytes + 1, ' ');
             return r;
         }(),
         403, answer_text::kRefused},
    };
    for (const auto& c : cases) {
        auto answer = browser->send(c.request);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.text) << c.name;
        EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8") << c.name;
        EXPECT_EQ(answer.header("referrer-policy"), "no-referrer") << c.name;
        EXPECT_EQ(answer.header("content-security-policy"), "") << c.name;
    }
    EXPECT_FALSE(portal->result().isDone());
    EXPECT_TRUE(portal->challenge().valid());
    // The posted body was good; only the refusals above stopped it.
    EXPECT_EQ(browser->send(post).status, 200);
}

TEST_F(GooglePortalTest, BodiesAreReadUpToTheLimitAndOneMoreByteIsTooLarge)
{
    BrowserRequest tooLarge = browser->post(path("/cancel"), flow(), "{}" + std::string(GooglePortal::kMaxBodyBytes - 1, ' '));
    tooLarge.chunked = true;
    ASSERT_EQ(tooLarge.body.size(), 12289u);
    auto answer = browser->send(tooLarge);
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.body, answer_text::kTooLarge);
    EXPECT_FALSE(portal->result().isDone());

    // The same cancel at exactly the limit is read and honoured.
    BrowserRequest atLimit = browser->post(path("/cancel"), flow(), "{}" + std::string(GooglePortal::kMaxBodyBytes - 2, ' '));
    atLimit.chunked = true;
    answer = browser->send(atLimit);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, answer_text::kCancelled);
}

TEST_F(GooglePortalTest, ABodyThatStopsArrivingFailsAndTheAttemptStaysOpen)
{
    BrowserConnection connection(QHostAddress(QHostAddress::LocalHost), portal->port());
    BrowserRequest request = browser->post(path("/complete"), flow(), "");
    std::string head = request.serialize();
    head.replace(head.find("Content-Length: 0"), 17, "Content-Length: 40");
    connection.send(head + "{\"idToken\":");
    ASSERT_TRUE(test::pumpUntil([&] { return portal->requests() == 1; }));
    clock.advance(GooglePortal::kBodyGapMicros);
    auto answer = connection.answer();
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, answer_text::kIncomplete);
    EXPECT_TRUE(portal->challenge().valid());
    EXPECT_EQ(complete(token(portal->challenge().nonce())).status, 200);
}

TEST_F(GooglePortalTest, CancelWithAnEmptyObjectEndsTheAttemptWithoutACredential)
{
    auto refused = browser->send(browser->post(path("/cancel"), flow(), "{\"reason\":1}"));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, answer_text::kInvalid);
    EXPECT_FALSE(portal->result().isDone());

    auto answer = browser->send(browser->post(path("/cancel"), flow(), "{}"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, answer_text::kCancelled);
    ASSERT_TRUE(portal->result().isDone());
    EXPECT_EQ(portal->result().get(), nullptr);
    EXPECT_TRUE(portal->closed());
    EXPECT_FALSE(portal->challenge().valid());
}

TEST_F(GooglePortalTest, CompleteTakesOnlyAnExactBodyAndAVerifiedTokenThenClosesTheSession)
{
    const std::string nonce = portal->challenge().nonce();
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string_view text;
    } refusals[] = {
        {"not json", "idToken=x", 400, answer_text::kInvalid},
        {"bad utf-8", "{\"idToken\":\"\xC3\x28\"}", 400, answer_text::kInvalid},
        {"array", "[]", 400, answer_text::kInvalid},
        {"empty object", "{}", 400, answer_text::kInvalid},
        {"extra key", dumpJson(Json{{"idToken", token(nonce)}, {"x", 1}}), 400, answer_text::kInvalid},
        {"duplicate key", "{\"idToken\":\"a.b.c\",\"idToken\":\"a.b.c\"}", 400, answer_text::kInvalid},
        {"number", "{\"idToken\":5}", 400, answer_text::kInvalid},
        {"not a token", completeBody("not-a-token"), 400, answer_text::kIncomplete},
        {"wrong nonce", completeBody(token("another-nonce")), 400, answer_text::kIncomplete},
    };
    for (const auto& c : refusals) {
        auto answer = browser->send(browser->post(path("/complete"), flow(), c.body));
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.text) << c.name;
        EXPECT_FALSE(portal->result().isDone()) << c.name;
        EXPECT_TRUE(portal->challenge().valid()) << c.name;
    }

    const std::string good = token(nonce);
    auto answer = complete(good);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, answer_text::kCompleted);
    ASSERT_TRUE(portal->result().isDone());
    auto credential = portal->result().get();
    ASSERT_NE(credential, nullptr);
    EXPECT_TRUE(credential->idToken() == good);

    answer = complete(good);
    EXPECT_EQ(answer.status, 410);
    EXPECT_EQ(answer.body, answer_text::kClosed);
    EXPECT_EQ(browser->send(browser->page(path("/auth"))).status, 410);
}

TEST_F(GooglePortalTest, TwoCompletionsAtOnceSettleOnce)
{
    const std::string good = token(portal->challenge().nonce());
    const std::string request = browser->post(path("/complete"), flow(), completeBody(good)).serialize();
    BrowserConnection first(QHostAddress(QHostAddress::LocalHost), portal->port());
    BrowserConnection second(QHostAddress(QHostAddress::LocalHostIPv6), portal->port());
    first.send(request);
    second.send(request);
    std::vector<int> statuses{first.answer().status, second.answer().status};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 410}));
    ASSERT_TRUE(portal->result().isDone());
    EXPECT_NE(portal->result().get(), nullptr);
}

TEST_F(GooglePortalTest, TheSixtyFifthRequestIsRefusedWhateverItHolds)
{
    for (int i = 1; i <= GooglePortal::kMaxRequests; ++i) {
        const auto answer = i % 2 ? browser->send(browser->page(path("/auth")))
                                  : browser->send(browser->page("/elsewhere"));
        ASSERT_EQ(answer.status, i % 2 ? 200 : 404) << "request " << i;
    }
    auto answer = complete(token(portal->challenge().nonce()));
    EXPECT_EQ(answer.status, 410);
    EXPECT_EQ(answer.body, answer_text::kClosed);
    EXPECT_FALSE(portal->result().isDone());
}

TEST_F(GooglePortalTest, TheChallengeEndsAfterOneHundredTwentySeconds)
{
    clock.advance(OAuthChallenge::kLifetimeMicros - 1);
    EXPECT_EQ(browser->send(browser->page(path("/auth"))).status, 200);
    clock.advance(1);
    auto answer = browser->send(browser->page(path("/auth")));
    EXPECT_EQ(answer.status, 410);
    EXPECT_EQ(answer.body, answer_text::kClosed);
    EXPECT_EQ(portal->challenge().toString(), "OAuthChallenge(valid: false)");
}

TEST(OAuthChallenge, IsConsumedOnceByItsOwnFlowTokenOnly)
{
    test::FakeClock clock;
    OAuthChallenge challenge(clock);
    EXPECT_EQ(challenge.toString(), "OAuthChallenge(valid: true)");
    EXPECT_FALSE(challenge.consume(challenge.flowToken().substr(1)));
    EXPECT_FALSE(challenge.consume(challenge.nonce()));
    EXPECT_TRUE(challenge.valid());
    EXPECT_TRUE(challenge.consume(challenge.flowToken()));
    EXPECT_FALSE(challenge.consume(challenge.flowToken()));
    EXPECT_FALSE(challenge.valid());

    OAuthChallenge cancelled(clock);
    cancelled.cancel();
    EXPECT_FALSE(cancelled.consume(cancelled.flowToken()));
}

} // namespace
} // namespace quenlo::auth
