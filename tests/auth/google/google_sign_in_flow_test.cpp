// End to end: a Google sign-in through the loopback page hands its verified credential to the
// account service client, which signs in (or links Google) against the fake account service.
#include "auth/desktop_google_identity.h"
#include "auth/firebase_auth_api.h"
#include "auth/google_sign_in_page.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_key_set_server.h"
#include "fakes/test_id_token.h"
#include "support/fake_clock.h"
#include "support/run_task.h"
#include "test_browser.h"

#include <gtest/gtest.h>

namespace quenlo::auth {
namespace {

using test::TestBrowser;

constexpr const char* kFlowClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.example.test";
constexpr const char* kFlowIssuer = "accounts.example.test";
constexpr const char* kEmail = "ada@example.test";
constexpr const char* kPassword = "correct horse battery";

std::string flowConstantOf(const std::string& html, const std::string& name)
{
    const std::string marker = "const " + name + " = \"";
    auto at = html.find(marker);
    if (at == std::string::npos)
        return {};
    at += marker.size();
    return html.substr(at, html.find('"', at) - at);
}

// What the account page hands to linking: one Google sign-in, nothing turned into "auth_cancelled".
QCoro::Task<FederatedCredential> googleCredential(DesktopGoogleIdentity* identity)
{
    auto attempt = identity->authenticate();
    std::optional<FederatedCredential> credential = co_await std::move(attempt);
    if (!credential)
        throw AuthFailure("auth_cancelled");
    co_return *credential;
}

class GoogleSignInFlowTest : public ::testing::Test {
protected:
    GoogleSignInFlowTest() : api(service.settings(), clock)
    {
        keySet.publish({{"k1", &key}});
        GoogleSignInSettings settings{kFlowClientId,
                                      ".apps.example.test",
                                      "https://gsi.example.test",
                                      {kFlowIssuer, std::string("https://") + kFlowIssuer},
                                      keySet.address(),
                                      test::FakeAccountService::kGoogleProviderId};
        auto keys = GoogleKeySet::create(
            clock, std::make_shared<HttpsKeySetFetcher>(clock, QUrl(QString::fromStdString(keySet.address())),
                                                        keySet.clientTls()));
        identity = std::make_unique<DesktopGoogleIdentity>(
            clock, settings, 0, [this](const QString& address) { launched = address.toStdString(); }, keys);
    }

    // Plays the page: waits for the browser to be opened, reads the page and posts to leaf.
    test::BrowserAnswer answerPage(const std::string& leaf, bool withToken)
    {
        EXPECT_TRUE(test::pumpUntil([&] { return !launched.empty(); }));
        QUrl url(QString::fromStdString(launched));
        TestBrowser browser(static_cast<std::uint16_t>(url.port()));
        auto page = browser.send(browser.page(url.path().toStdString()));
        EXPECT_EQ(page.status, 200);
        Json body = Json::object();
        if (withToken) {
            Json claims = {{"iss", kFlowIssuer},      {"aud", kFlowClientId},
                           {"sub", "google-42"},  {"email", kEmail},
                           {"email_verified", true}, {"nonce", flowConstantOf(page.body, "NONCE")},
                           {"exp", clock.wallMillis() / 1000 + 600}};
            body["idToken"] = test::signJwt(key, Json{{"alg", "RS256"}, {"kid", "k1"}}, claims);
        }
        return browser.send(
            browser.post(flowConstantOf(page.body, "BASE_PATH") + leaf, flowConstantOf(page.body, "FLOW_TOKEN"), dumpJson(body)));
    }

    test::FakeClock clock;
    test::TestRsaKey key;
    test::FakeKeySetServer keySet;
    test::FakeAccountService service;
    FirebaseAuthApi api;
    std::unique_ptr<DesktopGoogleIdentity> identity;
    std::string launched;
};

TEST_F(GoogleSignInFlowTest, ATokenSignedByThePublishedKeySignsInThroughTheAccountService)
{
    auto attempt = identity->authenticate();
    auto answer = answerPage("/complete", true);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, answer_text::kCompleted);
    auto credential = test::runTask(std::move(attempt));
    ASSERT_TRUE(credential.has_value());

    AccountSession session = test::runTask(api.signInFederated(*credential, true));
    EXPECT_EQ(session.email(), kEmail);
    EXPECT_TRUE(session.hasProvider(test::FakeAccountService::kGoogleProviderId));
    EXPECT_TRUE(session.refreshToken().has_value());
    EXPECT_EQ(service.accountCount(), 1u);
    ASSERT_EQ(service.callsOf("signInWithIdp").size(), 1u);
    EXPECT_EQ(keySet.requests(), 1);
}

TEST_F(GoogleSignInFlowTest, CancelOnThePageSignsNobodyIn)
{
    auto attempt = identity->authenticate();
    auto answer = answerPage("/cancel", false);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, answer_text::kCancelled);
    EXPECT_FALSE(test::runTask(std::move(attempt)).has_value());
    EXPECT_TRUE(service.callsOf("signInWithIdp").empty());
    EXPECT_EQ(service.accountCount(), 0u);
}

TEST_F(GoogleSignInFlowTest, LinkingGoogleToAPasswordAccountRunsOneSignInThroughThePage)
{
    const std::string uid = service.addAccount(kEmail, kPassword);
    AccountSession session = test::runTask(api.signIn(kEmail, kPassword));
    auto linking = api.linkGoogleWithPassword([this] { return googleCredential(identity.get()); }, session, kPassword,
                                              [] { return true; });
    EXPECT_EQ(answerPage("/complete", true).status, 200);
    AccountSession linked = test::runTask(std::move(linking));
    EXPECT_EQ(linked.uid(), uid);
    EXPECT_TRUE(linked.hasProvider("password"));
    EXPECT_TRUE(linked.hasProvider(test::FakeAccountService::kGoogleProviderId));
    EXPECT_EQ(service.account(uid)->googleSubject, "google-42");
}

} // namespace
} // namespace quenlo::auth
