// The cloud sync and statistics pages in a real window, driven by objectName: a conflict settled
// with the mouse in English (the listed texts translated, the rest Turkish), and the statistics
// page reading phones' documents, switching the period and refusing a reset.
#include "cloud_pages_fixture.h"
#include "core/settings/app_language.h"
#include "support/ui/quick_scene.h"
#include "ui/shell/app_language_controller.h"
#include "ui/cloud/cloud_usage_page_model.h"

#include <QCoreApplication>
#include <QKeyEvent>

#include <algorithm>

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using cloud::LocalProfile;

const QByteArray kScene = R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

ApplicationWindow {
    id: window
    width: 900
    height: 780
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

void pressKey(QQuickWindow* window, int key)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &release);
    QCoreApplication::processEvents();
}

class CloudPagesWindowTest : public CloudPagesFixture {
protected:
    FakeEncryptedStore languageStore;
    SecureSessionVault languageVault{languageStore};
    AppLanguageStore languages{languageVault, "test"};
    ui::AppLanguageController controller{languages};
    // The pages' models outlive the window's items that show them.
    std::unique_ptr<ui::CloudSyncPageModel> syncPage;
    std::unique_ptr<ui::CloudUsagePageModel> usagePage;
    std::unique_ptr<QuickScene> scene;

    void show(bool english)
    {
        controller.finishLoading();
        if (english)
            runTask(controller.changeLanguage(AppLanguage::english));
        scene = std::make_unique<QuickScene>(kScene,
                                             QVariantMap{{"controller", QVariant::fromValue<QObject*>(&controller)},
                                                         {"navigator", QVariant::fromValue<QObject*>(&navigator)}});
        ASSERT_TRUE(scene->errors().isEmpty()) << scene->errors().toStdString();
    }
    void TearDown() override
    {
        CloudPagesFixture::TearDown();
        QCoreApplication::processEvents();
        scene.reset();
        syncPage.reset();
        usagePage.reset();
    }
    // Scrolls the page's list until the item stands in the window's upper part (the list's
    // height follows its layout, which settles on the next frames).
    void reveal(const char* list, const char* name)
    {
        auto* flick = scene->item(list);
        auto* item = scene->item(name);
        ASSERT_TRUE(flick && item) << name;
        int steady = 0;
        const bool placed = QuickScene::waitFor([&] {
            auto* content = flick->property("contentItem").value<QQuickItem*>();
            const double y = item->mapToItem(content, QPointF(0, 0)).y();
            flick->setProperty("contentY", std::max(0.0, y - 120));
            const QRectF shown = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            const bool inside = shown.top() >= 0 && shown.bottom() <= scene->window()->height()
                && !flick->property("moving").toBool();
            steady = inside ? steady + 1 : 0;
            return steady >= 3;
        });
        ASSERT_TRUE(placed) << name;
    }
    QString text(const char* name, const char* property = "text") const
    {
        return scene->property(name, property).toString();
    }
    bool click(const char* name)
    {
        if (!QuickScene::waitFor([&] { return !scene->property("stack", "busy").toBool() && scene->shown(name); }))
            return false;
        return scene->click(name);
    }
};

TEST_F(CloudPagesWindowTest, AConflictSettledWithTheMouseInEnglish)
{
    WorkspaceOps opsA, opsB;
    Computer a(*this), b(*this);
    auto pageA = a.page(opsA);
    a.setProfile(LocalProfile("Ada", std::nullopt));
    pageA->synchronize("profile");
    settle(*pageA);
    a.setControls({sampleProfile(hexId('a'), "<b>A&B</b>")});
    pageA->synchronize("controls");
    settle(*pageA);
    syncPage = b.page(opsB, &navigator);
    auto* pageB = syncPage.get();
    b.setProfile(LocalProfile("Bora", std::nullopt));
    b.setControls({sampleProfile(hexId('b'), "Sunum")});

    show(true);
    auto pushed = keepResult(navigator.push(QStringLiteral("CloudSyncPage"), pageB), pageResult);
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("cloud-sync-profile-sync"); }));
    // Listed texts in English, the section title inside the sync label translated too; status
    // lines and the switch's default subtitle stay Turkish.
    EXPECT_EQ(text("cloud-sync-profile-sync-text"), QStringLiteral("Sync Profile"));
    EXPECT_EQ(text("cloud-sync-controls-sync-text"), QStringLiteral("Sync Control profiles"));
    EXPECT_EQ(text("cloud-sync-profile-status"), QStringLiteral("Eşitlemeye hazır"));
    EXPECT_TRUE(text("cloud-sync-auto-subtitle").startsWith(QStringLiteral("Uygulama açıkken")));

    reveal("cloud-sync-list", "cloud-sync-profile-sync");
    ASSERT_TRUE(click("cloud-sync-profile-sync"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("cloud-sync-profile-use-local"); }));
    EXPECT_EQ(text("cloud-sync-profile-status"), QStringLiteral("Farklı kopyalar var. Seçiminiz bekleniyor"));
    EXPECT_EQ(text("cloud-sync-profile-local-nickname"), QStringLiteral("Bora"));
    EXPECT_EQ(text("cloud-sync-profile-cloud-nickname"), QStringLiteral("Ada"));
    EXPECT_TRUE(scene->property("cloud-sync-profile-use-cloud", "enabled").toBool());
    EXPECT_FALSE(scene->shown("cloud-sync-profile-cloud-missing"));

    // A profile name from the cloud reads literally; its settings open under it.
    reveal("cloud-sync-list", "cloud-sync-controls-sync");
    ASSERT_TRUE(click("cloud-sync-controls-sync"));
    // The list of cloud profiles opens below the button, possibly past the window's edge: scrolled
    // to, as a person would.
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->item("cloud-sync-controls-cloud-profile-0-name") != nullptr; }));
    reveal("cloud-sync-list", "cloud-sync-controls-cloud-profile-0-name");
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("cloud-sync-controls-cloud-profile-0-name"); }));
    reveal("cloud-sync-list", "cloud-sync-controls-cloud-profile-0-header");
    EXPECT_EQ(text("cloud-sync-controls-cloud-profile-0-name"), QStringLiteral("<b>A&B</b>"));
    EXPECT_EQ(scene->property("cloud-sync-controls-cloud-profile-0-name", "textFormat").toInt(), Qt::PlainText);
    EXPECT_EQ(text("cloud-sync-controls-local-profile-0-name"), QStringLiteral("Sunum"));
    ASSERT_TRUE(click("cloud-sync-controls-cloud-profile-0-header"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("cloud-sync-controls-cloud-profile-0-summary"); }));

    // Escape on the confirmation answers no; the comparison stays.
    reveal("cloud-sync-list", "cloud-sync-profile-use-local");
    ASSERT_TRUE(click("cloud-sync-profile-use-local"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("cloud-sync-dialog-text"); }));
    EXPECT_EQ(text("cloud-sync-dialog-title-text", "shownText"), QStringLiteral("Which copy should be used?"));
    EXPECT_EQ(text("cloud-sync-dialog-text"), QStringLiteral("Buluttaki kayıt bu cihazdaki kopyayla değiştirilecek."));
    pressKey(scene->window(), Qt::Key_Escape);
    ASSERT_TRUE(QuickScene::waitFor(
        [&] { return pageB->dialog().isEmpty() && !scene->property("cloud-sync-dialog", "visible").toBool(); }));
    EXPECT_TRUE(navigator.contains(pageB)) << "Escape closed the dialog, not the page";
    EXPECT_TRUE(pageB->profile()->conflict());

    reveal("cloud-sync-list", "cloud-sync-profile-use-local");
    ASSERT_TRUE(click("cloud-sync-profile-use-local"));
    ASSERT_TRUE(click("cloud-sync-dialog-yes"));
    ASSERT_TRUE(QuickScene::waitFor(
        [&] { return text("cloud-sync-profile-status") == QStringLiteral("Bu cihazdaki kayıt buluta kaydedildi"); }));
    EXPECT_FALSE(scene->shown("cloud-sync-profile-use-local"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene->property("cloud-sync-dialog", "visible").toBool(); }));
    EXPECT_EQ(cloudPayload("profile/main"), b.profile().encode());

    // The back arrow leaves through the navigator and closes the sync.
    ASSERT_TRUE(click("cloud-sync-back"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return pageResult.has_value(); }));
    EXPECT_TRUE(b.store->isClosed());
}

TEST_F(CloudPagesWindowTest, StatisticsReadOnOpeningAndARefusedReset)
{
    docs.put(path("sync/state"), FakeDocumentService::fields(std::nullopt, epoch48('a')));
    const Json record{{"v", 5},          {"enabled", true},     {"mouse", 12},
                      {"keyboard", 4},   {"mouseMs", 90'061'000}, {"keyboardMs", 999},
                      {"gamepadMs", 0},  {"days", Json{{"2025-03-01", Json{{"mouse", 2}, {"keyboard", 0}, {"mouseMs", 0}, {"keyboardMs", 0}, {"gamepadMs", 0}}}}},
                      {"buttons", Json::array({4, 2, 0, 0, 0})}, {"gamepadStarts", 1}};
    docs.put(path("usage/" + hex64(1)), FakeDocumentService::fields(dumpJson(record), epoch48('a')));
    show(false);
    usagePage = std::make_unique<ui::CloudUsagePageModel>(makeStoreShared(), &navigator,
                                                          [] { return QDate(2025, 3, 1); });
    auto* page = usagePage.get();
    auto pushed = navigator.push(QStringLiteral("CloudUsagePage"), page);
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("usage-count-0"); }));
    EXPECT_EQ(text("usage-count-0"), QStringLiteral("12"));
    EXPECT_EQ(text("usage-count-2"), QStringLiteral("25 sa 1 dk 1 sn"));
    EXPECT_EQ(text("usage-count-3"), QStringLiteral("0 sa 0 dk 0 sn"));
    EXPECT_EQ(text("usage-devices", "shownText").left(30), QStringLiteral("1 cihazın eşitlenmiş kaydı. Ci"));

    ASSERT_TRUE(click("usage-period-today"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return text("usage-count-0") == QStringLiteral("2"); }));
    EXPECT_EQ(page->period(), ui::CloudUsagePageModel::Today);

    // The details panel opens on a click: all-time buttons and the unclassified row.
    EXPECT_FALSE(scene->shown("usage-details-button-0"));
    reveal("usage-list", "usage-details-header");
    ASSERT_TRUE(click("usage-details-header"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("usage-details-button-0"); }));
    EXPECT_EQ(text("usage-details-button-0"), QStringLiteral("4"));
    EXPECT_EQ(text("usage-details-unclassified-value"), QStringLiteral("6"));
    EXPECT_EQ(text("usage-details-gamepad-starts"), QStringLiteral("1"));

    const std::size_t before = allRequests();
    reveal("usage-list", "usage-reset");
    ASSERT_TRUE(click("usage-reset"));
    ASSERT_TRUE(click("usage-reset-no"));
    // Closed, its exit transition over (the popup hands the keys back then).
    ASSERT_TRUE(QuickScene::waitFor(
        [&] { return !page->resetDialogOpen() && !scene->property("usage-reset-dialog", "visible").toBool(); }));
    EXPECT_EQ(allRequests(), before);
    EXPECT_FALSE(page->busy());

    // Escape goes back: the page leaves and its store is closed.
    pressKey(scene->window(), Qt::Key_Escape);
    ASSERT_TRUE(QuickScene::waitFor([&] { return navigator.depth() == 0; }));
    EXPECT_FALSE(page->isOpen());
}

} // namespace
} // namespace quenlo::test
