// The Google link page and the trusted phones page in a real window, opened through a real
// navigator and its page stack: typing, ticking, linking, the failure line and the close with the
// result; the cards, the revoke confirmation, the texts in English, and back.
#include "core/settings/app_language.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_encrypted_store.h"
#include "support/fake_clock.h"
#include "support/run_task.h"
#include "support/ui/quick_scene.h"
#include "auth/auth_failure.h"
#include "auth/auth_test_support.h"
#include "ui/common/utf8_text.h"
#include "ui/shell/app_language_controller.h"
#include "ui/account/google_account_link_model.h"
#include "ui/common/page_navigator.h"
#include "ui/workspace/trusted_devices_page_model.h"

#include <QDateTime>
#include <QTest>

#include <gtest/gtest.h>

namespace quenlo {
namespace {

using test::QuickScene;

const QByteArray kScene = R"QML(
import QtQuick
import QtQuick.Controls
import Quenlo.Ui

ApplicationWindow {
    id: window
    width: 800
    height: 1000
    visible: true
    required property var controller
    required property var navigator

    AppLanguageScope {
        anchors.fill: parent
        controller: window.controller
        SnackBarHost {
            anchors.fill: parent
            PageStack {
                objectName: "stack"
                anchors.fill: parent
                navigator: window.navigator
            }
        }
    }
}
)QML";

using ui::q;

void typeText(QWindow* window, const char* text)
{
    for (const char* c = text; *c; ++c)
        QTest::keyClick(window, *c);
}

struct LinkTrustWindowTest : ::testing::Test {
    test::FakeEncryptedStore store;
    SecureSessionVault vault{store};
    AppLanguageStore languages{vault, accountScopeString("web-api-key")};
    ui::AppLanguageController controller{languages};
    ui::PageNavigator navigator;
    std::unique_ptr<QuickScene> scene;

    void SetUp() override
    {
        controller.finishLoading();
        scene = std::make_unique<QuickScene>(kScene, QVariantMap{{"controller", QVariant::fromValue<QObject*>(&controller)},
                                                                 {"navigator", QVariant::fromValue<QObject*>(&navigator)}});
        ASSERT_TRUE(scene->errors().isEmpty()) << scene->errors().toStdString();
    }
    void TearDown() override
    {
        navigator.closeAll();
        test::pumpFor(std::chrono::milliseconds(20));
        scene.reset();
    }

    QString shown(const char* name) const { return scene->property(name, "shownText").toString(); }
    QString text(const char* name) const { return scene->property(name, "text").toString(); }
    bool enabled(const char* name) const { return scene->property(name, "enabled").toBool(); }
    bool dialogOpen() const { return scene->property("trusted-confirm", "visible").toBool(); }
    // A click once the page has stopped sliding in.
    bool clickSettled(const char* name)
    {
        QuickScene::waitFor([&] { return scene->property("stack", "busy").toBool() == false; });
        return scene->click(name);
    }
};

TEST_F(LinkTrustWindowTest, LinkPageTypesTicksLinksAndClosesWithItsText)
{
    std::vector<std::string> passwords;
    std::optional<SharedResult<std::optional<std::string>>> pending;
    ui::GoogleAccountLinkModel model(q("<b>ada</b>@example.com"), [&](std::string password) {
        passwords.push_back(std::move(password));
        pending.emplace();
        return pending->wait();
    }, &navigator);
    auto shownPage = test::startTask(navigator.push(QStringLiteral("GoogleAccountLinkPage"), &model));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("google-link-password"); }));
    EXPECT_EQ(text("google-link-email"), q("<b>ada</b>@example.com")) << "shown as typed";
    EXPECT_FALSE(enabled("google-link-submit"));

    ASSERT_TRUE(clickSettled("google-link-password"));
    typeText(scene->window(), " x");
    ASSERT_TRUE(QuickScene::waitFor([&] { return model.password() == q(" x"); }));
    EXPECT_FALSE(enabled("google-link-submit")) << "the box is not ticked yet";
    ASSERT_TRUE(scene->click("google-link-consent"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return enabled("google-link-submit"); }));

    // The browser choice is closed: the failure line, an empty field, the page stays.
    ASSERT_TRUE(scene->click("google-link-submit"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("google-link-progress"); }));
    EXPECT_EQ(passwords, std::vector<std::string>{" x"});
    EXPECT_FALSE(enabled("google-link-cancel"));
    EXPECT_FALSE(enabled("google-link-password"));
    QTest::keyClick(scene->window(), Qt::Key_Escape);
    EXPECT_TRUE(navigator.isTopmost(&model)) << "Escape is refused while the link runs";
    pending->reject(std::make_exception_ptr(auth::AuthFailure("auth_cancelled")));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("google-link-message"); }));
    EXPECT_EQ(shown("google-link-message"), q("Hesap seçimi iptal edildi."));
    EXPECT_TRUE(text("google-link-password").isEmpty());
    EXPECT_FALSE(scene->shown("google-link-progress"));

    // English: the account failure's own English text.
    auto change = controller.changeLanguage(AppLanguage::english);
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("google-link-message") == q("Account selection cancelled."); }));

    // The field has the keys again.
    typeText(scene->window(), "pw");
    ASSERT_TRUE(QuickScene::waitFor([&] { return enabled("google-link-submit"); }));
    ASSERT_TRUE(scene->click("google-link-submit"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return pending && passwords.size() == 2; }));
    pending->resolve(std::nullopt);
    ASSERT_TRUE(QuickScene::waitFor([&] { return shownPage.done(); }));
    EXPECT_EQ(shownPage.state->value->toString(), q(ui::GoogleAccountLinkModel::kLinked));
    EXPECT_TRUE(QuickScene::waitFor([&] { return !scene->shown("google-link-page"); }));
}

TEST_F(LinkTrustWindowTest, TrustedPageRevokesAfterTheConfirmationAndKeepsItsWordsTurkish)
{
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    test::FakeClock clock(now);
    const std::string first(64, 'a');
    std::vector<lan::TrustedDeviceGrant> stored = {
        {first, now, now + 86'400'000, std::nullopt, {ControlMode::mouse, ControlMode::keyboard}},
        {std::string(64, 'b'), now - 10'000, now + 86'400'000, now - 5'000, {ControlMode::gamepad}},
    };
    std::vector<std::string> revoked;
    ui::TrustedDevicesPageModel model(
        [&]() -> QCoro::Task<std::vector<lan::TrustedDeviceGrant>> {
            return SharedResult<std::vector<lan::TrustedDeviceGrant>>::resolved(stored).wait();
        },
        [&](std::string pin) -> QCoro::Task<void> {
            revoked.push_back(pin);
            stored[0].revoked = now;
            return SharedResult<void>::resolved().wait();
        },
        &navigator, clock);
    auto shownPage = test::startTask(navigator.push(QStringLiteral("TrustedDevicesPage"), &model));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("trusted-card-2"); }));
    const QString today = ui::TrustedDevicesPageModel::dateText(now);
    EXPECT_EQ(text("trusted-card-1-status"), q("Telefon hatırlandı"));
    EXPECT_EQ(text("trusted-card-1-pin"), QString::fromStdString(first));
    EXPECT_EQ(shown("trusted-card-1-verified"), q("Son doğrulama: ") + today);
    EXPECT_EQ(shown("trusted-card-1-modes"), q("İzinler: Fare, Klavye"));
    EXPECT_TRUE(scene->shown("trusted-card-1-revoke"));
    EXPECT_EQ(text("trusted-card-2-status"), q("Güven kaldırıldı"));
    EXPECT_FALSE(scene->shown("trusted-card-2-revoke")) << "a revoked grant has no button";
    EXPECT_FALSE(scene->shown("trusted-empty"));

    // "Vazgeç" first, then the confirmation.
    ASSERT_TRUE(clickSettled("trusted-card-1-revoke"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("trusted-confirm-no"); }));
    EXPECT_EQ(text("trusted-confirm-title"), q("Telefonun güvenini kaldır?"));
    ASSERT_TRUE(scene->click("trusted-confirm-no"));
    // Clicks reach the page again once the dialog has finished closing.
    ASSERT_TRUE(QuickScene::waitFor([&] { return !dialogOpen(); }));
    EXPECT_TRUE(revoked.empty());
    // Escape dismisses the dialog as a "no" and leaves the page open.
    ASSERT_TRUE(scene->click("trusted-card-1-revoke"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("trusted-confirm-no"); }));
    QTest::keyClick(scene->window(), Qt::Key_Escape);
    ASSERT_TRUE(QuickScene::waitFor([&] { return model.confirmPin().isEmpty() && !dialogOpen(); }));
    EXPECT_TRUE(navigator.isTopmost(&model));
    EXPECT_TRUE(revoked.empty());
    ASSERT_TRUE(scene->click("trusted-card-1-revoke"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("trusted-confirm-yes"); }));
    ASSERT_TRUE(scene->click("trusted-confirm-yes"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return text("trusted-card-1-status") == q("Güven kaldırıldı"); }));
    EXPECT_EQ(revoked, std::vector<std::string>{first});
    EXPECT_TRUE(QuickScene::waitFor([&] { return !scene->shown("trusted-card-1-revoke"); }));

    // English: the surrounding texts change; the status lines, mode words and intro do not.
    auto change = controller.changeLanguage(AppLanguage::english);
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("trusted-card-1-modes") == q("Permissions: Fare, Klavye"); }));
    EXPECT_EQ(shown("trusted-card-1-verified"), q("Last verified: ") + today);
    EXPECT_EQ(shown("trusted-card-1-expires"), q("Expires: ") + ui::TrustedDevicesPageModel::dateText(now + 86'400'000));
    EXPECT_EQ(text("trusted-card-1-status"), q("Güven kaldırıldı"));
    EXPECT_TRUE(text("trusted-intro").startsWith(q("Bu bilgisayarda")));

    // Escape is the system back (once the dialog has finished closing): the page leaves without a
    // result.
    ASSERT_TRUE(QuickScene::waitFor([&] { return !dialogOpen(); }));
    QTest::keyClick(scene->window(), Qt::Key_Escape);
    ASSERT_TRUE(QuickScene::waitFor([&] { return shownPage.done(); }));
    EXPECT_FALSE(shownPage.state->value->isValid());
}

} // namespace
} // namespace quenlo
