// Entry point of the host program: the clean-up switch (alone, before anything else), then the
// window "Quenlo" with the application root, the tray over "quenlo/desktop_tray" and the event
// loop. Qt's window stands in for the Win32 window class and procedure: its close event goes to
// the tray controller first (close to tray), then to the application's safe exit.
#include "command_line.h"
#include "auth/firebase_auth_api.h"
#include "core/app_config.h"
#include "core/encrypted_store.h"
#include "core/method_channel.h"
#include "core/storage_keys.h"
#include "desktop/desktop_tray_controller.h"
#include "desktop/startup_manager.h"
#include "qt_tray_platform.h"
#include "tray_channel.h"
#include "tray_controller.h"
#include "ui/account_page_model.h"
#include "ui/app_root.h"
#include "ui/ui_setup.h"

#include "quenlo/platform/secure_store.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPainter>
#include <QPixmap>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

using namespace quenlo;

// The tray icon: the brand mark drawn at the sizes the shell asks for.
QIcon brandIcon()
{
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x25, 0x63, 0xEB));
        painter.drawRoundedRect(QRectF(0, 0, size, size), size * 0.26, size * 0.26);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor(0xDC, 0xEA, 0xFF), size * 0.09));
        painter.drawEllipse(QRectF(size * 0.27, size * 0.27, size * 0.46, size * 0.46));
        icon.addPixmap(pixmap);
    }
    return icon;
}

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
    void askToExit()
    {
        [](CloseGuard* self) -> QCoro::Task<void> {
            auto asked = self->root_.requestExit();
            if (co_await std::move(asked)) {
                self->allowClose_ = true;
                QCoreApplication::exit(0);
            }
        }(this);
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
    // The one account service client, shared by the account page and everything it hands on.
    auth::FirebaseAuthApi accounts(config.authServiceSettings().value_or(AuthServiceSettings{}));
    auto root = std::make_unique<ui::AppRoot>(vault, storagePrefix, startup, trayBackend);
    root->setAccountPage(std::make_unique<ui::AccountPageModel>(
        ui::AccountPageModel::programServices(config, accounts, store)));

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
        window, brandIcon(), [&trayController](std::uint32_t m, std::uint64_t w, std::int64_t l) {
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

    root->start();
    const int code = QApplication::exec();

    window->removeEventFilter(&guard);
    root->close();
    trayController = nullptr;
    tray.reset();
    channel.reset();
    engine.reset();
    root.reset(); // the account page goes before the account service client
    return code;
}
