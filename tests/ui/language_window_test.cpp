// The language in real windows: texts, tooltips, accessible names and menus switch together when
// the language changes, through the sign-in screen's language button or the system's locale.
#include "core/settings/app_language.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_encrypted_store.h"
#include "support/run_task.h"
#include "support/ui/quick_scene.h"
#include "ui/shell/app_language_controller.h"
#include "ui/shell/app_language_scope.h"
#include "ui/shell/qt_own_texts.h"
#include "ui/shell/system_language_source.h"

#include <QColor>
#include <QCoreApplication>
#include <QEvent>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

namespace quenlo {
namespace {

using test::FakeEncryptedStore;
using test::QuickScene;
using test::runTask;
using test::StoreOp;

// A screen like the sign-in screen: the button, texts with and without placeholders, a text
// made by a delegate, a tooltip and an accessible name, all inside the scope and a messenger
// (the scope outermost, as the app root places it);
// and one text outside any scope.
const QByteArray kScene = R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

ApplicationWindow {
    id: window
    width: 640
    height: 480
    visible: true
    required property var controller

    Column {
        AppText { objectName: "outside"; text: "Dil" }
        AppLanguageScope {
            objectName: "scope"
            width: 640
            height: 440
            controller: window.controller
            SnackBarHost {
                anchors.fill: parent
                Column {
                    spacing: 8
                    AppLanguageButton {}
                    AppText { objectName: "language-label"; text: "Dil" }
                    AppText {
                        objectName: "host"
                        text: "Bu bilgisayar: {name}"
                        values: ({ name: "<b>Ofis</b> & {value1}" })
                    }
                    AppText { objectName: "not-in-table"; text: "Bağlantı hazır: ayrıntı 42" }
                    Button {
                        objectName: "with-tooltip"
                        text: "?"
                        ToolTip.text: AppLanguageScope.texts.get("Sistem dili")
                        Accessible.name: AppLanguageScope.texts.get("Sistem dili")
                    }
                    Repeater {
                        model: 1
                        AppText { objectName: "from-delegate"; text: "Sistem dili" }
                    }
                }
            }
        }
    }
}
)QML";

struct LanguageWindowTest : ::testing::Test {
    FakeEncryptedStore store;
    SecureSessionVault vault{store};
    AppLanguageStore languages{vault, accountScopeString("web-api-key")};
    QStringList preferred{"tr-TR"};
    ui::SystemLanguageSource source{[this] { return preferred; }};
    ui::AppLanguageController controller{languages, &source};
    std::vector<bool> trayCalls;
    std::unique_ptr<QuickScene> scene;

    void SetUp() override
    {
        controller.setTrayLanguageHook([this](bool english) { trayCalls.push_back(english); });
        scene = std::make_unique<QuickScene>(kScene, QVariantMap{{"controller", QVariant::fromValue<QObject*>(&controller)}});
        ASSERT_TRUE(scene->errors().isEmpty()) << scene->errors().toStdString();
    }
    void TearDown() override { scene.reset(); }

    QString shown(const char* name) const { return scene->property(name, "shownText").toString(); }
    QString menuText(const char* name) const { return shown((std::string(name) + "-text").c_str()); }

    // Opens the language menu and answers the three entries as shown.
    QStringList openMenu()
    {
        EXPECT_TRUE(scene->click("login-language"));
        EXPECT_TRUE(QuickScene::waitFor([&] { return scene->shown("login-language-system"); }));
        return {menuText("login-language-turkish"), menuText("login-language-english"), menuText("login-language-system")};
    }
    void closeMenu()
    {
        QTest::keyClick(scene->window(), Qt::Key_Escape);
        EXPECT_TRUE(QuickScene::waitFor([&] { return !scene->shown("login-language-system"); }));
    }
    // Everything a screen shows in one language, in one list.
    QStringList screenTexts() const
    {
        return {shown("language-label"), shown("host"), shown("not-in-table"), shown("from-delegate"),
                tooltipOf("with-tooltip"), accessibleNameOf("with-tooltip"), tooltipOf("login-language"),
                accessibleNameOf("login-language")};
    }
    QString tooltipOf(const char* name) const
    {
        QObject* item = scene->find(name);
        // Attached properties are read the way a binding reads them: through QML, on the item.
        QQmlExpression expression(qmlContext(item), item, QStringLiteral("ToolTip.text"));
        return expression.evaluate().toString();
    }
    QString accessibleNameOf(const char* name) const
    {
        QObject* item = scene->find(name);
        QQmlExpression expression(qmlContext(item), item, QStringLiteral("Accessible.name"));
        return expression.evaluate().toString();
    }
};

TEST_F(LanguageWindowTest, EnglishFromTheButtonIsStoredAndSwitchesEveryText)
{
    controller.finishLoading();
    const QStringList turkish = {"Dil", "Bu bilgisayar: <b>Ofis</b> & {value1}", "Bağlantı hazır: ayrıntı 42", "Sistem dili",
                                 "Sistem dili", "Sistem dili", "Dil", "Dil"};
    EXPECT_EQ(screenTexts(), turkish);
    // No scope above: Turkish.
    EXPECT_EQ(shown("outside"), "Dil");
    EXPECT_EQ(openMenu(), (QStringList{"Türkçe", "English", "Sistem dili"}));
    EXPECT_TRUE(scene->property("login-language-turkish", "current").toBool());

    ASSERT_TRUE(scene->click("login-language-english"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return controller.language() == AppLanguage::english; }));
    EXPECT_EQ(store.value(languages.key()), R"({"v":1,"language":"english"})");
    EXPECT_EQ(trayCalls, std::vector<bool>{true});

    // Every shown text switched at once; values and texts outside the table stay as they are.
    EXPECT_EQ(screenTexts(), (QStringList{"Language", "This computer: <b>Ofis</b> & {value1}", "Bağlantı hazır: ayrıntı 42",
                                          "System language", "System language", "System language", "Language",
                                          "Language"}));
    EXPECT_EQ(scene->item("host")->findChild<QQuickItem*>()->property("textFormat").toInt(), int(Qt::PlainText));
    // No scope above: Turkish.
    EXPECT_EQ(shown("outside"), "Dil");
    EXPECT_EQ(openMenu(), (QStringList{"Türkçe", "English", "System language"}));
    EXPECT_TRUE(scene->property("login-language-english", "current").toBool());
    EXPECT_FALSE(scene->property("login-language-turkish", "current").toBool());
    closeMenu();
    EXPECT_TRUE(scene->item("login-language")->isEnabled());
}

// Qt's own texts (the standard buttons the file and folder dialogs show) follow the language:
// Turkish while the screens speak Turkish, Qt's English once they speak English.
TEST_F(LanguageWindowTest, QtsOwnButtonTextsFollowTheLanguage)
{
    controller.finishLoading();
    ui::QtOwnTexts qtTexts(controller, &scene->engine());
    const QByteArray buttons = R"QML(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    width: 320
    height: 120
    visible: true
    DialogButtonBox { objectName: "box"; standardButtons: DialogButtonBox.Open | DialogButtonBox.Cancel }
}
)QML";
    auto buttonTexts = [&] {
        QuickScene box(buttons, {});
        QObject* item = box.find(QStringLiteral("box"));
        QQmlExpression expression(qmlContext(item), item,
                                  QStringLiteral("[standardButton(DialogButtonBox.Open).text, "
                                                 "standardButton(DialogButtonBox.Cancel).text].join('|')"));
        return expression.evaluate().toString();
    };
    EXPECT_TRUE(qtTexts.turkishInstalled()) << "Qt's Turkish catalogue (qt6-translations-l10n) is missing";
    EXPECT_EQ(buttonTexts(), QString::fromUtf8("Aç|İptal"));

    auto change = controller.changeLanguage(AppLanguage::english);
    ASSERT_TRUE(QuickScene::waitFor([&] { return controller.isEnglish(); }));
    EXPECT_FALSE(qtTexts.turkishInstalled());
    EXPECT_EQ(buttonTexts(), "Open|Cancel");
}

TEST_F(LanguageWindowTest, AFailingStoreKeepsTurkishAndShowsTheSnackBar)
{
    controller.finishLoading();
    store.fail({StoreOp::write, languages.key(), 1, "secure_store_io_failed"});
    openMenu();
    ASSERT_TRUE(scene->click("login-language-english"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("snack-bar"); }));
    EXPECT_EQ(shown("snack-bar-text"), "Dil kaydedilemedi. Önceki dil korunuyor.");
    EXPECT_EQ(controller.language(), AppLanguage::turkish);
    EXPECT_EQ(shown("language-label"), "Dil");
    EXPECT_FALSE(store.value(languages.key()));
    EXPECT_TRUE(trayCalls.empty());
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->item("login-language")->isEnabled(); }));

    // The next choice works: the failure did not stick.
    openMenu();
    ASSERT_TRUE(scene->click("login-language-english"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("language-label") == "Language"; }));
    // The notice still on screen follows the language too.
    EXPECT_TRUE(scene->shown("snack-bar"));
    EXPECT_EQ(shown("snack-bar-text"), "Could not save the language. The previous language is retained.");
}

TEST_F(LanguageWindowTest, TheButtonWaitsForLoadingAndForItsOwnChange)
{
    EXPECT_FALSE(scene->item("login-language")->isEnabled()) << "enabled while loading";
    controller.finishLoading();
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->item("login-language")->isEnabled(); }));

    store.holdNext(StoreOp::write, languages.key());
    openMenu();
    ASSERT_TRUE(scene->click("login-language-system"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return store.heldCount() == 1; }));
    EXPECT_FALSE(scene->item("login-language")->isEnabled()) << "a second change could start";
    EXPECT_EQ(shown("language-label"), "Dil");
    store.releaseHeld();
    ASSERT_TRUE(QuickScene::waitFor([&] { return controller.language() == AppLanguage::system; }));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->item("login-language")->isEnabled(); }));
    EXPECT_TRUE(scene->property("login-language-system", "current").toBool());
}

TEST_F(LanguageWindowTest, SystemLanguageFollowsTheLocaleOnOpenScreens)
{
    preferred = {"de-DE", "en-US"};
    controller.finishLoading();
    runTask(controller.changeLanguage(AppLanguage::system));
    EXPECT_EQ(shown("language-label"), "Language");
    EXPECT_EQ(shown("from-delegate"), "System language");

    preferred = {"de"};
    QEvent change(QEvent::LocaleChange);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
    EXPECT_EQ(shown("language-label"), "Dil");
    EXPECT_EQ(shown("from-delegate"), "Sistem dili");
    EXPECT_EQ(tooltipOf("login-language"), "Dil");
    EXPECT_EQ(trayCalls, (std::vector<bool>{true, false}));
}

TEST(LanguageButtonAlone, ShowsNothingWithoutAScope)
{
    QuickScene scene(R"QML(
import QtQuick
import Quenlo.Ui
Item {
    width: 200; height: 100
    AppLanguageButton {}
    AppText { objectName: "text"; text: "Dil" }
}
)QML");
    ASSERT_TRUE(scene.errors().isEmpty()) << scene.errors().toStdString();
    ASSERT_NE(scene.item("login-language"), nullptr);
    EXPECT_FALSE(scene.shown("login-language"));
    EXPECT_EQ(scene.property("text", "shownText").toString(), "Dil");
}

TEST(IconTextButtonLook, ADisabledButtonGreysItsIconAndTextInEveryForm)
{
    QuickScene scene(R"QML(
import QtQuick
import QtQuick.Layouts
import Quenlo.Ui
ColumnLayout {
    width: 300; height: 400
    IconTextButton { objectName: "filled-on"; label: "Durdur"; glyph: "stop"; highlighted: true }
    IconTextButton { objectName: "filled-off"; label: "Durdur"; glyph: "stop"; highlighted: true; enabled: false }
    IconTextButton { objectName: "outlined-on"; label: "Durdur"; outlined: true }
    IconTextButton { objectName: "outlined-off"; label: "Durdur"; outlined: true; enabled: false }
    IconTextButton { objectName: "plain-on"; label: "Durdur" }
    IconTextButton { objectName: "plain-off"; label: "Durdur"; enabled: false }
}
)QML");
    ASSERT_TRUE(scene.errors().isEmpty()) << scene.errors().toStdString();
    QColor greyed;
    for (const char* form : {"filled", "outlined", "plain"}) {
        const auto on = scene.property(QString("%1-on").arg(form), "foreground").value<QColor>();
        const auto off = scene.property(QString("%1-off").arg(form), "foreground").value<QColor>();
        EXPECT_NE(on, off) << form;
        if (greyed.isValid()) {
            EXPECT_EQ(off, greyed) << form << ": every disabled form greys alike";
        }
        greyed = off;
    }
}

} // namespace
} // namespace quenlo
