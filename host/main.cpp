// Entry point of the host program: the clean-up switch (alone, before anything else), then the
// window "Quenlo" with the application root, the tray over "quenlo/desktop_tray" and the event
// loop. Qt's window stands in for the Win32 window class and procedure: its close event goes to
// the tray controller first (close to tray), then to the application's safe exit.
#include "brand_icon.h"
#include "command_line.h"
#include "core/app_config.h"
#include "core/encrypted_store.h"
#include "core/method_channel.h"
#include "core/storage_keys.h"
#include "desktop/desktop_tray_controller.h"
#include "desktop/startup_manager.h"
#include "qt_tray_platform.h"
#include "tray_channel.h"
#include "tray_controller.h"
#include "ui/app_root.h"
#include "ui/ui_setup.h"

#include "quenlo/platform/secure_store.h"

#include <QApplication>
#include <QCloseEvent>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

using namespace quenlo;

// Turns the window's close into the tray's decision and, failing that, the safe exit.
class CloseGuard final : public QObject {
public:
    CloseGuard(host::TrayController& tray, ui::AppRoot& root) : tray_(tray), root_(root) {}
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Close || allowClose_)
            return QObject::eventFilter(watched, event);
        event->ignore();
        if (tray_.HandleMessage(host::tray_message::close, 0, 0))
            return true; // hidden to the tray
        askToExit();
        return true;
    }
    // The answer comes as AppRoot::exitAccepted (see allowAndQuit) or as the exit notice.
    void askToExit() { root_.requestExit(); }
    void allowAndQuit()
    {
        allowClose_ = true;
        QCoreApplication::exit(0);
    }

private:
    host::TrayController& tray_;
    ui::AppRoot& root_;
    bool allowClose_ = false;
};

} // namespace

int main(int argc, char** argv)
{
    // The clean-up switch runs alone, before any toolkit, window or console exists.
    const std::vector<std::string> arguments = host::ReadCommandLineArguments(argc, argv);
    if (const auto code = host::startupCleanupExitCode(arguments))
        return *code;

    // A QApplication, not a QGuiApplication: the tray's menu is a widget.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quenlo"));
    QApplication::setOrganizationName(QStringLiteral("Quenlo"));
    QApplication::setQuitOnLastWindowClosed(false);

    // Service settings are never built in; without them the program still starts, and says which
    // are missing (the features that need them stay off).
    const AppConfig config = AppConfig::load();
    if (!config.problems().empty())
        std::fprintf(stderr, "Quenlo: service settings missing or refused (settings file: %s):\n%s",
                     config.filePath().c_str(), config.problemSummary().c_str());

    ui::initializeUi();

    // The long-lived services the whole application shares.
    PortEncryptedStore store(platform::openUserSecureStore());
    SecureSessionVault vault(store);
    const std::string storagePrefix = accountScopeString(config.value(Setting::webApiKey).value_or(std::string()));
    desktop::StartupManager startup;
    core::BinaryMessenger appMessenger;
    core::BinaryMessenger hostMessenger;
    core::BinaryMessenger::link(appMessenger, hostMessenger);
    desktop::MethodChannelTrayBackend trayBackend(appMessenger);
    auto root = std::make_unique<ui::AppRoot>(vault, storagePrefix, startup, trayBackend);

    auto engine = std::make_unique<QQmlApplicationEngine>();
    ui::configureEngine(*engine);
    engine->setInitialProperties({{QStringLiteral("appRoot"), QVariant::fromValue(root.get())}});
    engine->load(QUrl(QStringLiteral("qrc:/Quenlo/Ui/QuenloApp.qml")));
    auto* window = engine->rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    if (!window) {
        std::fprintf(stderr, "Quenlo: the main window could not be created.\n");
        return 1;
    }

    // The host's tray, torn down before the engine (controller, then channel, then engine). The
    // tray icon's clicks come back as the shell's messages, on a later turn.
    host::TrayController* trayController = nullptr;
    auto trayPlatform = std::make_unique<host::QtTrayPlatform>(
        window, host::brandIcon(), [&trayController](std::uint32_t m, std::uint64_t w, std::int64_t l) {
            QTimer::singleShot(0, [&trayController, m, w, l] {
                if (trayController)
                    trayController->HandleMessage(m, w, l);
            });
        });
    std::unique_ptr<host::TrayChannel> channel;
    auto tray = std::make_unique<host::TrayController>(
        reinterpret_cast<std::uintptr_t>(window), 0,
        [&channel](host::TrayAction action, std::int32_t epoch) {
            if (channel)
                channel->SendTrayEvent(action, epoch);
        },
        *trayPlatform);
    trayController = tray.get();
    channel = std::make_unique<host::TrayChannel>(hostMessenger, *tray);

    CloseGuard guard(*tray, *root);
    window->installEventFilter(&guard);
    // The window's close and the tray's exit item both end here once every clean-up ran.
    QObject::connect(root.get(), &ui::AppRoot::exitAccepted, &app, [&guard] { guard.allowAndQuit(); });

    root->start();
    const int code = QApplication::exec();

    window->removeEventFilter(&guard);
    root->close();
    trayController = nullptr;
    tray.reset();
    channel.reset();
    engine.reset();
    return code;
}
