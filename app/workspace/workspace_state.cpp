#include "workspace/workspace_state.h"

#include "auth/auth_failure.h"
#include "core/app_config.h"
#include "core/errors.h"
#include "input/native_vjoy_api.h"
#include "input/vjoy_errors.h"
#include "input/vjoy_port.h"
#include "input/windows_input_sink.h"
#include "lan/bluetooth/windows_bluetooth_server.h"
#include "lan/relay/relay_endpoint.h"
#include "lan/session/lan_host_bluetooth.h"
#include "lan/session/lan_host_relay.h"
#include "workspace/local_file_sessions.h"
#include "workspace/workspace_tasks.h"

#include <QHostInfo>
#include <QNetworkInterface>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <utility>

namespace quenlo::workspace {

namespace {

using detail::ignoreFailure;

// Destroys a value on a later turn of the event loop, out of every call that may still use it.
template <typename T>
void releaseLater(std::shared_ptr<T> value)
{
    if (value)
        QTimer::singleShot(0, [value = std::move(value)]() {});
}

bool controlCodePoint(char32_t c)
{
    return c < 32 || c == 127;
}

} // namespace

std::string hostDisplayName(const std::string& nickname, const std::string& machineHostName)
{
    if (!nickname.empty())
        return nickname;
    const QString name = QString::fromStdString(machineHostName).trimmed();
    if (name.isEmpty())
        return kDefaultHostDisplayName;
    const QList<uint> codePoints = name.toUcs4();
    for (const uint c : codePoints)
        if (controlCodePoint(static_cast<char32_t>(c)))
            return kDefaultHostDisplayName;
    const qsizetype kept = std::min<qsizetype>(codePoints.size(), kHostDisplayNameCodePoints);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()), kept).toStdString();
}

std::string gamepadWarning(const std::string& reason)
{
    if (reason == "not_installed")
        return text::kGamepadNotInstalled;
    return std::string(text::kGamepadUnavailableHead) + reason + text::kGamepadUnavailableTail;
}

std::string relayAddress(const std::optional<std::string>& setting)
{
    if (!setting)
        throw FormatError("invalid_relay_endpoint");
    const lan::RelayEndpoint configured = lan::RelayEndpoint::parse(*setting);
    QUrl url;
    url.setScheme(QStringLiteral("wss"));
    url.setHost(configured.host);
    if (configured.url.port() > 0)
        url.setPort(configured.url.port());
    url.setPath(QString::fromLatin1(kRelayPath));
    const std::string address = url.toString(QUrl::FullyEncoded).toStdString();
    // The connector checks the address once more (it must come out as the version-2 form).
    if (lan::RelayEndpoint::parse(address).version != 2)
        throw FormatError("invalid_relay_endpoint");
    return address;
}

// One start's session host and everything it refers to, so that a disposed workspace can leave the
// host running its stop to the end.
struct WorkspaceState::HostRun {
    std::shared_ptr<lan::ConnectionDiagnostics> diagnostics;
    std::unique_ptr<InputSink> sink;
    std::unique_ptr<input::GamepadOutput> gamepad;
    std::optional<lan::HostIdentity> identity;
    std::unique_ptr<lan::LanHost> host;
    std::unique_ptr<lan::LanHostRelayHost> relayView;
    std::shared_ptr<lan::LanHostBluetoothListener> bluetoothView;

    ~HostRun()
    {
        if (bluetoothView)
            bluetoothView->detach();
    }
};

WorkspaceState::WorkspaceState(WorkspacePage page, WorkspaceServices services)
    : page_(std::move(page)),
      services_(std::move(services)),
      clock_(services_.clock ? *services_.clock : systemClock()),
      diagnostics_(std::make_shared<lan::ConnectionDiagnostics>(clock_))
{
    if (page_.auth == nullptr || services_.store == nullptr || services_.vault == nullptr)
        throw std::invalid_argument("workspace_services_required");
    initState();
    makeFileFlows();
    makeShareFlows();
}

void WorkspaceState::makeShareFlows()
{
    WorkspaceShareServices shares = services_.shareFlows;
    std::weak_ptr<bool> alive = alive_;
    const auto live = [alive] {
        const auto still = alive.lock();
        return still && *still;
    };
    shares.host = [this, live]() -> lan::LanHost* { return live() ? host() : nullptr; };
    shares.disposed = [this, live] { return !live() || disposed_; };
    if (!shares.mounted)
        shares.mounted = [this, live] { return live() && !disposed_; };
    shares.redraw = [this, live] {
        if (live())
            redraw();
    };
    shares.exiting = [this, live] { return live() && exiting(); };
    shares.busy = [this, live] { return live() && busy_; };
    shares.pageOpen = [this, live] { return live() && pageOpen_; };
    shares.accountUid = [this, live] { return live() ? page_.session.uid() : std::string(); };
    if (!shares.clock)
        shares.clock = &clock_;
    shares_ = std::make_shared<WorkspaceShareFlows>(std::move(shares));
}

void WorkspaceState::makeFileFlows()
{
    // The file flows with phones: the screen's dialogs come with the services, the rest is ours.
    WorkspaceFileServices files = services_.fileFlows;
    std::weak_ptr<bool> alive = alive_;
    files.host = [this, alive]() -> lan::LanHost* { return alive.lock() && *alive.lock() ? host() : nullptr; };
    files.disposed = [this, alive] { return !alive.lock() || !*alive.lock() || disposed_; };
    if (!files.mounted)
        files.mounted = [this, alive] { return alive.lock() && *alive.lock() && !disposed_; };
    files.redraw = [this, alive] {
        if (alive.lock() && *alive.lock())
            redraw();
    };
    files.notice = [this, alive](const std::string& key) {
        if (alive.lock() && *alive.lock())
            snack(key);
    };
    files.identities = [this, alive]() -> std::optional<lan::HostIdentityStore> {
        if (!alive.lock() || !*alive.lock() || !hostIdentityStore_)
            return std::nullopt;
        return *hostIdentityStore_;
    };
    if (!files.clock)
        files.clock = &clock_;
    files_ = std::make_shared<WorkspaceFileFlows>(std::move(files));
}

WorkspaceState::~WorkspaceState()
{
    if (!disposed_)
        dispose();
    *alive_ = false;
}

void WorkspaceState::initState()
{
    // 1. The relay connector; an unusable setting leaves the relay off and says so. Without a
    // relay setting there is simply no relay: nothing was refused, so nothing is said.
    relay_.reset();
    if (services_.relaySetting) {
        try {
            const std::string address = relayAddress(services_.relaySetting);
            std::weak_ptr<bool> alive = alive_;
            auto accounts = page_.connectionAccount;
            relay_ = std::make_unique<lan::RelayConnector>(
                address,
                [alive, accounts]() -> QCoro::Task<auth::AccountSession> {
                    const auto still = alive.lock();
                    if (!still || !*still || !accounts)
                        throw auth::AuthFailure("network_error");
                    auto accountsTask = accounts();
                    co_return co_await std::move(accountsTask);
                },
                clock_, services_.relayOptions);
        } catch (...) {
            relay_.reset();
            error_ = text::kRelayConfigInvalid;
        }
    }
    // 2. The lifecycle observer is the screen's (it calls detached()).
    const std::string prefix = page_.auth->persistenceKey();
    const std::string uid = page_.session.uid();
    // 3. The phone-role client.
    EncryptedStore* store = services_.store;
    Clock* clock = &clock_;
    auto generator = services_.identityGenerator;
    client_ = std::make_unique<lan::LanClient>(
        [store, prefix, uid, clock, generator]() -> QCoro::Task<lan::HostIdentity> {
            lan::HostIdentityStore phoneIdentity(*store, prefix + ".phone", uid, *clock, generator);
            auto loadOrCreateTask = phoneIdentity.loadOrCreate();
            co_return co_await std::move(loadOrCreateTask);
        },
        prefix);
    clientListener_ = client_->addListener([this]() { changed(); });
    // 4.-8. The account's stores.
    controlSettings_ = std::make_unique<ControlSettingsVault>(*services_.store, prefix, uid);
    hostIdentityStore_ =
        std::make_unique<lan::HostIdentityStore>(*services_.store, prefix, uid, clock_, services_.identityGenerator);
    hostDeviceStore_ = std::make_unique<lan::HostDeviceIdStore>(*controlSettings_, prefix, uid);
    gamepadPreferences_ = std::make_unique<GamepadPreferencesStore>(*controlSettings_, prefix, uid);
    // 8.
    profileStore_ = std::make_unique<cloud::LocalProfileStore>(*controlSettings_, prefix, uid);
    // 9. The automatic sync's preferences (read by initAutoCloud, started below).
    profileAutoPreferences_ = std::make_unique<cloud::CloudAutoPreferences>(*services_.store, prefix, uid);
    usageAutoPreferences_ = std::make_unique<cloud::CloudAutoPreferences>(*services_.store, prefix, uid, true);
    // 11. One sound player per workspace.
    SoundPortFactory ports = services_.soundPorts;
    if (!ports)
        ports = systemSoundPortFactory(std::string(settingDefault(Setting::soundDevice).value_or("default")));
    soundPlayer_ = std::make_unique<WindowsControlSoundPlayer>(
        services_.soundsFolder.isEmpty() ? controlSoundsFolder() : services_.soundsFolder, std::move(ports));
    // 12.
    mouseStore_ = std::make_unique<MouseSettingsStore>(*controlSettings_, prefix, uid);
    lookup_ = std::make_unique<lan::FirebaseAccountLookup>(*page_.auth);
    // 9., 10. and the in-memory control settings, once every store exists. Each runs on by itself
    // and settles what the pages wait for.
    ignoreFailure(initAutoCloud());
    ignoreFailure(loadProfile());
    ignoreFailure(loadControlSettings());
}

void WorkspaceState::attach(desktop::DesktopTrayController* tray, desktop::DesktopExitController* exit)
{
    if (disposed_)
        return;
    std::weak_ptr<bool> alive = alive_;
    if (tray != tray_) {
        if (removeTrayActions_)
            removeTrayActions_();
        removeTrayActions_ = nullptr;
        tray_ = tray;
        if (tray_) {
            removeTrayActions_ = tray_->registerActions(
                [this, alive]() -> QCoro::Task<void> {
                    const auto still = alive.lock();
                    if (!still || !*still)
                        co_return;
                    auto pairFromTrayTask = pairFromTray();
                    co_await std::move(pairFromTrayTask);
                },
                [this, alive](bool pause) {
                    const auto still = alive.lock();
                    if (!still || !*still)
                        return;
                    pauseFromTray(pause);
                });
        }
    }
    if (exit != exit_) {
        if (removeExitCleanup_)
            removeExitCleanup_();
        removeExitCleanup_ = nullptr;
        exit_ = exit;
        if (exit_) {
            removeExitCleanup_ = exit_->registerCleanup("workspace", [this, alive]() -> QCoro::Task<void> {
                const auto still = alive.lock();
                if (!still || !*still)
                    co_return;
                auto prepareDesktopExitTask = prepareDesktopExit();
                co_await std::move(prepareDesktopExitTask);
            });
        }
    }
}

bool WorkspaceState::exiting() const
{
    return exit_ != nullptr && exit_->exiting();
}

void WorkspaceState::redraw()
{
    if (!disposed_ && ui_.redraw)
        ui_.redraw();
}

void WorkspaceState::snack(const std::string& turkish)
{
    if (!disposed_ && ui_.snackBar)
        ui_.snackBar(turkish);
}

lan::LanHost* WorkspaceState::host() const
{
    return host_ ? host_->host.get() : nullptr;
}

bool WorkspaceState::running() const
{
    return host_ && host_->host && host_->host->listening();
}

std::string WorkspaceState::hostDisplayName() const
{
    std::string machine;
    if (services_.machineHostName)
        machine = services_.machineHostName();
    else
        machine = QHostInfo::localHostName().toStdString();
    return workspace::hostDisplayName(profile_.nickname(), machine);
}

void WorkspaceState::setGamepadEnabled(bool enabled)
{
    if (busy_ || disposed_)
        return;
    gamepadEnabled_ = enabled;
    redraw();
}

void WorkspaceState::setAllowGuests(bool allow)
{
    if (busy_ || disposed_ || offline())
        return;
    allowGuests_ = allow;
    redraw();
}


// The stop that every transition awaits: the screen preparation, the share and the previous
// session host. Fails with HostInputCleanupPending when a preparation or a share is left.
QCoro::Task<void> WorkspaceState::transitionStop()
{
    const std::shared_ptr<HostRun> run = host_;
    auto flows = shares_;
    auto stop = flows->stopControlForTransition(run ? run->host.get() : nullptr);
    co_await std::move(stop);
}

lan::TrustedDeviceStore WorkspaceState::trustStore(const lan::HostIdentity& identity)
{
    return lan::TrustedDeviceStore(*services_.vault, *lookup_, identity, lan::DeviceTrustRole::host,
                                   page_.session.uid(), clock_);
}

std::vector<std::string> WorkspaceState::localAddresses() const
{
    std::vector<QHostAddress> all;
    if (services_.addressSource) {
        all = services_.addressSource();
    } else {
        for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces())
            for (const QNetworkAddressEntry& entry : nic.addressEntries())
                all.push_back(entry.ip());
    }
    std::vector<std::string> out;
    for (const QHostAddress& address : all) {
        if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback() || !lan::isLanAddress(address))
            continue;
        const std::string text = address.toString().toStdString();
        if (std::find(out.begin(), out.end(), text) == out.end())
            out.push_back(text);
    }
    return out;
}

QCoro::Task<void> WorkspaceState::startHost()
{
    // 1.
    if (busy_ || pageOpen_ || disposed_ || exiting())
        co_return;
    // 2.
    const std::uint64_t generation = ++hostGeneration_;
    busy_ = true;
    error_.reset();
    gamepadWarning_.reset();
    redraw();
    auto alive = alive_;
    std::exception_ptr failure;
    try {
        auto runStartTask = runStart(generation);
        co_await std::move(runStartTask);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive)
        co_return;
    if (failure) {
        try {
            auto handleStartFailureTask = handleStartFailure(failure);
            co_await std::move(handleStartFailureTask);
        } catch (...) {
            if (*alive)
                busy_ = false;
            throw;
        }
        if (!*alive)
            co_return;
    }
    // 14.
    if (!disposed_) {
        busy_ = false;
        redraw();
    }
}

QCoro::Task<void> WorkspaceState::runStart(std::uint64_t generation)
{
    auto alive = alive_;
    const auto current = [this, alive, generation]() { return *alive && !disposed_ && hostGeneration_ == generation; };
    // 3.
    auto transitionStopTask = transitionStop();
    co_await std::move(transitionStopTask);
    if (!*alive || disposed_)
        co_return;
    // 4.
    std::optional<auth::AccountSession> session;
    if (offline()) {
        session = page_.session;
    } else {
        if (!page_.connectionAccount)
            throw auth::AuthFailure("network_error");
        auto account = page_.connectionAccount();
        session = co_await std::move(account);
    }
    // 5.
    if (!*alive || disposed_)
        co_return;
    if ((!offline() && !session->verified()) || !current()) {
        busy_ = false;
        co_return;
    }
    // 6.
    if (session->uid() != page_.session.uid())
        throw auth::AuthFailure("session_changed");
    // 7.
    std::optional<std::string> hostId;
    try {
        auto load = hostDeviceStore_->loadOrCreate();
        hostId = co_await std::move(load);
        if (*alive)
            identityWarning_.reset();
    } catch (...) {
        hostId.reset();
        if (*alive)
            identityWarning_ = text::kDeviceIdUnreadable;
    }
    // 8.
    if (!current()) {
        if (*alive && !disposed_)
            busy_ = false;
        co_return;
    }
    // 9.
    auto run = std::make_shared<HostRun>();
    run->diagnostics = diagnostics_;
    if (gamepadEnabled_) {
        std::string reason;
        try {
            if (services_.gamepadOutput) {
                run->gamepad = services_.gamepadOutput();
            } else {
                input::VJoyPort port(input::NativeVJoyApi::installed());
                port.checkConfiguration();
                run->gamepad = std::make_unique<input::GamepadOutput>(std::move(port));
            }
        } catch (const input::VJoyUnavailable& unavailable) {
            reason = unavailable.code();
        } catch (...) {
            reason = "library_load_failed";
        }
        if (!reason.empty()) {
            run->gamepad.reset();
            diagnostics_->record(lan::ConnectionEvent::gamepadUnavailable);
            gamepadWarning_ = workspace::gamepadWarning(reason);
        }
    }
    // 10.
    auto loadIdentity = hostIdentityStore_->loadOrCreate();
    run->identity = co_await std::move(loadIdentity);
    if (*alive && hostIdentityStore_->replacedExpired())
        identityWarning_ = text::kCertificateRenewed;
    // 11.
    if (!current()) {
        if (*alive && !disposed_)
            busy_ = false;
        co_return;
    }
    run->sink = services_.inputSink ? services_.inputSink() : std::unique_ptr<InputSink>(WindowsInputSink::create());
    const bool guests = !offline() && run->gamepad != nullptr && allowGuests_;
    lan::LanHostOptions options;
    options.listenPort = services_.listenPort;
    options.listenAddress = services_.listenAddress;
    options.clock = &clock_;
    options.addressMap = services_.addressMap;
    run->host = std::make_unique<lan::LanHost>(
        *page_.auth, *session, *run->identity, trustStore(*run->identity), *run->sink, run->gamepad.get(), guests,
        hostDisplayName(), hostId, services_.discoveryPort, *run->diagnostics, hostCallbacks(run), options);
    // The previous host's invitations refer to it: they end with it.
    disposeInvitations();
    releaseLater(std::exchange(host_, run));
    {
        auto start = run->host->start(page_.offlineIdentity);
        co_await std::move(start);
    }
    if (*alive)
        diagnostics_->record(lan::ConnectionEvent::listening);
    // 12.
    if (current()) {
        disposeInvitations();
        run->bluetoothView = std::make_shared<lan::LanHostBluetoothListener>(*run->host);
        bluetoothSession_ = lan::HostBluetoothSession::create(
            run->bluetoothView, [this]() { changed(); },
            services_.bluetoothPorts ? services_.bluetoothPorts
                                    : lan::BluetoothPortFactory([](int port) { return lan::startWindowsBluetoothHost(port); }));
        if (relay_) {
            run->relayView = std::make_unique<lan::LanHostRelayHost>(*run->host);
            relaySession_ = lan::HostRelaySession::create(*run->relayView, *relay_, [this]() { changed(); });
        }
        addresses_ = localAddresses();
        redraw();
    } else {
        auto stop = run->host->stop();
        co_await std::move(stop);
    }
}

QCoro::Task<void> WorkspaceState::handleStartFailure(std::exception_ptr failure)
{
    auto alive = alive_;
    try {
        std::rethrow_exception(failure);
    } catch (const lan::HostInputCleanupPending&) {
        if (!disposed_)
            error_ = text::kCleanupPending;
        co_return;
    } catch (const lan::HostIdentityUnavailable&) {
        if (!disposed_)
            error_ = text::kIdentityUnreadable;
        co_return;
    } catch (...) {
    }
    auto stop = stopAllConnections();
    const bool stopped = co_await std::move(stop);
    if (*alive && !disposed_ && stopped)
        error_ = text::kListenerFailed;
}

lan::LanHostCallbacks WorkspaceState::hostCallbacks(const std::shared_ptr<HostRun>& run)
{
    std::weak_ptr<bool> alive = alive_;
    std::weak_ptr<HostRun> weakRun = run;
    const auto live = [alive]() {
        const auto still = alive.lock();
        return still && *still;
    };
    lan::LanHostCallbacks callbacks;
    callbacks.connectionAccount = page_.connectionAccount;
    callbacks.approve = [this, live](lan::PairRequest request) -> QCoro::Task<bool> {
        if (!live())
            co_return false;
        auto approveTask = approve(std::move(request));
        co_return co_await std::move(approveTask);
    };
    callbacks.changed = [this, live]() {
        if (live())
            changed();
    };
    // Trust approval: a fresh verified session of this account and a store over this start's
    // identity; anything else cannot remember the phone.
    callbacks.rememberDevice = [this, alive, weakRun](lan::VerifiedDevicePeer peer, ControlModes modes,
                                                      std::function<bool()> stillWanted) {
        return rememberDevice(this, alive, weakRun, std::move(peer), std::move(modes), std::move(stillWanted));
    };
    callbacks.resolveGrant = [this, alive,
                              weakRun](lan::VerifiedDevicePeer peer) -> QCoro::Task<std::optional<lan::TrustedDeviceGrant>> {
        const auto still = alive.lock();
        const auto run = weakRun.lock();
        if (!still || !*still || !run || !run->identity || peer.context.uid() != page_.session.uid())
            co_return std::nullopt;
        lan::TrustedDeviceStore store = trustStore(*run->identity);
        auto resolve = store.resolve(std::move(peer));
        co_return co_await std::move(resolve);
    };
    // The screen share of a phone: its messages go to the current share of that phone only, and
    // the end of its signalling stops that share on a later turn.
    std::weak_ptr<WorkspaceShareFlows> shares = shares_;
    callbacks.stopVideo = [shares](const std::string& sessionId) {
        if (auto flows = shares.lock())
            flows->signalsEnded(sessionId);
    };
    callbacks.deliverSignal = [shares](const std::string& sessionId, const Json& message) {
        if (auto flows = shares.lock())
            flows->deliverSignal(sessionId, message);
    };
    callbacks.files = services_.files ? services_.files : std::make_shared<files::LocalFileSessions>();
    return callbacks;
}

QCoro::Task<void> WorkspaceState::rememberDevice(WorkspaceState* self, std::weak_ptr<bool> alive,
                                                std::weak_ptr<HostRun> weakRun, lan::VerifiedDevicePeer peer,
                                                ControlModes modes, std::function<bool()> stillWanted)
{
    const auto still = alive.lock();
    if (!still || !*still || self->disposed_ || !self->page_.connectionAccount)
        throw lan::DeviceTrustUnavailable();
    auto accounts = self->page_.connectionAccount;
    auto account = accounts();
    const auth::AccountSession session = co_await std::move(account);
    const auto run = weakRun.lock();
    if (!*still || self->disposed_ || !run || !run->identity || session.uid() != self->page_.session.uid() ||
        !session.verified())
        throw lan::DeviceTrustUnavailable();
    lan::TrustedDeviceStore store = self->trustStore(*run->identity);
    // The write is still wanted while the workspace is there and the host asks for it.
    auto wanted = [still, self, stillWanted]() {
        return *still && !self->disposed_ && (!stillWanted || stillWanted());
    };
    auto approve = store.approve(session.idToken(), std::move(modes), std::move(peer), wanted);
    co_await std::move(approve);
}

QCoro::Task<bool> WorkspaceState::stopAllConnections()
{
    auto alive = alive_;
    bool stopped = true;
    try {
        auto transitionStopTask = transitionStop();
        co_await std::move(transitionStopTask);
    } catch (...) {
        stopped = false;
    }
    if (!*alive)
        co_return stopped;
    if (!stopped && !disposed_) {
        error_ = text::kCleanupPending;
        snack(text::kCleanupPending);
    }
    changed();
    co_return stopped;
}

void WorkspaceState::changed()
{
    // 1.
    if (files_)
        files_->prepare();
    // 2.
    if (relaySession_)
        relaySession_->sync();
    if (bluetoothSession_)
        bluetoothSession_->sync();
    // 3.
    if (tray_) {
        lan::LanHost* h = host();
        bool active = false;
        int count = 0;
        if (h) {
            const auto phones = h->phones();
            count = static_cast<int>(phones.size());
            for (const auto& phone : phones)
                active = active || phone.active;
        }
        tray_->updateStatus(active, h && h->inputPaused(), count, h && h->listening());
    }
    // 4.
    redraw();
}

QCoro::Task<bool> WorkspaceState::approve(lan::PairRequest request)
{
    if (disposed_ || approving_ || pageOpen_ || !ui_.approvalDialog)
        co_return false;
    auto alive = alive_;
    approving_ = true;
    redraw();
    bool answer = false;
    try {
        auto dialog = ui_.approvalDialog(std::move(request));
        answer = co_await std::move(dialog);
    } catch (...) {
        if (*alive) {
            approving_ = false;
            redraw();
        }
        throw;
    }
    if (*alive) {
        approving_ = false;
        redraw();
    }
    co_return answer;
}

QCoro::Task<void> WorkspaceState::pairFromTray()
{
    if (disposed_ || exiting())
        co_return;
    if (busy_ || approving_ || pageOpen_) {
        snack(text::kTrayPairingBusy);
        co_return;
    }
    auto alive = alive_;
    if (!running()) {
        auto startHostTask = startHost();
        co_await std::move(startHostTask);
        if (!*alive)
            co_return;
    }
    if (disposed_ || exiting())
        co_return;
    if (!running()) {
        snack(text::kTrayPairingFailed);
        co_return;
    }
    host()->renewInvite();
    if (!ui_.trayPairingDialog)
        co_return;
    std::weak_ptr<bool> weakAlive = alive_;
    std::weak_ptr<HostRun> opened = host_;
    ui_.trayPairingDialog([this, weakAlive, opened]() -> std::optional<TrayPairingView> {
        const auto still = weakAlive.lock();
        const auto run = opened.lock();
        if (!still || !*still || disposed_ || !run || run != host_ || !run->host->listening())
            return std::nullopt;
        TrayPairingView view;
        view.addresses = addresses_;
        view.port = run->host->port();
        view.fingerprint = run->host->identity().fingerprint();
        view.invite = &run->host->invite();
        lan::LanHost* h = run->host.get();
        view.renew = [opened, h]() {
            if (const auto r = opened.lock(); r && r->host.get() == h)
                h->renewInvite();
        };
        return view;
    });
}

void WorkspaceState::pauseFromTray(bool pause)
{
    if (disposed_ || exiting() || !running())
        return;
    lan::LanHost* h = host();
    h->setInputPaused(pause);
    // A release the system refused stops the host: "input_failed", or "input_cleanup_pending" once
    // its stop could not let go either. Either way the pause did not hold.
    const auto& reason = h->lastError();
    if (reason == std::optional<std::string>("input_failed")
        || (!h->listening() && reason == std::optional<std::string>("input_cleanup_pending")))
        throw StateError("input_failed");
}

QCoro::Task<void> WorkspaceState::prepareDesktopExit()
{
    auto alive = alive_;
    // 1.
    ++hostGeneration_;
    qCDebug(desktop::exitLog) << "workspace clean-up: the account client stops";
    bool failed = false;
    const auto attempt = [&failed](auto&& step) {
        try {
            step();
        } catch (...) {
            failed = true;
        }
    };
    // 2.1
    attempt([this]() {
        client_->suspend();
        client_->disconnect();
    });
    // 2.2 The current host is taken now.
    const std::shared_ptr<HostRun> run = host_;
    const auto flows = shares_;
    qCDebug(desktop::exitLog) << "workspace clean-up: screen preparation stops";
    try {
        auto stopping = flows->stopScreenPreparation();
        if (!co_await std::move(stopping))
            throw StateError("screen_preparation_cleanup_pending");
    } catch (...) {
        failed = true;
    }
    if (!*alive)
        co_return;
    // 2.3
    if (const auto share = flows->hostShare()) {
        qCDebug(desktop::exitLog) << "workspace clean-up: the screen share stops";
        try {
            auto stopping = flows->stopHostVideo(share);
            co_await std::move(stopping);
            if (flows->hostShare())
                throw StateError("video_cleanup_pending");
        } catch (...) {
            failed = true;
        }
        if (!*alive)
            co_return;
    }
    // 2.4
    if (run && run->host) {
        qCDebug(desktop::exitLog) << "workspace clean-up: the phone host stops";
        try {
            auto stop = run->host->stop();
            co_await std::move(stop);
        } catch (...) {
            failed = true;
        }
        if (!*alive)
            co_return;
        // 2.5
        qCDebug(desktop::exitLog) << "workspace clean-up: held input is released";
        attempt([&run]() { run->sink->releaseAll(); });
        // 2.6
        if (run->gamepad)
            attempt([&run]() { run->gamepad->releaseAll(); });
    }
    // 2.7
    const auto relay = relaySession_;
    if (relay) {
        qCDebug(desktop::exitLog) << "workspace clean-up: the relay invitation goes";
        attempt([&relay]() { relay->dispose(); });
    }
    // 2.8
    const auto bluetooth = bluetoothSession_;
    if (bluetooth) {
        qCDebug(desktop::exitLog) << "workspace clean-up: the Bluetooth invitation goes";
        try {
            auto dispose = bluetooth->dispose();
            co_await std::move(dispose);
            if (bluetooth->cleanupPending())
                throw StateError("bluetooth_cleanup_pending");
        } catch (...) {
            failed = true;
        }
        if (!*alive)
            co_return;
    }
    // 3.
    qCDebug(desktop::exitLog) << "workspace clean-up ends" << (failed ? "with a failure" : "");
    if (failed)
        throw StateError("desktop_exit_cleanup_failed");
}

// The bracket of an action that holds the workspace's buttons: busy while it runs, its failure on
// the error line in the words `failureText` picks, and the buttons free again only while the
// workspace is still open.
QCoro::Task<void> WorkspaceState::whileBusy(std::function<QCoro::Task<void>()> action,
                                            std::function<std::string(std::exception_ptr)> failureText)
{
    auto alive = alive_;
    busy_ = true;
    redraw();
    try {
        auto run = action();
        co_await std::move(run);
    } catch (...) {
        if (*alive && !disposed_)
            error_ = failureText(std::current_exception());
    }
    if (*alive && !disposed_) {
        busy_ = false;
        redraw();
    }
}

QCoro::Task<void> WorkspaceState::switchOffline()
{
    if (busy_ || disposed_)
        co_return;
    auto alive = alive_;
    auto action = [this, alive]() -> QCoro::Task<void> {
        client_->suspend();
        auto transitionStopTask = transitionStop();
        co_await std::move(transitionStopTask);
        if (!*alive)
            co_return;
        if (!page_.onUseOffline)
            throw StateError("offline_unavailable");
        auto useOffline = page_.onUseOffline;
        auto task = useOffline();
        co_await std::move(task);
    };
    auto run = whileBusy(action, [](std::exception_ptr failure) -> std::string {
        try {
            std::rethrow_exception(failure);
        } catch (const lan::HostInputCleanupPending&) {
            return text::kCleanupPending;
        } catch (const auth::AuthFailure& authFailure) {
            return authFailure.message();
        } catch (...) {
            return text::kOfflineRecordUnreadable;
        }
    });
    co_await std::move(run);
}

QCoro::Task<void> WorkspaceState::logout()
{
    if (busy_ || disposed_)
        co_return;
    auto alive = alive_;
    auto action = [this, alive]() -> QCoro::Task<void> {
        client_->disconnect();
        auto transitionStopTask = transitionStop();
        co_await std::move(transitionStopTask);
        if (*alive && !disposed_ && page_.onLogout) {
            auto onLogout = page_.onLogout;
            ignoreFailure(onLogout());
        }
    };
    auto run = whileBusy(action, [](std::exception_ptr failure) -> std::string {
        try {
            std::rethrow_exception(failure);
        } catch (const lan::HostInputCleanupPending&) {
            return text::kCleanupPending;
        } catch (...) {
            return text::kLogoutFailed;
        }
    });
    co_await std::move(run);
}

QCoro::Task<void> WorkspaceState::publishRelay()
{
    if (offline() || busy_ || disposed_ || !relaySession_ || !running())
        co_return;
    error_.reset();
    auto alive = alive_;
    auto action = [this, alive]() -> QCoro::Task<void> {
        if (!page_.connectionAccount)
            throw auth::AuthFailure("network_error");
        auto accounts = page_.connectionAccount;
        auto account = accounts();
        const auth::AccountSession session = co_await std::move(account);
        if (*alive && !disposed_ && session.verified() && session.uid() == page_.session.uid() && relaySession_) {
            const auto invitation = relaySession_;
            auto publish = invitation->publish(session);
            co_await std::move(publish);
        }
    };
    auto run = whileBusy(action, [](std::exception_ptr) -> std::string { return text::kRelayPublishFailed; });
    co_await std::move(run);
}

QCoro::Task<void> WorkspaceState::publishBluetooth()
{
    if (busy_ || bluetoothBusy_ || disposed_ || !bluetoothSession_ || !running())
        co_return;
    auto alive = alive_;
    bluetoothBusy_ = true;
    redraw();
    const std::shared_ptr<HostRun> remembered = host_;
    try {
        std::optional<auth::AccountSession> session;
        if (offline()) {
            session = page_.session;
        } else {
            if (!page_.connectionAccount)
                throw auth::AuthFailure("network_error");
            auto accounts = page_.connectionAccount;
            auto account = accounts();
            session = co_await std::move(account);
        }
        if (*alive && !disposed_ && host_ == remembered && running() && session->uid() == page_.session.uid() &&
            bluetoothSession_) {
            const auto invitation = bluetoothSession_;
            auto start = invitation->start(*session);
            co_await std::move(start);
        }
    } catch (...) {
        if (*alive && !disposed_)
            error_ = text::kBluetoothFailed;
    }
    if (*alive && !disposed_) {
        bluetoothBusy_ = false;
        redraw();
    }
}

void WorkspaceState::detached()
{
    ++hostGeneration_;
    if (host_ && host_->host)
        ignoreFailure(host_->host->stop());
}

void WorkspaceState::disposeInvitations()
{
    if (bluetoothSession_) {
        ignoreFailure(bluetoothSession_->dispose());
        bluetoothSession_.reset();
    }
    if (relaySession_) {
        relaySession_->dispose();
        relaySession_.reset();
    }
}

void WorkspaceState::stopAndRelease(std::shared_ptr<HostRun> run)
{
    if (!run || !run->host)
        return;
    [](std::shared_ptr<HostRun> held) -> QCoro::Task<void> {
        try {
            auto stop = held->host->stop();
            co_await std::move(stop);
        } catch (...) {
        }
        // The host goes away on a later turn: its stop may still be unwinding in this one.
        releaseLater(std::move(held));
    }(std::move(run));
}

void WorkspaceState::dispose()
{
    if (disposed_)
        return;
    if (removeTrayActions_) {
        removeTrayActions_();
        removeTrayActions_ = nullptr;
    }
    if (tray_)
        tray_->updateStatus(false, false, 0, false);
    if (removeExitCleanup_) {
        removeExitCleanup_();
        removeExitCleanup_ = nullptr;
    }
    if (soundPlayer_)
        soundPlayer_->close();
    disposed_ = true;
    if (shares_)
        shares_->dispose();
    if (autoCloud_)
        autoCloud_->close();
    if (cloudSync_)
        cloudSync_->close();
    disposeInvitations();
    ++hostGeneration_;
    if (client_) {
        client_->removeListener(clientListener_);
        client_->disconnect();
        client_->dispose();
    }
    stopAndRelease(std::move(host_));
    host_.reset();
}

} // namespace quenlo::workspace
