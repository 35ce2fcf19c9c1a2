#include "ui/workspace/workspace_page_model.h"

#include "core/app_build.h"
#include "core/errors.h"
#include "core/protocol/frame.h"
#include "ui/shell/app_root.h"
#include "ui/common/clipboard_port.h"
#include "ui/cloud/cloud_sync_page_model.h"
#include "ui/cloud/cloud_usage_page_model.h"
#include "ui/profiles/control_devices_page_model.h"
#include "ui/profiles/control_profiles_page_model.h"
#include "ui/account/google_account_link_model.h"
#include "ui/cloud/profile_editor_page_model.h"
#include "ui/cloud/profile_photo_chooser.h"
#include "ui/settings/settings_page_model.h"
#include "ui/workspace/trusted_devices_page_model.h"
#include "workspace/workspace_tasks.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

namespace quenlo::ui {

namespace {

constexpr const char* kInputRefused = "Windows girişi engelledi. Kontrol durduruldu.";
constexpr const char* kSessionEnded = "Oturum sona erdi. Yeniden giriş gerekebilir.";
constexpr const char* kActivePrefix = "Kontrol etkin • ";
constexpr const char* kConnectedIdle = "Bağlı • kontrol durduruldu";
// A phone's line control and a share's granted control are separate, but a card tells one state:
// while the share gives this phone the mouse and keyboard, this replaces the idle line's
// "kontrol durduruldu" (and stands under "Kontrol etkin • gamepad" for a phone playing as well).
constexpr const char* kShareControlLine = "Ekran paylaşımı üzerinden kontrol açık";

QString optionalText(const std::string& text)
{
    return QString::fromStdString(text);
}

QString optionalText(const std::optional<std::string>& text)
{
    return text ? QString::fromStdString(*text) : QString();
}

// Lets an operation run on with nobody awaiting it; a failure it raises goes nowhere (each shows
// its own). A finished one is simply let go (see the workspace core's ignoreFailure).
void detach(QCoro::Task<void> task)
{
    if (task.isReady())
        return;
    [](QCoro::Task<void> t) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
        }
    }(std::move(task));
}

} // namespace

workspace::WorkspacePage workspacePageOf(const AccountWorkspaceInputs& inputs, AppRoot* root)
{
    workspace::WorkspacePage page;
    page.auth = inputs.auth;
    page.session = inputs.session;
    page.offlineIdentity = inputs.offlineIdentity;
    page.connectionAccount = inputs.connectionAccount;
    page.onUseOffline = inputs.onUseOffline;
    page.onRetryOnline = inputs.onRetryOnline;
    page.onLinkGoogle = inputs.onLinkGoogle;
    page.onPasswordReset = inputs.onPasswordReset;
    page.onLogout = inputs.onLogout;
    page.onDeleteAccount = inputs.onDeleteAccount;
    page.providerLabel = inputs.providerLabel;
    if (root != nullptr) {
        page.themeMode = static_cast<ThemeMode>(root->themeModeValue());
        QPointer<AppRoot> guarded(root);
        page.onThemeChanged = [guarded](ThemeMode mode) -> QCoro::Task<void> {
            if (!guarded)
                throw StateError("theme_unavailable");
            auto change = guarded->changeTheme(mode);
            co_await std::move(change);
        };
        if (!root->themeWarning().isEmpty())
            page.themeWarning = root->themeWarning().toStdString();
        page.themeReady = !root->loading();
    }
    // Settings reads the root's theme and the account page's inputs when it opens: both change
    // under a workspace that stays.
    QPointer<AppRoot> guardedRoot(root);
    page.current = [inputs, guardedRoot]() {
        AccountWorkspaceInputs now;
        if (!inputs.current || !inputs.current(now))
            now = inputs;
        workspace::WorkspacePage current = workspacePageOf(now, guardedRoot.data());
        current.current = nullptr;
        return current;
    };
    return page;
}

AccountPageModel::WorkspaceFactory workspaceFactory(AppRoot* root,
                                                    std::function<workspace::WorkspaceServices()> services,
                                                    DownloadSite site)
{
    QPointer<AppRoot> guarded(root);
    return [guarded, services, site](const AccountWorkspaceInputs& inputs) -> std::unique_ptr<QObject> {
        auto model = std::make_unique<WorkspacePageModel>(workspacePageOf(inputs, guarded.data()), services());
        model->setDownloadSite(site);
        if (guarded) {
            model->attach(&guarded->tray(), &guarded->exitController());
            QObject::connect(guarded.data(), &AppRoot::loadingChanged, model.get(),
                             &WorkspacePageModel::themeReadyChanged);
        }
        return model;
    };
}

namespace {

// The profile photo's file dialog over the program's window, found when the user asks for it:
// the window that has the focus, else the first window made by QML.
cloud::PhotoFileChooser windowPhotoChooser()
{
    return [](cloud::PhotoFileDialogRequest request) -> QCoro::Task<std::optional<QString>> {
        QList<QWindow*> windows = QGuiApplication::topLevelWindows();
        if (QWindow* focused = QGuiApplication::focusWindow())
            windows.prepend(focused);
        for (QWindow* window : windows) {
            auto* quick = qobject_cast<QQuickWindow*>(window);
            QQmlEngine* engine = quick != nullptr ? qmlEngine(quick) : nullptr;
            if (engine == nullptr)
                continue;
            ProfilePhotoChooser chooser(*engine, *quick);
            auto chosen = chooser.choose(std::move(request));
            co_return co_await std::move(chosen);
        }
        throw std::runtime_error("no window for the photo dialog");
    };
}

} // namespace

WorkspacePageModel::WorkspacePageModel(workspace::WorkspacePage page, workspace::WorkspaceServices services,
                                       QObject* parent)
    : QObject(parent),
      state_(std::make_unique<workspace::WorkspaceState>(
          std::move(page), withScreenPicker(withFileDialog(std::move(services)))))
{
    // The running panel's QR card reads the session host's invite through the workspace, so a
    // replaced or stopped host reads as no code.
    invite_ = new LivePairingInvite(
        [this]() -> const lan::PairingInvite* {
            return state_ && state_->running() ? &state_->host()->invite() : nullptr;
        },
        this);
    navigator_ = new PageNavigator(this);
    phoneCards_ = new KeyedListModel(QStringLiteral("id"), this);
    connect(this, &WorkspacePageModel::changed, this, [this]() { phoneCards_->setRows(phones()); });
    phoneCards_->setRows(phones());
    card_ = new PairingQrCardModel(this);
    card_->setInvite(invite_);
    card_->setCompact(false);
    card_->setOnRenew([this]() { renewInvite(); });
    card_->setOnChanged([this]() { state_->changed(); });
    // The control card of the current share: its values are read from the share flows each time,
    // with the one test that the grant itself applies.
    controlCard_ = new HostScreenControlCardModel(
        [this]() {
            HostScreenControlCardValues values;
            if (!state_)
                return values;
            auto& flows = state_->shareFlows();
            values.share = flows.hostShare();
            values.granting = flows.grantingControl();
            if (values.share) {
                values.canGrant = flows.canGrant(*values.share);
                values.controlActive = values.share->controlActive();
                values.cleanupPending = values.share->controlCleanupPending();
                if (const auto reason = values.share->controlEndReason())
                    if (const char* text = workspace::controlEndedText(*reason))
                        values.ended = text;
            }
            return values;
        },
        [this](std::shared_ptr<workspace::ScreenShareControl> share) {
            return state_->shareFlows().grantHostVideoControl(std::move(share));
        },
        [this](std::shared_ptr<workspace::ScreenShareControl> share) {
            return state_->shareFlows().revokeControl(std::move(share));
        },
        this);

    workspace::WorkspaceUi ui;
    ui.redraw = [this]() {
        redrawn();
        Q_EMIT changed();
    };
    ui.snackBar = [this](const std::string& turkish) { Q_EMIT snackBar(optionalText(turkish)); };
    QPointer<WorkspacePageModel> self(this);
    ui.approvalDialog = [self](lan::PairRequest request) { return showApproval(self, std::move(request)); };
    ui.trayPairingDialog = [this](workspace::TrayPairingViewProvider provider) { showTrayPairing(std::move(provider)); };
    ui.snackBarWithValues = [this](const std::string& turkish, const std::vector<std::string>&) {
        Q_EMIT snackBar(optionalText(turkish));
    };
    ui.pages = pages();
    state_->setUi(std::move(ui));
    // The application going away without an exit run: the listener stops, its error ignored.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this]() { state_->detached(); });
    // The window's state is the app's lifecycle: the automatic sync runs only in the foreground
    // and is re-armed when the app comes back to it.
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState shown) {
            using workspace::AppLifecycleState;
            switch (shown) {
            case Qt::ApplicationActive:
                state_->lifecycleChanged(AppLifecycleState::resumed);
                break;
            case Qt::ApplicationInactive:
                state_->lifecycleChanged(AppLifecycleState::inactive);
                break;
            case Qt::ApplicationHidden:
                state_->lifecycleChanged(AppLifecycleState::hidden);
                break;
            case Qt::ApplicationSuspended:
                state_->lifecycleChanged(AppLifecycleState::paused);
                break;
            }
        });
    }
}

WorkspacePageModel::~WorkspacePageModel()
{
    // Pages still open leave without a result on a later turn (the navigator's own destruction),
    // when whatever awaits them finds this workspace gone. An open question counts as closed: the
    // guard answers false.
    if (downloads_) {
        auto pending = *downloads_;
        downloads_.reset();
        pending.resolve(std::nullopt);
    }
    // The cards read the workspace: they go first.
    delete card_;
    card_ = nullptr;
    delete controlCard_;
    controlCard_ = nullptr;
    delete invite_;
    invite_ = nullptr;
    state_->dispose();
}

void WorkspacePageModel::redrawn()
{
    if (controlCard_)
        controlCard_->refresh();
    QStringList addresses;
    for (const auto& address : state_->addresses())
        addresses << optionalText(address);
    card_->setAddresses(addresses);
    card_->setPort(port());
    card_->setFingerprint(fingerprint());
    card_->redraw();

    // Handoff request: a new snapshot when the request or its reservation changed.
    const lan::LanHost* host = running() ? state_->host() : nullptr;
    const auto& pending = host ? host->handoff().pending() : std::optional<HandoffRequest>();
    const QString handoffKey = pending ? optionalText(pending->id()) + QString::number(pending->intent.serial()) +
                                             (pending->reservation ? QStringLiteral("+") : QString())
                                       : QString();
    if (handoffKey != handoffKey_) {
        handoffKey_ = handoffKey;
        if (handoff_)
            handoff_->deleteLater();
        handoff_ = pending ? new HandoffRequestModel(*pending, this) : nullptr;
    }
    // Relay ticket (online only).
    std::optional<lan::RelayPairing> relay;
    if (hasRelay())
        relay = state_->relaySession()->ticket();
    const QString relayKey = relay ? optionalText(relay->encode()) : QString();
    if (relayKey != relayKey_) {
        relayKey_ = relayKey;
        if (relayTicket_)
            relayTicket_->deleteLater();
        relayTicket_ = relay ? new RelayPairingModel(*relay, this) : nullptr;
    }
    // Bluetooth ticket.
    std::optional<lan::BluetoothPairing> bluetooth;
    if (hasBluetooth())
        bluetooth = state_->bluetoothSession()->ticket();
    const QString bluetoothKey = bluetooth ? optionalText(bluetooth->qr()) : QString();
    if (bluetoothKey != bluetoothKey_) {
        bluetoothKey_ = bluetoothKey;
        if (bluetoothTicket_)
            bluetoothTicket_->deleteLater();
        bluetoothTicket_ = bluetooth ? new BluetoothPairingModel(*bluetooth, this) : nullptr;
    }
}

workspace::WorkspaceServices WorkspacePageModel::withScreenPicker(workspace::WorkspaceServices services)
{
    if (!services.shareFlows.picker) {
        QPointer<WorkspacePageModel> self = this;
        services.shareFlows.picker = std::make_shared<QmlScreenPicker>(
            [self](ScreenPickerDialogModel* model) {
                if (!self)
                    return;
                self->screenPicker_ = model;
                Q_EMIT self->screenPickerChanged();
            },
            this);
    }
    return services;
}

bool WorkspacePageModel::hasShare() const
{
    return state_ && state_->shareFlows().hostShare() != nullptr;
}

QString WorkspacePageModel::shareTitle() const
{
    namespace t = workspace::sharetext;
    const auto share = state_ ? state_->shareFlows().hostShare() : nullptr;
    if (!share)
        return {};
    if (share->closing())
        return QString::fromUtf8(t::kShareClosing);
    if (share->sending())
        return QString::fromUtf8(t::kShareOn);
    return QString::fromUtf8(t::kSharePreparing);
}

bool WorkspacePageModel::preparationLeft() const
{
    return state_ && state_->shareFlows().screenPreparation() && !state_->shareFlows().preparingShare();
}

QString WorkspacePageModel::videoMessage() const
{
    const auto& message = state_ ? state_->shareFlows().videoMessage() : std::nullopt;
    return message ? optionalText(*message) : QString();
}

QVariantMap WorkspacePageModel::videoMessageValues() const
{
    QVariantMap values;
    if (state_)
        for (const auto& [name, value] : state_->shareFlows().videoMessageValues())
            values.insert(optionalText(name), optionalText(value));
    return values;
}

void WorkspacePageModel::shareScreen(const QString& id)
{
    if (!state_ || !state_->running())
        return;
    lan::LanHost* host = state_->host();
    std::string name;
    for (const auto& phone : host->phones())
        if (phone.id == id.toStdString())
            name = phone.name;
    auto& flows = state_->shareFlows();
    // The button is offered only while no share, preparation or picker is there.
    if (flows.preparingShare() || flows.screenPreparation() || flows.hostShare())
        return;
    workspace::detail::ignoreFailure(flows.shareScreen(host, id.toStdString(), name));
}

void WorkspacePageModel::stopShare()
{
    if (!state_)
        return;
    if (auto share = state_->shareFlows().hostShare())
        workspace::detail::ignoreFailure(state_->shareFlows().stopHostVideo(std::move(share)));
}

void WorkspacePageModel::retryScreenPreparation()
{
    if (!state_ || state_->shareFlows().preparingShare())
        return;
    workspace::detail::ignoreFailure([](WorkspacePageModel* self) -> QCoro::Task<void> {
        auto& flows = self->state_->shareFlows();
        auto stopping = flows.stopScreenPreparation();
        co_await std::move(stopping);
    }(this));
}

workspace::WorkspaceServices WorkspacePageModel::withFileDialog(workspace::WorkspaceServices services)
{
    if (!services.fileFlows.dialog) {
        QPointer<WorkspacePageModel> self = this;
        services.fileFlows.dialog = std::make_shared<QmlIncomingFileDialog>(
            [self](IncomingFileDialogModel* model) {
                if (!self)
                    return;
                self->incomingFile_ = model;
                Q_EMIT self->incomingFileChanged();
            },
            this);
    }
    return services;
}

void WorkspacePageModel::fileButton(const QString& id)
{
    if (state_)
        state_->fileFlows().fileButton(id.toStdString());
}

bool WorkspacePageModel::fileBusy(const QString& id) const
{
    return state_ && state_->fileFlows().busy(id.toStdString());
}

QCoro::Task<bool> WorkspacePageModel::showApproval(QPointer<WorkspacePageModel> self, lan::PairRequest request)
{
    if (!self)
        co_return false;
    QPointer<PairApprovalDialogModel> dialog = new PairApprovalDialogModel(std::move(request), self);
    self->approval_ = dialog;
    Q_EMIT self->approvalChanged();
    const auto result = dialog->result();
    const std::optional<bool> answer = co_await result;
    // The dialog is still closing inside the answer: it goes on a later turn.
    if (self && dialog) {
        QTimer::singleShot(0, self, [self, dialog]() {
            if (self && self->approval_ == dialog) {
                self->approval_ = nullptr;
                Q_EMIT self->approvalChanged();
            }
            if (dialog)
                dialog->deleteLater();
        });
    }
    co_return answer.value_or(false);
}

void WorkspacePageModel::showTrayPairing(workspace::TrayPairingViewProvider provider)
{
    // The dialog asks the workspace for a fresh view every second.
    TrayPairingViewProvider views = [provider]() -> std::optional<TrayPairingView> {
        auto view = provider();
        if (!view)
            return std::nullopt;
        TrayPairingView shown;
        for (const auto& address : view->addresses)
            shown.addresses << optionalText(address);
        shown.port = view->port;
        shown.fingerprint = optionalText(view->fingerprint);
        shown.invite = [provider]() -> const lan::PairingInvite* {
            auto again = provider();
            return again ? again->invite : nullptr;
        };
        shown.renew = view->renew;
        return shown;
    };
    if (trayPairing_)
        trayPairing_->deleteLater();
    trayPairing_ = new TrayPairingDialogModel(std::move(views), systemClock(), this);
    Q_EMIT trayPairingChanged();
}

void WorkspacePageModel::trayPairingClosed()
{
    if (!trayPairing_)
        return;
    trayPairing_->close();
    trayPairing_->deleteLater();
    trayPairing_ = nullptr;
    Q_EMIT trayPairingChanged();
}

void WorkspacePageModel::attach(desktop::DesktopTrayController* tray, desktop::DesktopExitController* exit)
{
    state_->attach(tray, exit);
}

bool WorkspacePageModel::offline() const
{
    return state_->offline();
}

QString WorkspacePageModel::email() const
{
    return optionalText(state_->page().session.email());
}

QVariantMap WorkspacePageModel::offlineExpiry() const
{
    const auto& identity = state_->page().offlineIdentity;
    if (!identity)
        return {};
    const QDate date = QDateTime::fromMSecsSinceEpoch(identity->expiresAtMillis, Qt::LocalTime).date();
    return {{QStringLiteral("value1"), QString::number(date.day())},
            {QStringLiteral("value2"), QString::number(date.month())},
            {QStringLiteral("value3"), QString::number(date.year())}};
}

bool WorkspacePageModel::themeReady() const
{
    const workspace::WorkspacePage& page = state_->page();
    return page.current ? page.current().themeReady : page.themeReady;
}

QString WorkspacePageModel::build() const
{
    return QString::fromUtf8(kApplicationBuild.data(), static_cast<qsizetype>(kApplicationBuild.size()));
}

bool WorkspacePageModel::running() const
{
    return state_->running();
}

bool WorkspacePageModel::inputPaused() const
{
    return state_->host() != nullptr && state_->host()->inputPaused();
}

bool WorkspacePageModel::busy() const
{
    return state_->busy();
}

bool WorkspacePageModel::bluetoothBusy() const
{
    return state_->bluetoothBusy();
}

bool WorkspacePageModel::approving() const
{
    return state_->approving();
}

bool WorkspacePageModel::pageOpen() const
{
    return state_->pageOpen();
}

bool WorkspacePageModel::profileLoading() const
{
    return state_->profileLoading();
}

bool WorkspacePageModel::gamepadEnabled() const
{
    return state_->gamepadEnabled();
}

bool WorkspacePageModel::allowGuests() const
{
    return state_->allowGuests();
}

QString WorkspacePageModel::error() const
{
    return optionalText(state_->error());
}

QString WorkspacePageModel::gamepadWarning() const
{
    return optionalText(state_->gamepadWarning());
}

QString WorkspacePageModel::identityWarning() const
{
    return optionalText(state_->identityWarning());
}

QString WorkspacePageModel::diagnosticsHint() const
{
    return optionalText(state_->diagnostics().hint());
}

QString WorkspacePageModel::stopReasonText() const
{
    const lan::LanHost* host = state_->host();
    if (host == nullptr || state_->running() || !host->lastError())
        return {};
    return QString::fromUtf8(*host->lastError() == "input_failed" ? kInputRefused : kSessionEnded);
}

QString WorkspacePageModel::hostName() const
{
    return optionalText(state_->hostDisplayName());
}

QString WorkspacePageModel::discoveryWarning() const
{
    return running() ? optionalText(state_->host()->discoveryNotice()) : QString();
}

bool WorkspacePageModel::rememberFailed() const
{
    return running() && state_->host()->rememberFailed();
}

int WorkspacePageModel::port() const
{
    return running() ? state_->host()->port() : 0;
}

QStringList WorkspacePageModel::addresses() const
{
    QStringList out;
    for (const auto& address : state_->addresses())
        out << optionalText(address);
    return out;
}

QString WorkspacePageModel::fingerprint() const
{
    return running() ? optionalText(state_->host()->identity().fingerprint()) : QString();
}

QString WorkspacePageModel::inviteCode() const
{
    return running() ? optionalText(state_->host()->invite().code()) : QString();
}

bool WorkspacePageModel::inviteAvailable() const
{
    return running() && state_->host()->invite().available();
}

QString WorkspacePageModel::controlOwnerName() const
{
    if (!running())
        return QString();
    const lan::LanHost* host = state_->host();
    if (auto owner = host->currentControlOwnerName())
        return optionalText(*owner);
    // The share lends the desktop's mouse and keyboard to its phone: that phone has control.
    if (const auto& share = state_->shareFlows().hostShare(); share && share->controlActive())
        for (const auto& phone : host->phones())
            if (phone.id == share->session())
                return optionalText(phone.name);
    return QString();
}

bool WorkspacePageModel::hasBluetooth() const
{
    return running() && state_->bluetoothSession() != nullptr;
}

bool WorkspacePageModel::bluetoothStarting() const
{
    return hasBluetooth() && state_->bluetoothSession()->starting();
}

QString WorkspacePageModel::bluetoothError() const
{
    return hasBluetooth() ? optionalText(state_->bluetoothSession()->error()) : QString();
}

bool WorkspacePageModel::hasRelay() const
{
    return running() && !offline() && state_->relaySession() != nullptr;
}

bool WorkspacePageModel::relayPublishing() const
{
    return hasRelay() && state_->relaySession()->publishing();
}

QString WorkspacePageModel::relayError() const
{
    return hasRelay() ? optionalText(state_->relaySession()->notice()) : QString();
}

QString WorkspacePageModel::relayServer() const
{
    return state_->relay() != nullptr ? state_->relay()->endpoint().host : QString();
}

QVariantList WorkspacePageModel::phones() const
{
    QVariantList out;
    if (!running())
        return out;
    const lan::LanHost* host = state_->host();
    const auto& shares = state_->shareFlows();
    // Disabled on every card while a share, a preparation or a picker is there.
    const bool shareEnabled = !shares.preparingShare() && !shares.hostShare() && !shares.screenPreparation();
    const auto& share = shares.hostShare();
    for (const auto& phone : host->phones()) {
        const bool shareControl = share && share->session() == phone.id && share->controlActive();
        QString status;
        if (phone.active)
            status = QString::fromUtf8(kActivePrefix) +
                     (phone.mode ? optionalText(std::string(controlModeName(*phone.mode))) : QString());
        else if (!shareControl)
            status = QString::fromUtf8(kConnectedIdle);
        out.push_back(QVariantMap{{QStringLiteral("id"), optionalText(phone.id)},
                                  {QStringLiteral("name"), optionalText(phone.name)},
                                  {QStringLiteral("status"), status},
                                  {QStringLiteral("remembered"), host->trustStatus(phone.id).has_value()},
                                  {QStringLiteral("shareControl"),
                                   shareControl ? QString::fromUtf8(kShareControlLine) : QString()},
                                  {QStringLiteral("fileReady"), state_->fileFlows().ready(phone.id)},
                                  {QStringLiteral("fileBusy"), state_->fileFlows().busy(phone.id)},
                                  {QStringLiteral("canShare"), state_->shareFlows().canShareVideo(state_->host(), phone.id)},
                                  {QStringLiteral("shareEnabled"), shareEnabled}});
    }
    return out;
}

void WorkspacePageModel::startHost()
{
    detach(state_->startHost());
}

void WorkspacePageModel::stopAllConnections()
{
    [](WorkspacePageModel* self) -> QCoro::Task<void> {
        try {
            auto stop = self->state_->stopAllConnections();
            co_await std::move(stop);
        } catch (...) {
        }
    }(this);
}

void WorkspacePageModel::togglePause()
{
    if (!running())
        return;
    lan::LanHost* host = state_->host();
    host->setInputPaused(!host->inputPaused());
    state_->changed();
}

void WorkspacePageModel::logout()
{
    detach(state_->logout());
}

void WorkspacePageModel::switchOffline()
{
    detach(state_->switchOffline());
}

void WorkspacePageModel::retryOnline()
{
    // The retry replaces this workspace at once (the account page leaves offline first), so it
    // runs on a later turn of the event loop, never inside the handler of the button that asked
    // for it: the screen and its model must outlive the click.
    QTimer::singleShot(0, this, [this] {
        if (!state_->page().onRetryOnline)
            return;
        auto retry = state_->page().onRetryOnline;
        // `this` may be gone once retry() returns: only locals from here on.
        detach(retry());
    });
}

void WorkspacePageModel::copyDiagnostics()
{
    try {
        (clipboard_ ? *clipboard_ : systemClipboard()).setText(optionalText(state_->diagnostics().exportText()));
    } catch (...) {
    }
}

void WorkspacePageModel::copyFingerprint()
{
    if (!running())
        return;
    try {
        (clipboard_ ? *clipboard_ : systemClipboard()).setText(fingerprint());
    } catch (...) {
    }
}

void WorkspacePageModel::renewInvite()
{
    if (!running())
        return;
    state_->host()->renewInvite();
    state_->changed();
}

void WorkspacePageModel::publishRelay()
{
    detach(state_->publishRelay());
}

void WorkspacePageModel::publishBluetooth()
{
    detach(state_->publishBluetooth());
}

void WorkspacePageModel::disconnectPhone(const QString& id)
{
    if (running())
        state_->host()->disconnect(id.toStdString());
}

void WorkspacePageModel::setGamepadEnabled(bool enabled)
{
    state_->setGamepadEnabled(enabled);
}

void WorkspacePageModel::setAllowGuests(bool allow)
{
    state_->setAllowGuests(allow);
}

workspace::WorkspacePages WorkspacePageModel::pages()
{
    workspace::WorkspacePages pages;
    QPointer<WorkspacePageModel> self(this);
    pages.downloadsDialog = [self]() { return askDownloads(self); };
    pages.trustedDevices = [self](workspace::TrustedDevicesPageInputs in) -> QCoro::Task<void> {
        if (!self)
            co_return;
        auto* model = new TrustedDevicesPageModel(in.list, in.revoke, self->navigator_);
        auto shown = showPage(self, QStringLiteral("TrustedDevicesPage"), model, {});
        co_await std::move(shown);
    };
    pages.settings = [self](workspace::SettingsPageInputs in) -> QCoro::Task<void> {
        if (!self)
            co_return;
        SettingsPageInputs inputs;
        inputs.themeMode = in.themeMode;
        inputs.onChangeTheme = in.onThemeChanged;
        inputs.onDeleteAccount = in.deleteAccount;
        inputs.themeWarning = in.themeWarning;
        inputs.onResetDevice = in.resetDevice;
        inputs.onResetIdentity = in.resetIdentity;
        inputs.reauthProvider = in.providerLabel;
        inputs.cloudData = in.cloudData;
        inputs.onOpenCloudSync = in.openCloudSync;
        inputs.diagnostics = in.diagnostics.get();
        inputs.beforeDownloads = in.beforeDownloads;
        inputs.onLinkGoogle = in.linkGoogle;
        inputs.googleLinked = in.hasGoogle;
        inputs.email = in.email;
        inputs.providers = in.providers;
        inputs.onSendPasswordReset = in.passwordReset;
        SettingsPageServices services;
        services.site = self->site_;
        QPointer<PageNavigator> navigator = self->navigator_;
        services.googleLinkPage = [navigator](const std::string& email,
                                              SettingsPageServices::LinkGoogle link) -> QObject* {
            return new GoogleAccountLinkModel(QString::fromStdString(email), std::move(link), navigator.data());
        };
        auto* model = new SettingsPageModel(std::move(inputs), self->navigator_, std::move(services));
        // The support screens read the diagnostics as long as the page lives.
        auto shown = showPage(self, QStringLiteral("SettingsPage"), model, in.diagnostics);
        co_await std::move(shown);
    };
    pages.cloudSync = [self](workspace::CloudSyncPageInputs in) -> QCoro::Task<void> {
        if (!self)
            co_return;
        CloudSyncPageInputs inputs;
        inputs.store = in.store;
        inputs.uid = in.uid;
        inputs.sync = in.sync;
        inputs.automatic = in.profileAutoSync;
        if (in.warning)
            inputs.autoNotice = QString::fromStdString(*in.warning);
        inputs.setAutoCloud = in.setAutoSync;
        inputs.openCloudUsage = in.openCloudUsage;
        inputs.openControlDevices = in.openControlDevices;
        auto* model = new CloudSyncPageModel(std::move(inputs), self->navigator_);
        auto shown = showPage(self, QStringLiteral("CloudSyncPage"), model, {});
        co_await std::move(shown);
    };
    pages.cloudUsage = [self](workspace::CloudUsagePageInputs in) -> QCoro::Task<void> {
        if (!self)
            co_return;
        auto* model = new CloudUsagePageModel(in.store, self->navigator_);
        auto shown = showPage(self, QStringLiteral("CloudUsagePage"), model, {});
        co_await std::move(shown);
    };
    pages.controlProfiles = [self](workspace::ControlProfilesPageInputs in) -> QCoro::Task<void> {
        if (!self)
            co_return;
        QPointer<ControlProfilesPageModel> model = new ControlProfilesPageModel(*in.store, in.current, in.player);
        model->setNavigator(self->navigator_);
        auto shown = showPage(self, QStringLiteral("ControlProfilesPage"), model, in.store);
        co_await std::move(shown);
        if (model)
            model->detach();
    };
    pages.controlDevices = [self](workspace::ControlDevicesPageInputs in) -> QCoro::Task<void> {
        if (!self || !in.cache)
            co_return;
        auto* model = new ControlDevicesPageModel(in.sync, *in.cache, in.online,
                                                  QString::fromStdString(in.hostDisplayName), in.player, in.profiles,
                                                  self->navigator_);
        auto shown = showPage(self, QStringLiteral("ControlDevicesPage"), model, in.profiles);
        co_await std::move(shown);
    };
    pages.profileEditor = [self](workspace::ProfileEditorPageInputs in)
        -> QCoro::Task<std::optional<cloud::LocalProfile>> {
        if (!self || in.store == nullptr)
            co_return std::nullopt;
        auto* model = new ProfileEditorPageModel(std::move(in.profile), *in.store, windowPhotoChooser(),
                                                 self->navigator_);
        auto shown = showPage(self, QStringLiteral("ProfileEditorPage"), model, {});
        const QVariant result = co_await std::move(shown);
        if (!result.canConvert<cloud::LocalProfile>())
            co_return std::nullopt;
        co_return result.value<cloud::LocalProfile>();
    };
    return pages;
}

QCoro::Task<QVariant> WorkspacePageModel::showPage(QPointer<WorkspacePageModel> self, QString component,
                                                   QObject* model, std::shared_ptr<void> keep)
{
    if (!self) {
        delete model;
        co_return QVariant();
    }
    model->setParent(self);
    QObject::connect(model, &QObject::destroyed, [keep]() {});
    QPointer<QObject> guarded(model);
    auto push = self->navigator_->push(std::move(component), model);
    QVariant result = co_await std::move(push);
    if (guarded)
        QTimer::singleShot(kPageModelReleaseDelayMs, guarded.data(), [guarded]() {
            if (guarded)
                guarded->deleteLater();
        });
    co_return result;
}

QCoro::Task<std::optional<bool>> WorkspacePageModel::askDownloads(QPointer<WorkspacePageModel> self)
{
    if (!self)
        co_return std::nullopt;
    // An older question still open counts as closed.
    if (self->downloads_) {
        auto older = *self->downloads_;
        self->downloads_.reset();
        older.resolve(std::nullopt);
    }
    SharedResult<std::optional<bool>> answer;
    self->downloads_ = answer;
    Q_EMIT self->downloadsQuestionChanged();
    co_return co_await answer;
}

void WorkspacePageModel::answerDownloads(int answer)
{
    if (!downloads_)
        return;
    auto pending = *downloads_;
    downloads_.reset();
    Q_EMIT downloadsQuestionChanged();
    pending.resolve(answer == 1 ? std::optional<bool>(true) : answer == 0 ? std::optional<bool>(false) : std::nullopt);
}

bool WorkspacePageModel::hasTrustedPhonesPage() const
{
    return static_cast<bool>(state_->ui().pages.trustedDevices);
}

bool WorkspacePageModel::hasSettingsPage() const
{
    return static_cast<bool>(state_->ui().pages.settings);
}

bool WorkspacePageModel::hasProfileEditorPage() const
{
    return static_cast<bool>(state_->ui().pages.profileEditor);
}

bool WorkspacePageModel::hasControlProfilesPage() const
{
    return static_cast<bool>(state_->ui().pages.controlProfiles);
}

bool WorkspacePageModel::settingsBadge() const
{
    if (state_->autoCloudState() == cloud::CloudAutoState::conflict)
        return true;
    const auto& sync = state_->cloudSync();
    return sync && sync->hasConflict();
}

void WorkspacePageModel::openTrustedPhones()
{
    detach(state_->openTrustedPhones());
}

void WorkspacePageModel::openSettings()
{
    detach(state_->openSettings());
}

void WorkspacePageModel::openControlProfiles()
{
    detach(state_->openControlProfiles());
}

void WorkspacePageModel::editProfile()
{
    detach(state_->editProfile());
}

void WorkspacePageModel::answerHandoff(const QString& id, qint64 serial, bool accept)
{
    if (running())
        state_->host()->answerControlHandoff(id.toStdString(), serial, accept);
}

} // namespace quenlo::ui
