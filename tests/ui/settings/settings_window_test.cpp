// The Settings page in a real window under Xvfb, inside the scopes the app root places (language,
// tray, start-up) over a real app root: the rows of a password account, the deletion's empty
// password and its confirmation, the identity reset's notice in English, the start-up switch
// writing the entry, the tray switch reaching the host's tray, and the audio credits.
#include "core/storage/storage_keys.h"
#include "desktop/startup_manager.h"
#include "fakes/fake_encrypted_store.h"
#include "support/counted_tray_backend.h"
#include "support/run_task.h"
#include "support/ui/quick_scene.h"
#include "brand_icon.h"
#include "qt_tray_platform.h"
#include "tray_channel.h"
#include "tray_controller.h"
#include "ui/shell/app_root.h"
#include "ui/common/page_navigator.h"
#include "ui/settings/settings_page_model.h"

#include <QProcess>
#include <QQuickItem>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace quenlo::ui {
namespace {

using test::QuickScene;

const QByteArray kScene = R"QML(
import QtQuick
import QtQuick.Controls
import Quenlo.Ui

ApplicationWindow {
    id: window
    width: 900
    height: 780
    visible: true
    required property var root
    required property var model

    AppLanguageScope {
        anchors.fill: parent
        controller: window.root.languageController
        SnackBarHost {
            anchors.fill: parent
            DesktopTrayScope {
                anchors.fill: parent
                controller: window.root.trayController
                DesktopPreferencesScope {
                    anchors.fill: parent
                    startup: window.root.startupModel
                    SettingsPage { anchors.fill: parent; model: window.model }
                }
            }
        }
    }
}
)QML";

// A shell that accepts everything and does nothing, unless a case hands it the host's real Linux
// tray (on this test's X server), to which it then passes every call.
struct WindowQuietShell final : host::TrayPlatform {
    std::unique_ptr<host::QtTrayPlatform> real;
    bool NotifyIcon(host::TrayIconMessage m, const host::TrayIconData& data) override
    {
        return real ? real->NotifyIcon(m, data) : true;
    }
    void ShowMainWindow(std::uintptr_t w) override
    {
        if (real)
            real->ShowMainWindow(w);
    }
    void HideMainWindow(std::uintptr_t w) override
    {
        if (real)
            real->HideMainWindow(w);
    }
    int ShowMenu(std::uintptr_t, const host::TrayConfiguration&, int, int) override { return 0; }
    bool TrayHostPresent() override { return real ? real->TrayHostPresent() : true; }
};

class Entry final : public platform::StartupRegistry {
public:
    std::optional<std::u16string> value;
    std::optional<std::u16string> read() override { return value; }
    void write(const std::optional<std::u16string>& text) override { value = text; }
};

struct SettingsWindowTest : ::testing::Test {
    const std::string prefix = accountScopeString("web-api-key");
    test::FakeEncryptedStore store;
    SecureSessionVault vault{store};
    std::shared_ptr<Entry> entry = std::make_shared<Entry>();
    desktop::StartupManager startup{entry, QStringLiteral("C:\\Quenlo\\quenlo.exe"), platform::StartupPlatform::Windows,
                                    [](const QString&) { return true; }};
    core::BinaryMessenger appMessenger, hostMessenger;
    WindowQuietShell shell;
    std::unique_ptr<host::TrayChannel> channel;
    host::TrayController hostTray{1, 2, [this](host::TrayAction a, std::int32_t e) { channel->SendTrayEvent(a, e); },
                                  shell};
    // What the real tray posted and the host controller then handled, by message.
    std::map<std::uint32_t, int> trayPosts;
    // Drops the real tray's posts still queued when the case ends.
    std::unique_ptr<QObject> postContext = std::make_unique<QObject>();
    std::unique_ptr<test::CountedTrayBackend> backend;
    std::unique_ptr<AppRoot> root;
    PageNavigator navigator;
    int deletes = 0;
    int identityResets = 0;
    std::unique_ptr<SettingsPageModel> model;
    std::unique_ptr<QuickScene> scene;

    void SetUp() override
    {
        core::BinaryMessenger::link(appMessenger, hostMessenger);
        channel = std::make_unique<host::TrayChannel>(hostMessenger, hostTray);
        backend = std::make_unique<test::CountedTrayBackend>(appMessenger);
        root = std::make_unique<AppRoot>(vault, prefix, startup, *backend);
        auto starting = root->start();
        (void)starting;
        ASSERT_TRUE(test::pumpUntil([&] { return !root->loading() && root->tray().ready(); }));

        SettingsPageInputs in;
        in.themeMode = static_cast<ThemeMode>(root->themeModeValue());
        in.onChangeTheme = [this](ThemeMode mode) { return root->changeTheme(mode); };
        in.onDeleteAccount = [this](std::string) -> QCoro::Task<void> {
            ++deletes;
            throw StateError("cloud_unreachable");
            co_return;
        };
        in.onResetDevice = []() -> QCoro::Task<void> { co_return; };
        in.onResetIdentity = [this]() -> QCoro::Task<void> {
            ++identityResets;
            co_return;
        };
        in.email = "ayse@example.com";
        in.providers = {"password"};
        in.onSendPasswordReset = []() -> QCoro::Task<void> { co_return; };
        model = std::make_unique<SettingsPageModel>(std::move(in), &navigator);
        auto shown = navigator.push(QStringLiteral("SettingsPage"), model.get());
        (void)shown;
        scene = std::make_unique<QuickScene>(kScene, QVariantMap{{"root", QVariant::fromValue<QObject*>(root.get())},
                                                                 {"model", QVariant::fromValue<QObject*>(model.get())}});
        ASSERT_TRUE(scene->errors().isEmpty()) << scene->errors().toStdString();
    }
    void TearDown() override
    {
        // The real tray first: a tray host ending now must not post to a controller being torn down.
        shell.real.reset();
        postContext.reset();
        scene.reset();
        navigator.closeAll();
        model.reset();
        root->close();
        // Every tray call answered (the disable that closing sent included): none is left waiting.
        EXPECT_TRUE(test::pumpUntil([&] { return backend->open() == 0; })) << "a tray call was never answered";
        root.reset();
    }

    QString shown(const char* name) const { return scene->property(name, "shownText").toString(); }
    // Scrolls the page's column so the item is inside the window.
    bool scrollTo(const char* name)
    {
        return scene->scrollIntoView(QStringLiteral("settings-flick"), QString::fromUtf8(name));
    }
    bool shownInPage(const char* name) { return scrollTo(name) && scene->shown(QString::fromUtf8(name)); }
    bool clickInPage(const char* name) { return scrollTo(name) && scene->click(QString::fromUtf8(name)); }
};

TEST_F(SettingsWindowTest, PasswordAccountRowsAndDeletion)
{
    EXPECT_TRUE(shownInPage("app-language"));
    EXPECT_TRUE(shownInPage("windows-startup"));
    EXPECT_TRUE(shownInPage("tray-enabled"));
    EXPECT_TRUE(shownInPage("settings-chip-password"));
    EXPECT_FALSE(shownInPage("settings-chip-google"));
    EXPECT_FALSE(shownInPage("settings-google-link")) << "no link operation was handed in";
    EXPECT_FALSE(shownInPage("settings-cloud-sync"));
    EXPECT_TRUE(shownInPage("settings-password"));

    // Empty password: the message under the button, no dialog.
    ASSERT_TRUE(clickInPage("settings-delete"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return shownInPage("settings-error"); }));
    EXPECT_EQ(shown("settings-error"), QString::fromUtf8(SettingsPageModel::kPasswordMissing));
    EXPECT_FALSE(scene->shown(QStringLiteral("settings-confirm")));

    // Typed into the real field (shown as bullets), then confirmed: the failure's sentence.
    ASSERT_TRUE(clickInPage("settings-password"));
    for (char c : std::string("  x"))
        QTest::keyClick(scene->window(), c);
    ASSERT_TRUE(QuickScene::waitFor([&] { return model->password() == QStringLiteral("  x"); }));
    EXPECT_EQ(scene->property("settings-password", "displayText").toString(), QString::fromUtf8("•••"));
    ASSERT_TRUE(clickInPage("settings-delete"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown(QStringLiteral("settings-confirm-yes")); }));
    EXPECT_EQ(shown("settings-confirm-title-text"), QString::fromUtf8("Hesap kalıcı olarak silinsin mi?"));
    ASSERT_TRUE(scene->click(QStringLiteral("settings-confirm-yes")));
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("settings-error") == QString::fromUtf8(SettingsPageModel::kDeleteFailed); }));
    EXPECT_EQ(deletes, 1);
    EXPECT_EQ(scene->property("settings-password", "text").toString(), QString()) << "the password is emptied";
    EXPECT_TRUE(scene->property("settings-delete", "enabled").toBool());
}

TEST_F(SettingsWindowTest, IdentityResetNoticeInEnglish)
{
    test::runTask(root->languageController()->changeLanguage(AppLanguage::english));
    ASSERT_TRUE(clickInPage("settings-reset-identity"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown(QStringLiteral("settings-confirm-yes")); }));
    EXPECT_EQ(shown("settings-confirm-title-text"), QStringLiteral("Reset connection identity?"));
    ASSERT_TRUE(scene->click(QStringLiteral("settings-confirm-yes")));
    ASSERT_TRUE(QuickScene::waitFor([&] { return shownInPage("settings-notice"); }));
    EXPECT_EQ(identityResets, 1);
    EXPECT_EQ(shown("settings-notice"), QStringLiteral("Connection identity removed. Pair again the next time you open the app."));
}

TEST_F(SettingsWindowTest, StartupAndTraySwitches)
{
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->property("windows-startup", "enabled").toBool(); }));
    ASSERT_TRUE(clickInPage("windows-startup"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->property("windows-startup", "checked").toBool(); }));
    EXPECT_EQ(entry->value, std::u16string(u"\"C:\\Quenlo\\quenlo.exe\""));

    EXPECT_FALSE(scene->property("close-to-tray", "enabled").toBool());
    ASSERT_TRUE(clickInPage("tray-enabled"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->property("tray-enabled", "checked").toBool(); }));
    EXPECT_TRUE(hostTray.iconAdded());
    EXPECT_TRUE(scene->property("close-to-tray", "enabled").toBool());
    EXPECT_TRUE(scene->property("tray-hide-now", "enabled").toBool());
}

TEST_F(SettingsWindowTest, AudioCreditsOpenAndClose)
{
    // The entry speaks of what the dialog lists: the program's own sounds, no recordings.
    const QString subtitle = scene->property("settings-audio-credits", "subtitle").toString();
    EXPECT_FALSE(subtitle.contains(QStringLiteral("kayıt"))) << subtitle.toStdString();
    ASSERT_TRUE(clickInPage("settings-audio-credits"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown(QStringLiteral("audio-credits-body")); }));
    const QString body = scene->property("audio-credits-body", "text").toString();
    EXPECT_TRUE(body.contains(QStringLiteral("keyboard_mechanical.wav")));
    EXPECT_FALSE(body.contains(QStringLiteral("CC BY"))) << "no recording is credited that is not shipped";
    ASSERT_TRUE(scene->click(QStringLiteral("audio-credits-close")));
    EXPECT_TRUE(QuickScene::waitFor([&] { return !scene->find(QStringLiteral("audio-credits-body")); }));
}

// The page can go while the credits are closing (the window closes, the account signs out): the
// dialog goes with it and finishes its close as it goes, and its close handler must not try to
// destroy it a second time.
TEST_F(SettingsWindowTest, AudioCreditsClosingWhenThePageGoes)
{
    ASSERT_TRUE(clickInPage("settings-audio-credits"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown(QStringLiteral("audio-credits-body")); }));
    test::pumpFor(std::chrono::milliseconds(300)); // opened
    QObject* dialog = scene->find(QStringLiteral("audio-credits"));
    ASSERT_NE(dialog, nullptr);
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            warnings << text;
    });
    QMetaObject::invokeMethod(dialog, "close"); // its closing animation starts
    scene.reset();
    test::pumpFor(std::chrono::milliseconds(50));
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.filter(QStringLiteral("destroy")).isEmpty()) << warnings.join(u'\n').toStdString();
}

// A tray host (Debian's `trayer`, an XEmbed tray) on this test's X server, ended on leaving.
class TrayerRun {
public:
    bool start()
    {
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        process_.start(QStandardPaths::findExecutable(QStringLiteral("trayer")),
                       {"--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
                        "--SetDockType", "false", "--transparent", "false"});
        return process_.waitForStarted(5000)
               && QuickScene::waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20000);
    }
    void end()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    ~TrayerRun() { end(); }

private:
    QProcess process_;
};

// The tray host ends while the window is hidden to it and the Settings page is open, then a tray
// host starts again: at each step the two switches, the notice and the host's icon say the same.
// The loss reaches the application as the icon lost (the window back, the tray off in memory, the
// notice), the stored choice stays for the next start, the returning tray host brings no icon
// back while the page says the tray is off (also after leaving and re-entering the page), and the
// icon comes back when the user turns the switch on again.
TEST_F(SettingsWindowTest, TheTrayHostEndingAndReturningKeepsTheSwitchesNoticeAndIconInAgreement)
{
    if (QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty())
        GTEST_SKIP() << "trayer is not installed (scripts/install-deps)";
    TrayerRun first;
    ASSERT_TRUE(first.start()) << "trayer never took the tray";
    // The host's real Linux tray on this window; its posts reach the controller on a later turn,
    // as in the program.
    shell.real = std::make_unique<host::QtTrayPlatform>(
        scene->window(), host::brandIcon(), [this](std::uint32_t m, std::uint64_t w, std::int64_t l) {
            QTimer::singleShot(0, postContext.get(), [this, m, w, l] {
                hostTray.HandleMessage(m, w, l);
                ++trayPosts[m];
            });
        });
    const auto switches = [this] {
        return std::make_pair(scene->property("tray-enabled", "checked").toBool(),
                              scene->property("close-to-tray", "checked").toBool());
    };
    const auto notice = [this] { return scene->property("tray-status", "text").toString(); };
    const QString unavailable =
        QString::fromUtf8("Tepsi simgesi kullanılamıyor. Pencere yeniden açıldı; tepsi ayarını tekrar deneyin.");
    const std::string recordKey = prefix + ".desktopTray";

    // Both switches on, then hidden to the tray.
    ASSERT_TRUE(clickInPage("tray-enabled"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->property("close-to-tray", "enabled").toBool(); }));
    ASSERT_TRUE(clickInPage("close-to-tray"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return switches() == std::make_pair(true, true); }));
    EXPECT_TRUE(hostTray.iconAdded());
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->property("tray-hide-now", "enabled").toBool(); }));
    ASSERT_TRUE(clickInPage("tray-hide-now"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene->window()->isVisible(); }, 20000)) << "never hidden";
    EXPECT_TRUE(hostTray.hidden());

    // The tray host ends: the window is back, and the page shows the tray off with the notice.
    first.end();
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->window()->isVisible(); }, 20000))
        << "the window stayed hidden in a tray that is gone";
    ASSERT_TRUE(QuickScene::waitFor([&] { return notice() == unavailable; }, 20000))
        << "the page does not say the tray is gone: " << notice().toStdString();
    EXPECT_EQ(switches(), std::make_pair(false, false)) << "the switches still claim a tray that is off";
    EXPECT_FALSE(scene->property("close-to-tray", "enabled").toBool());
    EXPECT_FALSE(scene->property("tray-hide-now", "enabled").toBool());
    EXPECT_FALSE(hostTray.iconAdded());
    EXPECT_FALSE(hostTray.configuration().enabled);
    EXPECT_EQ(test::runTask(vault.read(recordKey)), std::optional<std::string>(R"({"v":1,"enabled":true,"closeToTray":true})"))
        << "the stored choice is kept for the next start";

    // A tray host starts again: once the host handled its return, still no icon, and the page
    // still says off, also after leaving the page and opening it again.
    TrayerRun second;
    ASSERT_TRUE(second.start()) << "trayer never took the tray";
    const int returnsBefore = trayPosts[host::QtTrayPlatform::kTrayHostReturnedMessage];
    ASSERT_TRUE(QuickScene::waitFor(
        [&] { return trayPosts[host::QtTrayPlatform::kTrayHostReturnedMessage] > returnsBefore; }, 20000))
        << "the host never saw the new tray host";
    EXPECT_FALSE(hostTray.iconAdded()) << "the icon came back by itself while the page says the tray is off";
    EXPECT_EQ(switches(), std::make_pair(false, false));
    EXPECT_EQ(notice(), unavailable);
    scene.reset();
    scene = std::make_unique<QuickScene>(kScene, QVariantMap{{"root", QVariant::fromValue<QObject*>(root.get())},
                                                             {"model", QVariant::fromValue<QObject*>(model.get())}});
    ASSERT_TRUE(scene->errors().isEmpty()) << scene->errors().toStdString();
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene->find(QStringLiteral("tray-enabled")) != nullptr; }));
    EXPECT_EQ(switches(), std::make_pair(false, false));
    EXPECT_EQ(notice(), unavailable);
    EXPECT_FALSE(hostTray.iconAdded());

    // The user turns the icon on again: it docks in the new tray host and the notice goes.
    ASSERT_TRUE(clickInPage("tray-enabled"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return switches() == std::make_pair(true, false); }));
    EXPECT_TRUE(hostTray.iconAdded());
    EXPECT_EQ(notice(), QString());
    second.end();
}

} // namespace
} // namespace quenlo::ui
