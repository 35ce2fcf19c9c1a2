// The application root as a view model: the loading order theme → language → tray, the theme
// warning, theme and language changes, the tray's language and the safe exit's answer. The tray
// runs over the real in-process channel into the host's tray controller (a recording shell), so
// the labels the host would show are what the tests read.
#include "core/errors.h"
#include "core/shared_result.h"
#include "core/storage/storage_keys.h"
#include "desktop/desktop_tray_controller.h"
#include "desktop/startup_manager.h"
#include "fakes/fake_encrypted_store.h"
#include "support/counted_tray_backend.h"
#include "support/run_task.h"
#include "tray_channel.h"
#include "tray_controller.h"
#include "ui/shell/app_language_controller.h"
#include "ui/shell/app_root.h"
#include "ui/shell/system_language_source.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

namespace quenlo::ui {
namespace {

using test::FakeEncryptedStore;
using test::pumpUntil;
using test::runTask;
using test::StoreFailure;
using test::StoreOp;

struct QuietShell final : host::TrayPlatform {
    int choice = 0; // the menu's answer
    bool NotifyIcon(host::TrayIconMessage, const host::TrayIconData&) override { return true; }
    void ShowMainWindow(std::uintptr_t) override {}
    void HideMainWindow(std::uintptr_t) override {}
    int ShowMenu(std::uintptr_t, const host::TrayConfiguration&, int, int) override { return choice; }
};

struct AppRootFixture : ::testing::Test {
    const std::string prefix = accountScopeString("web-api-key");
    const std::string themeKey = prefix + ".appTheme";
    const std::string languageKey = prefix + ".appLanguage";
    const std::string trayKey = prefix + ".desktopTray";

    FakeEncryptedStore store;
    SecureSessionVault vault{store};
    QStringList systemLanguages{"tr-TR"};
    SystemLanguageSource source{[this] { return systemLanguages; }};
    desktop::StartupManager startup;

    core::BinaryMessenger appMessenger;
    core::BinaryMessenger hostMessenger;
    QuietShell shell;
    std::unique_ptr<host::TrayChannel> channel;
    host::TrayController hostTray{1, 2, [this](host::TrayAction a, std::int32_t e) { channel->SendTrayEvent(a, e); },
                                  shell};
    std::unique_ptr<test::CountedTrayBackend> backend;
    std::unique_ptr<AppRoot> root;

    void SetUp() override
    {
        core::BinaryMessenger::link(appMessenger, hostMessenger);
        channel = std::make_unique<host::TrayChannel>(hostMessenger, hostTray);
        backend = std::make_unique<test::CountedTrayBackend>(appMessenger);
        store.set(trayKey, R"({"v":1,"enabled":true,"closeToTray":false})");
        store.setDeferred(true);
    }
    void TearDown() override
    {
        if (root)
            root->close();
        // Every tray call answered (the disable that closing sent included): none is left waiting.
        EXPECT_TRUE(test::pumpUntil([&] { return backend->open() == 0; })) << "a tray call was never answered";
        root.reset();
    }
    AppRoot& make()
    {
        root = std::make_unique<AppRoot>(vault, prefix, startup, *backend, &source);
        return *root;
    }
    std::u16string hostOpenLabel() const { return hostTray.configuration().openLabel; }
    bool startedAndTrayReady()
    {
        return pumpUntil([&] { return !root->loading() && root->tray().ready() && hostTray.iconAdded(); });
    }
    void changeSystemLanguages(QStringList now)
    {
        systemLanguages = std::move(now);
        QEvent change(QEvent::LocaleChange);
        QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
    }
};

TEST_F(AppRootFixture, LoadsThemeThenLanguageThenStartsTheTray)
{
    store.set(themeKey, R"({"v":1,"mode":"light"})");
    store.set(languageKey, R"({"v":1,"language":"english"})");
    store.holdNext(StoreOp::read, themeKey);
    store.holdNext(StoreOp::read, languageKey);
    AppRoot& r = make();
    QSignalSpy loadingSpy(&r, &AppRoot::loadingChanged);
    r.start();

    ASSERT_TRUE(pumpUntil([&] { return store.heldCount() == 1; }));
    EXPECT_EQ(store.count(StoreOp::read, languageKey), 0u) << "the language waits for the theme";
    EXPECT_TRUE(r.loading());
    EXPECT_TRUE(r.dark()) << "dark until the stored theme is read";

    store.releaseHeld();
    ASSERT_TRUE(pumpUntil([&] { return r.themeModeValue() == static_cast<int>(ThemeMode::light); }));
    ASSERT_TRUE(pumpUntil([&] { return store.heldCount() == 1; })) << "the language read is under way";
    EXPECT_TRUE(r.loading());
    EXPECT_EQ(store.count(StoreOp::read, trayKey), 0u) << "the tray waits for the language";
    EXPECT_FALSE(r.dark());

    store.releaseHeld();
    ASSERT_TRUE(startedAndTrayReady());
    EXPECT_EQ(loadingSpy.count(), 1);
    EXPECT_EQ(r.languageController()->language(), AppLanguage::english);
    EXPECT_TRUE(r.themeWarning().isEmpty());
    EXPECT_EQ(hostOpenLabel(), u"Open Quenlo") << "the tray starts in the stored language";
}

TEST_F(AppRootFixture, UnreadableThemeGivesDarkAndTheWarningUnreadableLanguageGivesTurkish)
{
    struct Case {
        const char* name;
        std::optional<std::string> record;
        bool readFails;
        ThemeMode mode;
        bool warning;
    } cases[] = {
        {"nothing stored", std::nullopt, false, ThemeMode::dark, false},
        {"light", R"({"v":1,"mode":"light"})", false, ThemeMode::light, false},
        {"system", R"({"v":1,"mode":"system"})", false, ThemeMode::system, false},
        {"unknown mode", R"({"v":1,"mode":"blue"})", false, ThemeMode::dark, true},
        {"not json", "light", false, ThemeMode::dark, true},
        {"other version", R"({"v":2,"mode":"light"})", false, ThemeMode::dark, true},
        {"read fails", std::nullopt, true, ThemeMode::dark, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        store.clearFailures();
        store.set(themeKey, c.record.value_or(""));
        if (!c.record)
            runTask(store.remove(themeKey));
        if (c.readFails)
            store.fail({StoreOp::read, themeKey});
        // The language record is broken every time: Turkish, silently, and loading still ends.
        store.set(languageKey, R"({"v":1,"language":"klingon"})");
        AppRoot& r = make();
        r.start();
        ASSERT_TRUE(startedAndTrayReady());
        EXPECT_EQ(r.themeModeValue(), static_cast<int>(c.mode));
        EXPECT_EQ(r.themeWarning(), c.warning ? QString::fromUtf8(AppRoot::kThemeWarning) : QString());
        EXPECT_EQ(r.languageController()->language(), AppLanguage::turkish);
        EXPECT_EQ(hostOpenLabel(), u"Quenlo’yu aç");
    }
}

TEST_F(AppRootFixture, ThemeChangeRefusedWhileLoadingFailsWithTheStoreAndClearsTheWarning)
{
    store.set(themeKey, "broken");
    store.holdNext(StoreOp::read, languageKey);
    AppRoot& r = make();
    r.start();
    ASSERT_TRUE(pumpUntil([&] { return store.heldCount() == 1; }));
    ASSERT_FALSE(r.themeWarning().isEmpty());
    try {
        runTask(r.changeTheme(ThemeMode::light));
        ADD_FAILURE() << "changed while loading";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), "theme_loading");
    }
    try {
        runTask(r.languageController()->changeLanguage(AppLanguage::english));
        ADD_FAILURE() << "changed while loading";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), "language_loading");
    }
    EXPECT_EQ(store.value(themeKey), "broken") << "nothing saved while loading";
    store.releaseHeld();
    ASSERT_TRUE(startedAndTrayReady());

    // A failed save passes to the caller and changes nothing, the warning included.
    store.fail({StoreOp::write, themeKey});
    QSignalSpy themeSpy(&r, &AppRoot::themeChanged);
    EXPECT_THROW(runTask(r.changeTheme(ThemeMode::light)), StateError);
    EXPECT_EQ(r.themeModeValue(), static_cast<int>(ThemeMode::dark));
    EXPECT_FALSE(r.themeWarning().isEmpty());
    EXPECT_EQ(themeSpy.count(), 0);

    runTask(r.changeTheme(ThemeMode::light));
    EXPECT_EQ(store.value(themeKey), R"({"v":1,"mode":"light"})");
    EXPECT_EQ(r.themeModeValue(), static_cast<int>(ThemeMode::light));
    EXPECT_FALSE(r.dark());
    EXPECT_TRUE(r.themeWarning().isEmpty()) << "a successful change clears the warning";
    EXPECT_EQ(themeSpy.count(), 1);
}

TEST_F(AppRootFixture, LanguageChangesReachTheTrayOnlyWhenSaved)
{
    AppRoot& r = make();
    r.start();
    ASSERT_TRUE(startedAndTrayReady());
    ASSERT_EQ(hostOpenLabel(), u"Quenlo’yu aç");

    runTask(r.languageController()->changeLanguage(AppLanguage::english));
    EXPECT_TRUE(pumpUntil([&] { return hostOpenLabel() == u"Open Quenlo"; }));

    store.fail({StoreOp::write, languageKey});
    EXPECT_THROW(runTask(r.languageController()->changeLanguage(AppLanguage::turkish)), StateError);
    test::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(r.languageController()->language(), AppLanguage::english);
    EXPECT_EQ(hostOpenLabel(), u"Open Quenlo") << "a failed save leaves the tray as it was";

    // Under "system" the tray follows the system's languages; the screens follow by themselves.
    systemLanguages = {"de-DE", "tr-TR"};
    runTask(r.languageController()->changeLanguage(AppLanguage::system));
    EXPECT_TRUE(pumpUntil([&] { return hostOpenLabel() == u"Quenlo’yu aç"; }));
    changeSystemLanguages({"fr", "en-GB"});
    EXPECT_TRUE(pumpUntil([&] { return hostOpenLabel() == u"Open Quenlo"; }));
    changeSystemLanguages({"C"});
    EXPECT_TRUE(pumpUntil([&] { return hostOpenLabel() == u"Quenlo’yu aç"; })) << "no match gives Turkish";

    // A fixed language no longer listens.
    runTask(r.languageController()->changeLanguage(AppLanguage::english));
    ASSERT_TRUE(pumpUntil([&] { return hostOpenLabel() == u"Open Quenlo"; }));
    changeSystemLanguages({"tr"});
    test::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(hostOpenLabel(), u"Open Quenlo");
}

TEST_F(AppRootFixture, ExitAnswersAndTheNotice)
{
    AppRoot& r = make();
    r.start();
    ASSERT_TRUE(startedAndTrayReady());
    QSignalSpy failed(&r, &AppRoot::exitFailed);
    QSignalSpy accepted(&r, &AppRoot::exitAccepted);
    QSignalSpy exiting(r.exitModel(), &DesktopExitModel::exitingChanged);

    EXPECT_TRUE(runTask(r.requestExit())) << "no clean-ups: exit at once";
    EXPECT_EQ(failed.count(), 0);
    EXPECT_EQ(accepted.count(), 1) << "the host program quits on it";

    int runs = 0;
    auto removeFailing = r.exitController().registerCleanup([&]() -> QCoro::Task<void> {
        ++runs;
        SharedResult<void> later;
        QTimer::singleShot(5, [later]() mutable { later.resolve(); });
        co_await later;
        throw StateError("stop_failed");
    });
    auto second = [&]() -> QCoro::Task<void> {
        ++runs;
        co_return;
    };
    auto removeSecond = r.exitController().registerCleanup(second);
    EXPECT_FALSE(runTask(r.requestExit()));
    EXPECT_EQ(runs, 2) << "a failing clean-up does not stop the next";
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString(), QString::fromUtf8(AppRoot::kExitFailed));
    EXPECT_FALSE(r.exiting());
    EXPECT_FALSE(r.exitModel()->exiting());
    EXPECT_EQ(exiting.count(), 4) << "exiting went on and off for each run";
    EXPECT_EQ(accepted.count(), 1);

    // The root ends during a run: false, and no notice from a root that is gone.
    removeFailing();
    SharedResult<void> release;
    r.exitController().registerCleanup([release]() -> QCoro::Task<void> { co_await release; });
    std::optional<bool> answer;
    [](AppRoot& root, std::optional<bool>& out) -> QCoro::Task<void> { out = co_await root.requestExit(); }(r, answer);
    ASSERT_TRUE(pumpUntil([&] { return r.exiting(); }));
    r.close();
    release.resolve();
    ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    EXPECT_EQ(failed.count(), 1);
    EXPECT_FALSE(runTask(r.requestExit())) << "a closed root never exits";
    EXPECT_EQ(accepted.count(), 1);
}

TEST_F(AppRootFixture, TheTrayExitItemTakesTheSafeExit)
{
    AppRoot& r = make();
    r.start();
    ASSERT_TRUE(startedAndTrayReady());
    QSignalSpy accepted(&r, &AppRoot::exitAccepted);
    QSignalSpy failed(&r, &AppRoot::exitFailed);
    bool fail = true;
    int runs = 0;
    r.exitController().registerCleanup([&]() -> QCoro::Task<void> {
        ++runs;
        if (fail)
            throw StateError("stop_failed");
        co_return;
    });
    const auto chooseExit = [&] {
        shell.choice = 2;
        hostTray.HandleMessage(0x8052, 0, host::tray_message::iconCallbackParameter(0x7B));
    };

    chooseExit();
    ASSERT_TRUE(pumpUntil([&] { return failed.count() == 1; }));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(accepted.count(), 0);
    EXPECT_TRUE(pumpUntil([&] { return !hostTray.exiting(); })) << "the host's tray leaves its exit state";

    fail = false;
    chooseExit();
    ASSERT_TRUE(pumpUntil([&] { return accepted.count() == 1; })) << "the host program quits on it";
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(failed.count(), 1);
}

} // namespace
} // namespace quenlo::ui
