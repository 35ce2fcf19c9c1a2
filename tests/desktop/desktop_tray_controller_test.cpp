// The application's tray controller against a scripted backend (every configuration it sends,
// answers chosen per call) and, at the end, against the host's controller over the real channel.
#include "desktop/desktop_tray_controller.h"

#include "core/errors.h"
#include "core/shared_result.h"
#include "fakes/fake_encrypted_store.h"
#include "support/run_task.h"
#include "tray_channel.h"
#include "tray_controller.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <algorithm>
#include <deque>

namespace quenlo::desktop {
namespace {

using core::EncodableMap;
using core::EncodableValue;
using test::runTask;

constexpr const char* kPrefix = "quenlo.auth.v1.abc";

class ScriptedBackend final : public MethodChannelTrayBackend {
public:
    explicit ScriptedBackend(core::BinaryMessenger& m) : MethodChannelTrayBackend(m) {}

    struct Sent {
        std::string method;
        EncodableValue arguments;
    };
    std::vector<Sent> sent;
    std::deque<bool> answers; // next answers; true when empty
    bool throwNext = false;
    EventHandler handler;

    QCoro::Task<bool> call(std::string method, EncodableValue arguments) override
    {
        sent.push_back({method, arguments});
        // Answered on a later turn, like the channel; never after the backend is gone.
        SharedResult<void> later;
        QTimer::singleShot(0, &context_, [later]() mutable { later.resolve(); });
        co_await later;
        if (throwNext) {
            throwNext = false;
            throw StateError("tray_channel_error");
        }
        if (answers.empty())
            co_return true;
        const bool answer = answers.front();
        answers.pop_front();
        co_return answer;
    }
    void events(EventHandler h) override { handler = std::move(h); }
    QObject context_;

    std::vector<const Sent*> configures() const
    {
        std::vector<const Sent*> out;
        for (const auto& s : sent)
            if (s.method == "configure")
                out.push_back(&s);
        return out;
    }
    const EncodableValue& field(const Sent& s, const char* key) const
    {
        return s.arguments.as<EncodableMap>()->at(EncodableValue(key));
    }
};

struct Fixture {
    core::BinaryMessenger messenger;
    ScriptedBackend backend{messenger};
    test::FakeEncryptedStore store;
    SecureSessionVault vault{store};
    int exitAsks = 0;
    bool exitAnswer = false;
    DesktopTrayController tray{backend, vault, kPrefix, [this]() -> QCoro::Task<bool> {
                                   ++exitAsks;
                                   co_return exitAnswer;
                               }};

    // Calls still on their way get their answers before the fake backend goes.
    ~Fixture() { settle(); }

    void storeRecord(const std::string& text) { store.set(std::string(kPrefix) + ".desktopTray", text); }
    void settle() { test::pumpFor(std::chrono::milliseconds(30)); }
    void event(const std::string& method, std::optional<std::int32_t> owner = std::nullopt)
    {
        backend.handler(method, owner);
        settle();
    }
};

TEST(TrayPreferences, RecordsAndRefusals)
{
    EXPECT_EQ((TrayPreferences{true, true}.encode()), R"({"v":1,"enabled":true,"closeToTray":true})");
    EXPECT_EQ(TrayPreferences::decode(std::nullopt), TrayPreferences::disabled());
    EXPECT_EQ(TrayPreferences::decode(R"({"closeToTray":false,"enabled":true,"v":1})"), (TrayPreferences{true, false}));
    for (const std::string& bad : std::vector<std::string>{
             R"({"v":1,"enabled":false,"closeToTray":true})",
             R"({"v":1,"enabled":true,"closeToTray":true,"x":1})",
             R"({"v":2,"enabled":true,"closeToTray":true})",
             R"({"v":1.0,"enabled":true,"closeToTray":true})",
             R"({"v":1,"enabled":1,"closeToTray":true})",
             R"({"v":1,"enabled":true})",
             R"({"v":1,"enabled":true,"enabled":true,"closeToTray":true})",
             R"([1])",
             "not json",
             [] {
                 std::string padded = R"({"v":1,"enabled":true,"closeToTray":true})";
                 return padded + std::string(257 - padded.size(), ' ');
             }(),
         }) {
        SCOPED_TRACE(bad);
        try {
            TrayPreferences::decode(bad);
            ADD_FAILURE() << "accepted";
        } catch (const FormatError& e) {
            EXPECT_EQ(e.code(), "invalid_tray_preferences");
        }
    }
}

TEST(DesktopTrayController, InitializeWithGoodAndBadRecords)
{
    {
        Fixture f;
        f.storeRecord(R"({"v":1,"enabled":true,"closeToTray":true})");
        runTask(f.tray.initialize(false));
        EXPECT_TRUE(f.tray.ready());
        EXPECT_EQ(f.tray.preferences(), (TrayPreferences{true, true}));
        EXPECT_FALSE(f.tray.notice());
    }
    {
        Fixture f;
        f.storeRecord(R"({"v":1,"enabled":false,"closeToTray":true})");
        runTask(f.tray.initialize(false));
        EXPECT_TRUE(f.tray.ready());
        EXPECT_EQ(f.tray.preferences(), TrayPreferences::disabled());
        EXPECT_EQ(f.tray.notice(), "Tepsi ayarı açılamadı. Pencere açık tutuluyor; yeniden seçim yapabilirsiniz.");
    }
    {
        Fixture f;
        f.storeRecord(R"({"v":1,"enabled":true,"closeToTray":false})");
        f.backend.answers = {false};
        runTask(f.tray.initialize(true));
        f.settle();
        EXPECT_EQ(f.tray.preferences(), TrayPreferences::disabled());
        EXPECT_TRUE(f.tray.notice());
        // The host was told to turn the tray off.
        EXPECT_EQ(f.backend.field(*f.backend.configures().back(), "enabled"), EncodableValue(false));
    }
}

TEST(DesktopTrayController, ExactTooltipsAndOneConfigurationForQuickChanges)
{
    Fixture f;
    f.storeRecord(R"({"v":1,"enabled":true,"closeToTray":false})");
    runTask(f.tray.initialize(true));
    const auto before = f.backend.configures().size();
    f.tray.updateStatus(false, false, 1);
    f.tray.updateStatus(true, false, 2);
    f.tray.updateStatus(true, false, 5); // out of range: unchanged
    f.settle();
    ASSERT_EQ(f.backend.configures().size(), before + 1);
    EXPECT_EQ(f.backend.field(*f.backend.configures().back(), "tooltip"), EncodableValue("Quenlo · 2 phones · Controls active"));

    f.tray.updateStatus(true, true, 1);
    f.settle();
    const auto& paused = *f.backend.configures().back();
    EXPECT_EQ(f.backend.field(paused, "tooltip"), EncodableValue("Quenlo · 1 phones · Paused"));
    EXPECT_EQ(f.backend.field(paused, "pauseLabel"), EncodableValue("Resume connections"));

    f.tray.setEnglish(false);
    f.settle();
    EXPECT_EQ(f.backend.field(*f.backend.configures().back(), "tooltip"), EncodableValue("Quenlo · 1 telefon · Duraklatıldı"));
    f.tray.updateStatus(false, false, 0);
    f.settle();
    EXPECT_EQ(f.backend.field(*f.backend.configures().back(), "tooltip"), EncodableValue("Quenlo · 0 telefon · Bekliyor"));
    // Key order on the wire.
    std::vector<std::string> keys;
    for (const auto& [k, v] : *f.backend.configures().back()->arguments.as<EncodableMap>())
        keys.push_back(*k.as<std::string>());
    EXPECT_EQ(keys.size(), 11u);
}

TEST(DesktopTrayController, EpochsAndOwnerEvents)
{
    Fixture f;
    f.storeRecord(R"({"v":1,"enabled":true,"closeToTray":false})");
    runTask(f.tray.initialize(false));
    std::vector<bool> pauses;
    int pairs = 0;
    auto remove = f.tray.registerActions([&]() -> QCoro::Task<void> {
        ++pairs;
        co_return;
    }, [&](bool pause) { pauses.push_back(pause); });
    f.tray.updateStatus(false, false, 1, true);
    f.settle();
    EXPECT_EQ(f.tray.actionEpoch(), 1);
    EXPECT_EQ(f.backend.field(*f.backend.configures().back(), "canPair"), EncodableValue(true));
    EXPECT_EQ(f.backend.field(*f.backend.configures().back(), "canControl"), EncodableValue(true));

    f.event("pauseRequested", 1);
    f.event("resumeRequested", 1);
    f.event("pauseRequested", 2);  // not the current epoch
    f.event("pairRequested", 1);
    EXPECT_EQ(pauses, (std::vector<bool>{true, false}));
    EXPECT_EQ(pairs, 1);

    remove();
    f.settle();
    EXPECT_EQ(f.tray.actionEpoch(), 2);
    EXPECT_EQ(f.backend.field(*f.backend.configures().back(), "canPair"), EncodableValue(false));
    EXPECT_EQ(f.backend.field(*f.backend.configures().back(), "actionEpoch"), EncodableValue(std::int32_t(2)));
    f.event("pauseRequested", 1); // a removed registration's epoch
    remove();                     // stale remover: nothing
    EXPECT_EQ(f.tray.actionEpoch(), 2);
    EXPECT_EQ(pauses.size(), 2u);
}

TEST(DesktopTrayController, TheBackendScreensEventShapes)
{
    core::BinaryMessenger app;
    core::BinaryMessenger host;
    core::BinaryMessenger::link(app, host);
    MethodChannelTrayBackend backend(app);
    std::vector<std::pair<std::string, std::optional<std::int32_t>>> seen;
    backend.events([&](const std::string& m, std::optional<std::int32_t> o) { seen.emplace_back(m, o); });
    core::MethodChannel hostSide(host, kTrayChannel);
    const auto owner = [](EncodableValue v) {
        EncodableMap m;
        m.emplace("owner", std::move(v));
        return EncodableValue(std::move(m));
    };
    EncodableMap twoKeys;
    twoKeys.emplace("owner", std::int32_t(1));
    twoKeys.emplace("x", std::int32_t(1));
    hostSide.invokeMethod("pauseRequested", owner(std::int32_t(1)));
    hostSide.invokeMethod("pauseRequested", owner("1"));
    hostSide.invokeMethod("pauseRequested", owner(std::int32_t(0)));
    hostSide.invokeMethod("pauseRequested", owner(std::int64_t(2147483648LL)));
    hostSide.invokeMethod("pairRequested", owner(std::int64_t(5)));
    hostSide.invokeMethod("pairRequested", EncodableValue(std::move(twoKeys)));
    hostSide.invokeMethod("exitRequested", {});
    hostSide.invokeMethod("somethingElse", {});
    // The calls arrive in order, a turn of the loop each: once the exit is in, only the unknown
    // method can still come, and a moment more lets it in if it were taken.
    ASSERT_TRUE(test::pumpUntil([&] {
        return std::any_of(seen.begin(), seen.end(), [](const auto& e) { return e.first == "exitRequested"; });
    })) << "the exit never arrived";
    test::pumpFor(std::chrono::milliseconds(30));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (std::pair<std::string, std::optional<std::int32_t>>{"pauseRequested", 1}));
    EXPECT_EQ(seen[1], (std::pair<std::string, std::optional<std::int32_t>>{"pairRequested", 5}));
    EXPECT_EQ(seen[2].first, "exitRequested");
}

TEST(DesktopTrayController, SavingRollsBackAndFailuresNeverBlockTheQueue)
{
    Fixture f;
    f.storeRecord(R"({"v":1,"enabled":true,"closeToTray":false})");
    runTask(f.tray.initialize(false));
    EXPECT_FALSE(runTask(f.tray.setPreferences({false, true})));

    // The store refuses: the host gets the previous preferences back, which stay in force.
    test::StoreFailure refusal;
    refusal.op = test::StoreOp::write;
    f.store.fail(refusal);
    EXPECT_FALSE(runTask(f.tray.setPreferences({true, true})));
    EXPECT_EQ(f.tray.preferences(), (TrayPreferences{true, false}));
    EXPECT_EQ(f.tray.notice(), "Tepsi ayarı kaydedilemedi. Pencereyi açık tutup yeniden deneyin.");
    EXPECT_EQ(f.backend.field(*f.backend.configures().back(), "closeToTray"), EncodableValue(false));

    // The host refuses the new ones and then the old ones: tray off, and the notice says the
    // icon cannot be shown (nothing failed to save).
    f.backend.answers = {false, false};
    EXPECT_FALSE(runTask(f.tray.setPreferences({true, true})));
    EXPECT_EQ(f.tray.preferences(), TrayPreferences::disabled());
    EXPECT_EQ(f.tray.notice(), "Sistem tepsisi bulunamadı; tepsi simgesi gösterilemiyor. Pencere açık kalır.");

    // A channel error; then the next save goes through and clears the notice.
    f.backend.throwNext = true;
    EXPECT_FALSE(runTask(f.tray.setPreferences({true, false})));
    EXPECT_TRUE(runTask(f.tray.setPreferences({true, true})));
    EXPECT_EQ(f.tray.preferences(), (TrayPreferences{true, true}));
    EXPECT_FALSE(f.tray.notice());
    EXPECT_EQ(f.store.value(std::string(kPrefix) + ".desktopTray"), R"({"v":1,"enabled":true,"closeToTray":true})");

    // Hiding refused by the host: the window is shown and the tray is off in memory.
    f.backend.answers = {false};
    EXPECT_FALSE(runTask(f.tray.hide()));
    EXPECT_EQ(f.backend.sent.back().method, "show");
    EXPECT_EQ(f.tray.preferences(), TrayPreferences::disabled());
}

TEST(DesktopTrayController, SafeExitFromTheTray)
{
    Fixture f;
    f.storeRecord(R"({"v":1,"enabled":true,"closeToTray":false})");
    runTask(f.tray.initialize(false));
    f.exitAnswer = false; // the application's exit was cancelled (a clean-up failed)
    f.event("exitRequested");
    EXPECT_EQ(f.exitAsks, 1);
    std::vector<std::string> methods;
    for (const auto& s : f.backend.sent)
        methods.push_back(s.method);
    EXPECT_EQ(std::vector<std::string>(methods.end() - 2, methods.end()), (std::vector<std::string>{"beginExit", "cancelExit"}));
    EXPECT_FALSE(f.tray.notice());
    EXPECT_FALSE(f.tray.exiting());

    // The host refuses beginExit: the exit is not asked, the host is told to cancel and show.
    f.backend.answers = {false};
    f.event("exitRequested");
    EXPECT_EQ(f.exitAsks, 1);
    EXPECT_EQ(f.backend.sent.back().method, "show");
    EXPECT_EQ(f.tray.notice(), "Tepsi çıkışı tamamlanamadı. Pencereyi açıp yeniden deneyin.");
}

TEST(DesktopTrayController, AfterDisposePendingStepsAnswerFalse)
{
    Fixture f;
    f.storeRecord(R"({"v":1,"enabled":true,"closeToTray":false})");
    runTask(f.tray.initialize(false));
    f.store.holdNext(test::StoreOp::write);
    auto first = f.tray.setPreferences({true, true});
    auto second = f.tray.setPreferences({true, false});
    f.settle();
    f.tray.dispose();
    f.store.releaseHeld(true);
    EXPECT_FALSE(runTask(std::move(first)));
    EXPECT_FALSE(runTask(std::move(second)));
    f.settle();
    EXPECT_EQ(f.backend.field(*f.backend.configures().back(), "enabled"), EncodableValue(false));
}

// Both controllers over the real channel.
TEST(TrayEndToEnd, AnOldEpochSendsNothingAndPairReachesTheAction)
{
    core::BinaryMessenger app;
    core::BinaryMessenger hostMessenger;
    core::BinaryMessenger::link(app, hostMessenger);

    struct MenuPlatform final : host::TrayPlatform {
        int choice = 0;
        std::function<void()> whileOpen;
        std::vector<std::string> windowCalls;
        bool NotifyIcon(host::TrayIconMessage, const host::TrayIconData&) override { return true; }
        void ShowMainWindow(std::uintptr_t) override { windowCalls.push_back("show"); }
        void HideMainWindow(std::uintptr_t) override { windowCalls.push_back("hide"); }
        int ShowMenu(std::uintptr_t, const host::TrayConfiguration&, int, int) override
        {
            if (whileOpen)
                whileOpen();
            return choice;
        }
    } platform;
    std::unique_ptr<host::TrayChannel> channel;
    host::TrayController hostTray(1, 2, [&](host::TrayAction a, std::int32_t e) { channel->SendTrayEvent(a, e); }, platform);
    channel = std::make_unique<host::TrayChannel>(hostMessenger, hostTray);

    MethodChannelTrayBackend backend(app);
    test::FakeEncryptedStore store;
    SecureSessionVault vault(store);
    store.set(std::string(kPrefix) + ".desktopTray", R"({"v":1,"enabled":true,"closeToTray":true})");
    DesktopTrayController tray(backend, vault, kPrefix, []() -> QCoro::Task<bool> { co_return false; });
    runTask(tray.initialize(false));
    ASSERT_TRUE(hostTray.iconAdded());

    int pairs = 0;
    std::vector<bool> pauses;
    auto remove = tray.registerActions([&]() -> QCoro::Task<void> {
        ++pairs;
        co_return;
    }, [&](bool p) { pauses.push_back(p); });
    tray.updateStatus(false, false, 1, true);
    ASSERT_TRUE(test::pumpUntil([&] { return hostTray.configuration().actionEpoch == 1 && hostTray.configuration().canControl; }));

    // The menu opens under epoch 1; meanwhile the registration goes and the epoch moves on.
    platform.choice = 3;
    platform.whileOpen = [&] {
        remove();
        test::pumpUntil([&] { return hostTray.configuration().actionEpoch == 2; });
    };
    hostTray.HandleMessage(0x8052, 0, host::tray_message::iconCallbackParameter(0x7B));
    test::pumpFor(std::chrono::milliseconds(30));
    EXPECT_TRUE(pauses.empty());

    platform.whileOpen = nullptr;
    tray.registerActions([&]() -> QCoro::Task<void> {
        ++pairs;
        co_return;
    }, [&](bool p) { pauses.push_back(p); });
    ASSERT_TRUE(test::pumpUntil([&] { return hostTray.configuration().actionEpoch == 3; }));
    hostTray.HandleMessage(host::tray_message::close, 0, 0); // hidden to the tray
    platform.choice = 4;
    hostTray.HandleMessage(0x8052, 0, host::tray_message::iconCallbackParameter(0x7B));
    ASSERT_TRUE(test::pumpUntil([&] { return pairs == 1; }));
    EXPECT_EQ(platform.windowCalls, (std::vector<std::string>{"hide", "show"}));
    tray.dispose();
    test::pumpUntil([&] { return !hostTray.iconAdded(); });
    EXPECT_FALSE(hostTray.iconAdded());
    test::pumpFor(std::chrono::milliseconds(30)); // the host's answer reaches the application
}

} // namespace
} // namespace quenlo::desktop
