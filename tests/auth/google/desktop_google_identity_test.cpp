// Whole sign-in attempts: the browser launcher receives the page address, a scripted browser reads
// the nonce from the page, posts a token signed by a key the fake key-set server publishes, and
// authenticate gives the credential; plus cancel, time-out, busy, port and launcher failures.
#include "auth/desktop_google_identity.h"
#include "auth/google_sign_in_page.h"
#include "fakes/fake_key_set_server.h"
#include "fakes/test_id_token.h"
#include "support/fake_clock.h"
#include "support/run_task.h"
#include "test_browser.h"

#include <QNetworkProxy>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace quenlo::auth {
namespace {

using test::BrowserAnswer;
using test::TestBrowser;

constexpr const char* kSuffix = ".apps.example.test";
constexpr const char* kClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.example.test";
constexpr const char* kIssuer = "accounts.example.test";

const test::TestRsaKey& signingKey()
{
    static test::TestRsaKey key;
    return key;
}

std::string codeOf(const std::function<void()>& run)
{
    try {
        run();
    } catch (const AuthFailure& e) {
        return "auth:" + e.code();
    } catch (const QuenloError& e) {
        return "error:" + e.code();
    }
    return "";
}

// What the sign-in page's script does, done by hand: read the page, take its nonce and post back.
struct PageVisit {
    std::uint16_t port = 0;
    std::string basePath;
    std::string flow;
    std::string nonce;
};

std::string constantOf(const std::string& html, const std::string& name)
{
    const std::string marker = "const " + name + " = \"";
    auto at = html.find(marker);
    if (at == std::string::npos)
        return {};
    at += marker.size();
    return html.substr(at, html.find('"', at) - at);
}

class DesktopGoogleIdentityTest : public ::testing::Test {
protected:
    DesktopGoogleIdentityTest()
    {
        keySet.publish({{"k1", &signingKey()}});
        settings = GoogleSignInSettings{kClientId, kSuffix, "https://gsi.example.test",
                                        {kIssuer, std::string("https://") + kIssuer}, keySet.address(),
                                        "google.com"};
    }

    std::unique_ptr<DesktopGoogleIdentity> makeIdentity(std::uint16_t port = 0)
    {
        auto keys = GoogleKeySet::create(
            clock, std::make_shared<HttpsKeySetFetcher>(clock, QUrl(QString::fromStdString(keySet.address())),
                                                        keySet.clientTls()));
        return std::make_unique<DesktopGoogleIdentity>(
            clock, settings, port,
            [this](const QString& address) {
                ++launches;
                if (launcherFailure)
                    launcherFailure();
                launched = address.toStdString();
            },
            keys);
    }

    // Opens the launched address like a browser and reads the page's constants.
    PageVisit visit()
    {
        PageVisit page;
        QUrl url(QString::fromStdString(launched));
        page.port = static_cast<std::uint16_t>(url.port());
        TestBrowser browser(page.port);
        BrowserAnswer answer = browser.send(browser.page(url.path().toStdString()));
        EXPECT_EQ(answer.status, 200);
        page.basePath = constantOf(answer.body, "BASE_PATH");
        page.flow = constantOf(answer.body, "FLOW_TOKEN");
        page.nonce = constantOf(answer.body, "NONCE");
        EXPECT_EQ(constantOf(answer.body, "CLIENT_ID"), kClientId);
        return page;
    }

    std::string token(const std::string& nonce)
    {
        Json claims = {{"iss", std::string("https://") + kIssuer}, {"aud", kClientId}, {"sub", "42"},
                       {"email", "user@example.test"}, {"email_verified", true}, {"nonce", nonce},
                       {"exp", clock.wallMillis() / 1000 + 600}};
        return test::signJwt(signingKey(), Json{{"alg", "RS256"}, {"kid", "k1"}}, claims);
    }

    BrowserAnswer post(const PageVisit& page, const std::string& leaf, const Json& body)
    {
        TestBrowser browser(page.port);
        return browser.send(browser.post(page.basePath + leaf, page.flow, dumpJson(body)));
    }

    bool portOpen(std::uint16_t port)
    {
        QTcpSocket socket;
        socket.setProxy(QNetworkProxy::NoProxy);
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        return socket.waitForConnected(2000);
    }

    test::FakeClock clock;
    test::FakeKeySetServer keySet;
    GoogleSignInSettings settings;
    std::string launched;
    int launches = 0;
    std::function<void()> launcherFailure;
};

TEST_F(DesktopGoogleIdentityTest, ASignedTokenPostedByThePageGivesTheCredentialAndClosesThePage)
{
    auto identity = makeIdentity();
    auto attempt = identity->authenticate();
    ASSERT_EQ(launches, 1);
    EXPECT_TRUE(isLoopbackPageAddress(QString::fromStdString(launched)));
    PageVisit page = visit();
    ASSERT_EQ(page.nonce.size(), 43u);

    const std::string idToken = token(page.nonce);
    auto answer = post(page, "/complete", Json{{"idToken", idToken}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, answer_text::kCompleted);

    auto credential = test::runTask(std::move(attempt));
    ASSERT_TRUE(credential.has_value());
    EXPECT_TRUE(credential->idToken() == idToken);
    EXPECT_EQ(credential->provider(), FederatedProvider::google);
    EXPECT_FALSE(portOpen(page.port));

    // A new attempt binds again, with new tokens.
    auto second = identity->authenticate();
    EXPECT_EQ(launches, 2);
    PageVisit next = visit();
    EXPECT_TRUE(next.flow != page.flow);
    EXPECT_TRUE(next.nonce != page.nonce);
    identity->cancel();
    EXPECT_FALSE(test::runTask(std::move(second)).has_value());
}

TEST_F(DesktopGoogleIdentityTest, CancelOnThePageGivesNothingAndSignsNobodyIn)
{
    auto identity = makeIdentity();
    auto attempt = identity->authenticate();
    PageVisit page = visit();
    auto answer = post(page, "/cancel", Json::object());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, answer_text::kCancelled);
    EXPECT_FALSE(test::runTask(std::move(attempt)).has_value());
    EXPECT_EQ(keySet.requests(), 0) << "nothing was verified";
    EXPECT_FALSE(portOpen(page.port));
}

TEST_F(DesktopGoogleIdentityTest, AWrongNonceLeavesTheAttemptOpenForTheRightToken)
{
    auto identity = makeIdentity();
    auto attempt = identity->authenticate();
    PageVisit page = visit();
    auto refused = post(page, "/complete", Json{{"idToken", token("not-the-page-nonce")}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, answer_text::kIncomplete);
    auto accepted = post(page, "/complete", Json{{"idToken", token(page.nonce)}});
    EXPECT_EQ(accepted.status, 200);
    EXPECT_TRUE(test::runTask(std::move(attempt)).has_value());
}

TEST_F(DesktopGoogleIdentityTest, ASecondAttemptWhileOneWaitsIsRefusedAndLeavesItAlone)
{
    auto identity = makeIdentity();
    auto attempt = identity->authenticate();
    PageVisit page = visit();
    EXPECT_EQ(codeOf([&] { test::runTask(identity->authenticate()); }), "auth:auth_in_progress");
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(post(page, "/complete", Json{{"idToken", token(page.nonce)}}).status, 200);
    EXPECT_TRUE(test::runTask(std::move(attempt)).has_value());
}

TEST_F(DesktopGoogleIdentityTest, NoCredentialWithinTheAttemptTimesOut)
{
    auto identity = makeIdentity();
    auto attempt = identity->authenticate();
    PageVisit page = visit();
    clock.advance(DesktopGoogleIdentity::kAttemptMicros);
    EXPECT_EQ(codeOf([&] { test::runTask(std::move(attempt)); }), "auth:google_timeout");
    EXPECT_FALSE(portOpen(page.port));
}

TEST_F(DesktopGoogleIdentityTest, CancelAndClearStateEndTheAttemptWithNothing)
{
    auto identity = makeIdentity();
    auto attempt = identity->authenticate();
    PageVisit page = visit();
    identity->cancel();
    EXPECT_FALSE(test::runTask(std::move(attempt)).has_value());

    auto next = identity->authenticate();
    PageVisit nextPage = visit();
    test::runTask(identity->clearState());
    EXPECT_FALSE(portOpen(nextPage.port));
    EXPECT_FALSE(test::runTask(std::move(next)).has_value());
    test::runTask(identity->clearState()); // nothing running: nothing to do
}

TEST_F(DesktopGoogleIdentityTest, UnavailablePortAndLauncherFailuresCloseTheAttempt)
{
    QTcpServer squatter;
    squatter.setProxy(QNetworkProxy::NoProxy);
    ASSERT_TRUE(squatter.listen(QHostAddress(QHostAddress::LocalHostIPv6), 0));
    auto blocked = makeIdentity(squatter.serverPort());
    EXPECT_EQ(codeOf([&] { test::runTask(blocked->authenticate()); }), "auth:google_unavailable");
    EXPECT_EQ(launches, 0);
    EXPECT_FALSE(portOpen(squatter.serverPort())) << "nothing of ours stayed on the IPv4 address";

    auto identity = makeIdentity();
    launcherFailure = [] { throw AuthFailure("google_unavailable"); };
    EXPECT_EQ(codeOf([&] { test::runTask(identity->authenticate()); }), "auth:google_unavailable");
    launcherFailure = [] { throw std::runtime_error("no browser"); };
    EXPECT_EQ(codeOf([&] { test::runTask(identity->authenticate()); }), "auth:google_unavailable");
    EXPECT_EQ(launches, 2);
    EXPECT_FALSE(portOpen(QUrl(QString::fromStdString(launched)).port()));
    launcherFailure = nullptr;
    auto again = identity->authenticate();
    identity->cancel();
    EXPECT_FALSE(test::runTask(std::move(again)).has_value());
}

TEST_F(DesktopGoogleIdentityTest, NeedsAClientIdentifierOfTheProviderFormAndTheRestOfTheSettings)
{
    struct Case {
        const char* id;
        bool available;
    } cases[] = {
        {kClientId, true},
        {"a_b-C9.apps.example.test", true},
        {".apps.example.test", false},
        {"abc", false},
        {"abc.apps.example.test.evil", false},
        {"a/b.apps.example.test", false},
        {"a b.apps.example.test", false},
        {"", false},
    };
    for (const auto& c : cases) {
        settings.clientId = c.id;
        EXPECT_EQ(makeIdentity()->available(), c.available) << c.id;
    }
    settings.clientId = "abc";
    settings.clientIdSuffix = "";
    EXPECT_FALSE(makeIdentity()->available()) << "no suffix configured";

    settings.clientIdSuffix = kSuffix;
    settings.clientId = "abc";
    EXPECT_EQ(codeOf([&] { test::runTask(makeIdentity()->authenticate()); }), "auth:google_configuration_missing");
    const GoogleSignInSettings complete{kClientId, kSuffix, "https://gsi.example.test", {kIssuer}, keySet.address(),
                                        "google.com"};
    using Edit = std::function<void(GoogleSignInSettings&)>;
    const std::vector<Edit> edits = {
        [](GoogleSignInSettings& s) { s.issuers.clear(); },
        [](GoogleSignInSettings& s) { s.issuers = {""}; },
        [](GoogleSignInSettings& s) { s.identityServicesBase = "http://gsi.example.test"; },
        [](GoogleSignInSettings& s) { s.identityServicesBase = "https://gsi.example.test/path"; },
        [](GoogleSignInSettings& s) { s.keySetAddress = "http://keys.example.test/certs"; },
        [](GoogleSignInSettings& s) { s.keySetAddress = ""; },
        [](GoogleSignInSettings& s) { s.googleProviderId = ""; },
    };
    for (const auto& broken : edits) {
        settings = complete;
        broken(settings);
        EXPECT_EQ(codeOf([&] { test::runTask(makeIdentity()->authenticate()); }), "auth:google_configuration_missing");
    }
    EXPECT_EQ(launches, 0);
}

TEST_F(DesktopGoogleIdentityTest, TheTokenCheckNamesOnlyItsTwoOutcomes)
{
    auto identity = makeIdentity();
    EXPECT_EQ(codeOf([&] { test::runTask(identity->checkGoogleTokenFlow("not-a-token", "n", clock.wallMillis())); }),
              "error:invalid_federated_credential");
    keySet.setStatus(503);
    EXPECT_EQ(codeOf([&] { test::runTask(identity->checkGoogleTokenFlow(token("a"), "a", clock.wallMillis())); }),
              "auth:invalid_response");
    keySet.setStatus(200);
    EXPECT_EQ(codeOf([&] { test::runTask(identity->checkGoogleTokenFlow(token("a"), "b", clock.wallMillis())); }),
              "auth:invalid_response");
    auto credential = test::runTask(identity->checkGoogleTokenFlow(token("a"), "a", clock.wallMillis()));
    EXPECT_EQ(credential.provider(), FederatedProvider::google);
    EXPECT_EQ(credential.providerId(), "google.com");
    EXPECT_EQ(credential.toString(), "FederatedCredential(google.com, redacted)");
}

TEST(GoogleSignInConfiguration, ComesFromTheProgramSettings)
{
    const std::map<std::string, std::string> env = {
        {"QUENLO_OAUTH_CLIENT_ID", kClientId},
        {"QUENLO_OAUTH_CLIENT_ID_SUFFIX", kSuffix},
        {"QUENLO_IDENTITY_SERVICES_URL", "https://gsi.example.test/"},
        {"QUENLO_GOOGLE_ISSUER", kIssuer},
        {"QUENLO_GOOGLE_KEY_SET_URL", "https://keys.example.test/oauth2/v3/certs"},
        {"QUENLO_GOOGLE_PROVIDER_ID", "google.com"},
    };
    auto config = AppConfig::fromSources(
        [&](std::string_view name) -> std::optional<std::string> {
            auto it = env.find(std::string(name));
            return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        std::nullopt, "settings.json");
    const GoogleSignInSettings settings = googleSignInSettings(config);
    EXPECT_EQ(settings.clientId, kClientId);
    EXPECT_EQ(settings.clientIdSuffix, kSuffix);
    EXPECT_EQ(settings.identityServicesBase, "https://gsi.example.test");
    EXPECT_EQ(settings.issuers, (std::vector<std::string>{kIssuer, std::string("https://") + kIssuer}));
    EXPECT_EQ(settings.keySetAddress, "https://keys.example.test/oauth2/v3/certs");
    EXPECT_EQ(settings.googleProviderId, "google.com");
    EXPECT_TRUE(DesktopGoogleIdentity::clientIdAvailable(settings));

    const GoogleSignInSettings none = googleSignInSettings(
        AppConfig::fromSources([](std::string_view) { return std::optional<std::string>(); }, std::nullopt, "x"));
    EXPECT_FALSE(DesktopGoogleIdentity::clientIdAvailable(none));
    EXPECT_TRUE(none.issuers.empty());
}

TEST(BrowserLaunch, OnlyLoopbackPageAddressesAreOpened)
{
    for (const char* good : {"http://localhost:53741/abc/auth", "http://localhost/x"})
        EXPECT_TRUE(isLoopbackPageAddress(good)) << good;
    for (const char* bad : {"https://localhost:53741/abc/auth", "http://127.0.0.1:53741/abc/auth",
                            "http://user@localhost:53741/abc/auth", "http://localhost.evil.test/x", "file:///etc/passwd",
                            "javascript:alert(1)", "localhost:53741", ""})
        EXPECT_FALSE(isLoopbackPageAddress(bad)) << bad;
    EXPECT_THROW(launchSystemBrowser("http://127.0.0.1:53741/x"), AuthFailure);
}

} // namespace
} // namespace quenlo::auth
