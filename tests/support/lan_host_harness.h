#pragma once
// Everything a session host needs around it in a test: a fake account service reached over real
// HTTP, the owner's account, a host identity, the owner's trust store on an in-memory encrypted
// store, the input sink on a recording input port, four fake virtual controllers with a scripted
// force-feedback bridge, connection diagnostics, a virtual clock for the host's timers, and a fake
// workspace behind the host's callbacks (approval dialog, remembering, grants, owner account,
// screen-share and change notices).
//
//   LanHostHarness h;            // h.makeHost() with the options, then h.start()
//   h.makeHost(); h.start();
//   ... a phone connects to 127.0.0.1:h.host->port() pinning h.identity.fingerprint() ...
#include "auth/account_session.h"
#include "auth/firebase_auth_api.h"
#include "core/storage/session_vault.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_encrypted_store.h"
#include "fakes/fake_vjoy_driver.h"
#include "fakes/recording_input_port.h"
#include "input/gamepad_output.h"
#include "input/windows_input_sink.h"
#include "lan/identity/account_lookup.h"
#include "lan/identity/connection_diagnostics.h"
#include "lan/identity/host_identity.h"
#include "lan/identity/host_identity_store.h"
#include "lan/session/lan_host.h"
#include "lan/identity/trusted_device_store.h"
#include "support/fake_clock.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::test {

// One host identity per test program (RSA key generation is slow under the sanitizers), valid
// around the real present.
const lan::HostIdentity& sharedHostIdentity();

// The force-feedback exports the fake controllers see; one set per process.
struct HarnessFeedback {
    static double level;
    static bool supported;
    static bool allowAnswer;
    static input::NativeVJoyFeedback::ExportResolver resolver();
};

class LanHostHarness {
public:
    enum class Approval { allow, allowAndRemember, refuse, manual };

    struct PendingApproval {
        lan::PairRequest request;
        SharedResult<bool> answer;
    };

    struct Options {
        bool gamepad = true;
        bool allowGuests = false;
        // The discovery responder's UDP port (0: a free one); nothing runs none.
        std::optional<std::uint16_t> discoveryPort;
        std::string hostName = "Test PC";
        std::optional<std::string> hostId = std::string(48, 'd');
        // Lines from loopback look like phones on the Wi-Fi (peer 192.168.7.20, computer
        // 192.168.7.10), so they get file control.
        bool wifiAddresses = false;
        // Any other view of the socket addresses (wins over wifiAddresses).
        std::function<QHostAddress(const QHostAddress& address, bool peer)> addressMap;
        // The host's clock when not the harness's fake one (a benchmark that runs in real time).
        Clock* hostClock = nullptr;
    };

    LanHostHarness();
    ~LanHostHarness();

    void makeHost(Options options);
    void makeHost() { makeHost(Options{}); }
    // Starts online (or with the offline owner) and fails the test when it throws.
    void start(std::optional<auth::OfflineAccountIdentity> offlineOwner = std::nullopt);
    // stop(), returning the failure code or "" when it succeeded.
    std::string stop();

    // A second account of the fake service (another user), with its uid and a fresh token.
    struct PhoneAccount {
        std::string uid;
        std::string token;
        std::string email;
    };
    PhoneAccount ownerPhone();
    PhoneAccount addAccount(const std::string& email, bool verified = true);

    // Pumps the event loop until the condition holds (real time, 20 s at most).
    bool waitFor(const std::function<bool()>& condition, int millis = 20000);
    // Moves the host clock forward in steps of at most `step`, letting the event loop run between
    // steps so sockets keep up with timers.
    void advance(std::int64_t micros, std::int64_t step = 50'000);

    // The clock starts at the real present, so certificates made now are valid on it.
    FakeClock clock;
    FakeAccountService accounts;
    auth::FirebaseAuthApi api;
    std::string ownerUid;
    std::string ownerEmail;
    std::string ownerPassword = "owner-password-123";
    std::optional<auth::AccountSession> owner;
    lan::HostIdentity identity;
    FakeEncryptedStore store;
    SecureSessionVault vault;
    lan::FirebaseAccountLookup lookup;
    std::optional<lan::TrustedDeviceStore> trust;
    RecordingInputPort port;
    std::unique_ptr<WindowsInputSink> sink;
    std::shared_ptr<FakeVJoyDriver> driver;
    std::unique_ptr<input::GamepadOutput> gamepad;
    lan::ConnectionDiagnostics diagnostics;

    // The fake workspace.
    Approval approval = Approval::allowAndRemember;
    std::vector<lan::PairRequest> approvalRequests;
    std::deque<PendingApproval> pendingApprovals;
    int changedCalls = 0;
    int rememberCalls = 0;
    bool failRemember = false;
    // Replaces the owner account the workspace hands out (failures, other accounts).
    std::function<QCoro::Task<auth::AccountSession>()> connectionAccount;
    std::vector<std::pair<std::string, Json>> deliveredSignals;
    std::vector<std::string> stoppedVideo;
    // Also handed each delivered signal and stopped session (a test that runs the workspace's
    // share flows on this host routes them there).
    std::function<void(const std::string& session, const Json& message)> onSignal;
    std::function<void(const std::string& session)> onStopVideo;
    bool failStopVideo = false;
    std::shared_ptr<files::FileSessionFactory> fileSessions;

    std::unique_ptr<lan::LanHost> host;

    // The approval dialog answers a pending request.
    void answerApproval(bool allow, bool remember = false);

private:
    QCoro::Task<bool> approve(lan::PairRequest request);
    QCoro::Task<void> remember(lan::VerifiedDevicePeer peer, ControlModes modes, std::function<bool()> stillCurrent);
    QCoro::Task<std::optional<lan::TrustedDeviceGrant>> resolve(lan::VerifiedDevicePeer peer);
    QCoro::Task<auth::AccountSession> ownerAccount();
};

} // namespace quenlo::test
