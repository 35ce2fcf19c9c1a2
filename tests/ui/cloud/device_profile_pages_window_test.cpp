// The phone settings manager and the profile editor as the workspace shows them: pushed through a
// real navigator onto the page stack of a real window, driven by objectName with the mouse and
// the keyboard.
#include "cloud/control_device_sync.h"
#include "cloud/local_profile.h"
#include "core/settings/control_profiles_store.h"
#include "core/settings/control_settings_vault.h"
#include "core/profiles/profile_test_support.h"
#include "core/storage/session_vault.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_encrypted_store.h"
#include "support/run_task.h"
#include "support/ui/quick_scene.h"
#include "ui/profiles/control_devices_page_model.h"
#include "ui/common/page_navigator.h"
#include "ui/cloud/profile_editor_page_model.h"

#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace quenlo::test {
namespace {

using cloud::ControlDeviceRecord;
using cloud::LocalProfile;
using ui::PageNavigator;

const std::string kDeviceProfileScope = accountScopeString("test-web-api-key");

const QByteArray kDeviceProfileScene = R"QML(
import QtQuick
import QtQuick.Controls
import Quenlo.Ui

ApplicationWindow {
    id: window
    width: 900
    height: 800
    visible: true
    required property var navigator
    PageStack { objectName: "stack"; anchors.fill: parent; navigator: window.navigator }
}
)QML";

struct Shown {
    std::optional<QVariant> result;
};

QCoro::Task<void> showDeviceProfilePage(PageNavigator& navigator, QString component, QObject* model, Shown& shown)
{
    auto pushing = navigator.push(std::move(component), model);
    shown.result = co_await std::move(pushing);
}

class DeviceProfilePagesWindowTest : public ::testing::Test {
protected:
    FakeEncryptedStore encrypted;
    PageNavigator navigator;
    std::unique_ptr<QuickScene> scene;

    void SetUp() override
    {
        scene = std::make_unique<QuickScene>(kDeviceProfileScene, QVariantMap{{"navigator", QVariant::fromValue(&navigator)}});
        ASSERT_TRUE(scene->errors().isEmpty()) << scene->errors().toStdString();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(scene->window()));
    }
    void TearDown() override
    {
        navigator.closeAll();
        scene.reset();
    }
    QString text(const QString& objectName, const char* property = "shownText") const
    {
        return scene->property(objectName, property).toString();
    }
    bool settled() const { return !scene->property("stack", "busy").toBool(); }
};

TEST_F(DeviceProfilePagesWindowTest, PhoneSettingsOfflineFromTheListToTheEditorAndBack)
{
    cloud::ControlDeviceCacheStore cache(encrypted, kDeviceProfileScope, "uid-ada");
    const std::string device = std::string(56, '0') + "c0ffee01";
    const ControlDeviceRecord phone("<b>x</b>", sampleProfile(hexId('1'), "Telefon"));
    runTask(cache.remember({{device, phone}}));
    runTask(cache.queue(device, phone, sampleProfile(hexId('2'), "Taslak"), "Ofis PC"));

    SecureSessionVault vault(encrypted);
    // An offline page: the workspace still hands a sync, on a store that is never reached.
    cloud::CloudSettings settings;
    settings.documentServiceUrl = "https://127.0.0.1:9";
    settings.projectId = "quenlo-test";
    auto store = std::make_shared<cloud::FirestoreStore>(
        settings, []() -> QCoro::Task<auth::AccountSession> { throw StateError("offline"); co_return auth::AccountSession("u", "e", "t", true, std::nullopt, {}); },
        "uid-ada");
    auto sync = std::make_shared<cloud::ControlDeviceSync>(store);
    auto model = std::make_unique<ui::ControlDevicesPageModel>(
        sync, cache, false, QStringLiteral("Ofis PC"), nullptr,
        std::make_shared<ControlProfilesStore>(vault, "test", "uid-ada"), &navigator);
    Shown shown;
    auto showing = showDeviceProfilePage(navigator, QStringLiteral("ControlDevicesPage"), model.get(), shown);
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("devices-card-0") && settled(); }));

    EXPECT_TRUE(scene->shown("devices-offline"));
    EXPECT_EQ(text("devices-refresh-label", "text"), QStringLiteral("Yerel kaydı yenile"));
    // The phone's name is shown as typed, never as markup.
    EXPECT_EQ(text("devices-card-0-name", "text"), QStringLiteral("<b>x</b>"));
    EXPECT_EQ(scene->property("devices-card-0-name", "textFormat").toInt(), int(Qt::PlainText));
    EXPECT_EQ(text("devices-card-0-id"), QStringLiteral("Cihaz etiketi: 00000000"));
    EXPECT_TRUE(scene->shown("devices-card-0-draft"));

    ASSERT_TRUE(scene->click("devices-card-0-deliver"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("devices-message"); }));
    EXPECT_EQ(text("devices-message"), QStringLiteral("Ağ bağlantısı kurulamadı. Yerel taslaklar korunuyor."));

    // The editor opens over the page on the phone's draft, and its back arrow returns to the list.
    ASSERT_TRUE(scene->click("devices-card-0-edit"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("editor-back") && settled(); }));
    EXPECT_EQ(text("editor-name", "text"), QStringLiteral("Taslak"));
    EXPECT_EQ(text("editor-source", "text"), QStringLiteral("<b>x</b> • 00000000"));
    ASSERT_TRUE(scene->click("editor-back"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return !model->editing() && scene->shown("devices-card-0") && settled(); }));

    // The discard question, answered with "Vazgeç", keeps the draft.
    ASSERT_TRUE(scene->click("devices-card-0-discard"));
    ASSERT_TRUE(scene->click("devices-confirm-no"));
    EXPECT_TRUE(runTask(cache.load()).pending.contains(device));

    // The back arrow leaves the page without a result and closes the sync it was given.
    // The modal dialog's dimmer takes clicks until its exit transition has ended, which is when
    // the dialog takes its item (and so its content) out of the window.
    ASSERT_TRUE(QuickScene::waitFor([&] {
        const auto* content = scene->property("devices-confirm", "contentItem").value<QQuickItem*>();
        return !scene->property("devices-confirm", "visible").toBool() && content && !content->window();
    }, 10000)) << "the discard question's exit transition never ended";
    ASSERT_TRUE(scene->click("devices-back"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown.result.has_value(); }));
    EXPECT_FALSE(shown.result->isValid());
    EXPECT_TRUE(sync->isClosed());
}

TEST_F(DeviceProfilePagesWindowTest, ProfileEditorTypesANicknameAndSavesIt)
{
    ControlSettingsVault vault(encrypted, kDeviceProfileScope, "uid-ada");
    cloud::LocalProfileStore store(vault, kDeviceProfileScope, "uid-ada");
    const LocalProfile ada("Ada", std::nullopt);
    ASSERT_TRUE(runTask(store.saveIfUnchanged(LocalProfile(), ada)));
    auto model = std::make_unique<ui::ProfileEditorPageModel>(
        ada, store, [](cloud::PhotoFileDialogRequest) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; },
        &navigator);
    Shown shown;
    auto showing = showDeviceProfilePage(navigator, QStringLiteral("ProfileEditorPage"), model.get(), shown);
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("profile-nickname") && settled(); }));
    EXPECT_TRUE(scene->shown("profile-avatar-person"));
    EXPECT_FALSE(scene->shown("profile-remove-photo"));
    EXPECT_EQ(text("profile-nickname", "text"), QStringLiteral("Ada"));
    EXPECT_EQ(text("profile-nickname-counter", "text"), QStringLiteral("3/32"));

    ASSERT_TRUE(scene->click("profile-nickname"));
    QTest::keyClick(scene->window(), Qt::Key_End);
    for (char c : std::string(" Lovelace"))
        QTest::keyClick(scene->window(), c);
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->name() == QStringLiteral("Ada Lovelace"); }));
    EXPECT_EQ(text("profile-nickname-counter", "text"), QStringLiteral("12/32"));

    ASSERT_TRUE(scene->click("profile-save"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown.result.has_value(); }));
    ASSERT_TRUE(shown.result->canConvert<LocalProfile>());
    EXPECT_EQ(shown.result->value<LocalProfile>(), LocalProfile("Ada Lovelace", std::nullopt));
    EXPECT_EQ(runTask(store.load()), LocalProfile("Ada Lovelace", std::nullopt));
}

} // namespace
} // namespace quenlo::test
