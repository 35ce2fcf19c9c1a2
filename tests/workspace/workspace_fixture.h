#pragma once
// A workspace on real parts: the fake account service over HTTP, an in-memory encrypted store, the
// real session host bound to 127.0.0.1 (port 0 unless told), a recording input port behind the
// real input sink, the tray controller over a recording channel, the real exit controller and a
// virtual clock. The approval dialog and the snack bar are recorded.
#include "core/method_channel.h"
#include "core/storage/session_vault.h"
#include "desktop/desktop_exit_controller.h"
#include "desktop/desktop_tray_controller.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_encrypted_store.h"
#include "fakes/recording_input_port.h"
#include "fakes/recording_sound_port.h"
#include "input/windows_input_sink.h"
#include "support/fake_clock.h"
#include "support/lan_host_harness.h"
#include "support/run_task.h"
#include "workspace/workspace_state.h"

#include <QCoreApplication>
#include <QDateTime>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::test {

// The application's end of the tray channel with nobody on the other side: every call is answered
// true on a later turn.
class QuietTrayBackend final : public desktop::MethodChannelTrayBackend {
public:
    explicit QuietTrayBackend(core::BinaryMessenger& messenger) : MethodChannelTrayBackend(messenger) {}
    QCoro::Task<bool> call(std::string method, core::EncodableValue) override
    {
        methods.push_back(method);
        co_return true;
    }
    void events(EventHandler) override {}
    std::vector<std::string> methods;
};

struct WorkspaceFixture {
    FakeClock clock{QDateTime::currentMSecsSinceEpoch()};
    FakeAccountService accounts;
    auth::FirebaseAuthApi api{accounts.settings(), systemClock()};
    std::string ownerUid;
    std::string ownerEmail = "owner@example.com";
    FakeEncryptedStore store;
    SecureSessionVault vault{store};
    RecordingInputPort port;
    std::shared_ptr<SoundPortLog> sounds = std::make_shared<SoundPortLog>();
    core::BinaryMessenger messenger;
    QuietTrayBackend trayBackend{messenger};
    desktop::DesktopTrayController tray{trayBackend, vault, "test", []() -> QCoro::Task<bool> { co_return false; }};
    desktop::DesktopExitController exit;

    // What the account page answers for a fresh session; counts calls.
    int connectionCalls = 0;
    std::function<QCoro::Task<auth::AccountSession>()> account;
    std::vector<std::string> snackBars;
    std::deque<std::pair<lan::PairRequest, SharedResult<bool>>> dialogs;
    int redraws = 0;
    int logouts = 0;
    int retries = 0;
    int offlineSwitches = 0;

    std::unique_ptr<workspace::WorkspaceState> ws;

    WorkspaceFixture() { ownerUid = accounts.addAccount(ownerEmail, "owner-password-123", true); }

    ~WorkspaceFixture()
    {
        ws.reset();
        pumpFor(std::chrono::milliseconds(20));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    auth::AccountSession ownerSession()
    {
        return auth::AccountSession(ownerUid, ownerEmail, accounts.issueIdToken(ownerUid), true, std::nullopt,
                                    std::vector<std::string>{"password"});
    }

    workspace::WorkspacePage page(bool offline = false)
    {
        workspace::WorkspacePage p;
        p.auth = &api;
        if (offline) {
            p.session = auth::AccountSession::offlinePlaceholder(ownerUid, ownerEmail);
            p.offlineIdentity = auth::OfflineAccountIdentity{ownerUid, ownerEmail, clock.wallMillis() + 86'400'000};
        } else {
            p.session = ownerSession();
        }
        p.connectionAccount = [this]() -> QCoro::Task<auth::AccountSession> {
            ++connectionCalls;
            if (account)
                return account();
            return [](WorkspaceFixture* f) -> QCoro::Task<auth::AccountSession> { co_return f->ownerSession(); }(this);
        };
        p.onLogout = [this]() -> QCoro::Task<void> {
            ++logouts;
            co_return;
        };
        p.onUseOffline = [this]() -> QCoro::Task<void> {
            ++offlineSwitches;
            co_return;
        };
        p.onRetryOnline = [this]() -> QCoro::Task<void> {
            ++retries;
            co_return;
        };
        return p;
    }

    workspace::WorkspaceServices services(std::uint16_t listenPort = 0)
    {
        workspace::WorkspaceServices s;
        s.store = &store;
        s.vault = &vault;
        s.clock = &clock;
        s.listenPort = listenPort;
        s.listenAddress = QHostAddress::LocalHost;
        s.discoveryPort = std::nullopt;
        s.addressSource = []() {
            return std::vector<QHostAddress>{QHostAddress("127.0.0.1"), QHostAddress("192.168.1.10"),
                                             QHostAddress("8.8.8.8"), QHostAddress("10.0.0.5"),
                                             QHostAddress("192.168.1.10")};
        };
        s.inputSink = [this]() -> std::unique_ptr<InputSink> {
            return std::make_unique<WindowsInputSink>(
                [this](std::uint32_t count, const platform::NativeInput* inputs, std::int32_t size) {
                    return port.sendInput(count, inputs, size);
                },
                [this](std::int32_t key) { return port.asyncKeyState(key); });
        };
        s.identityGenerator = []() -> QCoro::Task<lan::HostIdentity> { co_return sharedHostIdentity(); };
        s.soundPorts = [log = sounds]() { return std::make_unique<RecordingSoundPort>(log); };
        s.soundsFolder = QStringLiteral("/nonexistent-sounds");
        s.machineHostName = []() { return std::string("test-pc"); };
        s.relaySetting = "wss://relay.test.invalid";
        return s;
    }

    workspace::WorkspaceUi ui()
    {
        workspace::WorkspaceUi u;
        u.redraw = [this]() { ++redraws; };
        u.snackBar = [this](const std::string& text) { snackBars.push_back(text); };
        u.approvalDialog = [this](lan::PairRequest request) -> QCoro::Task<bool> {
            SharedResult<bool> answer;
            dialogs.emplace_back(request, answer);
            co_return co_await answer;
        };
        return u;
    }

    workspace::WorkspaceState& make(bool offline = false, std::uint16_t listenPort = 0,
                                    std::function<void(workspace::WorkspaceServices&)> adjust = {})
    {
        auto s = services(listenPort);
        if (adjust)
            adjust(s);
        ws = std::make_unique<workspace::WorkspaceState>(page(offline), std::move(s));
        ws->setUi(ui());
        ws->attach(&tray, &exit);
        return *ws;
    }

    void start()
    {
        runTask(ws->startHost());
    }

    // Moves the virtual clock with the event loop running between steps.
    void advance(std::int64_t micros, std::int64_t step = 50'000)
    {
        while (micros > 0) {
            const std::int64_t now = std::min(micros, step);
            clock.advance(now);
            micros -= now;
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }

    // The tray's view: whether it offers pause (a listener runs) and its tooltip (the phone count).
    bool trayListening() const
    {
        const auto config = tray.configuration(tray.preferences());
        const auto& map = std::get<core::EncodableMap>(config.variant());
        return std::get<bool>(map.at(core::EncodableValue("canControl")).variant());
    }
    std::string trayTooltip() const
    {
        const auto config = tray.configuration(tray.preferences());
        const auto& map = std::get<core::EncodableMap>(config.variant());
        return std::get<std::string>(map.at(core::EncodableValue("tooltip")).variant());
    }
};

} // namespace quenlo::test
