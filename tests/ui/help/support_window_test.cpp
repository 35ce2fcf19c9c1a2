// The support centre and the help page in real windows: the check against the local HTTPS site,
// the diagnosis copy read back from the X11 clipboard, the download action's host text, the
// guide pushed with its first topic open, and the English texts.
#include "core/settings/app_language.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_encrypted_store.h"
#include "fakes/fake_release_site.h"
#include "support/ui/quick_scene.h"
#include "ui/shell/app_language_controller.h"
#include "ui/help/support_center_model.h"

#include <QClipboard>
#include <QGuiApplication>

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
    width: 900
    height: 1400
    visible: true
    required property var controller
    required property var model

    AppLanguageScope {
        anchors.fill: parent
        controller: window.controller
        SnackBarHost {
            anchors.fill: parent
            StackView {
                objectName: "stack"
                anchors.fill: parent
                initialItem: SupportCenterPage { model: window.model }
            }
        }
    }
}
)QML";

const QByteArray kIndex = R"({"v":1,"releases":[{"version":"0.1.244+1","protocol":1,"artifacts":{)"
                          R"("windowsX64Setup":{"url":"https://downloads.quenlo.test/downloads/quenlo-0.1.244-setup.exe",)"
                          R"("sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","bytes":81250000},)"
                          R"("androidArm64":{"url":"https://downloads.quenlo.test/downloads/quenlo-0.1.244.apk",)"
                          R"("sha256":"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789","bytes":45000000}}}]})";

struct SupportWindowTest : ::testing::Test {
    test::FakeEncryptedStore store;
    SecureSessionVault vault{store};
    AppLanguageStore languages{vault, accountScopeString("web-api-key")};
    ui::AppLanguageController controller{languages};
    test::FakeReleaseSite site;
    lan::ConnectionDiagnostics diagnostics;
    core::BinaryMessenger appEnd;
    core::BinaryMessenger hostEnd;
    int guardAsked = 0;
    std::unique_ptr<ui::SupportCenterModel> model;
    std::unique_ptr<QuickScene> scene;

    void SetUp() override
    {
        core::BinaryMessenger::link(appEnd, hostEnd);
        controller.finishLoading();
        diagnostics.record(lan::ConnectionEvent::tlsFailed);
        ui::SupportCenterModel::Dependencies deps;
        deps.diagnostics = &diagnostics;
        deps.beforeDownloads = [this]() -> QCoro::Task<bool> {
            ++guardAsked;
            co_return true;
        };
        deps.site = ui::DownloadSite{std::string(test::kReleaseSiteHost), &appEnd, &ui::systemClipboard()};
        deps.clientFactory = site.clientFactory();
        model = std::make_unique<ui::SupportCenterModel>(std::move(deps));
        scene = std::make_unique<QuickScene>(kScene, QVariantMap{{"controller", QVariant::fromValue<QObject*>(&controller)},
                                                                 {"model", QVariant::fromValue<QObject*>(model.get())}});
        ASSERT_TRUE(scene->errors().isEmpty()) << scene->errors().toStdString();
    }
    void TearDown() override
    {
        scene.reset();
        model.reset();
    }

    QString shown(const char* name) const { return scene->property(name, "shownText").toString(); }
};

TEST_F(SupportWindowTest, CheckAgainstTheLocalSiteShowsTheRelease)
{
    site.setBody(kIndex);
    EXPECT_EQ(shown("support-status"), QStringLiteral("Güncelleme bilgisi yalnız siz denetlediğinizde alınır."));
    EXPECT_TRUE(scene->shown("support-installed-version"));
    EXPECT_FALSE(scene->shown("support-release-1"));
    ASSERT_TRUE(scene->click("support-check"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->checkState() == QLatin1String("available"); }, 20000));
    EXPECT_EQ(shown("support-status"), QStringLiteral("Daha yeni bir ortak telefon ve bilgisayar sürümü var."));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("support-release-1"); }));
    EXPECT_FALSE(scene->find("support-release-2"));
    EXPECT_FALSE(scene->shown("support-release-1-body")) << "release blocks start collapsed";
    ASSERT_TRUE(scene->click("support-release-1-header"));
    EXPECT_TRUE(QuickScene::waitFor([&] { return scene->shown("support-release-1-body"); }));
    EXPECT_EQ(site.requests().size(), 1u);
    EXPECT_TRUE(scene->property("support-check", "enabled").toBool());
}

TEST_F(SupportWindowTest, CopyPutsTheExportOnTheClipboard)
{
    EXPECT_EQ(shown("support-next-step").left(30), QStringLiteral("Bilgisayarın güncel QR koduyla"));
    QGuiApplication::clipboard()->clear();
    ASSERT_TRUE(scene->click("support-copy"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("support-message"); }));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), diagnostics.exportText());
    EXPECT_EQ(shown("support-message"), QStringLiteral("İçerik kaydı olmayan bağlantı tanısı kopyalandı."));
}

TEST_F(SupportWindowTest, DownloadsWithoutHandlerShowTheHostTextInEnglishToo)
{
    ASSERT_TRUE(scene->click("support-downloads"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("support-message"); }));
    EXPECT_EQ(guardAsked, 1);
    EXPECT_EQ(shown("support-message"), QStringLiteral("Tarayıcı açılamadı. downloads.quenlo.test adresini elle açabilirsiniz."));
    auto change = controller.changeLanguage(AppLanguage::english);
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("support-message").startsWith(QLatin1String("Could")); }));
    EXPECT_EQ(shown("support-message"), QStringLiteral("Could not open the browser. You can open downloads.quenlo.test manually."));
    EXPECT_EQ(shown("support-status"), QStringLiteral("Update information is fetched only when you check."));
}

TEST_F(SupportWindowTest, TheGuideOpensWithItsFirstTopic)
{
    ASSERT_TRUE(scene->click("support-guide"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("help-topic-1-body"); }));
    // The push slides the page in; click only once it stands still.
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene->property("stack", "busy").toBool(); }));
    for (int i = 2; i <= 8; ++i) {
        const QString name = QStringLiteral("help-topic-%1").arg(i);
        EXPECT_TRUE(scene->find(name)) << i;
        EXPECT_FALSE(scene->shown(name + QStringLiteral("-body"))) << i;
    }
    EXPECT_EQ(shown("help-topic-1-text").left(20), QStringLiteral("Windows uygulamasınd"));
    EXPECT_EQ(shown("download-card-subtitle"), QStringLiteral("downloads.quenlo.test · Kurulum ve indirmeler"));
    // The card's open action asks the same guard and ends with the browser text.
    ASSERT_TRUE(scene->click("download-card-open"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("download-card-message"); }))
        << guardAsked << " " << model->helpPage()->downloadCard()->message().toStdString() << " "
        << model->helpPage()->downloadCard()->opening();
    EXPECT_EQ(guardAsked, 1);
    EXPECT_EQ(shown("download-card-message"),
              QStringLiteral("Tarayıcı açılamadı. Bağlantıyı kopyalayıp bilgisayarınızda açabilirsiniz."));
    // Copy: the address on the clipboard and a notice in the snack bar.
    ASSERT_TRUE(scene->click("download-card-copy"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("snack-bar"); }));
    EXPECT_EQ(shown("snack-bar-text"), QStringLiteral("downloads.quenlo.test bağlantısı kopyalandı."));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("https://downloads.quenlo.test/#indir"));
    // Back to the support centre.
    ASSERT_TRUE(scene->click("help-back"));
    EXPECT_TRUE(QuickScene::waitFor([&] { return !scene->shown("help-topic-1-body"); }));
}

} // namespace
} // namespace quenlo
