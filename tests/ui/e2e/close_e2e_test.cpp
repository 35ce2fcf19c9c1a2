// The whole program, started the way main() starts it, in a real window under Xvfb with Debian's
// `trayer` as the tray host: in Settings, start at login is switched on and off, the tray icon on
// and close-to-tray on; a second later the window is closed as a user closes it. Every such close
// must hide the window to the tray, however often the sequence is repeated, and also once the
// window was shown from the tray again (raised above the others). Two ways of closing: the window
// manager's close message (WM_DELETE_WINDOW, as a user's click on X sends it) straight to the
// window, and, with a real window manager (Debian's `openbox`) managing the window, a taskbar's
// close request to the window manager, which reaches the window through the window manager's frame.
#include "core/app_config.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_encrypted_store.h"
#include "program/program.h"
#include "program_test_support.h"
#include "support/ui/quick_scene.h"
#include "tray_controller.h"
#include "ui/shell/app_root.h"
#include "x_window.h"

#include <QDir>
#include <QGuiApplication>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace quenlo {
namespace {

using test::QuickScene;
using test::typeInto;

constexpr const char* kPassword = "close-password-123";

// Keeps a scratch home for the run: start at login writes its autostart entry under it.
class ScratchHome {
public:
    ScratchHome()
    {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
            saved_.emplace(name, qgetenv(name));
        qputenv("HOME", dir_.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", dir_.filePath(QStringLiteral("config")).toUtf8());
        qputenv("XDG_DATA_HOME", dir_.filePath(QStringLiteral("data")).toUtf8());
    }
    ~ScratchHome()
    {
        for (const auto& [name, value] : saved_) {
            if (value.isNull())
                qunsetenv(name.c_str());
            else
                qputenv(name.c_str(), value);
        }
    }
    QString autostartEntry() const { return dir_.filePath(QStringLiteral("config/autostart/quenlo.desktop")); }

private:
    QTemporaryDir dir_;
    std::map<std::string, QByteArray> saved_;
};

// How the window is closed, and how often the sequence runs.
struct CloseCase {
    const char* name;
    bool windowManager; // openbox manages the window and is asked to close it
    int rounds;
};

class CloseEndToEnd : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseEndToEnd, CloseAfterStartupAndTrayChangesHidesToTheTrayEveryTime)
{
    const CloseCase& closing = GetParam();
    const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
    if (trayer.isEmpty())
        GTEST_SKIP() << "trayer is not installed (scripts/install-deps)";
    const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (closing.windowManager && openbox.isEmpty())
        GTEST_SKIP() << "openbox is not installed (scripts/install-deps)";
    ScratchHome home;
    test::XDisplayConnection x;
    ASSERT_TRUE(x.connected());
    // Started before the program, as a desktop's is; it reads no configuration of the user's
    // (the scratch home has none) and joins no session.
    QProcess manager;
    if (closing.windowManager) {
        manager.setProcessChannelMode(QProcess::ForwardedChannels);
        manager.start(openbox, {"--sm-disable"});
        ASSERT_TRUE(manager.waitForStarted(5000));
        ASSERT_TRUE(QuickScene::waitFor([&] { return x.windowManagerPresent(); }, 10000))
            << "openbox never took the screen";
    }
    QProcess host;
    host.setProcessChannelMode(QProcess::ForwardedChannels);
    host.start(trayer, {"--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
                        "--SetDockType", "false", "--transparent", "false"});
    ASSERT_TRUE(host.waitForStarted(5000));
    ASSERT_TRUE(QuickScene::waitFor([&] { return x.trayHostPresent(); }, 10000))
        << "trayer never took the tray";

    test::FakeAccountService accounts;
    accounts.addAccount("ada@example.com", kPassword, true);
    test::FakeEncryptedStore store;
    const auto service = accounts.settings();
    const std::map<std::string, std::string> env = test::accountEnvironment(service);
    host::ProgramOptions options;
    options.config = test::configFromEnvironment(env);
    options.store = &store;
    options.workspace = [](workspace::WorkspaceServices& s) {
        s.listenPort = 0;
        s.listenAddress = QHostAddress::LocalHost;
        s.discoveryPort = std::nullopt;
    };
    // As main() sets it: a hidden window leaves the program running.
    const bool quitOnClose = QGuiApplication::quitOnLastWindowClosed();
    QGuiApplication::setQuitOnLastWindowClosed(false);
    {
        host::Program program(options);
        ASSERT_TRUE(program.ready());
        bool exitAccepted = false;
        QObject::connect(&program.root(), &ui::AppRoot::exitAccepted, [&exitAccepted] { exitAccepted = true; });
        program.start();
        QuickScene scene(program.window());
        ASSERT_TRUE(scene.errors().isEmpty()) << scene.errors().toStdString();
        // Tall enough that the start-up and tray rows of Settings are on screen together.
        program.window()->resize(1280, 1400);

        ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("account-form"); }, 20000));
        typeInto(scene, "account-email", "ada@example.com");
        typeInto(scene, "account-password", kPassword);
        ASSERT_TRUE(scene.click("account-submit"));
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("workspace-settings"); }, 20000));
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene.property("workspace-settings", "enabled").toBool(); }, 20000));
        ASSERT_TRUE(scene.click("workspace-settings"));
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("settings-flick"); }, 10000));

        const auto clickInPage = [&](const char* name) {
            return test::clickInSettings(scene, x, QString::fromUtf8(name));
        };
        const auto checkedWhenEnabled = [&](const char* name, bool checked) {
            return QuickScene::waitFor([&] {
                return scene.property(name, "enabled").toBool() && scene.property(name, "checked").toBool() == checked;
            }, 10000);
        };
        auto& tray = program.tray();
        const unsigned long window = program.window()->winId();

        for (int round = 0; round < closing.rounds; ++round) {
            SCOPED_TRACE(round);
            // Odd rounds: another copy's entry is there, and turning start at login on asks first.
            const bool foreign = round % 2 == 1;
            if (foreign) {
                QDir().mkpath(QFileInfo(home.autostartEntry()).path());
                QFile entry(home.autostartEntry());
                ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
                entry.write("[Desktop Entry]\nType=Application\nName=Quenlo\nExec=\"/opt/other/quenlo\"\n"
                            "X-GNOME-Autostart-enabled=true\n");
                entry.close();
                ASSERT_TRUE(QuickScene::waitFor([&] { return scene.property("startup-refresh", "enabled").toBool(); }));
                ASSERT_TRUE(clickInPage("startup-refresh"));
                ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("startup-foreign"); }, 10000))
                    << scene.property("startup-message", "text").toString().toStdString();
            }
            ASSERT_TRUE(checkedWhenEnabled("windows-startup", false))
                << scene.property("startup-message", "text").toString().toStdString() << " checked "
                << scene.property("windows-startup", "checked").toBool() << " enabled "
                << scene.property("windows-startup", "enabled").toBool() << " changing "
                << scene.property("startup-tile", "model").value<QObject*>()->property("changing").toBool()
                << " loading " << scene.property("startup-tile", "model").value<QObject*>()->property("loading").toBool()
                << " confirming "
                << scene.property("startup-tile", "model").value<QObject*>()->property("confirming").toBool();
            ASSERT_TRUE(clickInPage("windows-startup"));
            if (foreign) {
                ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("startup-replace-yes"); }, 10000));
                ASSERT_TRUE(scene.click("startup-replace-yes"));
                // The dialog's modal layer takes clicks until it has faded out, which is when the
                // dialog takes its item (and so its content) out of the window; "visible" turns
                // false when the fade begins.
                ASSERT_TRUE(QuickScene::waitFor([&] {
                    const auto* content = scene.property("startup-replace", "contentItem").value<QQuickItem*>();
                    return !scene.property("startup-replace", "visible").toBool() && content && !content->window();
                }, 10000)) << "the replace question's exit transition never ended";
            }
            ASSERT_TRUE(checkedWhenEnabled("windows-startup", true));
            EXPECT_TRUE(QFile::exists(home.autostartEntry()));
            ASSERT_TRUE(clickInPage("windows-startup"));
            ASSERT_TRUE(checkedWhenEnabled("windows-startup", false));

            ASSERT_TRUE(checkedWhenEnabled("tray-enabled", false));
            ASSERT_TRUE(clickInPage("tray-enabled"));
            ASSERT_TRUE(checkedWhenEnabled("tray-enabled", true));
            ASSERT_TRUE(checkedWhenEnabled("close-to-tray", false));
            ASSERT_TRUE(clickInPage("close-to-tray"));
            ASSERT_TRUE(checkedWhenEnabled("close-to-tray", true));
            ASSERT_TRUE(QuickScene::waitFor([&] { return tray.iconAdded(); }, 10000))
                << "the tray host refused the icon, or it never arrived";

            ASSERT_TRUE(x.mapped(window));
            if (closing.windowManager)
                x.askWindowManagerToClose(window);
            else
                x.sendClose(window);
            ASSERT_TRUE(QuickScene::waitFor([&] { return !x.mapped(window) || exitAccepted; }, 6000))
                << "the close was ignored: the window is still shown and the program runs (tray: enabled "
                << tray.configuration().enabled << ", close-to-tray " << tray.configuration().closeToTray
                << ", icon " << tray.iconAdded() << ", hidden " << tray.hidden() << ", exiting " << tray.exiting()
                << "; application exiting " << program.root().exiting() << "; modal window "
                << (QGuiApplication::modalWindow() ? QGuiApplication::modalWindow()->objectName().toStdString() + "/"
                        + QGuiApplication::modalWindow()->metaObject()->className() : std::string("none"))
                << "; window visible " << program.window()->isVisible() << ")";
            EXPECT_FALSE(exitAccepted) << "close-to-tray is on: the close hides";
            EXPECT_TRUE(tray.hidden());

            // Back from the tray, tray off again for the next round.
            tray.ShowFromTray();
            ASSERT_TRUE(QuickScene::waitFor([&] { return x.mapped(window) && program.window()->isExposed(); }, 10000));
            ASSERT_TRUE(clickInPage("tray-enabled"));
            ASSERT_TRUE(checkedWhenEnabled("tray-enabled", false));
        }
        // Settings closed before the program goes, as a user would leave it.
        QTest::keyClick(program.window(), Qt::Key_Escape);
        EXPECT_TRUE(QuickScene::waitFor([&] { return !scene.shown("settings-flick"); }, 10000));
    }
    QGuiApplication::setQuitOnLastWindowClosed(quitOnClose);
    host.kill();
    host.waitForFinished(5000);
    if (closing.windowManager) {
        manager.terminate();
        if (!manager.waitForFinished(5000))
            manager.kill();
        manager.waitForFinished(5000);
    }
}

INSTANTIATE_TEST_SUITE_P(Closes, CloseEndToEnd,
                         ::testing::Values(CloseCase{"MessageToTheWindow", false, 6},
                                           CloseCase{"ThroughAWindowManager", true, 3}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace quenlo
