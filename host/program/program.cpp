#include "program/program.h"

#include "brand_icon.h"
#include "auth/firebase_auth_api.h"
#include "core/method_channel.h"
#include "core/storage/session_vault.h"
#include "core/storage/storage_keys.h"
#include "desktop/desktop_exit_controller.h"
#include "desktop/desktop_tray_controller.h"
#include "desktop/startup_manager.h"
#include "qt_tray_platform.h"
#include "session_end.h"
#include "remote_capture/capture_service.h"
#include "sound/control_sound_player.h"
#include "tray_channel.h"
#include "tray_controller.h"
#include "website_channel.h"
#include "ui/files/transfer_file_chooser.h"
#include "ui/account/account_page_model.h"
#include "ui/shell/app_root.h"
#include "ui/shell/qt_own_texts.h"
#include "ui/ui_setup.h"
#include "ui/workspace/workspace_page_model.h"
#include "workspace/workspace_share_media.h"

#include "quenlo/platform/host_window.h"
#include "quenlo/platform/secure_store.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCloseEvent>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>

namespace quenlo::host {

namespace {

// The system's colours changed (Windows sends the top-level window a colourisation message): the
// title bar takes the user's app mode again. Other systems' events never match.
class TitleBarThemeFilter final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        std::uintptr_t window = 0;
        if (eventType == "windows_generic_MSG" && platform::isTitleBarThemeMessage(message, &window))
            platform::applyTitleBarTheme(window);
        return false; // the window still sees the message
    }
};

// Turns the window's close into the tray's decision and, failing that, the safe exit.
class CloseGuard final : public QObject {
public:
    CloseGuard(TrayController& tray, ui::AppRoot& root) : tray_(tray), root_(root) {}
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Close || allowClose_)
            return QObject::eventFilter(watched, event);
        event->ignore();
        qCDebug(desktop::exitLog) << "window close requested";
        if (tray_.HandleMessage(tray_message::close, 0, 0)) {
            qCDebug(desktop::exitLog) << "window close: hidden to the tray";
            return true;
        }
        askToExit();
        return true;
    }
    // The answer comes as AppRoot::exitAccepted (see allowAndQuit) or as the exit notice.
    void askToExit()
    {
        qCDebug(desktop::exitLog) << "window close: the safe exit is asked";
        root_.requestExit();
    }
    void allowAndQuit()
    {
        qCDebug(desktop::exitLog) << "safe exit accepted: the event loop ends";
        allowClose_ = true;
        QCoreApplication::exit(0);
    }

private:
    TrayController& tray_;
    ui::AppRoot& root_;
    bool allowClose_ = false;
};

// The relay setting the workspace gets: nothing when none is configured (no relay, no error); a
// refused one is handed on as an empty text, which the workspace refuses in turn and says so.
std::optional<std::string> relaySetting(const AppConfig& config)
{
    if (auto value = config.value(Setting::relayEndpoint))
        return value;
    const std::string name(settingInfo(Setting::relayEndpoint).envName);
    for (const auto& problem : config.problems())
        if (problem.setting == name && problem.reason != "missing")
            return std::string();
    return std::nullopt;
}

} // namespace

struct Program::Parts {
    explicit Parts(ProgramOptions o) : options(std::move(o)), config(options.config ? *options.config : AppConfig::load())
    {
    }

    ProgramOptions options;
    AppConfig config;
    std::unique_ptr<PortEncryptedStore> ownedStore;
    EncryptedStore* store = nullptr;
    std::unique_ptr<SecureSessionVault> vault;
    desktop::StartupManager startup;
    core::BinaryMessenger appMessenger;
    core::BinaryMessenger hostMessenger;
    std::unique_ptr<desktop::MethodChannelTrayBackend> trayBackend;
    // The host's end of "quenlo/website" (the download page).
    std::unique_ptr<WebsiteChannel> website;
    // The screen capture service behind the capture channel, publishing into the WebRTC layer.
    std::unique_ptr<CaptureService> capture;
    std::unique_ptr<auth::FirebaseAuthApi> accounts;
    std::unique_ptr<ui::AppRoot> root;
    std::unique_ptr<QQmlApplicationEngine> engine;
    // Qt's own dialog and button texts in the application's language.
    std::unique_ptr<ui::QtOwnTexts> qtTexts;
    QQuickWindow* window = nullptr;
    TrayController* trayController = nullptr;
    std::unique_ptr<QtTrayPlatform> trayPlatform;
    std::unique_ptr<TrayChannel> channel;
    std::unique_ptr<TrayController> tray;
    std::unique_ptr<CloseGuard> guard;
    std::unique_ptr<TitleBarThemeFilter> titleBarTheme;
    std::unique_ptr<SessionEnd> sessionEnd;
    bool started = false;
};

Program::Program(ProgramOptions options) : parts_(std::make_unique<Parts>(std::move(options)))
{
    Parts& p = *parts_;
    // Service settings are never built in; without them the program still starts and says once,
    // plainly, which features stay off for want of which settings (a refused value in full).
    if (const std::string notice = p.config.startNotice(); !notice.empty())
        std::fputs(notice.c_str(), stderr);

    ui::initializeUi();

    // The long-lived services the whole application shares.
    if (p.options.store) {
        p.store = p.options.store;
    } else {
        p.ownedStore = std::make_unique<PortEncryptedStore>(platform::openUserSecureStore());
        p.store = p.ownedStore.get();
    }
    p.vault = std::make_unique<SecureSessionVault>(*p.store);
    const std::string storagePrefix = accountScopeString(p.config.value(Setting::webApiKey).value_or(std::string()));
    core::BinaryMessenger::link(p.appMessenger, p.hostMessenger);
    p.trayBackend = std::make_unique<desktop::MethodChannelTrayBackend>(p.appMessenger);
    p.website = std::make_unique<WebsiteChannel>(p.hostMessenger, p.config.value(Setting::downloadSite),
                                                 p.options.openBrowser ? p.options.openBrowser : systemBrowserOpener());
    // Without the capture service the program still runs; the share button is simply never offered.
    std::string captureProblem;
    p.capture = startCaptureService(p.hostMessenger, &captureProblem);
    if (!p.capture)
        std::fprintf(stderr, "Quenlo: screen capture unavailable: %s\n", captureProblem.c_str());
    // The one account service client, shared by the account page and everything it hands on.
    p.accounts = std::make_unique<auth::FirebaseAuthApi>(p.config.authServiceSettings().value_or(AuthServiceSettings{}));
    p.root = std::make_unique<ui::AppRoot>(*p.vault, storagePrefix, p.startup, *p.trayBackend);
    auto accountPage = std::make_unique<ui::AccountPageModel>(
        ui::AccountPageModel::programServices(p.config, *p.accounts, *p.store));
    // The workspace the account page shows once someone is signed in (or offline).
    Parts* parts = &p;
    accountPage->setWorkspaceFactory(ui::workspaceFactory(p.root.get(), [parts]() {
        workspace::WorkspaceServices services;
        services.store = parts->store;
        services.vault = parts->vault.get();
        services.relaySetting = relaySetting(parts->config);
        services.cloud.documentServiceUrl = parts->config.value(Setting::documentServiceUrl).value_or(std::string());
        services.cloud.projectId = parts->config.value(Setting::cloudProjectId).value_or(std::string());
        services.soundPorts = systemSoundPortFactory(parts->config);
        // Screen shares over the host's capture service, on the application's end of the channel.
        if (parts->capture)
            services.shareFlows.factory = workspace::screenShareFactory({&parts->appMessenger});
        // The file flows' native dialogs over the window (made by the time a workspace is).
        if (parts->engine && parts->window)
            services.fileFlows.chooser = std::make_shared<ui::TransferFileChooser>(*parts->engine, *parts->window);
        if (parts->options.workspace)
            parts->options.workspace(services);
        return services;
    }, ui::DownloadSite{p.config.value(Setting::downloadSite), &p.appMessenger}));
    p.root->setAccountPage(std::move(accountPage));

    p.engine = std::make_unique<QQmlApplicationEngine>();
    ui::configureEngine(*p.engine);
    p.qtTexts = std::make_unique<ui::QtOwnTexts>(*p.root->languageController(), p.engine.get());
    p.engine->setInitialProperties({{QStringLiteral("appRoot"), QVariant::fromValue(p.root.get())}});
    p.engine->load(QUrl(QStringLiteral("qrc:/Quenlo/Ui/QuenloApp.qml")));
    p.window = p.engine->rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(p.engine->rootObjects().first());
    if (!p.window) {
        std::fprintf(stderr, "Quenlo: the main window could not be created.\n");
        return;
    }
    // The title bar follows the user's app mode from the start. Only where the system has such a
    // mode is the native window made this early (elsewhere it is the window manager's).
    if (platform::userAppsUseDarkMode())
        platform::applyTitleBarTheme(static_cast<std::uintptr_t>(p.window->winId()));
    p.titleBarTheme = std::make_unique<TitleBarThemeFilter>();
    QCoreApplication::instance()->installNativeEventFilter(p.titleBarTheme.get());

    // The host's tray, torn down before the engine (controller, then channel, then engine). The
    // tray icon's clicks come back as the shell's messages, on a later turn.
    p.trayPlatform = std::make_unique<QtTrayPlatform>(
        p.window, brandIcon(), [parts](std::uint32_t m, std::uint64_t w, std::int64_t l) {
            QTimer::singleShot(0, [parts, m, w, l] {
                if (parts->trayController)
                    parts->trayController->HandleMessage(m, w, l);
            });
        });
    p.tray = std::make_unique<TrayController>(
        reinterpret_cast<std::uintptr_t>(p.window), 0,
        [parts](TrayAction action, std::int32_t epoch) {
            if (parts->channel)
                parts->channel->SendTrayEvent(action, epoch);
        },
        *p.trayPlatform, QtTrayPlatform::kTrayHostReturnedMessage);
    p.trayController = p.tray.get();
    p.channel = std::make_unique<TrayChannel>(p.hostMessenger, *p.tray);

    p.guard = std::make_unique<CloseGuard>(*p.tray, *p.root);
    p.window->installEventFilter(p.guard.get());
    // The window's close and the tray's exit item both end here once every clean-up ran.
    QObject::connect(p.root.get(), &ui::AppRoot::exitAccepted, p.guard.get(),
                     [guard = p.guard.get()] { guard->allowAndQuit(); });
    // The desktop session's end (logoff, shutdown) and SIGTERM take the same safe exit, then end
    // the program whatever it answered: the session goes either way.
    p.sessionEnd = std::make_unique<SessionEnd>([root = p.root.get()]() { return root->requestExit(); },
                                                [guard = p.guard.get()] { guard->allowAndQuit(); });
}

Program::~Program()
{
    Parts& p = *parts_;
    qCDebug(desktop::exitLog) << "program teardown starts";
    if (p.titleBarTheme)
        QCoreApplication::instance()->removeNativeEventFilter(p.titleBarTheme.get());
    p.sessionEnd.reset();
    if (p.window && p.guard)
        p.window->removeEventFilter(p.guard.get());
    p.guard.reset();
    if (p.root)
        p.root->close();
    // The tray's last call (hide the icon) reaches the host side and its answer comes back before
    // either end goes away.
    for (int turn = 0; turn < 4; ++turn)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    p.trayController = nullptr;
    p.tray.reset();
    p.channel.reset();
    p.qtTexts.reset();
    p.engine.reset();
    p.root.reset(); // the account page goes before the account service client
    // Pages still open when their navigator went give their awaiting flows an empty result on the
    // next turn of the loop, which has ended by now: that turn runs here, so no flow stays
    // suspended (and its frames held) for good.
    for (int turn = 0; turn < 2; ++turn)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    // Every share went with the workspace; the capture service stops its threads before the
    // shared instance it publishes into goes.
    p.capture.reset();
    qCDebug(desktop::exitLog) << "program teardown ends";
}

bool Program::ready() const
{
    return parts_->window != nullptr;
}

void Program::start()
{
    if (parts_->started || !parts_->root)
        return;
    parts_->started = true;
    parts_->root->start();
}

int Program::exec()
{
    start();
    return QApplication::exec();
}

QQuickWindow* Program::window() const
{
    return parts_->window;
}

ui::AppRoot& Program::root()
{
    return *parts_->root;
}

TrayController& Program::tray()
{
    return *parts_->tray;
}

} // namespace quenlo::host
