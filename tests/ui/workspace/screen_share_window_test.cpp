// The screen picker and the control card in a real window under Xvfb: the phone's and the
// screens' names shown exactly as given, the presets with their hints starting at balanced, each
// way of closing the picker with its one answer, the card's four status lines with their button,
// and the question before a grant that reads the card again when it is answered. With
// QUENLO_SCREENSHOT_DIR set, pictures in Turkish and English, light and dark, go there for review.
#include "core/settings/app_language.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_encrypted_store.h"
#include "support/ui/quick_scene.h"
#include "ui/shell/app_language_controller.h"
#include "ui/share/screen_share_models.h"
#include "workspace/share_fakes.h"

#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

namespace quenlo {
namespace {

using test::QuickScene;
using workspace::ScreenPick;
using workspace::ScreenPickerView;

const QByteArray kPickerScene = R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

ApplicationWindow {
    id: window
    width: 640
    height: 560
    visible: true
    required property var controller
    required property var model
    property bool dark: false
    Material.theme: dark ? Material.Dark : Material.Light
    AppLanguageScope {
        anchors.fill: parent
        controller: window.controller
        Item {
            anchors.fill: parent
            ScreenPickerDialog { objectName: "dialog"; model: window.model }
        }
    }
}
)QML";

const QByteArray kCardScene = R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

ApplicationWindow {
    id: window
    width: 560
    height: 420
    visible: true
    required property var controller
    required property var model
    property bool dark: false
    Material.theme: dark ? Material.Dark : Material.Light
    AppLanguageScope {
        anchors.fill: parent
        controller: window.controller
        Item {
            anchors.fill: parent
            HostScreenControlCard {
                x: 16; y: 16
                width: parent.width - 32
                model: window.model
            }
        }
    }
}
)QML";

struct ShareWindow : ::testing::Test {
    test::FakeEncryptedStore store;
    SecureSessionVault vault{store};
    AppLanguageStore languages{vault, accountScopeString("web-api-key")};
    ui::AppLanguageController controller{languages};
    std::unique_ptr<QuickScene> scene;

    void show(const QByteArray& qml, QObject* model, const char* ready)
    {
        controller.finishLoading();
        scene = std::make_unique<QuickScene>(qml, QVariantMap{{"controller", QVariant::fromValue<QObject*>(&controller)},
                                                              {"model", QVariant::fromValue<QObject*>(model)}});
        ASSERT_TRUE(scene->errors().isEmpty()) << scene->errors().toStdString();
        scene->window()->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(scene->window()));
        if (QObject* dialog = scene->find("dialog"))
            QMetaObject::invokeMethod(dialog, "open");
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown(ready); }));
    }
    QString shown(const char* name) const { return scene->property(name, "shownText").toString(); }
    void english()
    {
        auto change = controller.changeLanguage(AppLanguage::english);
        (void)change;
        ASSERT_TRUE(QuickScene::waitFor([&] { return controller.isEnglish(); }));
    }
    void picture(const QString& name)
    {
        const QByteArray folder = qgetenv("QUENLO_SCREENSHOT_DIR");
        if (folder.isEmpty())
            return;
        QDir().mkpath(QString::fromLocal8Bit(folder));
        QuickScene::waitFor([] { return false; }, 300);
        scene->window()->grabWindow().save(QDir(QString::fromLocal8Bit(folder)).filePath(name + ".png"));
    }
    // Both themes of the current language.
    void pictures(const QString& name, const QString& language)
    {
        scene->root()->setProperty("dark", false);
        picture(name + "-" + language + "-light");
        scene->root()->setProperty("dark", true);
        picture(name + "-" + language + "-dark");
        scene->root()->setProperty("dark", false);
    }
    void TearDown() override { scene.reset(); }
};

// ---------------------------------------------------------------------------------------------
// The picker

struct PickerWindow : ShareWindow {
    std::vector<std::optional<ScreenPick>> answers;
    std::unique_ptr<ui::ScreenPickerDialogModel> model;

    void open(std::vector<workspace::ScreenSource> screens, std::string phone = "Ayşe’nin <i>telefonu</i> & co")
    {
        answers.clear();
        scene.reset();
        model = std::make_unique<ui::ScreenPickerDialogModel>(
            ScreenPickerView{phone, std::move(screens), remote::VideoQuality::balanced},
            [this](std::optional<ScreenPick> pick) { answers.push_back(pick); });
        show(kPickerScene, model.get(), "screen-share-picker-cancel");
    }
    bool dialogOpen() const { return scene->property("dialog", "visible").toBool(); }
    void TearDown() override
    {
        scene.reset();
        model.reset();
    }
};

TEST_F(PickerWindow, ShowsTheNamesAsGivenAndThePresetsFromBalancedInBothLanguages)
{
    open(test::twoScreens());
    EXPECT_EQ(shown("screen-share-picker-title-text"), QStringLiteral("Paylaşılacak ekranı seçin"));
    EXPECT_EQ(shown("screen-share-picker-explain"),
              QStringLiteral("Ayşe’nin <i>telefonu</i> & co\nSeçtiğiniz ekran telefonda görünecek. Bu adım fare veya "
                             "klavye kontrol izni vermez."));
    EXPECT_EQ(scene->property("screen-share-screen-name-1", "text").toString(),
              QString::fromStdString(test::twoScreens()[1].name));
    EXPECT_EQ(scene->property("screen-share-screen-name-1", "textFormat").toInt(), int(Qt::PlainText));
    EXPECT_FALSE(scene->shown("screen-share-picker-empty"));
    EXPECT_EQ(scene->property("screen-share-quality", "displayText").toString(), QStringLiteral("Dengeli"));
    EXPECT_EQ(shown("screen-share-quality-hint"), QStringLiteral("Günlük kullanım için dengeli görüntü"));
    pictures("screen-picker-two", "tr");

    // Each preset shows its own hint.
    const struct {
        int index;
        const char* label;
        const char* hint;
    } presets[] = {{0, "Tasarruf", "Daha az veri, daha düşük akıcılık"},
                   {2, "Ayrıntılı", "Daha net görüntü, daha fazla veri"},
                   {1, "Dengeli", "Günlük kullanım için dengeli görüntü"}};
    for (const auto& p : presets) {
        model->setQualityIndex(p.index);
        ASSERT_TRUE(QuickScene::waitFor([&] { return shown("screen-share-quality-hint") == QString::fromUtf8(p.hint); }));
        EXPECT_EQ(scene->property("screen-share-quality", "displayText").toString(), QString::fromUtf8(p.label));
    }

    english();
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("screen-share-picker-title-text") == "Choose a screen to share"; }));
    EXPECT_EQ(shown("screen-share-picker-explain"),
              QStringLiteral("Ayşe’nin <i>telefonu</i> & co\nThe selected screen will appear on the phone. This does "
                             "not grant mouse or keyboard control."));
    EXPECT_EQ(scene->property("screen-share-quality", "displayText").toString(), QStringLiteral("Balanced"));
    EXPECT_EQ(shown("screen-share-quality-hint"), QStringLiteral("Balanced image for everyday use"));
    pictures("screen-picker-two", "en");
}

TEST_F(PickerWindow, WithoutScreensItSaysSoAndOffersOnlyCancel)
{
    open({});
    EXPECT_TRUE(scene->shown("screen-share-picker-empty"));
    EXPECT_EQ(shown("screen-share-picker-empty"), QStringLiteral("Paylaşılabilecek ekran bulunamadı."));
    EXPECT_FALSE(scene->shown("screen-share-quality"));
    EXPECT_FALSE(scene->find("screen-share-screen-0"));
    pictures("screen-picker-none", "tr");
    english();
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("screen-share-picker-empty") == "No screen is available to share."; }));
    pictures("screen-picker-none", "en");
    ASSERT_TRUE(scene->click("screen-share-picker-cancel"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return !dialogOpen(); }));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0]);
}

TEST_F(PickerWindow, EachWayOfClosingGivesItsOneAnswer)
{
    struct Case {
        const char* name;
        std::function<void(PickerWindow&)> act;
        std::optional<std::size_t> screen;
        remote::VideoQuality quality;
    };
    const std::vector<Case> cases = {
        {"the second screen at balanced", [](auto& f) { ASSERT_TRUE(f.scene->click("screen-share-screen-1")); }, 1,
         remote::VideoQuality::balanced},
        {"the first screen after choosing data saver in the drop-down",
         [](auto& f) {
             ASSERT_TRUE(f.scene->click("screen-share-quality"));
             ASSERT_TRUE(f.scene->click("screen-share-quality-economy"));
             ASSERT_TRUE(QuickScene::waitFor([&] { return f.model->qualityIndex() == 0; }));
             // The drop-down's list has gone before the screen is chosen.
             ASSERT_TRUE(QuickScene::waitFor([&] {
                 auto* popup = f.scene->property("screen-share-quality", "popup").template value<QObject*>();
                 return popup && !popup->property("visible").toBool();
             }));
             EXPECT_EQ(f.scene->property("screen-share-quality-hint", "shownText").toString(),
                       QStringLiteral("Daha az veri, daha düşük akıcılık"));
             ASSERT_TRUE(f.scene->click("screen-share-screen-0"));
         },
         0, remote::VideoQuality::economy},
        {"cancel", [](auto& f) { ASSERT_TRUE(f.scene->click("screen-share-picker-cancel")); }, std::nullopt, {}},
        {"escape", [](auto& f) { QTest::keyClick(f.scene->window(), Qt::Key_Escape); }, std::nullopt, {}},
        {"a click outside", [](auto& f) { QTest::mouseClick(f.scene->window(), Qt::LeftButton, {}, QPoint(3, 3)); },
         std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(test::twoScreens());
        c.act(*this);
        ASSERT_TRUE(QuickScene::waitFor([&] { return !dialogOpen(); }));
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_EQ(answers[0].has_value(), c.screen.has_value());
        if (c.screen) {
            EXPECT_EQ(answers[0]->index, *c.screen);
            EXPECT_EQ(answers[0]->quality, c.quality);
        }
        model->choose(0);
        EXPECT_EQ(answers.size(), 1u) << "one answer only";
    }
}

TEST_F(PickerWindow, TakenAwayByTheWorkspaceItClosesWithoutAnAnswer)
{
    open(test::twoScreens());
    model->withdraw();
    ASSERT_TRUE(QuickScene::waitFor([&] { return !dialogOpen(); }));
    EXPECT_TRUE(answers.empty());
    model->choose(1);
    EXPECT_TRUE(answers.empty());
}

// ---------------------------------------------------------------------------------------------
// The control card

struct CardWindow : ShareWindow {
    std::shared_ptr<test::FakeShare> share = std::make_shared<test::FakeShare>(
        std::string(48, 'e'), workspace::ScreenShareCallbacks{}, remote::VideoQuality::balanced, "s", "src");
    ui::HostScreenControlCardValues values;
    std::vector<std::shared_ptr<workspace::ScreenShareControl>> grants;
    std::vector<std::shared_ptr<workspace::ScreenShareControl>> stops;
    std::unique_ptr<ui::HostScreenControlCardModel> model;

    void open()
    {
        values.share = share;
        model = std::make_unique<ui::HostScreenControlCardModel>(
            [this] { return values; },
            [this](std::shared_ptr<workspace::ScreenShareControl> s) -> QCoro::Task<void> {
                grants.push_back(s);
                co_return;
            },
            [this](std::shared_ptr<workspace::ScreenShareControl> s) -> QCoro::Task<void> {
                stops.push_back(s);
                co_return;
            });
        show(kCardScene, model.get(), "host-screen-control-title");
    }
    void set(std::function<void(ui::HostScreenControlCardValues&)> change)
    {
        change(values);
        model->refresh();
    }
    bool asking() const { return scene->property("host-screen-control-confirm", "visible").toBool(); }
    bool enabled(const char* name) const { return scene->property(name, "enabled").toBool(); }
    void TearDown() override
    {
        scene.reset();
        model.reset();
    }
};

TEST_F(CardWindow, FourStatusLinesEachWithItsButton)
{
    struct Case {
        const char* picture;
        ui::HostScreenControlCardValues v;
        const char* turkish;
        const char* english;
        bool stopShown;
        bool buttonEnabled;
    } cases[] = {
        {"closing", {nullptr, true, true, true, false}, "Kontrol kapatılıyor…", "Closing control…", true, true},
        {"active", {nullptr, false, true, false, false}, "Telefon kontrolü açık", "Phone control is enabled", true, true},
        {"available", {nullptr, true, false, false, false},
         "Görüntüleme izninden ayrı olarak kontrol izni verebilirsiniz.",
         "You can allow control separately from screen viewing.", false, true},
        {"unavailable", {nullptr, false, false, false, false},
         "Kontrol için güncel görüntü ve boş bir masaüstü kontrolü gerekiyor.",
         "Control requires a current image and no other active desktop controller.", false, false},
        {"active-granting", {nullptr, false, true, false, true}, "Telefon kontrolü açık", "Phone control is enabled",
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picture);
        TearDown();
        values = c.v;
        open();
        EXPECT_EQ(shown("host-screen-control-title"), QStringLiteral("Fare ve klavye kontrolü"));
        EXPECT_EQ(shown("host-screen-control-status"), QString::fromUtf8(c.turkish));
        EXPECT_EQ(scene->shown("host-screen-control-stop"), c.stopShown);
        EXPECT_EQ(scene->shown("host-screen-control-grant"), !c.stopShown);
        EXPECT_EQ(enabled(c.stopShown ? "host-screen-control-stop" : "host-screen-control-grant"), c.buttonEnabled);
        pictures(QStringLiteral("control-card-") + c.picture, "tr");
        english();
        ASSERT_TRUE(QuickScene::waitFor([&] { return shown("host-screen-control-status") == QString::fromUtf8(c.english); }));
        EXPECT_EQ(shown("host-screen-control-title"), QStringLiteral("Mouse and keyboard control"));
        pictures(QStringLiteral("control-card-") + c.picture, "en");
        auto back = controller.changeLanguage(AppLanguage::turkish);
        (void)back;
        ASSERT_TRUE(QuickScene::waitFor([&] { return !controller.isEnglish(); }));
    }
}

TEST_F(CardWindow, SaysWhyControlThePhoneHadEndedWhileControlIsOff)
{
    struct Case {
        const char* reason;
        const char* english;
    } cases[] = {
        {"viewLapsed", "Control ended: the image on the phone is no longer current."},
        {"inputLost", "Control ended: the phone's control connection was lost."},
        {"screenChanged", "Control ended: the shared screen changed."},
        {"expired", "Control ended: the permission's time ran out."},
        {"inputRefused", "Control ended: an input from the phone could not be applied."},
        {"phoneReleased", "Control ended: the phone gave control back."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        TearDown();
        values = {nullptr, false, false, false, false};
        const char* text = workspace::controlEndedText(c.reason);
        ASSERT_TRUE(text);
        values.ended = text;
        open();
        EXPECT_EQ(shown("host-screen-control-ended"), QString::fromUtf8(text));
        EXPECT_TRUE(scene->shown("host-screen-control-ended"));
        EXPECT_EQ(shown("host-screen-control-status"),
                  QString::fromUtf8("Kontrol için güncel görüntü ve boş bir masaüstü kontrolü gerekiyor."));
        pictures(QStringLiteral("control-card-ended-") + c.reason, "tr");
        english();
        ASSERT_TRUE(QuickScene::waitFor([&] { return shown("host-screen-control-ended") == QString::fromUtf8(c.english); }));
        pictures(QStringLiteral("control-card-ended-") + c.reason, "en");
        auto back = controller.changeLanguage(AppLanguage::turkish);
        (void)back;
        ASSERT_TRUE(QuickScene::waitFor([&] { return !controller.isEnglish(); }));
        // While control is on or closing the line is gone.
        set([](auto& v) { v.controlActive = true; });
        EXPECT_FALSE(scene->shown("host-screen-control-ended"));
    }
    // The desktop user's own stop and the end of the share need no word.
    EXPECT_FALSE(workspace::controlEndedText("stopped"));
    EXPECT_FALSE(workspace::controlEndedText("shareEnded"));
}

TEST_F(CardWindow, TheQuestionGrantsOnlyWhenAllowedAndTheCardStillAllowsIt)
{
    struct Case {
        const char* name;
        std::function<void(CardWindow&)> meanwhile;
        std::function<void(CardWindow&)> answer;
        bool granted;
    };
    const auto allow = [](CardWindow& f) { ASSERT_TRUE(f.scene->click("host-screen-control-confirm-allow")); };
    const std::vector<Case> cases = {
        {"allowed", [](CardWindow&) {}, allow, true},
        {"cancelled", [](CardWindow&) {},
         [](CardWindow& f) { ASSERT_TRUE(f.scene->click("host-screen-control-confirm-cancel")); }, false},
        {"a click outside", [](CardWindow&) {},
         [](CardWindow& f) { QTest::mouseClick(f.scene->window(), Qt::LeftButton, {}, QPoint(3, 3)); }, false},
        {"the phone stopped confirming frames meanwhile",
         [](CardWindow& f) { f.set([](auto& v) { v.canGrant = false; }); }, allow, false},
        {"another share meanwhile",
         [](CardWindow& f) {
             f.set([](auto& v) {
                 v.share = std::make_shared<test::FakeShare>(std::string(48, 'f'), workspace::ScreenShareCallbacks{},
                                                             remote::VideoQuality::balanced, "s", "src");
             });
         },
         allow, false},
        {"control became active meanwhile", [](CardWindow& f) { f.set([](auto& v) { v.controlActive = true; }); },
         allow, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        grants.clear();
        values = {};
        values.canGrant = true;
        open();
        ASSERT_TRUE(enabled("host-screen-control-grant"));
        ASSERT_TRUE(scene->click("host-screen-control-grant"));
        ASSERT_TRUE(QuickScene::waitFor([&] { return asking(); }));
        EXPECT_TRUE(model->confirming());
        EXPECT_FALSE(enabled("host-screen-control-grant")) << "no second question while one is open";
        EXPECT_EQ(shown("host-screen-control-confirm-title-text"), QStringLiteral("Telefon kontrolüne izin verilsin mi?"));
        if (std::string(c.name) == "allowed") {
            pictures("control-card-question", "tr");
        }
        c.meanwhile(*this);
        c.answer(*this);
        ASSERT_TRUE(QuickScene::waitFor([&] { return !asking() && !model->confirming(); }));
        ASSERT_EQ(grants.size(), c.granted ? 1u : 0u);
        if (c.granted) {
            EXPECT_EQ(grants[0], share);
        }
        // The button is back as soon as the card allows a grant again.
        set([](auto& v) {
            v.canGrant = true;
            v.controlActive = false;
        });
        EXPECT_TRUE(QuickScene::waitFor([&] { return enabled("host-screen-control-grant"); }));
    }
}

TEST_F(CardWindow, StopControlsRevokesTheCurrentShareAndWaitsWhileGranting)
{
    values.controlActive = true;
    open();
    ASSERT_TRUE(scene->click("host-screen-control-stop"));
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0], share);
    set([](auto& v) { v.granting = true; });
    EXPECT_FALSE(enabled("host-screen-control-stop"));
    model->stop();
    EXPECT_EQ(stops.size(), 1u);
}

} // namespace
} // namespace quenlo
