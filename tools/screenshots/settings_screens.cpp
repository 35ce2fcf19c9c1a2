// The Settings page in its states: a password account, a Google-only account, an offline one,
// busy, an error, a notice, its confirmations, the audio credits, and the start-up tile with
// another copy's entry. The tray and start-up scopes carry a tray controller over a host that
// answers every call and a start-up manager over an entry kept in memory.
#include "screens.h"

#include "auth/auth_failure.h"
#include "core/errors.h"
#include "core/shared_result.h"
#include "desktop/desktop_tray_controller.h"
#include "desktop/startup_manager.h"
#include "fakes/fake_encrypted_store.h"
#include "ui/shell/desktop_scopes.h"
#include "ui/common/page_navigator.h"
#include "ui/settings/settings_page_model.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QMetaObject>
#include <QQuickItem>

#include <algorithm>
#include <memory>

namespace quenlo::screenshots {

namespace {

// A host side that accepts every tray configuration at once.
class AgreeingTray final : public desktop::MethodChannelTrayBackend {
public:
    explicit AgreeingTray(core::BinaryMessenger& messenger) : MethodChannelTrayBackend(messenger) {}
    QCoro::Task<bool> call(std::string, core::EncodableValue) override { co_return true; }
    void events(EventHandler) override {}
};

// A host side that accepts every call and, when asked, reports the icon lost with its tray host.
class LosingTray final : public desktop::MethodChannelTrayBackend {
public:
    explicit LosingTray(core::BinaryMessenger& messenger) : MethodChannelTrayBackend(messenger) {}
    QCoro::Task<bool> call(std::string, core::EncodableValue) override { co_return true; }
    void events(EventHandler handler) override { handler_ = std::move(handler); }
    void loseTrayHost()
    {
        if (handler_)
            handler_("unavailable", std::nullopt);
    }

private:
    EventHandler handler_;
};

class MemoryEntry final : public platform::StartupRegistry {
public:
    std::optional<std::u16string> value;
    std::optional<std::u16string> read() override { return value; }
    void write(const std::optional<std::u16string>& text) override { value = text; }
};

// What the pictures share, made once for the program's life.
struct Services {
    core::BinaryMessenger messenger;
    AgreeingTray backend{messenger};
    test::FakeEncryptedStore store;
    SecureSessionVault vault{store};
    desktop::DesktopTrayController tray{backend, vault, "quenlo.screenshots", [] {
                                            return SharedResult<bool>::resolved(false).wait();
                                        }};
    // The tray of the "tray-lost" state: its own, so the other states keep theirs.
    core::BinaryMessenger lostMessenger;
    LosingTray lostBackend{lostMessenger};
    desktop::DesktopTrayController lostTray{lostBackend, vault, "quenlo.screenshots.lost", [] {
                                                return SharedResult<bool>::resolved(false).wait();
                                            }};
    std::shared_ptr<MemoryEntry> entry = std::make_shared<MemoryEntry>();
    desktop::StartupManager startup{entry, QStringLiteral("C:\\Program Files\\Quenlo\\quenlo.exe"),
                                    platform::StartupPlatform::Windows, [](const QString&) { return true; }};
    ui::StartupManagerModel startupModel{startup};
    ui::PageNavigator navigator;
    lan::ConnectionDiagnostics diagnostics;
    SharedResult<void> never;
};

Services& services()
{
    static Services* made = [] {
        auto* s = new Services();
        auto ready = s->tray.initialize(false);
        (void)ready;
        auto lostReady = s->lostTray.initialize(false);
        (void)lostReady;
        return s;
    }();
    return *made;
}

QCoro::Task<void> succeed()
{
    co_return;
}

QCoro::Task<void> hang()
{
    SharedResult<void> never = services().never;
    co_await never;
}

enum class Account { password, googleOnly, offline };

ui::SettingsPageInputs inputs(Account account)
{
    ui::SettingsPageInputs in;
    in.themeMode = ThemeMode::dark;
    in.onChangeTheme = [](ThemeMode) { return succeed(); };
    in.onResetDevice = [] { return succeed(); };
    in.onResetIdentity = [] { return succeed(); };
    in.diagnostics = &services().diagnostics;
    in.beforeDownloads = []() -> QCoro::Task<bool> { co_return true; };
    in.email = "ayse.yilmaz@example.com";
    if (account == Account::offline)
        return in;
    in.onOpenCloudSync = [] { return succeed(); };
    in.onDeleteAccount = [](std::string) { return succeed(); };
    if (account == Account::googleOnly) {
        in.providers = {"google.com"};
        in.googleLinked = true;
        in.reauthProvider = "Google";
        return in;
    }
    in.providers = {"password"};
    in.onLinkGoogle = [](std::string) -> QCoro::Task<std::optional<std::string>> { co_return std::nullopt; };
    in.onSendPasswordReset = [] { return succeed(); };
    return in;
}

// A settings model owned by the shown page, pushed on the pictures' navigator.
ui::SettingsPageModel* settingsModel(Stage& stage, ui::SettingsPageInputs in, bool withScopes = true)
{
    Services& s = services();
    auto* model = new ui::SettingsPageModel(std::move(in), &s.navigator, {}, stage.screen);
    auto shown = s.navigator.push(QStringLiteral("SettingsPage"), model);
    (void)shown;
    QObject::connect(model, &QObject::destroyed, [model] { services().navigator.close(model); });
    if (withScopes) {
        stage.screen->setProperty("tray", QVariant::fromValue<QObject*>(&s.tray));
        stage.screen->setProperty("startup", QVariant::fromValue<QObject*>(&s.startupModel));
    }
    stage.screen->setProperty("model", QVariant::fromValue<QObject*>(model));
    return model;
}

void scrollToEnd(Stage& stage)
{
    if (auto* flick = qobject_cast<QQuickItem*>(stage.find(QStringLiteral("settings-flick"))))
        flick->setProperty("contentY", std::max(0.0, flick->property("contentHeight").toReal() - flick->height()));
}

const char* kSettingsQml = R"QML(
import QtQuick
import Quenlo.Ui

Item {
    id: screen
    property var model: null
    property var tray: null
    property var startup: null
    DesktopTrayScope {
        anchors.fill: parent
        controller: screen.tray
        DesktopPreferencesScope {
            anchors.fill: parent
            startup: screen.startup
            SettingsPage { anchors.fill: parent; model: screen.model }
        }
    }
}
)QML";

Screen settingsPage()
{
    return {
        QStringLiteral("settings"),
        kSettingsQml,
        QSize(900, 2000),
        {
            {QStringLiteral("password-account"),
             [](Stage& s) {
                 services().entry->value.reset();
                 settingsModel(s, inputs(Account::password));
             }},
            {QStringLiteral("google-only"), [](Stage& s) { settingsModel(s, inputs(Account::googleOnly)); }},
            {QStringLiteral("offline-no-scopes"), [](Stage& s) { settingsModel(s, inputs(Account::offline), false); }},
            {QStringLiteral("theme-warning"),
             [](Stage& s) {
                 auto in = inputs(Account::password);
                 in.themeWarning = "Kayıtlı tema okunamadı. Koyu tema kullanılıyor; yeniden seçim yapabilirsiniz.";
                 settingsModel(s, std::move(in));
             }},
            {QStringLiteral("busy"),
             [](Stage& s) {
                 auto in = inputs(Account::password);
                 in.onOpenCloudSync = [] { return hang(); };
                 settingsModel(s, std::move(in))->openCloudSync();
             }},
            {QStringLiteral("delete-refused"),
             [](Stage& s) {
                 auto in = inputs(Account::password);
                 in.onDeleteAccount = [](std::string) -> QCoro::Task<void> {
                     throw auth::AuthFailure("TOO_MANY_ATTEMPTS_TRY_LATER");
                     co_return;
                 };
                 auto* model = settingsModel(s, std::move(in));
                 model->setPassword(QStringLiteral("secret"));
                 model->requestDelete();
                 model->answerDialog(true);
             }},
            {QStringLiteral("identity-reset"),
             [](Stage& s) {
                 auto* model = settingsModel(s, inputs(Account::password));
                 model->requestResetIdentity();
                 model->answerDialog(true);
             }},
            {QStringLiteral("delete-dialog"),
             [](Stage& s) {
                 auto* model = settingsModel(s, inputs(Account::password));
                 model->setPassword(QStringLiteral("secret"));
                 model->requestDelete();
             }},
            {QStringLiteral("reset-mail-dialog"),
             [](Stage& s) { settingsModel(s, inputs(Account::password))->requestPasswordEmail(); }},
            {QStringLiteral("audio-credits"),
             [](Stage& s) {
                 settingsModel(s, inputs(Account::password));
                 if (QObject* page = s.find(QStringLiteral("settings-page")))
                     QMetaObject::invokeMethod(page, "showAudioCredits");
             }},
            {QStringLiteral("startup-foreign"),
             [](Stage& s) {
                 services().entry->value = u"\"D:\\Old\\quenlo.exe\"";
                 settingsModel(s, inputs(Account::password));
             }},
            {QStringLiteral("startup-replace-dialog"),
             [](Stage& s) {
                 services().entry->value = u"\"D:\\Old\\quenlo.exe\"";
                 settingsModel(s, inputs(Account::password));
                 QObject* tile = s.find(QStringLiteral("startup-tile"));
                 auto* model = tile ? tile->property("model").value<QObject*>() : nullptr;
                 for (int i = 0; model && model->property("loading").toBool() && i < 200; ++i)
                     QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                 if (model)
                     QMetaObject::invokeMethod(model, "change", Q_ARG(bool, true));
             }},
            {QStringLiteral("tray-lost"),
             [](Stage& s) {
                 // Both switches on, then the tray host ends: what the page shows afterwards.
                 Services& all = services();
                 settingsModel(s, inputs(Account::password));
                 s.screen->setProperty("tray", QVariant::fromValue<QObject*>(&all.lostTray));
                 auto setting = all.lostTray.setPreferences(desktop::TrayPreferences{true, true});
                 (void)setting;
                 for (int i = 0; !all.lostTray.preferences().closeToTray && i < 200; ++i)
                     QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                 all.lostBackend.loseTrayHost();
             }},
            {QStringLiteral("account-rows"),
             [](Stage& s) {
                 auto* model = settingsModel(s, inputs(Account::password));
                 model->requestResetDevice();
                 model->answerDialog(true);
                 scrollToEnd(s);
             }},
        },
    };
}

// The round profile picture: a photo, no photo, and bytes that do not decode.
Screen profileAvatar()
{
    const auto photo = [](Stage& s, QByteArray bytes) {
        s.screen->setProperty("photo", QVariant::fromValue(bytes));
    };
    return {
        QStringLiteral("profile-avatar"),
        R"QML(
import QtQuick
import Quenlo.Ui

Item {
    id: screen
    property var photo: null
    Row {
        anchors.centerIn: parent
        spacing: 24
        ProfileAvatar { objectName: "avatar-32"; radius: 32; photo: screen.photo; anchors.verticalCenter: parent.verticalCenter }
        ProfileAvatar { objectName: "avatar-48"; radius: 48; photo: screen.photo; anchors.verticalCenter: parent.verticalCenter }
    }
}
)QML",
        QSize(320, 160),
        {
            {QStringLiteral("photo"),
             [photo](Stage& s) {
                 QImage image(96, 96, QImage::Format_RGB32);
                 for (int y = 0; y < image.height(); ++y)
                     for (int x = 0; x < image.width(); ++x)
                         image.setPixel(x, y, qRgb(x * 2 + 40, y * 2 + 40, 200));
                 QByteArray bytes;
                 QBuffer buffer(&bytes);
                 buffer.open(QIODevice::WriteOnly);
                 image.save(&buffer, "JPG");
                 photo(s, bytes);
             }},
            {QStringLiteral("no-photo"), {}},
            {QStringLiteral("undecodable"), [photo](Stage& s) { photo(s, QByteArray("\xFF\xD8 not a picture \xFF\xD9")); }},
        },
    };
}

} // namespace

std::vector<Screen> settingsScreens()
{
    return {settingsPage(), profileAvatar()};
}

} // namespace quenlo::screenshots
