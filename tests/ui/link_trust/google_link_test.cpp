// The Google link page's model on a real page navigator: the button's condition, failures (an
// account failure's own text, any other failure's fixed text, an empty field), success closing
// the page with its text even from below another page, and back refused while the link runs.
// Then the whole link through the account page, the real loopback sign-in page answered by a
// scripted browser, the fake key-set server and the fake account service.
#include "auth/desktop_google_identity.h"
#include "auth/google_key_set.h"
#include "auth/google_sign_in_page.h"
#include "auth/auth_test_support.h"
#include "auth/google/test_browser.h"
#include "fakes/fake_key_set_server.h"
#include "fakes/test_id_token.h"
#include "ui/account/account_fixture.h"
#include "ui/account/google_account_link_model.h"
#include "ui/common/page_navigator.h"
#include "ui/common/utf8_text.h"

#include <gtest/gtest.h>

namespace quenlo {
namespace {

using quenlo::test::AccountFixture;
using quenlo::test::Background;
using quenlo::test::BrowserAnswer;
using quenlo::test::FakeAccountService;
using quenlo::test::FakeKeySetServer;
using quenlo::test::RecordingWorkspace;
using quenlo::test::TestBrowser;
using quenlo::test::TestRsaKey;
using quenlo::test::kAccountPassword;
using quenlo::test::pumpFor;
using quenlo::test::pumpUntil;
using quenlo::test::signJwt;
using quenlo::test::startTask;
using ui::GoogleAccountLinkModel;
using ui::PageNavigator;

using ui::q;

// The link operation the account screen would hand over: records each password and waits until
// the test answers.
struct ScriptedLink {
    std::vector<std::string> passwords;
    std::optional<SharedResult<std::optional<std::string>>> pending;

    GoogleAccountLinkModel::LinkGoogle operation()
    {
        return [this](std::string password) {
            passwords.push_back(std::move(password));
            SharedResult<std::optional<std::string>> attempt;
            pending = attempt;
            return attempt.wait();
        };
    }
    void succeed(std::optional<std::string> notice = std::nullopt)
    {
        auto attempt = *pending;
        attempt.resolve(std::move(notice));
    }
    template <typename Failure>
    void fail(Failure failure)
    {
        auto attempt = *pending;
        attempt.reject(std::make_exception_ptr(std::move(failure)));
    }
    bool waiting() const { return pending && !pending->isDone(); }
};

struct LinkPageTest : ::testing::Test {
    ScriptedLink link;
    PageNavigator navigator;
    std::unique_ptr<GoogleAccountLinkModel> model =
        std::make_unique<GoogleAccountLinkModel>(q("ada@example.com"), link.operation(), &navigator);
    std::optional<Background<QVariant>> shown;

    void SetUp() override { shown.emplace(startTask(navigator.push(QStringLiteral("GoogleAccountLinkPage"), model.get()))); }
    void TearDown() override
    {
        if (link.waiting())
            link.fail(StateError("test_over"));
        navigator.closeAll();
        pumpFor(std::chrono::milliseconds(10));
    }

    // Ticks the box, types, presses the button and waits until the operation was called.
    void startLink(const char* password = "pässword 1")
    {
        model->setConsent(true);
        model->setPassword(q(password));
        ASSERT_TRUE(model->canLink());
        model->link();
        ASSERT_TRUE(link.waiting());
    }
};

TEST_F(LinkPageTest, TheButtonNeedsTheBoxAndOneCharacterAndSpacesCount)
{
    struct Case {
        bool consent;
        const char* password;
        bool enabled;
    };
    const Case cases[] = {
        {false, "", false},        {false, "secret", false}, {true, "", false},
        {true, " ", true},         {true, "   ", true},      {true, "x", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.consent ? "box, " : "no box, ") + "'" + c.password + "'");
        model->setConsent(c.consent);
        model->setPassword(q(c.password));
        EXPECT_EQ(model->canLink(), c.enabled);
        model->link();
        EXPECT_EQ(link.passwords.size(), c.enabled ? 1u : 0u) << "the button's condition also guards link()";
        if (c.enabled) {
            EXPECT_EQ(link.passwords.front(), c.password) << "the password is handed over untrimmed";
            link.fail(StateError("reset"));
            ASSERT_TRUE(pumpUntil([&] { return !model->busy(); }));
            link.passwords.clear();
        }
    }
}

TEST_F(LinkPageTest, AFailureShowsItsTextAndLeavesTheFieldEmpty)
{
    struct Case {
        std::function<void(ScriptedLink&)> fail;
        QString message;
        QString english;
    };
    const Case cases[] = {
        {[](ScriptedLink& l) { l.fail(auth::AuthFailure("auth_cancelled")); },
         QString::fromStdString(auth::authFailureMessage("auth_cancelled")),
         QString::fromStdString(auth::authFailureEnglishMessage("auth_cancelled"))},
        {[](ScriptedLink& l) { l.fail(auth::AuthFailure("INVALID_LOGIN_CREDENTIALS")); },
         QString::fromStdString(auth::authFailureMessage("INVALID_LOGIN_CREDENTIALS")),
         QString::fromStdString(auth::authFailureEnglishMessage("INVALID_LOGIN_CREDENTIALS"))},
        {[](ScriptedLink& l) { l.fail(StateError("socket_gone")); }, q(GoogleAccountLinkModel::kLinkFailed), {}},
        {[](ScriptedLink& l) { l.fail(std::runtime_error("anything")); }, q(GoogleAccountLinkModel::kLinkFailed), {}},
    };
    EXPECT_EQ(cases[0].message, q("Hesap seçimi iptal edildi."));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        startLink();
        EXPECT_TRUE(model->busy());
        EXPECT_TRUE(model->password().isEmpty()) << "the field empties as the link starts";
        EXPECT_TRUE(model->message().isEmpty());
        c.fail(link);
        ASSERT_TRUE(pumpUntil([&] { return !model->busy(); }));
        EXPECT_EQ(model->message(), c.message);
        EXPECT_EQ(model->messageEnglish(), c.english);
        EXPECT_TRUE(model->password().isEmpty());
        EXPECT_TRUE(model->consent()) << "the box stays as it was";
        EXPECT_FALSE(model->done());
        EXPECT_FALSE(model->canLink()) << "a retry needs the password again";
        EXPECT_TRUE(navigator.isTopmost(model.get())) << "a failure never closes the page";
        EXPECT_FALSE(shown->done());
    }
    // The next attempt clears the message when it starts.
    startLink();
    EXPECT_TRUE(model->message().isEmpty());
}

TEST_F(LinkPageTest, SuccessClosesThePageWithItsTextAlsoFromBelowAnotherPage)
{
    struct Case {
        std::optional<std::string> notice;
        bool covered;
        QString result;
    };
    const Case cases[] = {
        {std::nullopt, false, q(GoogleAccountLinkModel::kLinked)},
        {std::string(ui::AccountPageModel::kLinkedNotSaved), false, q(ui::AccountPageModel::kLinkedNotSaved)},
        {std::nullopt, true, q(GoogleAccountLinkModel::kLinked)},
    };
    EXPECT_EQ(cases[0].result, q("Google hesabı bağlandı. Mevcut profiliniz ve istatistikleriniz korunuyor."));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result.toStdString() + (c.covered ? " (covered)" : ""));
        if (!shown) {
            model = std::make_unique<GoogleAccountLinkModel>(q("ada@example.com"), link.operation(), &navigator);
            shown.emplace(startTask(navigator.push(QStringLiteral("GoogleAccountLinkPage"), model.get())));
        }
        startLink();
        QObject cover;
        std::optional<Background<QVariant>> covering;
        if (c.covered)
            covering.emplace(startTask(navigator.push(QStringLiteral("Other"), &cover)));
        link.succeed(c.notice);
        EXPECT_FALSE(model->busy());
        EXPECT_TRUE(model->done());
        EXPECT_FALSE(model->canLink()) << "the button stays off until the page has left";
        EXPECT_FALSE(model->requestClose()) << "back cannot drop the result between success and close";
        EXPECT_TRUE(navigator.contains(model.get())) << "the page shows its finished state for one turn";
        ASSERT_TRUE(pumpUntil([&] { return shown->done(); }));
        EXPECT_EQ(shown->state->value->toString(), c.result);
        EXPECT_FALSE(navigator.contains(model.get()));
        if (c.covered) {
            EXPECT_TRUE(navigator.isTopmost(&cover)) << "the page above stays open";
            navigator.close(&cover);
        }
        EXPECT_EQ(navigator.depth(), 0);
        shown.reset();
    }
}

TEST_F(LinkPageTest, WhileTheLinkRunsNothingLeavesOrChanges)
{
    startLink("first");
    EXPECT_TRUE(navigator.back()) << "the page was asked";
    EXPECT_TRUE(navigator.isTopmost(model.get())) << "and refused";
    model->cancel();
    model->setPassword(q("typed"));
    model->setConsent(false);
    model->link();
    EXPECT_TRUE(navigator.contains(model.get()));
    EXPECT_TRUE(model->password().isEmpty());
    EXPECT_TRUE(model->consent());
    EXPECT_EQ(link.passwords.size(), 1u);

    link.fail(auth::AuthFailure("link_email_mismatch"));
    ASSERT_TRUE(pumpUntil([&] { return !model->busy(); }));
    model->setPassword(q("typed again"));
    // Back after the failure leaves without a result and lets the password go.
    EXPECT_TRUE(navigator.back());
    ASSERT_TRUE(pumpUntil([&] { return shown->done(); }));
    EXPECT_FALSE(shown->state->value->isValid());
    EXPECT_TRUE(model->password().isEmpty());
}

TEST_F(LinkPageTest, CancelLeavesWithoutAResult)
{
    model->setConsent(true);
    model->setPassword(q("secret"));
    model->cancel();
    ASSERT_TRUE(pumpUntil([&] { return shown->done(); }));
    EXPECT_FALSE(shown->state->value->isValid());
    EXPECT_TRUE(model->password().isEmpty());
    EXPECT_TRUE(link.passwords.empty());
}

TEST_F(LinkPageTest, AResultAfterThePageLeftChangesNothing)
{
    startLink();
    // The owner goes away while the link runs.
    navigator.closeAll();
    ASSERT_TRUE(pumpUntil([&] { return shown->done(); }));
    link.succeed();
    pumpFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(model->done());
    EXPECT_FALSE(shown->state->value->isValid());

    // A model deleted while its link runs: the late answer finds nothing to touch.
    model = std::make_unique<GoogleAccountLinkModel>(q("ada@example.com"), link.operation(), &navigator);
    shown.emplace(startTask(navigator.push(QStringLiteral("GoogleAccountLinkPage"), model.get())));
    startLink();
    model.reset();
    link.fail(auth::AuthFailure("auth_cancelled"));
    ASSERT_TRUE(pumpUntil([&] { return shown->done(); }));
    EXPECT_FALSE(shown->state->value->isValid());
}

// --- the whole link through the real loopback page ----------------------------------------------

constexpr const char* kSuffix = ".apps.example.test";
constexpr const char* kClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.example.test";
constexpr const char* kIssuer = "accounts.example.test";

const TestRsaKey& signingKey()
{
    static TestRsaKey key;
    return key;
}

std::string constantOf(const std::string& html, const std::string& name)
{
    const std::string marker = "const " + name + " = \"";
    auto at = html.find(marker);
    if (at == std::string::npos)
        return {};
    at += marker.size();
    return html.substr(at, html.find('"', at) - at);
}

// The account page signed in with a password account, its Google sign-in the real desktop
// identity (loopback page, token checked against the fake key set), and the link page over it.
struct LinkThroughBrowserTest : AccountFixture {
    FakeKeySetServer keySet;
    std::vector<std::string> launched;

    LinkThroughBrowserTest() { keySet.publish({{"k1", &signingKey()}}); }

    ui::AccountPageModel::Services realGoogleServices()
    {
        auto base = services();
        base.createGoogleIdentity = [this]() -> std::unique_ptr<auth::GoogleIdentity> {
            auth::GoogleSignInSettings settings{kClientId, kSuffix, "https://gsi.example.test",
                                                {kIssuer, std::string("https://") + kIssuer}, keySet.address(),
                                                FakeAccountService::kGoogleProviderId};
            auto keys = auth::GoogleKeySet::create(
                clock, std::make_shared<auth::HttpsKeySetFetcher>(clock, QUrl(QString::fromStdString(keySet.address())),
                                                                  keySet.clientTls()));
            return std::make_unique<auth::DesktopGoogleIdentity>(
                clock, settings, 0, [this](const QString& address) { launched.push_back(address.toStdString()); },
                keys);
        };
        return base;
    }

    // What the browser does on the page: read it, then post the chosen account's token or cancel.
    BrowserAnswer answerPage(const std::string& email, bool cancel)
    {
        QUrl url(QString::fromStdString(launched.back()));
        const auto port = static_cast<std::uint16_t>(url.port());
        TestBrowser browser(port);
        BrowserAnswer page = browser.send(browser.page(url.path().toStdString()));
        EXPECT_EQ(page.status, 200);
        const std::string base = constantOf(page.body, "BASE_PATH");
        const std::string flow = constantOf(page.body, "FLOW_TOKEN");
        if (cancel)
            return browser.send(browser.post(base + "/cancel", flow, "{}"));
        Json claims = {{"iss", std::string("https://") + kIssuer},
                       {"aud", kClientId},
                       {"sub", "g-ada"},
                       {"email", email},
                       {"email_verified", true},
                       {"nonce", constantOf(page.body, "NONCE")},
                       {"exp", clock.wallMillis() / 1000 + 600}};
        const std::string token = signJwt(signingKey(), Json{{"alg", "RS256"}, {"kid", "k1"}}, claims);
        return browser.send(browser.post(base + "/complete", flow, dumpJson(Json{{"idToken", token}})));
    }
};

TEST_F(LinkThroughBrowserTest, CancelInTheBrowserThenALinkThatSettingsReceives)
{
    const std::string uid = service.addAccount("ada@example.com", kAccountPassword);
    page = std::make_unique<ui::AccountPageModel>(realGoogleServices());
    page->setWorkspaceFactory([this](const ui::AccountWorkspaceInputs& inputs) {
        auto workspace = std::make_unique<RecordingWorkspace>(inputs, &workspacesAlive);
        workspacesBuilt.push_back(workspace.get());
        return workspace;
    });
    ASSERT_TRUE(pumpUntil([&] { return !page->restoring(); }));
    signIn("ada@example.com", kAccountPassword, false);
    ASSERT_TRUE(workspace());
    ASSERT_TRUE(workspace()->inputs.onLinkGoogle) << "a password account with Google available may link";

    PageNavigator navigator;
    GoogleAccountLinkModel link(QString::fromStdString(workspace()->inputs.session.email()),
                                workspace()->inputs.onLinkGoogle, &navigator);
    auto shown = startTask(navigator.push(QStringLiteral("GoogleAccountLinkPage"), &link));
    EXPECT_EQ(link.email(), q("ada@example.com"));

    // The user closes the Google choice in the browser.
    link.setConsent(true);
    link.setPassword(QString::fromUtf8(kAccountPassword));
    link.link();
    ASSERT_TRUE(pumpUntil([&] { return launched.size() == 1; }));
    EXPECT_EQ(answerPage("ada@example.com", true).status, 200);
    ASSERT_TRUE(pumpUntil([&] { return !link.busy(); }));
    EXPECT_EQ(link.message(), QString::fromStdString(auth::authFailureMessage("auth_cancelled")));
    EXPECT_TRUE(link.password().isEmpty());
    EXPECT_TRUE(navigator.isTopmost(&link));
    EXPECT_EQ(service.callsOf("signInWithIdp").size(), 0u) << "nothing was linked";

    // The second attempt chooses the account's own Google address.
    link.setPassword(QString::fromUtf8(kAccountPassword));
    link.link();
    ASSERT_TRUE(pumpUntil([&] { return launched.size() == 2; }));
    EXPECT_EQ(answerPage("ada@example.com", false).status, 200);
    ASSERT_TRUE(pumpUntil([&] { return shown.done(); }));
    EXPECT_EQ(shown.state->value->toString(), q(GoogleAccountLinkModel::kLinked));
    ASSERT_TRUE(page->session());
    EXPECT_EQ(page->session()->uid(), uid) << "linked to the same account";
    EXPECT_TRUE(page->session()->hasProvider(FakeAccountService::kGoogleProviderId));
    EXPECT_EQ(service.accountCount(), 1u) << "no account was created";
    EXPECT_FALSE(page->busy());
}

} // namespace
} // namespace quenlo
