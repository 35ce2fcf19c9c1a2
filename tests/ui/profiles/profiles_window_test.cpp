// The profile screens in a real window: the profiles page on a StackView with the editor, the
// name dialog, the chord picker and the details page pushed over it, driven by objectName.
#include "core/settings/app_language.h"
#include "core/storage/storage_keys.h"
#include "profile_fixture.h"
#include "support/ui/quick_scene.h"
#include "ui/shell/app_language_controller.h"
#include "ui/profiles/control_profile_editor_model.h"
#include "ui/profiles/control_profiles_page_model.h"

#include <QQuickItem>
#include <QCoreApplication>
#include <QKeyEvent>

#include <gtest/gtest.h>

namespace quenlo {
namespace {

using namespace quenlo::test;
using ui::ControlProfilesPageModel;

const QByteArray kScene = R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

ApplicationWindow {
    id: window
    width: 800
    height: 900
    visible: true
    required property var controller
    required property var page

    AppLanguageScope {
        anchors.fill: parent
        controller: window.controller
        SnackBarHost {
            anchors.fill: parent
            StackView {
                id: stack
                objectName: "stack"
                anchors.fill: parent
                focus: true
                initialItem: ControlProfilesPage { model: window.page }
            }
        }
    }
}
)QML";

// A key press and release sent to the window (QTest's key helpers take qApp for a QApplication
// when widgets are linked).
void pressKey(QQuickWindow* window, int key, const QString& text = {})
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(window, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(window, &release);
    QCoreApplication::processEvents();
}

class ProfilesWindowTest : public ::testing::Test {
protected:
    ProfileStoreFixture stores;
    FakeEncryptedStore languageStore;
    SecureSessionVault languageVault{languageStore};
    AppLanguageStore languages{languageVault, "test"};
    ui::AppLanguageController controller{languages};
    std::unique_ptr<ControlProfilesPageModel> page;
    std::unique_ptr<QuickScene> scene;

    void open()
    {
        controller.finishLoading();
        page = std::make_unique<ControlProfilesPageModel>(stores.store, currentSettings(), nullptr);
        ASSERT_TRUE(pumpUntil([&] { return !page->busy(); }));
        scene = std::make_unique<QuickScene>(kScene, QVariantMap{{"controller", QVariant::fromValue<QObject*>(&controller)},
                                                                 {"page", QVariant::fromValue<QObject*>(page.get())}});
        ASSERT_TRUE(scene->errors().isEmpty()) << scene->errors().toStdString();
    }
    void TearDown() override
    {
        scene.reset();
        page.reset();
    }
    QString text(const char* name, const char* property = "text") const
    {
        return scene->property(name, property).toString();
    }
    int depth() const { return scene->property("stack", "depth").toInt(); }
    // Clicks once the stack's push or pop transition is over (it takes no input meanwhile).
    bool click(const char* name)
    {
        if (!QuickScene::waitFor([&] { return !scene->property("stack", "busy").toBool() && scene->shown(name); }))
            return false;
        return scene->click(name);
    }
};

TEST_F(ProfilesWindowTest, MarkupInANameReadsLiterallyEverywhere)
{
    stores.seed({plainProfile(profileId(1), "<b>A&B</b>")});
    open();
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("profiles-card-0-name"); }));
    EXPECT_EQ(text("profiles-card-0-name"), QStringLiteral("<b>A&B</b>"));
    EXPECT_EQ(scene->property("profiles-card-0-name", "textFormat").toInt(), Qt::PlainText);

    // The update confirmation's title.
    page->choose(q(profileId(1)), "update");
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("profiles-confirm-title-text"); }));
    EXPECT_EQ(text("profiles-confirm-title-text", "shownText"), QStringLiteral("“<b>A&B</b>” güncellensin mi?"));
    ASSERT_TRUE(click("profiles-confirm-no"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return page->dialogKind().isEmpty(); }));

    // The delete confirmation shows the name as a plain label.
    page->choose(q(profileId(1)), "delete");
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("profiles-confirm-name"); }));
    EXPECT_EQ(text("profiles-confirm-name"), QStringLiteral("<b>A&B</b>"));
    pressKey(scene->window(), Qt::Key_Escape);
    ASSERT_TRUE(QuickScene::waitFor([&] { return page->dialogKind().isEmpty(); }));
    EXPECT_EQ(page->profileCount(), 1) << "Escape answers no";

    // The editor's title line and the details page.
    page->choose(q(profileId(1)), "edit");
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("editor-name"); }));
    EXPECT_EQ(text("editor-name"), QStringLiteral("<b>A&B</b>"));
    EXPECT_EQ(scene->property("editor-name", "textFormat").toInt(), Qt::PlainText);
    ASSERT_TRUE(click("editor-review"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("details-name"); }));
    EXPECT_EQ(text("details-name"), QStringLiteral("<b>A&B</b>"));
    ASSERT_TRUE(click("details-back"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return depth() == 2; }));
}

// A card's options menu is as wide as its longest entry, in both languages: none is cut short.
TEST_F(ProfilesWindowTest, EveryOptionOfACardShowsWhole)
{
    stores.seed({plainProfile(profileId(1), "Ofis")});
    open();
    for (const bool english : {false, true}) {
        if (english) {
            auto change = controller.changeLanguage(AppLanguage::english);
            ASSERT_TRUE(QuickScene::waitFor([&] { return controller.isEnglish(); }));
        }
        ASSERT_TRUE(click("profiles-card-0-menu"));
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("profiles-card-0-update"); }))
            << (english ? "English" : "Turkish");
        for (const char* entry : {"edit", "details", "rename", "update", "delete"}) {
            const std::string name = std::string("profiles-card-0-") + entry;
            QQuickItem* item = scene->item(name.c_str());
            ASSERT_NE(item, nullptr) << name;
            EXPECT_GE(item->width(), item->implicitWidth()) << name << (english ? " (English)" : "");
            QQuickItem* label = scene->item((name + "-text").c_str());
            ASSERT_NE(label, nullptr) << name;
            EXPECT_LE(label->mapToItem(item, QPointF(label->implicitWidth(), 0)).x(), item->width()) << name;
        }
        pressKey(scene->window(), Qt::Key_Escape);
        ASSERT_TRUE(QuickScene::waitFor([&] { return !scene->shown("profiles-card-0-update"); }));
        // The menu takes the next click until its closing transition ends, as a person sees.
        ASSERT_TRUE(QuickScene::waitFor(
            [&] { return !scene->property("profiles-card-0-options", "visible").toBool(); }));
    }
}

TEST_F(ProfilesWindowTest, CreateThroughTheNameDialog)
{
    open();
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("profiles-empty"); }));
    EXPECT_FALSE(scene->shown("profiles-search"));
    ASSERT_TRUE(click("profiles-create"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("profile-name-field"); }));
    EXPECT_EQ(text("profile-name-title"), QStringLiteral("Yeni kontrol profili"));
    ASSERT_TRUE(click("profile-name-save"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("profile-name-error"); }));
    EXPECT_EQ(text("profile-name-error"), QStringLiteral("Bir profil adı girin."));

    scene->find("profile-name-field")->setProperty("text", QStringLiteral("Ofis"));
    ASSERT_TRUE(click("profile-name-save"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return page->profileCount() == 1 && !page->busy(); }));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("profiles-card-0-name"); }));
    EXPECT_EQ(text("profiles-card-0-name"), QStringLiteral("Ofis"));
    EXPECT_EQ(text("profiles-count", "shownText"), QStringLiteral("1 / 1 profil"));
    EXPECT_TRUE(QuickScene::waitFor([&] { return !scene->shown("profile-name-field"); }));
}

TEST_F(ProfilesWindowTest, EditorEscapeAsksThenLeavesAndTheChordPickerSetsABinding)
{
    stores.seed({plainProfile(profileId(1), "Oyun")});
    open();
    page->choose(q(profileId(1)), "edit");
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("profile-mouse-binding-back"); }));
    auto* editor = page->editor();
    ASSERT_NE(editor, nullptr);

    // Picker: nothing chosen is refused; Win and L is reserved; Ctrl with a key applies.
    ASSERT_TRUE(click("profile-mouse-binding-back"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("chord-apply"); }));
    ASSERT_TRUE(click("chord-apply"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("chord-error"); }));
    EXPECT_EQ(text("chord-error", "shownText"), QStringLiteral("En az bir tuş seçin."));
    ASSERT_TRUE(click("chord-modifier-Control"));
    EXPECT_FALSE(scene->shown("chord-error"));
    ASSERT_TRUE(click("chord-apply"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene->shown("chord-apply"); }));
    EXPECT_TRUE(QuickScene::waitFor([&] { return editor->backKeys() == QStringList{"Control"}; }))
        << editor->backKeys().join(u'+').toStdString();
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("profile-mouse-binding-back-label"); }));
    EXPECT_EQ(text("profile-mouse-binding-back-label"), QStringLiteral("Ctrl"));

    // "Vazgeç" keeps the binding; "Varsayılan işlev" removes it.
    ASSERT_TRUE(click("profile-mouse-binding-back"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("chord-cancel"); }));
    ASSERT_TRUE(click("chord-cancel"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene->shown("chord-cancel"); }));
    pumpFor(std::chrono::milliseconds(500)); // a change that came late would show by now
    EXPECT_EQ(editor->backKeys(), QStringList{"Control"});
    EXPECT_TRUE(editor->dirty());

    // Escape is the system back: refused with changes, the question asked.
    scene->item("editor-name")->forceActiveFocus();
    pressKey(scene->window(), Qt::Key_Escape);
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("editor-discard-leave"); }));
    ASSERT_TRUE(click("editor-discard-stay"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene->shown("editor-discard-stay"); }));
    pumpFor(std::chrono::milliseconds(500)); // a leave that came late would show by now
    EXPECT_EQ(depth(), 2);
    ASSERT_TRUE(click("editor-cancel"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("editor-discard-leave"); }));
    ASSERT_TRUE(click("editor-discard-leave"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return depth() == 1 && !page->dialogOpen(); }));
    EXPECT_EQ(page->editor(), nullptr);
    EXPECT_EQ(stores.storedNames(), std::vector<std::string>{"Oyun"});
}

TEST_F(ProfilesWindowTest, EditorSaveClosesAndTheListFollows)
{
    stores.seed({plainProfile(profileId(1), "Oyun")});
    open();
    page->choose(q(profileId(1)), "edit");
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("editor-tab-keyboard"); }));
    ASSERT_TRUE(click("editor-tab-keyboard"));
    page->editor()->setAppearance(static_cast<int>(KeyboardAppearance::light));
    ASSERT_TRUE(click("editor-save"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return depth() == 1 && !page->dialogOpen(); }));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("profiles-card-0-name"); }));
    EXPECT_EQ(page->collection()->profiles()[0].appearance(), KeyboardAppearance::light);
}

} // namespace
} // namespace quenlo
