// The account page in a real window, driven by objectName with mouse and key events: typing the
// credentials and pressing the sign-in button shows the signed-in view; the form's marks, the
// Google consent dialog and the sign-out failure dialog as the user meets them.
#include "account_fixture.h"

#include "core/settings/app_language.h"
#include "support/ui/quick_scene.h"
#include "ui/shell/app_language_controller.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>

#include <gtest/gtest.h>

namespace quenlo {
namespace {

using quenlo::test::AccountFixture;
using quenlo::test::FakeEncryptedStore;
using quenlo::test::QuickScene;
using quenlo::test::StoreOp;
using quenlo::test::kAccountPassword;

const QByteArray kScene = R"QML(
import QtQuick
import QtQuick.Controls
import Quenlo.Ui

ApplicationWindow {
    id: window
    width: 960
    height: 1000
    visible: true
    required property var controller
    required property var page

    AppLanguageScope {
        anchors.fill: parent
        controller: window.controller
        AccountPage { anchors.fill: parent; model: window.page }
    }
}
)QML";

void typeText(QQuickWindow* window, const QString& text)
{
    for (const QChar ch : text) {
        const int key = ch.isLetterOrNumber() ? ch.toUpper().unicode() : 0;
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(ch));
        QCoreApplication::sendEvent(window, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(ch));
        QCoreApplication::sendEvent(window, &release);
    }
    QCoreApplication::processEvents();
}

QString shownText(QuickScene& scene, const QString& name)
{
    return scene.property(name, "shownText").toString();
}

class AccountWindowTest : public AccountFixture {
protected:
    FakeEncryptedStore languageStore;
    SecureSessionVault languageVault{languageStore};
    AppLanguageStore languages{languageVault, "test"};
    ui::AppLanguageController controller{languages};
    std::unique_ptr<QuickScene> scene;

    ~AccountWindowTest() override { scene.reset(); }

    void show()
    {
        controller.finishLoading();
        open();
        scene = std::make_unique<QuickScene>(kScene, QVariantMap{{"controller", QVariant::fromValue<QObject*>(&controller)},
                                                                 {"page", QVariant::fromValue<QObject*>(page.get())}});
        ASSERT_TRUE(scene->errors().isEmpty()) << scene->errors().toStdString();
    }

    void type(const QString& field, const QString& text)
    {
        ASSERT_TRUE(scene->click(field));
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene->property(field, "activeFocus").toBool(); }));
        typeText(scene->window(), text);
    }
};

TEST_F(AccountWindowTest, TypingCredentialsAndSigningInShowsTheSignedInView)
{
    service.addAccount("ada@example.com", kAccountPassword);
    show();
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("account-form"); }));
    EXPECT_FALSE(scene->shown("account-block"));

    type("account-email", "ada@example.com");
    type("account-password", kAccountPassword);
    EXPECT_EQ(page->email(), "ada@example.com");
    // The password field hides its text until the eye button is pressed.
    EXPECT_EQ(scene->property("account-password", "echoMode").toInt(), 2 /* TextInput.Password */);
    ASSERT_TRUE(scene->click("account-show-password"));
    EXPECT_EQ(scene->property("account-password", "echoMode").toInt(), 0 /* TextInput.Normal */);

    ASSERT_TRUE(scene->click("account-submit"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("account-block"); }, 10000));
    EXPECT_FALSE(scene->shown("account-form"));
    EXPECT_EQ(scene->property("account-block-email", "text").toString(), "ada@example.com");
    EXPECT_EQ(shownText(*scene, "account-block-heading"), QString::fromUtf8("Hesap doğrulandı"));
    EXPECT_TRUE(page->password().isEmpty()) << "the password does not outlive the sign-in";

    // Signing out from the account block returns to an empty form.
    ASSERT_TRUE(scene->click("account-block-logout"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("account-form"); }));
    EXPECT_TRUE(scene->property("account-email", "text").toString().isEmpty());
}

TEST_F(AccountWindowTest, TheFormShowsItsMarksAndTheNoticeCard)
{
    show();
    ASSERT_TRUE(scene->click("account-switch-mode"));
    EXPECT_EQ(shownText(*scene, "account-heading"), QString::fromUtf8("Hesap oluştur"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("account-confirm"); }));

    type("account-email", "ada@example");
    type("account-password", "short");
    ASSERT_TRUE(scene->click("account-submit"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("account-password-error"); }));
    EXPECT_EQ(shownText(*scene, "account-email-error"), QString::fromUtf8("Geçerli bir e-posta adresi girin."));
    EXPECT_EQ(shownText(*scene, "account-password-error"), QString::fromUtf8("En az 12 karakter kullanın."));
    EXPECT_TRUE(scene->shown("account-confirm-error"));
    EXPECT_EQ(shownText(*scene, "account-email-label"), QString::fromUtf8("E-posta"));
    EXPECT_EQ(shownText(*scene, "account-password-label"), QString::fromUtf8("Şifre"));

    // In English the marks follow the language.
    auto change = controller.changeLanguage(AppLanguage::english);
    ASSERT_TRUE(QuickScene::waitFor([&] { return shownText(*scene, "account-password-error") == "Use at least 12 characters."; }));
    EXPECT_EQ(shownText(*scene, "account-heading"), "Create account");
    // So do the fields' labels.
    EXPECT_EQ(shownText(*scene, "account-email-label"), "Email");
    EXPECT_EQ(shownText(*scene, "account-password-label"), "Password");

    // Forgotten password without an address: the notice card, in error colours.
    ASSERT_TRUE(scene->click("account-switch-mode"));
    page->setEmail({});
    ASSERT_TRUE(scene->click("account-forgot"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("account-notice"); }));
    EXPECT_EQ(shownText(*scene, "account-notice-text"), "Enter your email address first.");
}

TEST_F(AccountWindowTest, AccountFailuresShowTheirEnglishText)
{
    show();
    auto change = controller.changeLanguage(AppLanguage::english);
    type("account-email", "nobody@example.com");
    type("account-password", "whatever");
    ASSERT_TRUE(scene->click("account-submit"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("account-notice"); }, 10000))
        << "busy " << page->busy() << ", email \"" << page->email().toStdString() << "\" ("
        << page->emailError().toStdString() << "), password " << page->password().size() << " characters ("
        << page->passwordError().toStdString() << "), message \"" << page->message().toStdString() << '"';
    const auth::AuthFailure refused("INVALID_LOGIN_CREDENTIALS");
    EXPECT_EQ(shownText(*scene, "account-notice-text"), QString::fromStdString(refused.englishMessage()));
}

TEST_F(AccountWindowTest, GoogleConsentDialogAndItsCancel)
{
    show();
    ASSERT_TRUE(scene->click("account-google"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("account-google-consent-no"); }));
    ASSERT_TRUE(scene->click("account-google-consent-no"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene->property("account-google-consent", "visible").toBool(); }));
    EXPECT_EQ(google->attempts, 0);

    ASSERT_TRUE(scene->click("account-google"));
    ASSERT_TRUE(scene->click("account-google-consent-yes"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return google->waiting(); }));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("account-google-cancel"); }));
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene->property("account-google-consent", "visible").toBool(); }));
    EXPECT_FALSE(scene->property("account-submit", "enabled").toBool()) << "every other control waits";
    ASSERT_TRUE(scene->click("account-google-cancel"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene->shown("account-google-cancel"); }));
    EXPECT_TRUE(scene->property("account-submit", "enabled").toBool());
}

TEST_F(AccountWindowTest, GoogleIsOfferedOnlyWhenAvailable)
{
    google->available = false;
    show();
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("account-google"); }));
    EXPECT_FALSE(scene->property("account-google", "enabled").toBool());
    EXPECT_EQ(scene->property("account-google", "text").toString(), QString::fromUtf8("Google ile devam • hazırlanıyor"));
}

TEST_F(AccountWindowTest, SignOutFailureDialog)
{
    remembered();
    show();
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("account-block"); }));
    store.fail({StoreOp::remove, recordKey});
    ASSERT_TRUE(scene->click("account-block-logout"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("account-sign-out-failed-ok"); }));
    EXPECT_EQ(shownText(*scene, "account-sign-out-failed-title-text"), QString::fromUtf8("Çıkış tamamlanamadı"));
    ASSERT_TRUE(scene->click("account-sign-out-failed-ok"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return !page->busy(); }));
    EXPECT_TRUE(scene->shown("account-block")) << "the user stays signed in";
}

} // namespace
} // namespace quenlo
