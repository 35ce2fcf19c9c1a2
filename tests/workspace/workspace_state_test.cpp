// The workspace core on real parts: the session host on loopback TLS, the fake account service
// over HTTP, the real tray and exit controllers, the phone simulator where a phone matters.
#include "workspace_fixture.h"

#include "auth/auth_failure.h"
#include "core/errors.h"
#include "lan/identity/connection_diagnostics.h"
#include "support/host_phone.h"

#include <QTcpServer>

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using workspace::WorkspaceState;
namespace text = workspace::text;

// A session that never arrives until released.
struct HeldAccount {
    SharedResult<void> release;
    bool asked = false;
    std::function<QCoro::Task<auth::AccountSession>()> provider(WorkspaceFixture& f)
    {
        return [this, &f]() -> QCoro::Task<auth::AccountSession> {
            asked = true;
            auto wait = release;
            co_await wait;
            co_return f.ownerSession();
        };
    }
};

std::uint16_t freePort()
{
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const auto port = probe.serverPort();
    probe.close();
    return port;
}

TEST(WorkspaceDisplayName, NicknameThenTrimmedHostNameCutToSixteenCodePoints)
{
    struct Case {
        const char* name;
        std::string nickname;
        std::string host;
        std::string shown;
    };
    const Case cases[] = {
        {"nickname wins", "Salon", "desk-01", "Salon"},
        {"spaces-only nickname is kept", "   ", "desk-01", "   "},
        {"host name trimmed", "", "  desk-01  ", "desk-01"},
        {"twenty letters keep sixteen", "", "abcdefghijklmnopqrst", "abcdefghijklmnop"},
        {"code points, not UTF-16 units", "", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"},
        {"Turkish letters count once", "", "Çağrı-Şükrü-Öğüt-İş", "Çağrı-Şükrü-Öğüt"},
        {"tab inside", "", "desk\t01", "Windows bilgisayar"},
        {"delete character", "", std::string("desk") + char(127), "Windows bilgisayar"},
        {"empty", "", "", "Windows bilgisayar"},
        {"blank", "", "   ", "Windows bilgisayar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(workspace::hostDisplayName(c.nickname, c.host), c.shown);
    }
}

TEST(WorkspaceRelay, AddressComesFromTheSettingsHostWithTheVersionTwoPath)
{
    EXPECT_EQ(workspace::relayAddress(std::string("wss://relay.example.com")), "wss://relay.example.com/relay/v2");
    EXPECT_EQ(workspace::relayAddress(std::string("wss://relay.example.com:8443/relay")),
              "wss://relay.example.com:8443/relay/v2");
    EXPECT_EQ(workspace::relayAddress(std::string("tls://relay.example.com:9000")),
              "wss://relay.example.com:9000/relay/v2");
    EXPECT_THROW(workspace::relayAddress(std::nullopt), FormatError);
    EXPECT_THROW(workspace::relayAddress(std::string("http://relay.example.com")), FormatError);

    // No relay setting: no relay, and no error (nothing was refused).
    WorkspaceFixture f;
    auto& missing = f.make(false, 0, [](workspace::WorkspaceServices& s) { s.relaySetting.reset(); });
    EXPECT_EQ(missing.relay(), nullptr);
    EXPECT_FALSE(missing.error()) << "a missing relay setting is no error";
    f.start();
    EXPECT_TRUE(missing.running());
    EXPECT_EQ(missing.relaySession(), nullptr) << "no relay invitation without a relay";

    // A setting that is there and refused: no relay, and the error says so.
    WorkspaceFixture h;
    auto& refused = h.make(false, 0, [](workspace::WorkspaceServices& s) { s.relaySetting = "ftp://relay"; });
    EXPECT_EQ(refused.relay(), nullptr);
    EXPECT_EQ(refused.error(), std::optional<std::string>(text::kRelayConfigInvalid));
    h.start();
    EXPECT_TRUE(refused.running());
    EXPECT_EQ(refused.relaySession(), nullptr) << "no relay invitation without a relay";

    WorkspaceFixture g;
    auto& configured = g.make();
    EXPECT_NE(configured.relay(), nullptr);
    EXPECT_FALSE(configured.error());
}

// A start binds the listener, records it, lists the private non-loopback addresses once each in
// order, makes both invitations and tells the tray.
TEST(WorkspaceStart, ListensAndReportsToPanelAndTray)
{
    WorkspaceFixture f;
    auto& ws = f.make();
    EXPECT_FALSE(f.trayListening());
    f.start();
    ASSERT_TRUE(ws.running());
    EXPECT_FALSE(ws.busy());
    EXPECT_FALSE(ws.error());
    EXPECT_EQ(ws.addresses(), (std::vector<std::string>{"192.168.1.10", "10.0.0.5"}));
    EXPECT_EQ(ws.diagnostics().lastEvent(), lan::ConnectionEvent::listening);
    EXPECT_NE(ws.relaySession(), nullptr);
    EXPECT_NE(ws.bluetoothSession(), nullptr);
    EXPECT_EQ(ws.host()->hostName(), "test-pc");
    EXPECT_FALSE(ws.host()->allowGuests());
    EXPECT_EQ(f.connectionCalls, 1);
    ws.changed();
    EXPECT_TRUE(f.trayListening());

    // A second start stops the first host and replaces it.
    lan::LanHost* first = ws.host();
    f.start();
    EXPECT_TRUE(ws.running());
    EXPECT_NE(ws.host(), first);
}

// Starts that must do nothing: while another start runs, while a page is open, while exiting and
// after disposal.
TEST(WorkspaceStart, RefusedWhileBusyPageOpenExitingOrDisposed)
{
    {
        SCOPED_TRACE("busy");
        WorkspaceFixture f;
        HeldAccount held;
        f.account = held.provider(f);
        auto& ws = f.make();
        auto first = ws.startHost();
        ASSERT_TRUE(pumpUntil([&] { return held.asked; }));
        EXPECT_TRUE(ws.busy());
        const auto generation = ws.hostGeneration();
        runTask(ws.startHost());
        EXPECT_EQ(ws.hostGeneration(), generation) << "the second start returned at once";
        EXPECT_EQ(f.connectionCalls, 1);
        held.release.resolve();
        runTask(std::move(first));
        EXPECT_TRUE(ws.running());
    }
    {
        SCOPED_TRACE("page open");
        WorkspaceFixture f;
        auto& ws = f.make();
        ws.setPageOpen(true);
        f.start();
        EXPECT_EQ(ws.host(), nullptr);
        EXPECT_EQ(f.connectionCalls, 0);
    }
    {
        SCOPED_TRACE("exiting");
        WorkspaceFixture f;
        auto& ws = f.make();
        SharedResult<void> hold;
        auto remove = f.exit.registerCleanup([hold]() -> QCoro::Task<void> {
            auto wait = hold;
            co_await wait;
        });
        auto exiting = f.exit.request();
        ASSERT_TRUE(pumpUntil([&] { return f.exit.exiting(); }));
        f.start();
        EXPECT_EQ(ws.host(), nullptr);
        EXPECT_EQ(f.connectionCalls, 0);
        hold.resolve();
        EXPECT_TRUE(runTask(std::move(exiting)));
        remove();
    }
    {
        SCOPED_TRACE("disposed");
        WorkspaceFixture f;
        auto& ws = f.make();
        ws.dispose();
        f.start();
        EXPECT_EQ(ws.host(), nullptr);
    }
}

// An exit while the start waits for the account: the start gives up without building a host. An
// exit while the host is starting (its owner lookup in flight): the fresh host ends stopped.
TEST(WorkspaceStart, ExitBeforeAndAfterTheHostStarts)
{
    {
        SCOPED_TRACE("before the host starts");
        WorkspaceFixture f;
        HeldAccount held;
        f.account = held.provider(f);
        auto& ws = f.make();
        auto start = ws.startHost();
        ASSERT_TRUE(pumpUntil([&] { return held.asked; }));
        EXPECT_TRUE(runTask(f.exit.request()));
        held.release.resolve();
        runTask(std::move(start));
        EXPECT_EQ(ws.host(), nullptr) << "no session host was built";
        EXPECT_FALSE(ws.busy());
        EXPECT_FALSE(ws.error());
    }
    {
        SCOPED_TRACE("after the host started");
        WorkspaceFixture f;
        auto& ws = f.make();
        std::optional<QCoro::Task<bool>> exiting;
        // The owner lookup of the host's start arrives at the service: the exit is asked for now.
        f.accounts.setOverride("lookup", [&](const RecordedRequest&) -> std::optional<FakeHttpReply> {
            if (!exiting && ws.host() != nullptr)
                exiting.emplace(f.exit.request());
            return std::nullopt;
        });
        f.start();
        ASSERT_TRUE(exiting.has_value());
        runTask(std::move(*exiting));
        ASSERT_NE(ws.host(), nullptr);
        EXPECT_FALSE(ws.host()->listening()) << "the fresh host was stopped again";
        EXPECT_FALSE(ws.running());
        EXPECT_FALSE(ws.busy());
        f.accounts.clearOverrides();
    }
}

// Failures of a start and the panel text each one leaves.
TEST(WorkspaceStart, FailuresLeaveTheirMessages)
{
    {
        SCOPED_TRACE("port taken");
        QTcpServer taken;
        ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
        WorkspaceFixture f;
        auto& ws = f.make(false, taken.serverPort());
        f.start();
        EXPECT_FALSE(ws.running());
        EXPECT_FALSE(ws.busy());
        EXPECT_EQ(ws.error(), std::optional<std::string>(text::kListenerFailed));
    }
    {
        SCOPED_TRACE("another account's session");
        WorkspaceFixture f;
        const std::string other = f.accounts.addAccount("other@example.com", "other-password-1", true);
        f.account = [&f, other]() -> QCoro::Task<auth::AccountSession> {
            co_return auth::AccountSession(other, "other@example.com", f.accounts.issueIdToken(other), true,
                                           std::nullopt, {});
        };
        auto& ws = f.make();
        f.start();
        EXPECT_EQ(ws.host(), nullptr);
        EXPECT_EQ(ws.error(), std::optional<std::string>(text::kListenerFailed));
    }
    {
        SCOPED_TRACE("unverified session: nothing said");
        WorkspaceFixture f;
        f.account = [&f]() -> QCoro::Task<auth::AccountSession> {
            co_return auth::AccountSession(f.ownerUid, f.ownerEmail, f.accounts.issueIdToken(f.ownerUid), false,
                                           std::nullopt, {});
        };
        auto& ws = f.make();
        f.start();
        EXPECT_EQ(ws.host(), nullptr);
        EXPECT_FALSE(ws.busy());
        EXPECT_FALSE(ws.error());
    }
    {
        SCOPED_TRACE("identity unreadable: record untouched");
        WorkspaceFixture f;
        auto& ws = f.make(false, 0, [](workspace::WorkspaceServices& s) {
            s.identityGenerator = []() -> QCoro::Task<lan::HostIdentity> {
                throw StateError("key_generation_failed");
                co_return sharedHostIdentity();
            };
        });
        f.start();
        EXPECT_EQ(ws.host(), nullptr);
        EXPECT_EQ(ws.error(), std::optional<std::string>(text::kIdentityUnreadable));
    }
    {
        SCOPED_TRACE("device id unreadable: the start goes on with the notice");
        WorkspaceFixture f;
        auto& ws = f.make();
        // A record that is not a device id.
        runTask([](WorkspaceFixture& fx) -> QCoro::Task<void> {
            ControlSettingsVault settings(fx.store, fx.api.persistenceKey(), fx.ownerUid);
            lan::HostDeviceIdStore ids(settings, fx.api.persistenceKey(), fx.ownerUid);
            auto writeTask = settings.write(ids.key(), "{\"v\":1,\"id\":\"nope\"}");
            co_await std::move(writeTask);
        }(f));
        f.start();
        EXPECT_TRUE(ws.running());
        EXPECT_EQ(ws.identityWarning(), std::optional<std::string>(text::kDeviceIdUnreadable));
    }
}

// No /dev/uinput here: the driver is really missing. The listener still starts, the notice names
// the missing part, the diagnostics record it and guests stay out because no output exists.
TEST(WorkspaceGamepad, MissingDriverKeepsMouseAndKeyboard)
{
    WorkspaceFixture f;
    auto& ws = f.make();
    ws.setGamepadEnabled(true);
    ws.setAllowGuests(true);
    f.start();
    ASSERT_TRUE(ws.running());
    EXPECT_EQ(ws.gamepadWarning(), std::optional<std::string>(text::kGamepadNotInstalled));
    EXPECT_NE(ws.diagnostics().exportText().find("gamepadUnavailable"), std::string::npos);
    EXPECT_FALSE(ws.host()->allowGuests());

    // Any other driver failure names its reason.
    EXPECT_EQ(workspace::gamepadWarning("version_mismatch"),
              "vJoy kullanılamıyor (version_mismatch). Gamepad kapalı; fare ve klavye ile bağlanabilirsiniz. "
              "Sürücüyü ve vJoy aygıt yapılandırmasını kontrol edin.");
}

// Offline: the stored identity starts the host without the account service; guests, relay
// publishing and the offline switch do nothing.
TEST(WorkspaceOffline, RunsWithoutTheServiceAndRefusesOnlineOnlyActions)
{
    WorkspaceFixture f;
    auto& ws = f.make(true);
    ws.setGamepadEnabled(true);
    ws.setAllowGuests(true);
    EXPECT_FALSE(ws.allowGuests()) << "guests need an online owner";
    f.accounts.clearCalls();
    f.start();
    ASSERT_TRUE(ws.running());
    EXPECT_EQ(f.connectionCalls, 0);
    EXPECT_TRUE(f.accounts.callsOf("lookup").empty());
    EXPECT_TRUE(ws.host()->offlineOwner().has_value());
    EXPECT_NE(ws.relaySession(), nullptr);
    runTask(ws.publishRelay());
    EXPECT_FALSE(ws.relaySession()->publishing());
    EXPECT_FALSE(ws.relaySession()->ticket());
    EXPECT_EQ(f.connectionCalls, 0);
}

TEST(WorkspaceOffline, SwitchAndLogoutStopTheHostFirst)
{
    {
        WorkspaceFixture f;
        auto& ws = f.make();
        f.start();
        ASSERT_TRUE(ws.running());
        runTask(ws.switchOffline());
        EXPECT_EQ(f.offlineSwitches, 1);
        EXPECT_FALSE(ws.running());
        EXPECT_FALSE(ws.busy());
    }
    {
        WorkspaceFixture f;
        auto& ws = f.make();
        ws.setUi(f.ui());
        auto p = f.page();
        p.onUseOffline = []() -> QCoro::Task<void> {
            throw auth::AuthFailure("saved_session_invalid");
            co_return;
        };
        f.ws = std::make_unique<WorkspaceState>(p, f.services());
        runTask(f.ws->switchOffline());
        EXPECT_EQ(f.ws->error(), auth::AuthFailure("saved_session_invalid").message());
        p.onUseOffline = []() -> QCoro::Task<void> {
            throw std::runtime_error("unreadable");
            co_return;
        };
        f.ws = std::make_unique<WorkspaceState>(p, f.services());
        runTask(f.ws->switchOffline());
        EXPECT_EQ(f.ws->error(), std::optional<std::string>(text::kOfflineRecordUnreadable));
    }
    {
        WorkspaceFixture f;
        auto& ws = f.make();
        f.start();
        runTask(ws.logout());
        EXPECT_EQ(f.logouts, 1);
        EXPECT_FALSE(ws.running());
    }
}

// An input sink that refuses to let go, so the host's stop and the sink step of the exit fail.
class StuckSink final : public InputSink {
public:
    void apply(const Frame&) override {}
    void release(const ControlSession&) override {}
    void releaseAll() override
    {
        ++releases;
        throw InputFailure();
    }
    int releases = 0;
};

// The exit clean-up runs every step even when an early one fails, and reports one code.
TEST(WorkspaceExit, EveryStepRunsAfterAFailureAndOneCodeIsReported)
{
    WorkspaceFixture f;
    StuckSink* sink = nullptr;
    auto& ws = f.make(false, 0, [&sink](workspace::WorkspaceServices& s) {
        s.inputSink = [&sink]() -> std::unique_ptr<InputSink> {
            auto made = std::make_unique<StuckSink>();
            sink = made.get();
            return made;
        };
    });
    f.start();
    ASSERT_TRUE(ws.running());
    ASSERT_NE(sink, nullptr);
    const auto relay = ws.relaySession();
    const auto bluetooth = ws.bluetoothSession();

    std::string code;
    try {
        runTask(ws.prepareDesktopExit());
    } catch (const StateError& failure) {
        code = failure.code();
    }
    EXPECT_EQ(code, "desktop_exit_cleanup_failed");
    EXPECT_FALSE(ws.host()->listening()) << "the host stop ran";
    EXPECT_GE(sink->releases, 2) << "the host's stop and the exit's own release both tried";
    EXPECT_TRUE(relay->disposed()) << "later steps ran after the failures";
    EXPECT_TRUE(bluetooth->disposed());

    // Through the exit controller: the exit is refused.
    EXPECT_FALSE(runTask(f.exit.request()));
}

TEST(WorkspaceExit, CleanExitReleasesAndPasses)
{
    WorkspaceFixture f;
    auto& ws = f.make();
    f.start();
    EXPECT_TRUE(runTask(f.exit.request()));
    EXPECT_FALSE(ws.host()->listening());
    EXPECT_TRUE(ws.relaySession()->disposed());
    EXPECT_TRUE(ws.bluetoothSession()->disposed());
    // An exit without any host passes too.
    WorkspaceFixture g;
    g.make();
    EXPECT_TRUE(runTask(g.exit.request()));
}

// A disposed workspace does not wait for its host's stop, yet the port is free at once for the
// next workspace (retry online, a dead session).
TEST(WorkspaceDispose, NextWorkspaceBindsTheSamePort)
{
    WorkspaceFixture f;
    const std::uint16_t port = freePort();
    auto& first = f.make(false, port);
    f.start();
    ASSERT_TRUE(first.running());
    ASSERT_EQ(first.host()->port(), port);
    f.ws.reset(); // disposes without awaiting the stop
    EXPECT_FALSE(f.trayListening());
    auto& second = f.make(false, port);
    f.start();
    ASSERT_TRUE(second.running()) << (second.error() ? *second.error() : std::string());
    EXPECT_EQ(second.host()->port(), port);
}

// The host checks its owner by itself: idle and online it still listens at 3600 s; a refused owner
// check ends it with "reauth_required" and the tray no longer offers control.
TEST(WorkspaceOwner, IdleListenerKeepsItsOwnerAndARefusalEndsIt)
{
    WorkspaceFixture f;
    auto& ws = f.make();
    f.start();
    ASSERT_TRUE(ws.running());
    ws.changed();
    EXPECT_TRUE(f.trayListening());
    for (int second = 0; second < 3600; ++second) {
        const auto lookups = f.accounts.callsOf("lookup").size();
        const int calls = f.connectionCalls;
        f.advance(kMicrosPerSecond, kMicrosPerSecond);
        if (f.connectionCalls != calls) {
            // An owner check: let its lookup answer in real time before the clock runs on.
            EXPECT_TRUE(pumpUntil([&] { return f.accounts.callsOf("lookup").size() > lookups; }));
            pumpFor(std::chrono::milliseconds(200));
        }
        ASSERT_TRUE(ws.running()) << "stopped at " << second << " s";
    }
    EXPECT_GE(f.connectionCalls, 3) << "the owner was checked again";

    f.accounts.account(f.ownerUid)->disabled = true;
    for (int second = 0; second < 1800 && ws.running(); ++second) {
        const int calls = f.connectionCalls;
        f.advance(kMicrosPerSecond, kMicrosPerSecond);
        if (f.connectionCalls != calls)
            pumpUntil([&] { return !ws.running(); }, std::chrono::seconds(5));
    }
    EXPECT_FALSE(ws.running());
    EXPECT_EQ(ws.host()->lastError(), std::optional<std::string>("reauth_required"));
    EXPECT_FALSE(f.trayListening());
    EXPECT_NE(f.trayTooltip().find("0"), std::string::npos);
}

// Tray actions: pairing while busy is refused with a notice, pairing from idle starts the
// listener, renews the code and opens the tray dialog; pausing with no listener does nothing.
TEST(WorkspaceTray, PairingAndPause)
{
    WorkspaceFixture f;
    auto& ws = f.make();
    std::optional<workspace::TrayPairingViewProvider> provider;
    auto ui = f.ui();
    ui.trayPairingDialog = [&](workspace::TrayPairingViewProvider p) { provider = std::move(p); };
    ws.setUi(ui);

    EXPECT_NO_THROW(ws.pauseFromTray(true)) << "no listener: nothing, and no failure";

    ws.setPageOpen(true);
    runTask(ws.pairFromTray());
    EXPECT_EQ(f.snackBars, std::vector<std::string>{text::kTrayPairingBusy});
    EXPECT_EQ(ws.host(), nullptr);
    ws.setPageOpen(false);

    runTask(ws.pairFromTray());
    ASSERT_TRUE(ws.running());
    ASSERT_TRUE(provider.has_value());
    auto view = (*provider)();
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->port, ws.host()->port());
    EXPECT_EQ(view->fingerprint, ws.host()->identity().fingerprint());
    EXPECT_EQ(view->addresses, ws.addresses());
    const std::string code = view->invite->code();
    view->renew();
    EXPECT_NE(ws.host()->invite().code(), code);

    ws.pauseFromTray(true);
    EXPECT_TRUE(ws.host()->inputPaused());
    ws.pauseFromTray(false);
    EXPECT_FALSE(ws.host()->inputPaused());

    runTask(ws.stopAllConnections());
    EXPECT_FALSE((*provider)().has_value()) << "the dialog's view ends with the listener";
}

// A phone pairs through the workspace's approval: one dialog at a time, and the answer reaches the
// phone. Refused while a page is open.
TEST(WorkspaceApproval, OneDialogAtATimeAndNoneWhileAPageIsOpen)
{
    WorkspaceFixture f;
    auto& ws = f.make();
    f.start();
    ASSERT_TRUE(ws.running());

    lan::PairRequest second;
    second.closed = SharedResult<void>();
    auto firstAnswer = ws.approve(lan::PairRequest{});
    ASSERT_EQ(f.dialogs.size(), 1u);
    EXPECT_TRUE(ws.approving());
    EXPECT_FALSE(runTask(ws.approve(second))) << "a second request is refused at once";
    EXPECT_EQ(f.dialogs.size(), 1u);
    f.dialogs.front().second.resolve(true);
    EXPECT_TRUE(runTask(std::move(firstAnswer)));
    EXPECT_FALSE(ws.approving());

    ws.setPageOpen(true);
    EXPECT_FALSE(runTask(ws.approve(lan::PairRequest{})));
    EXPECT_EQ(f.dialogs.size(), 1u);
}

// The phone simulator pairs with the workspace's host; "remember" stores a grant through the
// workspace's trust callback, and the tray counts the phone.
TEST(WorkspaceApproval, SimulatedPhonePairsAndIsRemembered)
{
    WorkspaceFixture f;
    auto& ws = f.make();
    f.start();
    ASSERT_TRUE(ws.running());

    phonesim::PhoneSimOptions options;
    options.port = ws.host()->port();
    options.hostFingerprint = ws.host()->identity().fingerprint();
    options.identity = phonesim::PhoneIdentity::shared(0);
    options.name = "Test Phone";
    options.token = f.accounts.issueIdToken(f.ownerUid);
    options.uid = f.ownerUid;
    options.scope = f.api.persistenceKey();
    options.clock = &f.clock;
    phonesim::PhoneSim phone(options);
    runTask(phone.connect());
    phonesim::HelloOptions hello;
    hello.code = ws.host()->invite().code();
    phone.sendHello(hello);
    ASSERT_TRUE(pumpUntil([&] { return !f.dialogs.empty(); }));
    auto& [request, answer] = f.dialogs.front();
    EXPECT_EQ(request.name, "Test Phone");
    ASSERT_TRUE(pumpUntil([&] { return !phone.phrase().empty(); }));
    EXPECT_EQ(request.phrase, phone.phrase());
    ASSERT_TRUE(request.remember);
    request.remember();
    answer.resolve(true);
    ASSERT_TRUE(runTask(phone.next("welcome", 10000)).has_value());
    ASSERT_TRUE(pumpUntil([&] { return ws.host()->phones().size() == 1; }));
    EXPECT_FALSE(ws.host()->rememberFailed());
    // The grant is in the account's trust store, for this phone's key.
    lan::FirebaseAccountLookup lookup(f.api);
    lan::TrustedDeviceStore trust(f.vault, lookup, sharedHostIdentity(), lan::DeviceTrustRole::host, f.ownerUid,
                                  f.clock);
    std::vector<lan::TrustedDeviceGrant> grants;
    ASSERT_TRUE(pumpUntil([&] {
        grants = runTask(trust.list());
        return !grants.empty();
    }));
    EXPECT_EQ(grants[0].pin, phone.identity().fingerprint());
    ws.changed();
    EXPECT_NE(f.trayTooltip().find("1"), std::string::npos);
}

} // namespace
} // namespace quenlo::test
