#pragma once
// The phone session host of the computer: one object per started listener, made and owned by the
// workspace. It binds the TLS listener that phones connect to, keeps one record per connected
// phone line, runs the pairing handshakes (online hello with code and approval, offline hello of a
// remembered phone), dispatches every line of a paired phone (command frames into the input sink
// and the game controllers, capability announcements, control handoff, device recheck, account
// renewal, file control and screen-share signalling), and ticks every 50 ms to expire what has
// run out. It never touches the user interface: every visible change is reported through the
// workspace's `changed` callback.
//
// Everything runs on the UI thread. Every deadline goes through the injected Clock, so tests run
// long windows on a fake clock. Asynchronous steps re-check after each wait that the listener is
// still bound, the host not stopped and the phone's line still open, and end quietly otherwise.
#include "auth/account_session.h"
#include "auth/firebase_auth_api.h"
#include "auth/remembered_session.h"
#include "core/clock.h"
#include "core/listening_clock.h"
#include "core/protocol/control_handoff.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/protocol/session_guard.h"
#include "core/shared_result.h"
#include "lan/session/file_session_factory.h"
#include "input/gamepad_output.h"
#include "input/input_sink.h"
#include "lan/identity/account_lookup.h"
#include "lan/identity/connection_account_lease.h"
#include "lan/identity/connection_diagnostics.h"
#include "lan/identity/device_trust.h"
#include "lan/identity/host_identity.h"
#include "lan/identity/host_identity_store.h"
#include "lan/discovery/lan_discovery.h"
#include "lan/session/line_channel.h"
#include "lan/identity/pairing_invite.h"
#include "lan/identity/trusted_device_store.h"
#include "remote/remote_signaling.h"

#include <QPointer>
#include <QSslServer>
#include <QSslSocket>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace quenlo::lan {

inline constexpr std::uint16_t kLanHostPort = 41435;
inline constexpr std::size_t kMaxPeers = 8;
inline constexpr std::int64_t kTickMicros = 50 * kMicrosPerMilli;
inline constexpr std::int64_t kHelloDeadlineMicros = 8 * kMicrosPerSecond;
inline constexpr std::int64_t kApprovalDeadlineMicros = 45 * kMicrosPerSecond;
inline constexpr std::int64_t kProofDeadlineMicros = 8 * kMicrosPerSecond;
inline constexpr std::int64_t kRememberDeadlineMicros = 10 * kMicrosPerSecond;
inline constexpr std::int64_t kRememberCallMicros = 8 * kMicrosPerSecond;
inline constexpr std::int64_t kLeaseDeadlineMicros = 10 * kMicrosPerSecond;
inline constexpr std::int64_t kLeaseOpenMicros = 8 * kMicrosPerSecond;
inline constexpr std::int64_t kRecheckDeadlineMicros = 8 * kMicrosPerSecond;
inline constexpr std::int64_t kTrustQueryMicros = 8 * kMicrosPerSecond;
inline constexpr std::int64_t kAccountWindowMicros = 1800 * kMicrosPerSecond;
inline constexpr std::int64_t kRenewalLeadMicros = 300 * kMicrosPerSecond;
inline constexpr std::int64_t kRenewalRetryMicros = 30 * kMicrosPerSecond;
inline constexpr std::int64_t kOwnerAccountWaitMicros = 8 * kMicrosPerSecond;
inline constexpr std::int64_t kRenewalAnswerWaitMicros = 16 * kMicrosPerSecond;
inline constexpr std::int64_t kOfflineRefreshMicros = 10 * kMicrosPerSecond;
inline constexpr std::int64_t kRateWindowMicros = 1 * kMicrosPerSecond;
inline constexpr int kMaxLinesPerWindow = 300;
inline constexpr std::int64_t kFeedbackIntervalMicros = 100 * kMicrosPerMilli;
inline constexpr std::size_t kMaxSignalEpochs = 128;
inline constexpr std::size_t kMaxPhoneNameUnits = 64;
inline constexpr std::size_t kMaxHelloTokenLength = 4096;
inline constexpr const char* kDiscoveryNotice =
    "Yakındaki bilgisayar keşfi açılamadı. QR veya elle bağlantı kullanılabilir.";

// stop() released everything it could but input is still held (or lent to the screen share).
class HostInputCleanupPending : public StateError {
public:
    HostInputCleanupPending() : StateError("input_cleanup_pending") {}
};

// stop() released everything it could but a file control is still held.
class HostFileCleanupPending : public StateError {
public:
    HostFileCleanupPending() : StateError("file_cleanup_pending") {}
};

// What the approval dialog is given for one connecting phone.
struct PairRequest {
    std::string name;
    std::string email;
    // 8 characters 0-9 A-F, shown on the phone too.
    std::string phrase;
    bool guest = false;
    // Called when the user approves with "remember this phone" ticked; empty when not offered.
    std::function<void()> remember;
    // Settles when the phone's line goes away (the dialog then closes with a refusal).
    SharedResult<void> closed;
};

// One welcomed phone as the workspace lists it.
struct PhoneEntry {
    bool active = false;
    std::string id;
    std::optional<ControlMode> mode;
    std::string name;
};

// The workspace's side of the host: one struct of callables, all called on the UI thread.
struct LanHostCallbacks {
    // A freshly verified session of the owner (fails with AuthFailure "network_error" when the
    // service cannot be reached).
    std::function<QCoro::Task<auth::AccountSession>()> connectionAccount;
    // Shows the approval dialog; true to allow.
    std::function<QCoro::Task<bool>(PairRequest)> approve;
    // Records a trust grant for the device with the modes; the check turns false once the host no
    // longer wants the write.
    std::function<QCoro::Task<void>(VerifiedDevicePeer, ControlModes, std::function<bool()>)> rememberDevice;
    // The stored grant of a device, or nothing.
    std::function<QCoro::Task<std::optional<TrustedDeviceGrant>>(VerifiedDevicePeer)> resolveGrant;
    // Something visible changed; synchronous, failures ignored.
    std::function<void()> changed;
    // One complete screen-share message of a session's phone.
    std::function<void(const std::string& sessionId, const Json& message)> deliverSignal;
    // The screen-share signalling of a session ended.
    std::function<void(const std::string& sessionId)> stopVideo;
    // The file-transfer subsystem; without it no file control is prepared.
    std::shared_ptr<files::FileSessionFactory> files;
};

// Where the listener binds and which clock drives it. The workspace keeps the defaults; tests bind
// port 0 and use a fake clock.
struct LanHostOptions {
    std::uint16_t listenPort = kLanHostPort;
    QHostAddress listenAddress = QHostAddress::AnyIPv4;
    Clock* clock = nullptr; // systemClock() when null
    // How the host sees the addresses of an accepted socket (`peer`: the phone's side; identity
    // when empty). Tests map loopback connections to private Wi-Fi addresses to stand in for
    // phones on the network.
    std::function<QHostAddress(const QHostAddress& address, bool peer)> addressMap;
};

class LanHost {
public:
    // Fails (std::invalid_argument, nothing started) with "offline_store_scope_mismatch" unless the
    // trust store is the owner's host-role store of this identity and account scope, and with
    // "guest_gamepad_output_required" when guests are allowed without a game-controller output.
    // `discoveryPort`: when given, the discovery responder runs on that UDP port (41436 in the
    // product; 0 picks a free one).
    LanHost(auth::FirebaseAuthApi& accountService, auth::AccountSession owner, HostIdentity identity,
            TrustedDeviceStore trustStore, InputSink& inputSink, input::GamepadOutput* gamepad, bool allowGuests,
            std::string hostName, std::optional<std::string> hostId, std::optional<std::uint16_t> discoveryPort,
            ConnectionDiagnostics& diagnostics, LanHostCallbacks callbacks, LanHostOptions options = {});
    ~LanHost();
    LanHost(const LanHost&) = delete;
    LanHost& operator=(const LanHost&) = delete;

    // Checks the owner (online lookup, or the offline identity), binds the listener, starts
    // discovery and the tick. StateError "Host already started/stopped" / "Host stopped",
    // ProtocolException "owner_auth_required" / "offline_owner_required", the lookup's AuthFailure
    // or StateError "listen_failed" for the bind.
    QCoro::Task<void> start(std::optional<auth::OfflineAccountIdentity> offlineOwner = std::nullopt);
    // Single flight; every caller awaits the same result. May fail with HostInputCleanupPending or
    // HostFileCleanupPending, after which a later call runs the clean-up again.
    QCoro::Task<void> stop();

    std::uint16_t port() const;
    bool listening() const;
    std::vector<PhoneEntry> phones() const;
    bool inputPaused() const { return guard_.inputPaused(); }
    void renewInvite();
    void disconnect(const std::string& sessionId);
    // FormatError "invalid_fingerprint" for a malformed pin.
    void disconnectTrustedDevice(const std::string& pin);
    // A TLS socket of the relay tunnel (taken over); accepted only from a loopback address.
    void acceptTunnel(QSslSocket* socket);

    const PairingInvite& invite() const { return invite_; }
    // The signed-in owner the host was started for, and whether guest phones may pair.
    const auth::AccountSession& owner() const { return owner_; }
    bool allowGuests() const { return allowGuests_; }
    SessionGuard& guard() { return guard_; }
    const SessionGuard& guard() const { return guard_; }
    const ControlHandoff& handoff() const { return handoff_; }
    const std::optional<std::string>& discoveryNotice() const { return discoveryNotice_; }
    bool rememberFailed() const { return rememberFailed_; }
    const std::optional<auth::OfflineAccountIdentity>& offlineOwner() const { return offlineOwner_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    const HostIdentity& identity() const { return identity_; }
    const std::string& hostName() const { return hostName_; }
    // The name later welcomes carry (a rename of the computer); the discovery responder keeps the
    // name it started with.
    void setHostName(std::string name) { hostName_ = std::move(name); }
    // The discovery responder's UDP port while it runs, else 0.
    std::uint16_t discoveryPort() const;

    // The agreed trust of a session's phone while valid now, else nothing.
    std::optional<DeviceTrustStatus> trustStatus(const std::string& sessionId) const;
    // Renews both accounts of a session with an account lease; true when the phone's answer was
    // accepted.
    QCoro::Task<bool> renewAccounts(std::string sessionId);

    void setInputPaused(bool paused);
    std::optional<std::string> currentControlOwnerName() const;
    bool answerControlHandoff(const std::string& offerId, std::int64_t serial, bool accept);

    // File control of a welcomed phone.
    std::shared_ptr<files::FileControlScope> fileScope(const std::string& sessionId) const;
    QCoro::Task<std::shared_ptr<files::OwnedFileControl>>
    prepareFiles(files::FileChannelCallbacks callbacks, std::shared_ptr<files::LocalWifiRouteProbe> probe,
                 std::string sessionId, files::FileStopCallback onStop, HostIdentityStore identities);
    std::shared_ptr<files::FileLineChannel> attachFiles(std::shared_ptr<files::LocalFileBinding> binding,
                                                        files::FileChannelCallbacks callbacks);
    std::optional<std::string> filePeerCertificate(const std::string& sessionId) const;
    std::shared_ptr<files::OwnedFileControl> preparedFiles(const std::string& sessionId) const;
    QCoro::Task<bool> closeFiles(std::string sessionId);

    // Screen-share signalling of a welcomed phone.
    bool remoteSignalsReady(const std::string& sessionId);
    bool grantRemoteSignals(const std::string& sessionId, const std::string& epoch);
    void revokeRemoteSignals(const std::string& sessionId, const std::string& epoch);
    // Failures of the encoding go to the caller.
    bool sendRemoteSignal(const std::string& sessionId, const std::string& epoch, const Json& message);

    // The account clock: microseconds since construction (read without side effects).
    std::int64_t accountClockReading() const;

private:
    struct Peer;
    using PeerPtr = std::shared_ptr<Peer>;

    // Lifecycle (lan_host.cpp)
    std::int64_t accountTime();
    void ownerVerifiedAt(std::int64_t t);
    void notifyChanged();
    void record(ConnectionEvent event);
    void stopDetached();
    void failInput();
    void onPendingConnection();
    void connected(QSslSocket* socket, bool allowOffline);
    void closeLine(const PeerPtr& peer);
    void removed(const PeerPtr& peer);
    void tick();
    // The loop wakes from a stall: every session whose phone's input waits unread counts as heard.
    void heardWhatWaited();
    QCoro::Task<void> runStop(SharedResult<void> result);
    QCoro::Task<void> stopSteps();
    bool open(const PeerPtr& peer) const;
    bool serving() const;
    void setDeadline(const PeerPtr& peer, std::int64_t micros);
    PeerPtr peerOfSession(const std::string& sessionId, bool openOnly = false) const;
    void send(const PeerPtr& peer, const Json& message);

    // Handshakes (lan_host_hello.cpp)
    QCoro::Task<void> hello(PeerPtr peer, std::string line);
    QCoro::Task<void> helloOnline(PeerPtr peer, Json hello, bool& failureRecorded);
    QCoro::Task<void> helloOffline(PeerPtr peer, Json hello, bool& failureRecorded);
    QCoro::Task<std::shared_ptr<ConnectionAccountLease>> openAccountLease(std::string phoneToken, std::string phoneUid,
                                                                          std::function<void(AccountLeaseEnd)> onEnd);
    QCoro::Task<void> syncTrust(PeerPtr peer, Json query);
    void maybeRefreshOwner();
    QCoro::Task<void> refreshOwner();
    QCoro::Task<void> refreshOffline(PeerPtr peer);
    QCoro::Task<bool> renewalRun(PeerPtr peer);
    QCoro::Task<void> accountResponse(PeerPtr peer, Json message);
    void checkOffline(const PeerPtr& peer);
    bool remoteAuthorized(const PeerPtr& peer);
    bool accountStanding(const PeerPtr& peer, std::int64_t now);
    bool ownerStanding(const PeerPtr& peer, std::int64_t now) const;
    Json welcomeLine(const PeerPtr& peer, bool offline) const;
    void drawSession(const PeerPtr& peer, const ControlModes& modes, const std::string& deviceId,
                     const std::string& uid, bool verified);

    // Dispatch and input (lan_host_dispatch.cpp)
    void receive(const PeerPtr& peer, const std::string& line);
    void receiveWelcomed(const PeerPtr& peer, const std::string& line);
    void route(const PeerPtr& peer, const std::string& line);
    void commandFrame(const PeerPtr& peer, const std::string& line);
    void applyFrame(ControlSession& session, const Frame& frame);
    void startRecheck(const PeerPtr& peer, const Json& message);
    void finishRecheck(const PeerPtr& peer, const Json& message);
    void releaseSession(ControlSession& session);
    void inputExpired(ControlSession& session);
    void feedbackOff(const PeerPtr& peer);
    void sendFeedback(const PeerPtr& peer);
    std::optional<HandoffPeer> handoffPeer(const std::string& sessionId);
    void sendHandoff(const std::string& sessionId, const HandoffNotice& notice);
    void prepareHandoffRequester(const std::string& sessionId, const std::string& epoch, const HandoffIntent& intent);
    void suspendHandoffOwner(const std::string& sessionId, const std::string& epoch);

    // File and signalling hooks (lan_host_media.cpp)
    QCoro::Task<std::shared_ptr<files::OwnedFileControl>>
    runPrepareFiles(files::FileChannelCallbacks callbacks, std::shared_ptr<files::LocalWifiRouteProbe> probe,
                    std::string sessionId, files::FileStopCallback onStop, HostIdentityStore identities,
                    std::function<bool()> ownerCurrent);
    void closeRemote(const PeerPtr& peer, bool notify);
    void receiveSignal(const PeerPtr& peer, const Json& message);

    // Given at construction.
    auth::FirebaseAuthApi& accountService_;
    FirebaseAccountLookup accountLookup_;
    auth::AccountSession owner_;
    HostIdentity identity_;
    TrustedDeviceStore trustStore_;
    InputSink& inputSink_;
    input::GamepadOutput* gamepad_;
    bool allowGuests_;
    std::string hostName_;
    std::optional<std::string> hostId_;
    std::optional<std::uint16_t> discoveryPort_;
    ConnectionDiagnostics& diagnostics_;
    LanHostCallbacks callbacks_;
    LanHostOptions options_;
    Clock& clock_;
    std::string accountScope_;

    // Clocks: both readings count from construction.
    std::int64_t clockOrigin_;
    std::int64_t lastAccountTime_ = 0;

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    PairingInvite invite_;
    ControlModes offeredModes_;
    // The guard's and the handoff's time, read at every tick and frame: the first reading after
    // this host's own stall counts the input that waited for it as heard.
    ListeningClock listening_;
    SessionGuard guard_;
    ControlHandoff handoff_;
    std::vector<PeerPtr> peers_;
    std::unique_ptr<QSslServer> server_;
    TimerHandle tickTimer_;
    std::unique_ptr<LanDiscoveryHost> discovery_;
    std::optional<std::string> discoveryNotice_;
    std::optional<auth::OfflineAccountIdentity> offlineOwner_;
    std::int64_t ownerDeadline_ = kAccountWindowMicros;
    // The owner check the tick runs when no lease renewal moves the owner's window.
    bool ownerRefreshing_ = false;
    std::int64_t nextOwnerRefresh_ = 0;
    std::map<std::string, input::GamepadLeasePtr> gamepadLeases_;
    std::map<std::string, std::shared_ptr<files::FileControlOwner>> fileOwners_;
    bool rememberFailed_ = false;
    bool stopped_ = false;
    bool starting_ = false;
    std::optional<std::string> lastError_;
    std::optional<SharedResult<void>> stopping_;
    std::uint64_t serverGeneration_ = 0;
};

} // namespace quenlo::lan
