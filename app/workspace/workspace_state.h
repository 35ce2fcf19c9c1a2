#pragma once
// The workspace: the main screen's state once the account page has a signed-in or offline
// account. It owns every host-side service object, starts and stops the phone listener (the
// session host), hands the session host the callbacks through which it asks the desktop user and
// reports changes, keeps the relay and Bluetooth invitations, answers the tray's pairing and pause
// actions and registers the clean-up that the safe exit runs.
//
// Everything runs on the UI thread; operations interleave only at awaits, and after every await an
// operation checks that the workspace is still there (and, where it matters, that its start is
// still the current one) before it touches anything. The screen is a view of this object: it reads
// the getters after every redraw() of the WorkspaceUi and calls the operations.
#include "auth/account_session.h"
#include "cloud/cloud_auto_sync.h"
#include "cloud/cloud_profile_sync.h"
#include "cloud/firestore_store.h"
#include "cloud/local_profile.h"
#include "core/clock.h"
#include "core/settings/control_settings_vault.h"
#include "core/storage/encrypted_store.h"
#include "core/settings/gamepad_preferences.h"
#include "core/settings/mouse_settings.h"
#include "core/storage/session_vault.h"
#include "core/shared_result.h"
#include "core/settings/sound_preferences.h"
#include "desktop/desktop_exit_controller.h"
#include "desktop/desktop_tray_controller.h"
#include "input/gamepad_output.h"
#include "input/input_sink.h"
#include "lan/bluetooth/host_bluetooth_session.h"
#include "lan/identity/account_lookup.h"
#include "lan/identity/connection_diagnostics.h"
#include "lan/identity/host_identity_store.h"
#include "lan/relay/relay_connector.h"
#include "lan/relay/relay_pairing.h"
#include "lan/session/lan_client.h"
#include "lan/session/lan_host.h"
#include "sound/control_sound_player.h"
#include "workspace/workspace_files.h"
#include "workspace/workspace_page.h"
#include "workspace/workspace_pages.h"
#include "workspace/workspace_share.h"

#include <QHostAddress>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace quenlo::lan {
class LanHostRelayHost;
class LanHostBluetoothListener;
} // namespace quenlo::lan

namespace quenlo::workspace {

// The discovery responder's UDP port in the product.
inline constexpr std::uint16_t kDiscoveryPort = 41436;
// The computer's name when neither a nickname nor a usable host name exists.
inline constexpr const char* kDefaultHostDisplayName = "Windows bilgisayar";
// The host name is cut to this many code points (Unicode scalar values).
inline constexpr int kHostDisplayNameCodePoints = 16;
// The path of the relay protocol the workspace speaks.
inline constexpr const char* kRelayPath = "/relay/v2";
// The longest the account deletion and a page's return wait for the cloud objects of the pages to
// shut down.
inline constexpr std::int64_t kCloudShutdownLimitMicros = 10 * kMicrosPerSecond;
// The id of a snapshot profile (the current settings shown as a profile).
inline constexpr const char* kSnapshotProfileId = "00000000000000000000000000000000";
inline constexpr const char* kCurrentSnapshotName = "Mevcut";
inline constexpr const char* kDeviceSnapshotName = "Telefon ayarları";

// Messages of the workspace (Turkish keys of the text table).
namespace text {
inline constexpr const char* kRelayConfigInvalid = "Aktarım sunucusu yapılandırması geçersiz.";
inline constexpr const char* kCleanupPending =
    "Önceki kontrol henüz kapatılamadı. Temizleme tamamlandıktan sonra yeniden deneyin.";
inline constexpr const char* kListenerFailed =
    "Dinleyici başlatılamadı. Hesap bağlantısını ve 41435 numaralı portu kontrol edin.";
inline constexpr const char* kIdentityUnreadable = "Bilgisayar bağlantı kimliği okunamadı. Ayarlar bölümünden bağlantı "
                                                   "kimliğini yenileyebilirsiniz. Mevcut kayıt değiştirilmedi.";
inline constexpr const char* kDeviceIdUnreadable =
    "Kalıcı bilgisayar etiketi yüklenemedi. Bu oturum adres ve parmak iziyle kullanılabilir; Ayarlar bölümünden "
    "bilgisayar etiketini sıfırlayabilirsiniz.";
inline constexpr const char* kCertificateRenewed =
    "Bağlantı sertifikası yenilendi. Telefonlarda güncel QR ile yeniden eşleştirin.";
inline constexpr const char* kGamepadNotInstalled = "Gamepad bileşeni hazır değil. Quenlo kurulumundaki gamepad "
                                                    "desteğini tamamlayın. Fare ve klavye bağlantısı açık kalır.";
// Followed by the reason and kGamepadUnavailableTail.
inline constexpr const char* kGamepadUnavailableHead = "vJoy kullanılamıyor (";
inline constexpr const char* kGamepadUnavailableTail =
    "). Gamepad kapalı; fare ve klavye ile bağlanabilirsiniz. Sürücüyü ve vJoy aygıt yapılandırmasını kontrol edin.";
inline constexpr const char* kOfflineRecordUnreadable = "Çevrimdışı hesap kaydı açılamadı.";
inline constexpr const char* kLogoutFailed = "Çıkış tamamlanamadı. Yeniden deneyin.";
inline constexpr const char* kRelayPublishFailed =
    "Aktarım daveti hazırlanamadı. Hesabı ve sunucu bağlantısını kontrol edin.";
inline constexpr const char* kBluetoothFailed = "Bluetooth daveti oluşturulamadı.";
inline constexpr const char* kTrayPairingBusy =
    "Yeni telefon eşleştirmek için açık işlem veya ayar ekranını önce tamamlayın.";
inline constexpr const char* kTrayPairingFailed = "Telefon bağlantısı açılamadı. Paneldeki açıklamayı kontrol edin.";
inline constexpr const char* kTrustedDevicesFailed = "Güvenilen cihazlar açılamadı. Yeniden deneyin.";
inline constexpr const char* kControlProfilesFailed = "Kontrol profilleri açılamadı. Ayarlar değiştirilmedi.";
inline constexpr const char* kProfileApplied = "{value1} uygulandı. Kontrolü yeniden etkinleştirin.";
inline constexpr const char* kPauseFailed =
    "Telefon kontrolü güvenle duraklatılamadı. Panelden durdurup yeniden deneyin.";
inline constexpr const char* kDownloadsTitle = "İndirme sayfasını açmadan önce kontrol duraklatılsın mı?";
inline constexpr const char* kDownloadsContent = "Telefon kontrolü etkin. Devam ederseniz basılı girişler bırakılır ve "
                                                 "bağlantılar duraklatılır. Dönüşte kontrol kendiliğinden başlamaz.";
inline constexpr const char* kDownloadsCancel = "Vazgeç";
inline constexpr const char* kDownloadsConfirm = "Duraklat ve aç";
inline constexpr const char* kProfilePreferenceUnreadable = "Profil eşitleme tercihi okunamadı; kapalı tutuluyor.";
inline constexpr const char* kUsagePreferenceUnreadable = "İstatistik eşitleme tercihi okunamadı; kapalı tutuluyor.";
} // namespace text

// The computer's display name: the nickname when not empty; else the host name, trimmed, cut to
// its first 16 code points, or "Windows bilgisayar" when it is empty or holds a control character
// (below 32, or 127).
std::string hostDisplayName(const std::string& nickname, const std::string& machineHostName);

// The game-controller notice for a driver failure reason.
std::string gamepadWarning(const std::string& reason);

// The relay address of a relay setting: "wss://" + the setting's host (and port, when it names
// one) + "/relay/v2". FormatError("invalid_relay_endpoint") when the setting is missing or refused.
std::string relayAddress(const std::optional<std::string>& setting);

// What the tray's pairing dialog shows at one moment.
struct TrayPairingView {
    std::vector<std::string> addresses;
    int port = 0;
    std::string fingerprint;
    // The live invitation of the session host (read at once; the provider is asked again later).
    const lan::PairingInvite* invite = nullptr;
    std::function<void()> renew;
};
// Nothing once the workspace is gone, the session host changed or its listener stopped.
using TrayPairingViewProvider = std::function<std::optional<TrayPairingView>()>;

// The application's lifecycle as the window reports it.
enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

// The in-memory control settings the workspace starts the control profiles screen from.
struct ControlSettingsSnapshot {
    MouseSettings mouse;
    TextKeyboardLayout layout = TextKeyboardLayout::turkishQ;
    KeyboardAppearance appearance = KeyboardAppearance::dark;
    SoundPreferences sounds;
};

// What the screen does for the workspace. Every member may be empty (then nothing is shown; an
// approval without a dialog is a refusal).
struct WorkspaceUi {
    std::function<void()> redraw;
    // A short notice (Turkish key), 4 seconds.
    std::function<void(const std::string&)> snackBar;
    // The modal approval dialog for one pairing; true to allow.
    std::function<QCoro::Task<bool>(lan::PairRequest)> approvalDialog;
    // The tray's pairing dialog.
    std::function<void(TrayPairingViewProvider)> trayPairingDialog;
    // A short notice with values for its placeholders ({value1}, ...), 4 seconds.
    std::function<void(const std::string&, const std::vector<std::string>&)> snackBarWithValues;
    // Takes the keyboard focus away from the screen before a page opens.
    std::function<void()> releaseFocus;
    // The pages and the download question.
    WorkspacePages pages;
};

// What the program gives every workspace: the stores, the relay setting and the platform
// services. Defaults are the product's; the listener's ports, the address source, the clock, the
// stores and the input sink are replaced only by tests (no user setting reaches them).
struct WorkspaceServices {
    EncryptedStore* store = nullptr; // required
    SessionVault* vault = nullptr;   // required: the plain vault over the same store
    // The relay server setting ("wss://host[:port]..." or "tls://host:port"); nothing when unset.
    std::optional<std::string> relaySetting;
    Clock* clock = nullptr; // systemClock() when null
    std::uint16_t listenPort = lan::kLanHostPort;
    QHostAddress listenAddress = QHostAddress::AnyIPv4;
    std::optional<std::uint16_t> discoveryPort = kDiscoveryPort;
    // The machine's addresses in interface order (all interfaces when empty).
    std::function<std::vector<QHostAddress>()> addressSource;
    // How the session host sees socket addresses (tests only).
    std::function<QHostAddress(const QHostAddress&, bool)> addressMap;
    // A new input sink per start (the system's when empty).
    std::function<std::unique_ptr<InputSink>()> inputSink;
    // The game-controller output over the driver (the installed driver when empty). Throws
    // input::VJoyUnavailable with the reason, or anything else for "library_load_failed".
    std::function<std::unique_ptr<input::GamepadOutput>()> gamepadOutput;
    // The Bluetooth server starter (the system's when empty).
    lan::BluetoothPortFactory bluetoothPorts;
    lan::RelayConnectorOptions relayOptions;
    // Sounds (the configured device and the bundled folder when empty).
    SoundPortFactory soundPorts;
    QString soundsFolder;
    // The machine's host name (the system's when empty).
    std::function<std::string()> machineHostName;
    // The host identity's key-pair maker (tests hand a ready identity; the real one when empty).
    lan::HostIdentityStore::Generator identityGenerator;
    // The file-transfer subsystem (the real one when empty).
    std::shared_ptr<files::FileSessionFactory> files;
    // The file flows' dialogs, worker and probe (the workspace fills in the rest).
    WorkspaceFileServices fileFlows;
    // The media side of screen sharing and the screen picker (no share is offered without them);
    // the workspace fills in the rest.
    WorkspaceShareServices shareFlows;
    // The document service the account's cloud data lives in.
    cloud::CloudSettings cloud;
};

class WorkspaceState {
public:
    // Builds the stores and the relay connector in their fixed order (initState).
    WorkspaceState(WorkspacePage page, WorkspaceServices services);
    // Disposes when dispose() was not called.
    ~WorkspaceState();
    WorkspaceState(const WorkspaceState&) = delete;
    WorkspaceState& operator=(const WorkspaceState&) = delete;

    void setUi(WorkspaceUi ui) { ui_ = std::move(ui); }
    const WorkspaceUi& ui() const { return ui_; }
    // The nearest tray and exit controllers (either may be null); re-registers on a change.
    void attach(desktop::DesktopTrayController* tray, desktop::DesktopExitController* exit);
    // The application is going away without an exit run.
    void detached();
    void dispose();

    // Operations of the screen and the tray.
    QCoro::Task<void> startHost();
    QCoro::Task<bool> stopAllConnections();
    void changed();
    QCoro::Task<bool> approve(lan::PairRequest request);
    QCoro::Task<void> pairFromTray();
    void pauseFromTray(bool pause);
    QCoro::Task<void> prepareDesktopExit();
    QCoro::Task<void> switchOffline();
    QCoro::Task<void> logout();
    QCoro::Task<void> publishRelay();
    QCoro::Task<void> publishBluetooth();
    std::string hostDisplayName() const;

    void setGamepadEnabled(bool enabled);
    void setAllowGuests(bool allow);
    // Marks a page as open or closed by hand (a page outside the workspace's openers).
    void setPageOpen(bool open);
    // The application's lifecycle changed (resumed re-arms the automatic sync).
    void lifecycleChanged(AppLifecycleState state);

    // The pages (each runs only when its guards allow; see workspace.md).
    QCoro::Task<void> openTrustedPhones();
    QCoro::Task<void> openSettings();
    QCoro::Task<void> openControlProfiles();
    QCoro::Task<void> editProfile();
    // Handed to the settings page and the pages it opens.
    QCoro::Task<bool> beforeDownloads();
    QCoro::Task<void> openCloudSync();
    QCoro::Task<void> setAutoCloud(bool enabled);
    QCoro::Task<void> openControlDevices();
    QCoro::Task<void> openCloudUsage();
    QCoro::Task<ControlProfile> currentControlSnapshot();
    QCoro::Task<void> applyDeviceProfile(ControlProfile profile);
    QCoro::Task<void> deleteAccount(std::string password);
    QCoro::Task<void> resetDevice();
    QCoro::Task<void> resetIdentity();
    // Loads the local profile and renames the session host after it.
    QCoro::Task<void> loadProfile();
    // Ends once the automatic sync's preferences were read (never fails).
    QCoro::Task<void> autoCloudLoaded();
    // Ends once the in-memory control settings were read from the stores (never fails).
    QCoro::Task<void> controlSettingsLoaded();

    // What the screen reads.
    const WorkspacePage& page() const { return page_; }
    bool offline() const { return page_.offline(); }
    lan::LanHost* host() const;
    // The listener runs: a session host exists and is listening.
    bool running() const;
    const std::shared_ptr<lan::HostRelaySession>& relaySession() const { return relaySession_; }
    const std::shared_ptr<lan::HostBluetoothSession>& bluetoothSession() const { return bluetoothSession_; }
    const lan::RelayConnector* relay() const { return relay_.get(); }
    const std::vector<std::string>& addresses() const { return addresses_; }
    bool gamepadEnabled() const { return gamepadEnabled_; }
    bool allowGuests() const { return allowGuests_; }
    bool busy() const { return busy_; }
    bool bluetoothBusy() const { return bluetoothBusy_; }
    bool approving() const { return approving_; }
    bool pageOpen() const { return pageOpen_; }
    bool profileLoading() const { return profileLoading_; }
    bool disposed() const { return disposed_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::optional<std::string>& identityWarning() const { return identityWarning_; }
    const std::optional<std::string>& gamepadWarning() const { return gamepadWarning_; }
    lan::ConnectionDiagnostics& diagnostics() const { return *diagnostics_; }
    lan::LanClient& client() const { return *client_; }
    desktop::DesktopTrayController* tray() const { return tray_; }
    desktop::DesktopExitController* exitController() const { return exit_; }
    std::uint64_t hostGeneration() const { return hostGeneration_; }
    const std::string& accountUid() const { return page_.session.uid(); }
    // The file flows with the phones (the host panel's file button, the incoming-file question).
    WorkspaceFileFlows& fileFlows() const { return *files_; }
    // The screen-share flows (the host panel's share button and cards).
    WorkspaceShareFlows& shareFlows() const { return *shares_; }
    const cloud::LocalProfile& profile() const { return profile_; }
    bool devicesPageOpen() const { return devicesPageOpen_; }
    bool usagePageOpen() const { return usagePageOpen_; }
    bool profileAutoSync() const { return profileAutoSync_; }
    bool usageAutoSync() const { return usageAutoSync_; }
    cloud::CloudAutoState autoCloudState() const { return autoCloudState_; }
    const std::optional<std::string>& cloudWarning() const { return cloudWarning_; }
    const ControlSettingsSnapshot& controlSettings() const { return current_; }
    cloud::CloudAutoSync* autoCloud() const { return autoCloud_.get(); }
    const std::shared_ptr<cloud::CloudProfileSync>& cloudSync() const { return cloudSync_; }
    ControlSettingsVault& controlSettingsVault() const { return *controlSettings_; }

private:
    struct HostRun;
    void initState();
    void makeFileFlows();
    void makeShareFlows();
    bool exiting() const;
    void redraw();
    void snack(const std::string& turkish);
    QCoro::Task<void> transitionStop();
    QCoro::Task<void> runStart(std::uint64_t generation);
    QCoro::Task<void> handleStartFailure(std::exception_ptr failure);
    lan::LanHostCallbacks hostCallbacks(const std::shared_ptr<HostRun>& run);
    // Trust approval of one start: a fresh verified session of this account and a store over the
    // start's identity; anything else cannot remember the phone.
    static QCoro::Task<void> rememberDevice(WorkspaceState* self, std::weak_ptr<bool> alive,
                                            std::weak_ptr<HostRun> weakRun, lan::VerifiedDevicePeer peer,
                                            ControlModes modes, std::function<bool()> stillWanted);
    lan::TrustedDeviceStore trustStore(const lan::HostIdentity& identity);
    std::vector<std::string> localAddresses() const;
    void disposeInvitations();
    // Keeps a session host (and what it references) alive until its stop settles.
    static void stopAndRelease(std::shared_ptr<HostRun> run);
    bool mounted() const { return *alive_ && !disposed_; }
    void snack(const std::string& turkish, const std::vector<std::string>& values);
    QCoro::Task<void> initAutoCloud();
    QCoro::Task<void> loadControlSettings();
    QCoro::Task<void> startAutoCloud();
    void stopAutoCloud();
    std::shared_ptr<cloud::FirestoreStore> newCloudStore();
    bool canRunAutoCloud() const;
    QCoro::Task<bool> runAutoCloud();
    void resumeAutoCloud();
    void renameHost();
    ControlProfile snapshotProfile(const char* name, const MouseSettings& mouse, const GamepadPreferences& gamepad) const;
    SettingsPageInputs settingsInputs();
    // Resets a store the session host reads (`reset` makes the store's reset) after the host stopped.
    QCoro::Task<void> resetAfterStop(std::function<QCoro::Task<void>()> reset);
    // Runs `action` with the workspace busy; a failure goes to the error line as `failureText` says.
    QCoro::Task<void> whileBusy(std::function<QCoro::Task<void>()> action,
                                std::function<std::string(std::exception_ptr)> failureText);
    // Fails with CloudFailure "closed" once the workspace is disposed.
    void checkNotClosed() const;

    WorkspacePage page_;
    WorkspaceServices services_;
    Clock& clock_;
    WorkspaceUi ui_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    std::unique_ptr<lan::FirebaseAccountLookup> lookup_;
    std::unique_ptr<lan::LanClient> client_;
    int clientListener_ = 0;
    std::unique_ptr<ControlSettingsVault> controlSettings_;
    std::unique_ptr<lan::HostIdentityStore> hostIdentityStore_;
    std::unique_ptr<lan::HostDeviceIdStore> hostDeviceStore_;
    std::unique_ptr<GamepadPreferencesStore> gamepadPreferences_;
    std::unique_ptr<MouseSettingsStore> mouseStore_;
    std::unique_ptr<WindowsControlSoundPlayer> soundPlayer_;
    std::shared_ptr<lan::ConnectionDiagnostics> diagnostics_;
    std::unique_ptr<cloud::LocalProfileStore> profileStore_;
    cloud::LocalProfile profile_;
    // The cloud hooks.
    std::unique_ptr<cloud::CloudAutoPreferences> profileAutoPreferences_;
    std::unique_ptr<cloud::CloudAutoPreferences> usageAutoPreferences_;
    bool profileAutoSync_ = false;
    bool usageAutoSync_ = false;
    std::unique_ptr<cloud::CloudAutoSync> autoCloud_;
    std::shared_ptr<cloud::CloudProfileSync> cloudSync_;
    cloud::CloudAutoState autoCloudState_ = cloud::CloudAutoState::off;
    std::optional<std::string> cloudWarning_;
    std::optional<SharedResult<void>> cloudSyncClosing_;
    std::optional<SharedResult<void>> deviceSyncClosing_;
    SharedResult<void> autoCloudLoading_;
    SharedResult<void> controlSettingsLoading_;
    bool devicesPageOpen_ = false;
    bool usagePageOpen_ = false;
    std::optional<AppLifecycleState> lifecycle_;
    ControlSettingsSnapshot current_;
    // Bumped by every applied profile, so a slower read of the stores does not undo it.
    std::uint64_t settingsApplied_ = 0;
    std::unique_ptr<lan::RelayConnector> relay_;
    std::shared_ptr<HostRun> host_;
    std::shared_ptr<lan::HostRelaySession> relaySession_;
    std::shared_ptr<lan::HostBluetoothSession> bluetoothSession_;
    std::vector<std::string> addresses_;
    bool gamepadEnabled_ = false;
    bool allowGuests_ = false;
    bool busy_ = false;
    bool bluetoothBusy_ = false;
    bool approving_ = false;
    bool pageOpen_ = false;
    bool profileLoading_ = true;
    bool disposed_ = false;
    std::optional<std::string> error_;
    std::optional<std::string> identityWarning_;
    std::optional<std::string> gamepadWarning_;
    std::uint64_t hostGeneration_ = 0;
    desktop::DesktopTrayController* tray_ = nullptr;
    std::function<void()> removeTrayActions_;
    desktop::DesktopExitController* exit_ = nullptr;
    std::function<void()> removeExitCleanup_;
    std::shared_ptr<WorkspaceFileFlows> files_;
    std::shared_ptr<WorkspaceShareFlows> shares_;
};

} // namespace quenlo::workspace
