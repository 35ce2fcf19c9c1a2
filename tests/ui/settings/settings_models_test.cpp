// The Settings page's model on a real page navigator (no QML): rows by the account's provider set,
// the deletion's password and confirmation rules, the theme change against the real app root while
// it still loads, the reset-mail flag, results dropped after the page left, the Google link page's
// result, and the support centre reached with the workspace's guard and diagnostics. Also the
// e-mail mask, the start-at-login tile over a real manager on a scripted entry, and the tray
// controls over the app root's real tray controller talking to the host's tray over the channel.
#include "auth/auth_failure.h"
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
#include "ui/shell/app_language_scope.h"
#include "ui/shell/app_root.h"
#include "ui/settings/desktop_tray_settings_model.h"
#include "ui/common/page_navigator.h"
#include "ui/account/profile_avatar.h"
#include "ui/settings/settings_page_model.h"
#include "ui/settings/startup_settings_tile_model.h"
#include "ui/help/support_center_model.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace quenlo::ui {
namespace {

using test::FakeEncryptedStore;
using test::pumpUntil;
using test::runTask;

QString q(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// One operation the workspace hands the page: records its calls and ends as the test says.
struct Operation {
    enum class Ending { succeed, accountFailure, failure };
    Ending ending = Ending::succeed;
    bool hold = false; // waits for release()
    int calls = 0;
    std::vector<std::string> arguments;
    SharedResult<void> gate;

    QCoro::Task<void> run(std::string argument)
    {
        ++calls;
        arguments.push_back(std::move(argument));
        if (hold) {
            SharedResult<void> waiting = gate;
            co_await waiting;
        }
        if (ending == Ending::accountFailure)
            throw auth::AuthFailure("TOO_MANY_ATTEMPTS_TRY_LATER");
        if (ending == Ending::failure)
            throw StateError("operation_failed");
    }
    void release() { gate.resolve(); }
    std::function<QCoro::Task<void>()> plain()
    {
        return [this] { return run({}); };
    }
    std::function<QCoro::Task<void>(std::string)> withText()
    {
        return [this](std::string text) { return run(std::move(text)); };
    }
};

// A stand-in for the page a settings entry opens: the navigator shows it by name.
class TestPage : public QObject {
public:
    explicit TestPage(std::string email) : email(std::move(email)) {}
    std::string email;
};

struct SettingsFixture : ::testing::Test {
    PageNavigator navigator;
    Operation theme, remove, resetDevice, resetIdentity, cloud, resetMail, link;
    std::vector<ThemeMode> themes;
    lan::ConnectionDiagnostics diagnostics;
    int guardAsked = 0;
    std::vector<std::string> linkPagesMade;
    QPointer<QObject> lastLinkPage;
    std::unique_ptr<SettingsPageModel> model;

    SettingsPageInputs passwordAccount()
    {
        SettingsPageInputs in;
        in.themeMode = ThemeMode::light;
        in.onChangeTheme = [this](ThemeMode mode) {
            themes.push_back(mode);
            return theme.run({});
        };
        in.onDeleteAccount = remove.withText();
        in.themeWarning = AppRoot::kThemeWarning;
        in.onResetDevice = resetDevice.plain();
        in.onResetIdentity = resetIdentity.plain();
        in.onOpenCloudSync = cloud.plain();
        in.diagnostics = &diagnostics;
        in.beforeDownloads = [this]() -> QCoro::Task<bool> {
            ++guardAsked;
            co_return false;
        };
        in.onLinkGoogle = [this](std::string password) -> QCoro::Task<std::optional<std::string>> {
            auto runTask = link.run(std::move(password));
            co_await std::move(runTask);
            co_return std::nullopt;
        };
        in.email = "ayse@example.com";
        in.providers = {"password"};
        in.onSendPasswordReset = resetMail.plain();
        return in;
    }

    SettingsPageServices services()
    {
        SettingsPageServices s;
        s.site = DownloadSite{std::string("downloads.quenlo.test"), nullptr, &systemClipboard()};
        s.googleLinkPage = [this](const std::string& email, SettingsPageServices::LinkGoogle) -> QObject* {
            linkPagesMade.push_back(email);
            auto* page = new TestPage(email);
            lastLinkPage = page;
            return page;
        };
        s.releaseLoader = []() -> QCoro::Task<help::ReleaseIndex> {
            throw StateError("offline");
            co_return help::ReleaseIndex{};
        };
        return s;
    }

    // Builds the page and pushes it, as the workspace does.
    SettingsPageModel& open(SettingsPageInputs in)
    {
        model = std::make_unique<SettingsPageModel>(std::move(in), &navigator, services());
        auto shown = navigator.push(QStringLiteral("SettingsPage"), model.get());
        (void)shown;
        return *model;
    }

    void TearDown() override
    {
        navigator.closeAll();
        QCoreApplication::processEvents();
        model.reset();
    }
};

TEST(MaskedAccountEmail, Cases)
{
    struct Case {
        const char* email;
        const char* masked;
    } cases[] = {
        {"ayse@example.com", "a•••@example.com"},
        {"a@example.com", "•••@example.com"}, // one character: only bullets and the domain
        {"no-at-sign", "•••"},
        {"@example.com", "•••"},
        {"ayse@", "•••"},
        {"", "•••"},
        {"a@b@c.org", "a•••@c.org"}, // the last "@" splits
        {"😀x@ex.org", "😀•••@ex.org"}, // a code point outside the BMP stays whole
        {"😀@ex.org", "•••@ex.org"},    // two UTF-16 units, one code point
        {"İz@ex.org", "İ•••@ex.org"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(maskedAccountEmail(q(c.email)), q(c.masked)) << c.email;
}

TEST_F(SettingsFixture, RowsFollowTheProviderSet)
{
    struct Case {
        const char* name;
        std::vector<std::string> providers;
        bool googleLinked;
        const char* reauth; // nullptr: password
        bool link, reset, remove;
        // Expected.
        bool methods, passwordChip, googleEntry, googleEnabled, resetShown, deleteOffered;
    } cases[] = {
        {"password", {"password"}, false, nullptr, true, true, true, true, true, true, true, true, true},
        {"Google only", {"google.com"}, true, "Google", false, false, true, true, false, true, false, false, true},
        {"both", {"password", "google.com"}, true, nullptr, false, true, true, true, true, true, false, true, true},
        {"offline", {}, false, nullptr, false, false, false, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SettingsPageInputs in = passwordAccount();
        in.providers = c.providers;
        in.googleLinked = c.googleLinked;
        in.reauthProvider = c.reauth ? std::optional<std::string>(c.reauth) : std::nullopt;
        if (!c.link)
            in.onLinkGoogle = nullptr;
        if (!c.reset)
            in.onSendPasswordReset = nullptr;
        if (!c.remove)
            in.onDeleteAccount = nullptr;
        SettingsPageModel m(std::move(in), &navigator, services());
        EXPECT_EQ(m.methodsShown(), c.methods) << c.name;
        EXPECT_EQ(m.passwordMethod(), c.passwordChip) << c.name;
        EXPECT_EQ(m.googleLinked(), c.googleLinked) << c.name;
        EXPECT_EQ(m.googleEntryShown(), c.googleEntry) << c.name;
        EXPECT_EQ(m.googleEntryEnabled(), c.googleEnabled) << c.name;
        EXPECT_EQ(m.passwordResetShown(), c.resetShown) << c.name;
        EXPECT_EQ(m.deleteOffered(), c.deleteOffered) << c.name;
        EXPECT_EQ(m.reauthProvider(), c.reauth ? q(c.reauth) : QString()) << c.name;
    }
}

TEST_F(SettingsFixture, DeletionNeedsAPasswordButSpacesCount)
{
    SettingsPageModel& m = open(passwordAccount());

    // Empty field: the message, no dialog, nothing deleted.
    runTask(m.deleteTask());
    EXPECT_EQ(m.error(), q(SettingsPageModel::kPasswordMissing));
    EXPECT_EQ(m.dialog(), QString());

    // Spaces are characters: the confirmation opens; "Vazgeç" empties the field.
    m.setPassword(QStringLiteral("   "));
    auto deleting = m.deleteTask();
    EXPECT_EQ(m.dialog(), QStringLiteral("delete"));
    m.answerDialog(false);
    runTask(std::move(deleting));
    EXPECT_EQ(remove.calls, 0);
    EXPECT_EQ(m.password(), QString());

    // Confirmed: the password reaches the operation; a refusal shows the account failure's text
    // and empties the field again.
    remove.ending = Operation::Ending::accountFailure;
    m.setPassword(QStringLiteral("  secret "));
    deleting = m.deleteTask();
    m.answerDialog(true);
    runTask(std::move(deleting));
    ASSERT_EQ(remove.calls, 1);
    EXPECT_EQ(remove.arguments[0], "  secret ");
    EXPECT_EQ(m.error().toStdString(), auth::authFailureMessage("TOO_MANY_ATTEMPTS_TRY_LATER"));
    EXPECT_EQ(m.errorEnglish().toStdString(), auth::authFailureEnglishMessage("TOO_MANY_ATTEMPTS_TRY_LATER"));
    EXPECT_EQ(m.password(), QString());
    EXPECT_FALSE(m.busy());
    EXPECT_TRUE(navigator.contains(&m)) << "a failure never closes the page";

    // Any other failure: the page's own sentence.
    remove.ending = Operation::Ending::failure;
    m.setPassword(QStringLiteral("secret"));
    deleting = m.deleteTask();
    m.answerDialog(true);
    runTask(std::move(deleting));
    EXPECT_EQ(m.error(), q(SettingsPageModel::kDeleteFailed));
    EXPECT_EQ(m.errorEnglish(), QString());
}

TEST_F(SettingsFixture, GoogleOnlyDeletionAsksWithoutAPassword)
{
    SettingsPageInputs in = passwordAccount();
    in.providers = {"google.com"};
    in.googleLinked = true;
    in.reauthProvider = "Google";
    SettingsPageModel& m = open(std::move(in));
    m.setPassword(QStringLiteral("left over"));
    auto deleting = m.deleteTask();
    ASSERT_EQ(m.dialog(), QStringLiteral("delete"));
    m.answerDialog(true);
    runTask(std::move(deleting));
    ASSERT_EQ(remove.calls, 1);
    EXPECT_EQ(remove.arguments[0], "") << "Google re-authenticates instead of a password";
    EXPECT_FALSE(navigator.contains(&m));
}

TEST_F(SettingsFixture, SuccessfulDeletionClosesOnlyATopmostPage)
{
    SettingsPageModel& m = open(passwordAccount());
    remove.hold = true;
    m.setPassword(QStringLiteral("secret"));
    auto deleting = m.deleteTask();
    m.answerDialog(true);
    ASSERT_TRUE(m.busy());
    EXPECT_FALSE(m.requestClose()) << "busy pages refuse to close";
    navigator.back();
    EXPECT_TRUE(navigator.contains(&m));

    // Something covers the page when the deletion ends: the page stays where it is.
    QObject cover;
    auto covering = navigator.push(QStringLiteral("TestPage"), &cover);
    (void)covering;
    remove.release();
    runTask(std::move(deleting));
    EXPECT_TRUE(navigator.contains(&m));
    EXPECT_FALSE(m.busy());
    EXPECT_EQ(m.password(), QString());
    navigator.close(&cover);

    // Topmost: a successful deletion closes it.
    remove.hold = false;
    m.setPassword(QStringLiteral("secret"));
    deleting = m.deleteTask();
    m.answerDialog(true);
    runTask(std::move(deleting));
    EXPECT_FALSE(navigator.contains(&m));
    EXPECT_EQ(remove.calls, 2);
}

TEST_F(SettingsFixture, ResultsAfterThePageLeftAreDropped)
{
    SettingsPageModel& m = open(passwordAccount());
    resetIdentity.hold = true;
    auto resetting = m.resetIdentityTask();
    ASSERT_EQ(m.dialog(), QStringLiteral("reset-identity"));
    m.answerDialog(true);
    ASSERT_TRUE(m.busy());
    navigator.closeAll(); // the account screen closed every page
    resetIdentity.release();
    runTask(std::move(resetting));
    EXPECT_EQ(m.notice(), QString());
    EXPECT_EQ(m.error(), QString());
    EXPECT_FALSE(m.busy());
}

TEST_F(SettingsFixture, ResetsRunOnlyWhenConfirmedAndShowTheirSentences)
{
    struct Case {
        const char* dialog;
        Operation SettingsFixture::*operation;
        QCoro::Task<void> (SettingsPageModel::*start)();
        const char* success;
        const char* failure;
    } cases[] = {
        {"reset-identity", &SettingsFixture::resetIdentity, &SettingsPageModel::resetIdentityTask,
         SettingsPageModel::kIdentityReset, SettingsPageModel::kIdentityFailed},
        {"reset-device", &SettingsFixture::resetDevice, &SettingsPageModel::resetDeviceTask,
         SettingsPageModel::kDeviceReset, SettingsPageModel::kDeviceFailed},
    };
    SettingsPageModel& m = open(passwordAccount());
    for (const auto& c : cases) {
        Operation& op = this->*c.operation;
        auto running = (m.*c.start)();
        EXPECT_EQ(m.dialog(), q(c.dialog));
        m.answerDialog(false);
        runTask(std::move(running));
        EXPECT_EQ(op.calls, 0) << c.dialog;

        running = (m.*c.start)();
        m.answerDialog(true);
        runTask(std::move(running));
        EXPECT_EQ(op.calls, 1) << c.dialog;
        EXPECT_EQ(m.notice(), q(c.success));

        op.ending = Operation::Ending::failure;
        running = (m.*c.start)();
        m.answerDialog(true);
        runTask(std::move(running));
        EXPECT_EQ(m.error(), q(c.failure));
        EXPECT_EQ(m.notice(), QString()) << "the action cleared the earlier notice";
    }
}

TEST_F(SettingsFixture, ResetMailFlagKeepsASecondDialogAway)
{
    SettingsPageModel& m = open(passwordAccount());
    auto first = m.passwordEmailTask();
    ASSERT_EQ(m.dialog(), QStringLiteral("reset-mail"));
    EXPECT_TRUE(m.resetMailPending());
    EXPECT_FALSE(m.busy()) << "the dialog itself keeps the page from being used";
    EXPECT_EQ(m.maskedEmail(), q("a•••@example.com"));

    // A second request while the first dialog is open does nothing.
    runTask(m.passwordEmailTask());
    resetMail.hold = true;
    m.answerDialog(true);
    ASSERT_TRUE(m.busy());
    // ... nor while the first request is sending.
    runTask(m.passwordEmailTask());
    EXPECT_EQ(m.dialog(), QString());
    resetMail.hold = false;
    resetMail.release();
    runTask(std::move(first));
    EXPECT_EQ(resetMail.calls, 1);
    EXPECT_EQ(m.notice(), q(SettingsPageModel::kResetMailSent));
    EXPECT_FALSE(m.resetMailPending());

    // Answered no: nothing sent, the flag clears so the next tap asks again.
    auto second = m.passwordEmailTask();
    m.answerDialog(false);
    runTask(std::move(second));
    EXPECT_EQ(resetMail.calls, 1);
    EXPECT_FALSE(m.resetMailPending());
    auto third = m.passwordEmailTask();
    EXPECT_EQ(m.dialog(), QStringLiteral("reset-mail"));
    resetMail.ending = Operation::Ending::failure;
    m.answerDialog(true);
    runTask(std::move(third));
    EXPECT_EQ(m.error(), q(SettingsPageModel::kResetMailFailed));
}

TEST_F(SettingsFixture, CloudEntryFailureKeepsTheNotice)
{
    SettingsPageModel& m = open(passwordAccount());
    auto reset = m.resetDeviceTask();
    m.answerDialog(true);
    runTask(std::move(reset));
    ASSERT_EQ(m.notice(), q(SettingsPageModel::kDeviceReset));
    cloud.ending = Operation::Ending::failure;
    runTask(m.cloudSyncTask());
    EXPECT_EQ(cloud.calls, 1);
    EXPECT_EQ(m.error(), q(SettingsPageModel::kCloudFailed));
    EXPECT_EQ(m.notice(), q(SettingsPageModel::kDeviceReset));
}

TEST_F(SettingsFixture, GoogleLinkPageResultMarksTheAccountLinked)
{
    SettingsPageModel& m = open(passwordAccount());
    m.requestDelete(); // leaves an error line behind
    ASSERT_EQ(m.error(), q(SettingsPageModel::kPasswordMissing));

    // Left without linking: nothing changes, but the earlier messages are cleared.
    auto linking = m.googleLinkTask();
    ASSERT_EQ(linkPagesMade, std::vector<std::string>{"ayse@example.com"});
    ASSERT_TRUE(lastLinkPage);
    EXPECT_TRUE(navigator.isTopmost(lastLinkPage));
    EXPECT_TRUE(m.busy());
    EXPECT_FALSE(m.googleEntryEnabled());
    navigator.back();
    runTask(std::move(linking));
    EXPECT_FALSE(lastLinkPage) << "the settings page owns the link page's model while it is open";
    EXPECT_FALSE(m.googleLinked());
    EXPECT_FALSE(m.busy());
    EXPECT_EQ(m.error(), QString());

    // Linked: the page's text becomes the notice and the entry turns into "linked".
    const QString text = q("Google hesabı bağlandı; güvenli oturum kaydı yenilenemedi. Sonraki açılışta yeniden giriş "
                           "gerekebilir.");
    linking = m.googleLinkTask();
    ASSERT_TRUE(lastLinkPage);
    navigator.close(lastLinkPage, QVariant(text));
    runTask(std::move(linking));
    EXPECT_TRUE(m.googleLinked());
    EXPECT_TRUE(m.methodsShown());
    EXPECT_FALSE(m.googleEntryEnabled());
    EXPECT_EQ(m.notice(), text);
    runTask(m.googleLinkTask());
    EXPECT_EQ(linkPagesMade.size(), 2u) << "a linked account opens no link page";
}

TEST_F(SettingsFixture, SupportCentreGetsTheWorkspaceGuardAndDiagnostics)
{
    diagnostics.record(lan::ConnectionEvent::tlsFailed);
    SettingsPageModel& m = open(passwordAccount());
    auto opening = m.supportTask();
    ASSERT_EQ(navigator.depth(), 2);
    auto* support = m.findChild<SupportCenterModel*>();
    ASSERT_NE(support, nullptr);
    EXPECT_TRUE(navigator.isTopmost(support));
    EXPECT_FALSE(support->nextStep().isEmpty()) << "the next step comes from the diagnostics handed in";
    runTask(support->openTask());
    EXPECT_EQ(guardAsked, 1) << "the download action asks the workspace's guard first";
    EXPECT_EQ(support->message(), QString()) << "a guard that says no ends without a message";
    EXPECT_FALSE(m.busy()) << "entries do not touch the busy flag";
    navigator.back();
    runTask(std::move(opening));
    EXPECT_TRUE(navigator.isTopmost(&m));
}

// ---- the theme and language against the real app root ----

struct QuietShell final : host::TrayPlatform {
    bool iconWorks = true;
    bool NotifyIcon(host::TrayIconMessage, const host::TrayIconData&) override { return iconWorks; }
    void ShowMainWindow(std::uintptr_t) override {}
    void HideMainWindow(std::uintptr_t) override {}
    int ShowMenu(std::uintptr_t, const host::TrayConfiguration&, int, int) override { return 0; }
};

// A start-up entry the test can change behind the manager's back.
class ScriptedEntry final : public platform::StartupRegistry {
public:
    std::optional<std::u16string> value;
    bool failRead = false;
    int writes = 0;
    std::optional<std::u16string> read() override
    {
        if (failRead)
            throw platform::StartupRegistryError("startup_entry_unreadable");
        return value;
    }
    void write(const std::optional<std::u16string>& text) override
    {
        ++writes;
        value = text;
    }
};

const QString kExe = QStringLiteral("C:\\Program Files\\Quenlo\\quenlo.exe");

struct RootFixture : SettingsFixture {
    const std::string prefix = accountScopeString("web-api-key");
    FakeEncryptedStore store;
    SecureSessionVault vault{store};
    std::shared_ptr<ScriptedEntry> entry = std::make_shared<ScriptedEntry>();
    desktop::StartupManager startup{entry, kExe, platform::StartupPlatform::Windows,
                                    [](const QString&) { return true; }};
    core::BinaryMessenger appMessenger, hostMessenger;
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
        store.setDeferred(true);
        root = std::make_unique<AppRoot>(vault, prefix, startup, *backend);
    }
    void TearDown() override
    {
        SettingsFixture::TearDown();
        root->close();
        // Every tray call answered (the disable that closing sent included): none is left waiting.
        EXPECT_TRUE(test::pumpUntil([&] { return backend->open() == 0; })) << "a tray call was never answered";
        root.reset();
    }
    SettingsPageInputs rootInputs()
    {
        SettingsPageInputs in = passwordAccount();
        in.themeMode = static_cast<ThemeMode>(root->themeModeValue());
        in.onChangeTheme = [this](ThemeMode mode) { return root->changeTheme(mode); };
        return in;
    }
};

TEST_F(RootFixture, ThemeChangeWhileTheRootLoadsKeepsTheOldTheme)
{
    store.holdNext(test::StoreOp::read, prefix + ".appTheme");
    auto starting = root->start();
    ASSERT_TRUE(root->loading());
    SettingsPageModel& m = open(rootInputs());
    ASSERT_EQ(m.themeMode(), ThemeMode::dark);
    runTask(m.themeTask(ThemeMode::light));
    EXPECT_EQ(m.themeMode(), ThemeMode::dark) << "the selector keeps the old value";
    EXPECT_EQ(m.error(), q(SettingsPageModel::kThemeFailed));
    EXPECT_EQ(m.themeWarning(), q(AppRoot::kThemeWarning));
    EXPECT_FALSE(m.busy());

    store.releaseHeld(true);
    ASSERT_TRUE(pumpUntil([&] { return !root->loading(); }));
    runTask(m.themeTask(ThemeMode::light));
    EXPECT_EQ(m.themeMode(), ThemeMode::light);
    EXPECT_EQ(m.error(), QString());
    EXPECT_EQ(m.themeWarning(), QString()) << "a saved theme clears the warning";
    EXPECT_EQ(root->themeModeValue(), static_cast<int>(ThemeMode::light));
    ASSERT_TRUE(store.value(prefix + ".appTheme"));
    runTask(std::move(starting));
}

TEST_F(RootFixture, LanguageSelectorWaitsForTheRoot)
{
    store.holdNext(test::StoreOp::read, prefix + ".appTheme");
    auto starting = root->start();
    AppLanguageScope scope;
    scope.setController(root->languageController());
    SettingsPageModel& m = open(rootInputs());
    m.setLanguageScope(&scope);
    EXPECT_TRUE(m.languageShown());
    EXPECT_FALSE(m.languageEnabled()) << "disabled until the app root has loaded";
    store.releaseHeld(true);
    ASSERT_TRUE(pumpUntil([&] { return m.languageEnabled(); }));
    runTask(m.languageTask(AppLanguage::english));
    EXPECT_TRUE(scope.isEnglish());
    EXPECT_EQ(m.error(), QString());

    // A store that refuses: the old language stays and the page says so.
    store.fail({test::StoreOp::write, prefix + ".appLanguage"});
    runTask(m.languageTask(AppLanguage::turkish));
    EXPECT_TRUE(scope.isEnglish());
    EXPECT_EQ(m.error(), q(SettingsPageModel::kLanguageFailed));
    EXPECT_FALSE(m.busy());
    runTask(std::move(starting));
}

// ---- start at login ----

struct StartupTileFixture : ::testing::Test {
    std::shared_ptr<ScriptedEntry> entry = std::make_shared<ScriptedEntry>();
    desktop::StartupManager manager{entry, kExe, platform::StartupPlatform::Windows,
                                    [](const QString&) { return true; }};
    StartupManagerModel managerModel{manager};
    StartupSettingsTileModel tile;

    void show()
    {
        tile.setStartup(&managerModel);
        ASSERT_TRUE(pumpUntil([&] { return !tile.loading(); }));
    }
};

TEST_F(StartupTileFixture, NoEntrySwitchesOnAndOff)
{
    show();
    EXPECT_FALSE(tile.on());
    EXPECT_FALSE(tile.foreign());
    EXPECT_TRUE(tile.switchEnabled());
    runTask(tile.changeTask(true));
    EXPECT_TRUE(tile.on());
    EXPECT_EQ(entry->value, std::u16string(u"\"C:\\Program Files\\Quenlo\\quenlo.exe\""));
    runTask(tile.changeTask(false));
    EXPECT_FALSE(tile.on());
    EXPECT_FALSE(entry->value);
    EXPECT_EQ(tile.message(), QString());
}

TEST_F(StartupTileFixture, ForeignEntryAsksAndCancelChangesNothing)
{
    entry->value = u"\"D:\\Old\\quenlo.exe\"";
    show();
    EXPECT_FALSE(tile.on());
    EXPECT_TRUE(tile.foreign());

    auto changing = tile.changeTask(true);
    ASSERT_TRUE(tile.confirming());
    EXPECT_TRUE(tile.changing());
    EXPECT_FALSE(tile.switchEnabled());
    tile.answerReplace(false);
    runTask(std::move(changing));
    EXPECT_EQ(entry->writes, 0);
    EXPECT_TRUE(tile.foreign()) << "the snapshot stays";
    EXPECT_TRUE(tile.switchEnabled());

    changing = tile.changeTask(true);
    tile.answerReplace(true);
    runTask(std::move(changing));
    EXPECT_TRUE(tile.on());
    EXPECT_FALSE(tile.foreign());

    // Switching off never asks.
    runTask(tile.changeTask(false));
    EXPECT_FALSE(tile.confirming());
    EXPECT_FALSE(tile.on());
}

TEST_F(StartupTileFixture, EntryChangedMeanwhileNeedsARefresh)
{
    show();
    entry->value = u"\"C:\\Other\\quenlo.exe\""; // another program wrote it after the read
    runTask(tile.changeTask(true));
    EXPECT_EQ(tile.message(), q(StartupSettingsTileModel::kChangeFailed));
    EXPECT_FALSE(tile.switchEnabled());
    EXPECT_FALSE(tile.on());
    EXPECT_EQ(entry->value, std::u16string(u"\"C:\\Other\\quenlo.exe\"")) << "nothing overwritten";

    tile.refresh();
    ASSERT_TRUE(pumpUntil([&] { return !tile.loading(); }));
    EXPECT_TRUE(tile.switchEnabled());
    EXPECT_TRUE(tile.foreign());
    EXPECT_EQ(tile.message(), QString());
}

TEST_F(StartupTileFixture, UnreadableEntryAndBlockedInput)
{
    entry->failRead = true;
    show();
    EXPECT_EQ(tile.message(), q(StartupSettingsTileModel::kReadFailed));
    EXPECT_FALSE(tile.switchEnabled());
    EXPECT_TRUE(tile.refreshEnabled());

    entry->failRead = false;
    tile.setBlocked(true); // the page is busy
    tile.refresh();
    QCoreApplication::processEvents();
    EXPECT_FALSE(tile.loading());
    EXPECT_EQ(tile.message(), q(StartupSettingsTileModel::kReadFailed));
    tile.setBlocked(false);
    tile.refresh();
    ASSERT_TRUE(pumpUntil([&] { return !tile.loading(); }));
    EXPECT_TRUE(tile.switchEnabled());
    tile.setBlocked(true);
    tile.change(true);
    QCoreApplication::processEvents();
    EXPECT_FALSE(tile.changing());
    EXPECT_EQ(entry->writes, 0);
}

TEST_F(RootFixture, ChangingStartupTileKeepsTheSettingsPageOpen)
{
    entry->value = u"\"D:\\Old\\quenlo.exe\"";
    StartupSettingsTileModel tile;
    StartupManagerModel managerModel(startup);
    tile.setStartup(&managerModel);
    ASSERT_TRUE(pumpUntil([&] { return !tile.loading(); }));
    SettingsPageModel& m = open(passwordAccount());
    m.setStartupTile(&tile);
    auto changing = tile.changeTask(true);
    ASSERT_TRUE(tile.confirming());
    navigator.back();
    EXPECT_TRUE(navigator.contains(&m)) << "a start-up change keeps the page open";
    tile.answerReplace(false);
    runTask(std::move(changing));
    navigator.back();
    EXPECT_FALSE(navigator.contains(&m));
}

// ---- the tray controls over the real tray controller and the host's tray ----

TEST_F(RootFixture, TraySwitchesFollowTheController)
{
    DesktopTraySettingsModel tray;
    tray.setControllerObject(root->trayObject());
    EXPECT_FALSE(root->tray().ready());
    EXPECT_FALSE(tray.iconEnabled()) << "nothing works before the controller is ready";
    EXPECT_FALSE(tray.closeToTrayEnabled());
    EXPECT_FALSE(tray.hideEnabled());

    auto starting = root->start();
    ASSERT_TRUE(pumpUntil([&] { return root->tray().ready(); }));
    EXPECT_TRUE(tray.iconEnabled());
    EXPECT_FALSE(tray.iconOn());
    EXPECT_FALSE(tray.closeToTrayEnabled()) << "close-to-tray needs the icon";
    EXPECT_FALSE(tray.hideEnabled());

    // The icon on leaves close-to-tray off; then close-to-tray on.
    EXPECT_TRUE(runTask(tray.iconTask(true)));
    EXPECT_TRUE(tray.iconOn());
    EXPECT_FALSE(tray.closeToTrayOn());
    EXPECT_TRUE(hostTray.iconAdded());
    EXPECT_TRUE(runTask(tray.closeToTrayTask(true)));
    EXPECT_TRUE(tray.closeToTrayOn());
    EXPECT_TRUE(tray.hideEnabled());

    // The icon off turns both off.
    EXPECT_TRUE(runTask(tray.iconTask(false)));
    EXPECT_FALSE(tray.iconOn());
    EXPECT_FALSE(tray.closeToTrayOn());
    EXPECT_FALSE(hostTray.iconAdded());
    EXPECT_EQ(store.value(prefix + ".desktopTray").value_or(""), R"({"v":1,"enabled":false,"closeToTray":false})");

    // A tray that cannot show its icon: the controller's notice is what the control shows, and it
    // says there is no tray (nothing failed to save).
    shell.iconWorks = false;
    EXPECT_FALSE(runTask(tray.iconTask(true)));
    EXPECT_FALSE(tray.iconOn());
    EXPECT_EQ(tray.status(), q("Sistem tepsisi bulunamadı; tepsi simgesi gösterilemiyor. Pencere açık kalır."));

    // The page's busy flag: the controls ignore input.
    shell.iconWorks = true;
    tray.setBlocked(true);
    tray.setIcon(true);
    QCoreApplication::processEvents();
    EXPECT_FALSE(root->tray().saving());
    EXPECT_FALSE(tray.iconOn());
    runTask(std::move(starting));
}

} // namespace
} // namespace quenlo::ui
