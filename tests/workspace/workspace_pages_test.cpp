// The workspace's pages and cloud hooks on real parts: the session host on loopback TLS, the phone
// simulator, the fake account and document services over HTTP, the in-memory encrypted store with
// holds, and the virtual clock. The pages are test pages that record what they were given and
// leave when the test says so.
#include "workspace_fixture.h"

#include "cloud/cloud_auto_sync.h"
#include "core/bounded_owned_future.h"
#include "core/errors.h"
#include "fakes/fake_document_service.h"
#include "support/host_phone.h"

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using workspace::WorkspaceState;
namespace text = workspace::text;

// A page that records the inputs it was opened with and stays until close() (or fails to open).
template <typename Inputs, typename Result = void>
struct TestPage {
    int opens = 0;
    std::optional<Inputs> inputs;
    std::optional<SharedResult<Result>> leave;
    bool failOpen = false;

    bool isOpen() const { return leave && !leave->isDone(); }
    std::function<QCoro::Task<Result>(Inputs)> hook()
    {
        return [this](Inputs in) -> QCoro::Task<Result> {
            ++opens;
            inputs.emplace(std::move(in));
            if (failOpen)
                throw StateError("page_failed");
            SharedResult<Result> left;
            leave = left;
            if constexpr (std::is_void_v<Result>) {
                co_await left;
            } else {
                co_return co_await left;
            }
        };
    }
    void close()
        requires std::is_void_v<Result>
    {
        leave->resolve();
    }
    template <typename Value>
    void close(Value result)
    {
        leave->resolve(std::move(result));
    }
};

struct TestPages {
    TestPage<workspace::TrustedDevicesPageInputs> trusted;
    TestPage<workspace::SettingsPageInputs> settings;
    TestPage<workspace::CloudSyncPageInputs> cloudSync;
    TestPage<workspace::CloudUsagePageInputs> usage;
    TestPage<workspace::ControlDevicesPageInputs> devices;
    TestPage<workspace::ControlProfilesPageInputs> profiles;
    TestPage<workspace::ProfileEditorPageInputs, std::optional<cloud::LocalProfile>> editor;
    // Answers of the download question, in order; each call takes the next one.
    std::deque<std::optional<bool>> downloadAnswers;
    int downloadQuestions = 0;
    int focusReleases = 0;

    workspace::WorkspaceUi attach(WorkspaceFixture& f)
    {
        auto ui = f.ui();
        ui.pages.trustedDevices = trusted.hook();
        ui.pages.settings = settings.hook();
        ui.pages.cloudSync = cloudSync.hook();
        ui.pages.cloudUsage = usage.hook();
        ui.pages.controlDevices = devices.hook();
        ui.pages.controlProfiles = profiles.hook();
        ui.pages.profileEditor = editor.hook();
        ui.pages.downloadsDialog = [this]() -> QCoro::Task<std::optional<bool>> {
            ++downloadQuestions;
            std::optional<bool> answer;
            if (!downloadAnswers.empty()) {
                answer = downloadAnswers.front();
                downloadAnswers.pop_front();
            }
            co_return answer;
        };
        ui.releaseFocus = [this]() { ++focusReleases; };
        return ui;
    }
};

// The workspace fixture with the fake document service and test pages.
struct PagesFixture : WorkspaceFixture {
    FakeDocumentService documents{accounts};
    TestPages pages;

    // The workspace goes before the pages and the document service it refers to.
    ~PagesFixture()
    {
        ws.reset();
        pumpFor(std::chrono::milliseconds(20));
    }

    // The account page's deletion, when given.
    std::function<QCoro::Task<void>(std::string)> onDeleteAccount;

    WorkspaceState& open(bool offline = false, std::function<void(workspace::WorkspaceServices&)> adjust = {})
    {
        auto s = services();
        s.cloud = documents.settings();
        if (adjust)
            adjust(s);
        auto p = page(offline);
        p.onDeleteAccount = onDeleteAccount;
        ws = std::make_unique<WorkspaceState>(std::move(p), std::move(s));
        ws->setUi(pages.attach(*this));
        ws->attach(&tray, &exit);
        settle(*ws);
        return *ws;
    }

    // Lets the first loads of a workspace (profile, preferences, control settings) end.
    void settle(WorkspaceState& ws)
    {
        pumpUntil([&] { return !ws.profileLoading(); });
        runTask(ws.autoCloudLoaded());
        runTask(ws.controlSettingsLoaded());
    }

    std::string prefix() const { return api.persistenceKey(); }

    std::size_t cloudRequests() const
    {
        using Kind = FakeDocumentService::RequestKind;
        return documents.requestsOf(Kind::get).size() + documents.requestsOf(Kind::list).size()
               + documents.requestsOf(Kind::commit).size();
    }

    // A phone paired through the approval dialog, remembered when asked.
    std::unique_ptr<phonesim::PhoneSim> pairPhone(WorkspaceState& ws, bool remember = false,
                                                  std::string name = "Test Phone")
    {
        phonesim::PhoneSimOptions options;
        options.port = ws.host()->port();
        options.hostFingerprint = ws.host()->identity().fingerprint();
        options.identity = phonesim::PhoneIdentity::shared(0);
        options.name = std::move(name);
        options.token = accounts.issueIdToken(ownerUid);
        options.uid = ownerUid;
        options.scope = api.persistenceKey();
        options.clock = &clock;
        auto phone = std::make_unique<phonesim::PhoneSim>(options);
        runTask(phone->connect());
        phonesim::HelloOptions hello;
        hello.code = ws.host()->invite().code();
        phone->sendHello(hello);
        EXPECT_TRUE(pumpUntil([&] { return !dialogs.empty(); }));
        if (dialogs.empty())
            return phone;
        auto [request, answer] = dialogs.front();
        dialogs.pop_front();
        if (remember && request.remember)
            request.remember();
        answer.resolve(true);
        return phone;
    }
};

ControlProfile sampleProfile(std::string name = "Oyun")
{
    MouseSettings::Changes mouse;
    mouse.pointerSpeed = 1.5;
    mouse.reverseScroll = true;
    return ControlProfile(newControlProfileId(), name, MouseSettings().copyWith(mouse), TextKeyboardLayout::englishQ,
                          KeyboardAppearance::contrast, SoundPreferences(ControlSound::soft, ControlSound::soft, 0.5, 0.75),
                          GamepadPreferences());
}

// Each page that the workspace opens refuses to open under the flags its guard names, and only
// under those: a page, a start, an approval dialog, the first profile load.
TEST(WorkspacePages, OpenersRunOnlyWhenTheirGuardsAllow)
{
    enum class Blocker { none, pageOpen, busy, approving, profileLoading };
    enum class Opener { trustedPhones, settings, controlProfiles, editProfile };
    struct Case {
        Opener opener;
        Blocker blocker;
        bool opens;
    };
    const Case cases[] = {
        {Opener::trustedPhones, Blocker::none, true},         {Opener::trustedPhones, Blocker::pageOpen, false},
        {Opener::trustedPhones, Blocker::busy, false},        {Opener::trustedPhones, Blocker::approving, false},
        {Opener::trustedPhones, Blocker::profileLoading, true},

        {Opener::settings, Blocker::none, true},              {Opener::settings, Blocker::pageOpen, false},
        {Opener::settings, Blocker::busy, false},             {Opener::settings, Blocker::approving, false},
        {Opener::settings, Blocker::profileLoading, false},

        {Opener::controlProfiles, Blocker::none, true},       {Opener::controlProfiles, Blocker::pageOpen, false},
        {Opener::controlProfiles, Blocker::busy, false},      {Opener::controlProfiles, Blocker::approving, true},
        {Opener::controlProfiles, Blocker::profileLoading, true},

        {Opener::editProfile, Blocker::none, true},           {Opener::editProfile, Blocker::pageOpen, false},
        {Opener::editProfile, Blocker::busy, false},          {Opener::editProfile, Blocker::approving, false},
        {Opener::editProfile, Blocker::profileLoading, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "opener " << int(c.opener) << ", blocker " << int(c.blocker));
        PagesFixture f;
        const std::string profileKey = [&] {
            ControlSettingsVault vault(f.store, f.prefix(), f.ownerUid);
            return cloud::LocalProfileStore(vault, f.prefix(), f.ownerUid).key();
        }();
        if (c.blocker == Blocker::profileLoading)
            f.store.holdNext(StoreOp::read, profileKey);
        auto& ws = f.make(false, 0, [&](workspace::WorkspaceServices& s) { s.cloud = f.documents.settings(); });
        ws.setUi(f.pages.attach(f));
        if (c.blocker == Blocker::profileLoading) {
            ASSERT_TRUE(pumpUntil([&] { return f.store.heldCount() == 1; }));
            ASSERT_TRUE(ws.profileLoading());
        } else {
            f.settle(ws);
        }

        SharedResult<void> account;
        std::optional<QCoro::Task<void>> start;
        std::optional<QCoro::Task<bool>> approval;
        switch (c.blocker) {
        case Blocker::pageOpen:
            ws.setPageOpen(true);
            break;
        case Blocker::busy:
            f.account = [&]() -> QCoro::Task<auth::AccountSession> {
                co_await account;
                co_return f.ownerSession();
            };
            start.emplace(ws.startHost());
            ASSERT_TRUE(ws.busy());
            break;
        case Blocker::approving:
            approval.emplace(ws.approve(lan::PairRequest{}));
            ASSERT_TRUE(ws.approving());
            break;
        default:
            break;
        }

        int opened = 0;
        switch (c.opener) {
        case Opener::trustedPhones: {
            auto task = ws.openTrustedPhones();
            pumpUntil([&] { return f.pages.trusted.opens > 0; }, std::chrono::milliseconds(300));
            opened = f.pages.trusted.opens;
            if (f.pages.trusted.isOpen()) {
                EXPECT_TRUE(ws.pageOpen());
                f.pages.trusted.close();
            }
            runTask(std::move(task));
            break;
        }
        case Opener::settings: {
            auto task = ws.openSettings();
            opened = f.pages.settings.opens;
            if (f.pages.settings.isOpen()) {
                EXPECT_TRUE(ws.pageOpen());
                EXPECT_FALSE(runTask(ws.approve(lan::PairRequest{}))) << "no approval while a page is open";
                f.pages.settings.close();
            }
            runTask(std::move(task));
            break;
        }
        case Opener::controlProfiles: {
            auto task = ws.openControlProfiles();
            pumpUntil([&] { return f.pages.profiles.opens > 0; }, std::chrono::milliseconds(300));
            opened = f.pages.profiles.opens;
            if (f.pages.profiles.isOpen()) {
                EXPECT_EQ(f.pages.focusReleases, 1);
                f.pages.profiles.close();
            }
            runTask(std::move(task));
            break;
        }
        case Opener::editProfile: {
            auto task = ws.editProfile();
            opened = f.pages.editor.opens;
            if (f.pages.editor.isOpen())
                f.pages.editor.close(std::nullopt);
            runTask(std::move(task));
            break;
        }
        }
        EXPECT_EQ(opened, c.opens ? 1 : 0);
        if (c.blocker != Blocker::pageOpen) {
            EXPECT_FALSE(ws.pageOpen()) << "the flag is cleared when the page leaves";
        }

        account.resolve();
        if (start)
            runTask(std::move(*start));
        if (approval) {
            f.dialogs.front().second.resolve(false);
            runTask(std::move(*approval));
        }
        f.store.releaseHeld(true);
    }
}

// While a page of the workspace is open the listener does not start; the settings page is given
// the workspace's own callbacks and the account page's values.
TEST(WorkspacePages, SettingsPageGetsTheAccountsValuesAndBlocksTheStart)
{
    PagesFixture f;
    auto& ws = f.open();
    auto settings = ws.openSettings();
    ASSERT_TRUE(f.pages.settings.isOpen());
    const auto& in = *f.pages.settings.inputs;
    EXPECT_EQ(in.email, f.ownerEmail);
    EXPECT_TRUE(in.cloudData);
    EXPECT_FALSE(in.hasGoogle);
    EXPECT_FALSE(in.deleteAccount) << "the account page offered no deletion";
    EXPECT_TRUE(in.resetDevice && in.resetIdentity && in.openCloudSync && in.beforeDownloads);
    EXPECT_EQ(in.diagnostics.get(), &ws.diagnostics());

    f.start();
    EXPECT_EQ(ws.host(), nullptr) << "no start while the settings page is open";
    f.pages.settings.close();
    runTask(std::move(settings));
    f.start();
    EXPECT_TRUE(ws.running());

    // Offline, the online-only callbacks are not given.
    PagesFixture offline;
    auto& off = offline.open(true);
    auto offSettings = off.openSettings();
    ASSERT_TRUE(offline.pages.settings.isOpen());
    EXPECT_FALSE(offline.pages.settings.inputs->linkGoogle);
    EXPECT_FALSE(offline.pages.settings.inputs->passwordReset);
    offline.pages.settings.close();
    runTask(std::move(offSettings));
}

// The download guard: true at once without a listener or without an active phone; otherwise the
// question decides, and "Duraklat ve aç" pauses control (the held key is let go, the phone's
// epoch changes) before the page opens; a pause that fails keeps the page closed with a notice.
TEST(WorkspacePages, DownloadGuard)
{
    enum class Setup { noListener, noActivePhone, activePhone };
    struct Case {
        const char* name;
        Setup setup;
        std::optional<bool> answer;
        bool refuseRelease;
        bool expected;
        bool asked;
        bool paused;
    };
    const Case cases[] = {
        {"no listener", Setup::noListener, std::nullopt, false, true, false, false},
        {"no active phone", Setup::noActivePhone, std::nullopt, false, true, false, false},
        {"cancel", Setup::activePhone, false, false, false, true, false},
        {"dismissed", Setup::activePhone, std::nullopt, false, false, true, false},
        {"pause and open", Setup::activePhone, true, false, true, true, true},
        {"pause fails", Setup::activePhone, true, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PagesFixture f;
        auto& ws = f.open();
        std::unique_ptr<phonesim::PhoneSim> phone;
        std::string epoch;
        if (c.setup != Setup::noListener) {
            f.start();
            ASSERT_TRUE(ws.running());
            phone = f.pairPhone(ws);
            ASSERT_TRUE(nextLine(*phone, "welcome", 10000));
            if (c.setup == Setup::activePhone) {
                phone->activate("keyboard");
                ASSERT_TRUE(nextLine(*phone, "activated"));
                epoch = phone->epoch();
                phone->key("A", true);
                ASSERT_TRUE(pumpUntil([&] { return !f.port.log().empty(); }));
                ASSERT_EQ(f.port.log().back(), "key 65 down");
            }
        }
        if (c.refuseRelease) {
            // The system refuses the release while the key still reads as down.
            f.port.held.insert(0x41);
            f.port.refuse = RecordingInputPort::refusing("key 65 up");
        }
        f.pages.downloadAnswers.push_back(c.answer);
        EXPECT_EQ(runTask(ws.beforeDownloads()), c.expected);
        EXPECT_EQ(f.pages.downloadQuestions, c.asked ? 1 : 0);
        if (c.setup == Setup::activePhone && !c.refuseRelease) {
            EXPECT_EQ(ws.host()->inputPaused(), c.paused);
            const bool released = f.port.log().back() == "key 65 up";
            EXPECT_EQ(released, c.paused) << "the held key is let go only when pausing";
            if (c.paused) {
                const auto suspended = nextLine(*phone, "suspended");
                ASSERT_TRUE(suspended);
                EXPECT_EQ((*suspended)["reason"], "host_paused");
                EXPECT_NE((*suspended)["epoch"], epoch);
            }
        }
        const std::vector<std::string> notices =
            c.refuseRelease ? std::vector<std::string>{text::kPauseFailed} : std::vector<std::string>{};
        EXPECT_EQ(f.snackBars, notices);
    }

    // Gone or exiting: false without asking.
    PagesFixture f;
    auto& ws = f.open();
    f.start();
    auto guard = [&]() {
        auto page = ws.openSettings();
        auto before = f.pages.settings.inputs->beforeDownloads;
        f.pages.settings.close();
        runTask(std::move(page));
        return before;
    }();
    f.ws.reset();
    EXPECT_FALSE(runTask(guard()));
    EXPECT_EQ(f.pages.downloadQuestions, 0);
}

// With only the statistics preference on, the automatic sync is enabled and its runs report
// "current" without a single request to the document service; with the profile preference on, a
// run does reach it.
TEST(WorkspaceAutoCloud, StatisticsOnlyRunsWithoutTheCloud)
{
    struct Case {
        const char* name;
        bool profile;
        bool usage;
        bool enabled;
        bool contactsCloud;
    };
    const Case cases[] = {
        {"both off", false, false, false, false},
        {"statistics only", false, true, true, false},
        {"profile sync", true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PagesFixture f;
        runTask(cloud::CloudAutoPreferences(f.store, f.prefix(), f.ownerUid).save(c.profile));
        runTask(cloud::CloudAutoPreferences(f.store, f.prefix(), f.ownerUid, true).save(c.usage));
        auto& ws = f.open();
        EXPECT_EQ(ws.profileAutoSync(), c.profile);
        EXPECT_EQ(ws.usageAutoSync(), c.usage);
        ASSERT_NE(ws.autoCloud(), nullptr);
        EXPECT_EQ(ws.autoCloud()->enabled(), c.enabled);
        EXPECT_EQ(ws.cloudSync() != nullptr, c.profile);
        f.advance(3 * kMicrosPerSecond);
        if (c.enabled) {
            EXPECT_TRUE(pumpUntil([&] { return ws.autoCloudState() == cloud::CloudAutoState::current; }))
                << cloud::cloudAutoStateName(ws.autoCloudState());
        } else {
            EXPECT_EQ(ws.autoCloudState(), cloud::CloudAutoState::off);
        }
        EXPECT_EQ(f.cloudRequests() > 0, c.contactsCloud);
    }
}

// The automatic sync holds back while a page is open, while the app is in the background and
// offline; coming back to the foreground re-arms it.
TEST(WorkspaceAutoCloud, RunsOnlyInTheForegroundWithNoPageOpen)
{
    enum class Hold { none, pageOpen, background, offline };
    struct Case {
        const char* name;
        Hold hold;
        bool runs;
    };
    const Case cases[] = {
        {"nothing holds it", Hold::none, true},
        {"a page is open", Hold::pageOpen, false},
        {"in the background", Hold::background, false},
        {"offline", Hold::offline, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PagesFixture f;
        runTask(cloud::CloudAutoPreferences(f.store, f.prefix(), f.ownerUid).save(true));
        auto& ws = f.open(c.hold == Hold::offline);
        if (c.hold == Hold::pageOpen)
            ws.setPageOpen(true);
        if (c.hold == Hold::background)
            ws.lifecycleChanged(workspace::AppLifecycleState::hidden);
        f.advance(3 * kMicrosPerSecond);
        // A run reaches the fake service over real HTTP: waited for when it is due; otherwise a
        // moment in which a wrongly started one would arrive.
        if (c.runs)
            EXPECT_TRUE(pumpUntil([&] { return f.cloudRequests() > 0; })) << "the automatic run never asked the cloud";
        else
            pumpFor(std::chrono::milliseconds(300));
        EXPECT_EQ(f.cloudRequests() > 0, c.runs);
        if (c.hold == Hold::background) {
            ws.lifecycleChanged(workspace::AppLifecycleState::resumed);
            f.advance(3 * kMicrosPerSecond);
            EXPECT_TRUE(pumpUntil([&] { return ws.autoCloudState() == cloud::CloudAutoState::current; }))
                << "back in the foreground it runs";
        }
    }
}

// An unreadable preference counts as off and leaves its warning (the statistics one wins); turning
// the profile sync on from the cloud sync page saves it, clears the warning, builds a fresh profile
// sync and enables the automatic sync; turning it off disables it and closes that sync.
TEST(WorkspaceAutoCloud, PreferencesAndTheirWarnings)
{
    struct Case {
        const char* name;
        bool profileBroken;
        bool usageBroken;
        std::optional<std::string> warning;
    };
    const Case cases[] = {
        {"readable", false, false, std::nullopt},
        {"profile unreadable", true, false, text::kProfilePreferenceUnreadable},
        {"both unreadable", true, true, text::kUsagePreferenceUnreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PagesFixture f;
        const cloud::CloudAutoPreferences profile(f.store, f.prefix(), f.ownerUid);
        const cloud::CloudAutoPreferences usage(f.store, f.prefix(), f.ownerUid, true);
        if (c.profileBroken)
            f.store.set(profile.key(), R"({"v":1,"enabled":"yes"})");
        if (c.usageBroken)
            f.store.set(usage.key(), "not json");
        auto& ws = f.open();
        EXPECT_EQ(ws.cloudWarning(), c.warning);
        EXPECT_FALSE(ws.profileAutoSync());
        EXPECT_FALSE(ws.autoCloud()->enabled());

        auto settings = ws.openSettings();
        auto cloudSync = f.pages.settings.inputs->openCloudSync();
        ASSERT_TRUE(pumpUntil([&] { return f.pages.cloudSync.isOpen(); }));
        EXPECT_EQ(f.pages.cloudSync.inputs->warning, c.warning);
        EXPECT_EQ(f.pages.cloudSync.inputs->uid, f.ownerUid);

        runTask(f.pages.cloudSync.inputs->setAutoSync(true));
        EXPECT_EQ(f.store.value(profile.key()), std::optional<std::string>(R"({"v":1,"enabled":true})"));
        EXPECT_TRUE(ws.profileAutoSync());
        EXPECT_EQ(ws.cloudWarning(), std::nullopt);
        const auto first = ws.cloudSync();
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(ws.autoCloud()->enabled());
        runTask(f.pages.cloudSync.inputs->setAutoSync(true));
        EXPECT_NE(ws.cloudSync(), first) << "a fresh profile sync for every start";

        runTask(f.pages.cloudSync.inputs->setAutoSync(false));
        EXPECT_FALSE(ws.autoCloud()->enabled());
        EXPECT_EQ(ws.cloudSync(), nullptr);

        // A failed save changes nothing else.
        f.store.fail({StoreOp::write, profile.key()});
        EXPECT_ANY_THROW(runTask(f.pages.cloudSync.inputs->setAutoSync(true)));
        EXPECT_FALSE(ws.profileAutoSync());
        EXPECT_FALSE(ws.autoCloud()->enabled());
        f.store.clearFailures();

        f.pages.cloudSync.close();
        runTask(std::move(cloudSync));
        EXPECT_TRUE(f.pages.cloudSync.inputs->store->isClosed()) << "the page's sync was shut down with its store";
        f.pages.settings.close();
        runTask(std::move(settings));
    }
}

// The pages opened inside the settings page: the phone-settings manager and the statistics page
// each open once at a time, restore the page flag they found (the settings page is still open),
// and close the cloud objects made for them when they leave.
TEST(WorkspacePages, InnerPagesRestoreTheFlagAndCloseTheirCloudObjects)
{
    PagesFixture f;
    auto& ws = f.open();
    f.start();
    ws.host()->setHostName("unchanged");
    auto settings = ws.openSettings();
    auto cloudSync = f.pages.settings.inputs->openCloudSync();
    ASSERT_TRUE(pumpUntil([&] { return f.pages.cloudSync.isOpen(); }));
    const auto syncPage = *f.pages.cloudSync.inputs;

    auto devices = syncPage.openControlDevices();
    ASSERT_TRUE(f.pages.devices.isOpen());
    EXPECT_TRUE(ws.devicesPageOpen());
    EXPECT_TRUE(ws.pageOpen());
    runTask(syncPage.openControlDevices());
    EXPECT_EQ(f.pages.devices.opens, 1) << "a second manager does not open";
    const auto& in = *f.pages.devices.inputs;
    EXPECT_TRUE(in.online);
    EXPECT_EQ(in.hostDisplayName, "test-pc");
    EXPECT_NE(in.player, nullptr);
    EXPECT_FALSE(in.sync->isClosed());
    const auto deviceSync = in.sync;
    f.pages.devices.close();
    runTask(std::move(devices));
    EXPECT_TRUE(deviceSync->isClosed());
    EXPECT_FALSE(ws.devicesPageOpen());
    EXPECT_TRUE(ws.pageOpen()) << "the settings page is still open";

    auto usage = syncPage.openCloudUsage();
    ASSERT_TRUE(pumpUntil([&] { return f.pages.usage.isOpen(); }));
    EXPECT_TRUE(ws.usagePageOpen());
    runTask(syncPage.openCloudUsage());
    EXPECT_EQ(f.pages.usage.opens, 1);
    const auto usageStore = f.pages.usage.inputs->store;
    f.pages.usage.close();
    runTask(std::move(usage));
    EXPECT_TRUE(usageStore->isClosed());
    EXPECT_FALSE(ws.usagePageOpen());
    EXPECT_TRUE(ws.pageOpen());

    f.pages.cloudSync.close();
    runTask(std::move(cloudSync));
    f.pages.settings.close();
    runTask(std::move(settings));
    EXPECT_FALSE(ws.pageOpen());
}

// The cloud sync page's profile sync that cannot finish its shutdown: the page's return fails after
// 10 s of virtual time, and the account deletion waits at most 10 s for it too, fails without
// deleting anything and restarts the automatic sync.
TEST(WorkspaceAutoCloud, ShutdownLimitOfTenSeconds)
{
    PagesFixture f;
    runTask(cloud::CloudAutoPreferences(f.store, f.prefix(), f.ownerUid).save(true));
    int deletions = 0;
    f.onDeleteAccount = [&](std::string) -> QCoro::Task<void> {
        ++deletions;
        co_return;
    };
    auto& w = f.open();
    ASSERT_TRUE(w.autoCloud()->enabled());

    auto settings = w.openSettings();
    auto cloudSync = f.pages.settings.inputs->openCloudSync();
    ASSERT_TRUE(pumpUntil([&] { return f.pages.cloudSync.isOpen(); }));
    // The page synchronises; its first read of a local record is held, so the sync cannot end.
    f.store.holdNext(StoreOp::read);
    auto run = f.pages.cloudSync.inputs->sync->synchronize();
    ASSERT_TRUE(pumpUntil([&] { return f.store.heldCount() > 0 || run.isReady(); }));
    ASSERT_FALSE(run.isReady());

    f.pages.cloudSync.close();
    f.advance(9 * kMicrosPerSecond, 500'000);
    EXPECT_FALSE(cloudSync.isReady()) << "still within the limit";
    f.advance(kMicrosPerSecond + 100'000, 100'000);
    ASSERT_TRUE(pumpUntil([&] { return cloudSync.isReady(); }));
    EXPECT_THROW(runTask(std::move(cloudSync)), TimeoutError);

    auto deletion = f.pages.settings.inputs->deleteAccount("owner-password-123");
    ASSERT_TRUE(pumpUntil([&] { return !w.autoCloud()->enabled(); }));
    f.advance(9 * kMicrosPerSecond, 500'000);
    EXPECT_FALSE(deletion.isReady());
    f.advance(kMicrosPerSecond + 100'000, 100'000);
    ASSERT_TRUE(pumpUntil([&] { return deletion.isReady(); }));
    EXPECT_THROW(runTask(std::move(deletion)), TimeoutError);
    EXPECT_EQ(deletions, 0) << "nothing is deleted after the time-out";
    EXPECT_TRUE(w.autoCloud()->enabled()) << "the automatic sync runs again";
    EXPECT_NE(w.cloudSync(), nullptr);

    f.store.releaseHeld(true);
    try {
        runTask(std::move(run));
    } catch (...) {
    }
    f.pages.settings.close();
    runTask(std::move(settings));
}

// The deletion stops before anything when the previous control cannot be cleaned up; a deletion
// that goes through disconnects, stops the automatic sync and hands the password on.
TEST(WorkspacePages, DeletionOrder)
{
    class StuckSink final : public InputSink {
    public:
        void apply(const Frame&) override {}
        void release(const ControlSession&) override {}
        void releaseAll() override { throw InputFailure(); }
    };
    for (const bool stuck : {true, false}) {
        SCOPED_TRACE(stuck ? "stuck control" : "clean");
        PagesFixture f;
        runTask(cloud::CloudAutoPreferences(f.store, f.prefix(), f.ownerUid).save(true));
        std::vector<std::string> passwords;
        bool autoSyncWhileDeleting = true;
        WorkspaceState* current = nullptr;
        f.onDeleteAccount = [&](std::string password) -> QCoro::Task<void> {
            passwords.push_back(password);
            autoSyncWhileDeleting = current->autoCloud()->enabled();
            co_return;
        };
        current = &f.open(false, [&](workspace::WorkspaceServices& s) {
            if (stuck)
                s.inputSink = []() -> std::unique_ptr<InputSink> { return std::make_unique<StuckSink>(); };
        });
        f.start();
        ASSERT_TRUE(f.ws->running());

        auto settings = f.ws->openSettings();
        ASSERT_TRUE(f.pages.settings.inputs->deleteAccount);
        auto deletion = f.pages.settings.inputs->deleteAccount("owner-password-123");
        if (stuck) {
            EXPECT_THROW(runTask(std::move(deletion)), lan::HostInputCleanupPending);
            EXPECT_TRUE(passwords.empty());
        } else {
            runTask(std::move(deletion));
            EXPECT_EQ(passwords, std::vector<std::string>{"owner-password-123"});
            EXPECT_FALSE(autoSyncWhileDeleting) << "the automatic sync stops before the deletion";
        }
        EXPECT_TRUE(f.ws->autoCloud()->enabled()) << "the workspace is still here: the automatic sync runs";
        f.pages.settings.close();
        runTask(std::move(settings));
    }
}

// Revoking a remembered phone from the trusted phones page closes its line while the grant's write
// is still held.
TEST(WorkspacePages, RevokeClosesTheLineBeforeTheGrantIsWritten)
{
    PagesFixture f;
    auto& ws = f.open();
    f.start();
    auto phone = f.pairPhone(ws, true);
    ASSERT_TRUE(nextLine(*phone, "welcome", 10000));
    ASSERT_TRUE(pumpUntil([&] { return ws.host()->phones().size() == 1; }));

    auto page = ws.openTrustedPhones();
    ASSERT_TRUE(pumpUntil([&] { return f.pages.trusted.isOpen(); }));
    std::vector<lan::TrustedDeviceGrant> grants;
    ASSERT_TRUE(pumpUntil([&] {
        grants = runTask(f.pages.trusted.inputs->list());
        return !grants.empty();
    }));
    const std::string pin = grants[0].pin;
    EXPECT_EQ(pin, phone->identity().fingerprint());

    f.store.holdNext(StoreOp::write);
    auto revoke = f.pages.trusted.inputs->revoke(pin);
    ASSERT_TRUE(pumpUntil([&] { return f.store.heldCount() == 1; }));
    EXPECT_TRUE(lineClosed(*phone)) << "the line closes first";
    EXPECT_FALSE(revoke.isReady());
    EXPECT_TRUE(ws.host()->phones().empty());
    f.store.releaseHeld(true);
    runTask(std::move(revoke));
    grants = runTask(f.pages.trusted.inputs->list());
    const bool stillValid = std::any_of(grants.begin(), grants.end(), [&](const auto& g) {
        return g.pin == pin && !g.revoked;
    });
    EXPECT_FALSE(stillValid);

    f.pages.trusted.close();
    runTask(std::move(page));
    EXPECT_FALSE(ws.pageOpen());
    EXPECT_EQ(ws.error(), std::nullopt);

    // An identity that cannot be read keeps the page closed with the panel's message.
    PagesFixture broken;
    auto& other = broken.open();
    broken.store.fail({StoreOp::read, std::nullopt, -1});
    runTask(other.openTrustedPhones());
    EXPECT_EQ(broken.pages.trusted.opens, 0);
    EXPECT_EQ(other.error(), std::optional<std::string>(text::kTrustedDevicesFailed));
    EXPECT_FALSE(other.pageOpen());
}

// The trusted phones page lists the grants of the identity the next listener will use: after a
// connection identity reset that is a new one with no grants, although the stopped host still
// holds the old identity; after a computer label reset (which stops the host the same way) it is the
// same one, with its grants.
TEST(WorkspacePages, TrustedPhonesFollowTheIdentityTheNextListenerUses)
{
    struct Case {
        const char* name;
        bool resetIdentity;
        std::size_t grantsListed;
    } cases[] = {
        {"computer label reset", false, 1},
        {"identity reset", true, 0},
    };
    for (const auto& c : cases) {
        PagesFixture f;
        // The first identity is the shared one; one made after a reset is a new key pair.
        int made = 0;
        auto& ws = f.open(false, [&](workspace::WorkspaceServices& s) {
            s.identityGenerator = [&made]() -> QCoro::Task<lan::HostIdentity> {
                co_return ++made == 1 ? sharedHostIdentity()
                                      : lan::HostIdentity::generateAt(QDateTime::currentMSecsSinceEpoch());
            };
        });
        f.start();
        auto phone = f.pairPhone(ws, true);
        ASSERT_TRUE(nextLine(*phone, "welcome", 10000)) << c.name;
        const std::string oldFingerprint = ws.host()->identity().fingerprint();

        auto settings = ws.openSettings();
        ASSERT_TRUE(pumpUntil([&] { return f.pages.settings.isOpen(); })) << c.name;
        if (c.resetIdentity)
            runTask(f.pages.settings.inputs->resetIdentity());
        else
            runTask(f.pages.settings.inputs->resetDevice());
        f.pages.settings.close();
        runTask(std::move(settings));
        ASSERT_FALSE(ws.running()) << c.name;

        auto page = ws.openTrustedPhones();
        ASSERT_TRUE(pumpUntil([&] { return f.pages.trusted.isOpen(); })) << c.name;
        const auto grants = runTask(f.pages.trusted.inputs->list());
        EXPECT_EQ(grants.size(), c.grantsListed) << c.name;
        f.pages.trusted.close();
        runTask(std::move(page));
        EXPECT_EQ(ws.error(), std::nullopt) << c.name;

        // The next listener uses the identity the page listed for.
        runTask(ws.startHost());
        ASSERT_TRUE(ws.running()) << c.name;
        EXPECT_EQ(ws.host()->identity().fingerprint() == oldFingerprint, !c.resetIdentity) << c.name;
    }
}

// A nickname saved in the profile editor renames the computer for phones at once: the next welcome
// carries it, on the same listener.
TEST(WorkspacePages, RenameReachesTheNextWelcome)
{
    PagesFixture f;
    auto& ws = f.open();
    f.start();
    lan::LanHost* host = ws.host();
    EXPECT_EQ(host->hostName(), "test-pc");

    auto edit = ws.editProfile();
    ASSERT_TRUE(f.pages.editor.isOpen());
    auto& in = *f.pages.editor.inputs;
    const cloud::LocalProfile renamed("Salon", std::nullopt);
    ASSERT_TRUE(runTask(in.store->saveIfUnchanged(in.profile, renamed)));
    f.pages.editor.close(renamed);
    runTask(std::move(edit));
    EXPECT_EQ(ws.host(), host) << "no restart";
    EXPECT_EQ(host->hostName(), "Salon");
    EXPECT_EQ(ws.hostDisplayName(), "Salon");

    auto phone = f.pairPhone(ws);
    const auto welcome = nextLine(*phone, "welcome", 10000);
    ASSERT_TRUE(welcome);
    EXPECT_EQ((*welcome)["hostName"], "Salon");

    // A later workspace loads the nickname and starts under it.
    f.ws.reset();
    auto& next = f.open();
    EXPECT_EQ(next.profile().nickname(), "Salon");
    f.start();
    EXPECT_EQ(next.host()->hostName(), "Salon");
}

// "Mevcut" is the current settings: after the phone-settings manager applied a profile, and again
// in a later workspace over the same store (the in-memory settings are read back from the stores).
TEST(WorkspacePages, CurrentSnapshotCarriesAppliedSettingsAcrossARestart)
{
    PagesFixture f;
    auto& ws = f.open();
    const ControlProfile applied = sampleProfile();

    const auto openProfiles = [&f](WorkspaceState& w) {
        auto task = w.openControlProfiles();
        EXPECT_TRUE(pumpUntil([&] { return f.pages.profiles.isOpen(); }));
        const ControlProfile current = f.pages.profiles.inputs->current;
        EXPECT_NE(f.pages.profiles.inputs->store, nullptr);
        f.pages.profiles.close();
        runTask(std::move(task));
        return current;
    };
    const ControlProfile before = openProfiles(ws);
    EXPECT_EQ(before.name(), "Mevcut");
    EXPECT_EQ(before.id(), std::string(32, '0'));
    EXPECT_EQ(before.mouse(), MouseSettings());
    EXPECT_EQ(before.layout(), TextKeyboardLayout::turkishQ);

    auto settings = ws.openSettings();
    auto cloudSync = f.pages.settings.inputs->openCloudSync();
    ASSERT_TRUE(pumpUntil([&] { return f.pages.cloudSync.isOpen(); }));
    auto devices = f.pages.cloudSync.inputs->openControlDevices();
    ASSERT_TRUE(f.pages.devices.isOpen());
    runTask(f.pages.devices.inputs->apply(applied));
    const ControlProfile phoneSettings = runTask(f.pages.devices.inputs->currentSnapshot());
    EXPECT_EQ(phoneSettings.name(), "Telefon ayarları");
    EXPECT_EQ(phoneSettings.mouse(), applied.mouse());
    EXPECT_EQ(phoneSettings.sounds(), applied.sounds());
    const auto apply = f.pages.devices.inputs->apply;
    const auto snapshot = f.pages.devices.inputs->currentSnapshot;
    f.pages.devices.close();
    runTask(std::move(devices));
    f.pages.cloudSync.close();
    runTask(std::move(cloudSync));
    f.pages.settings.close();
    runTask(std::move(settings));

    const auto expectApplied = [&](const ControlProfile& current) {
        EXPECT_EQ(current.name(), "Mevcut");
        EXPECT_EQ(current.mouse(), applied.mouse());
        EXPECT_EQ(current.layout(), applied.layout());
        EXPECT_EQ(current.appearance(), applied.appearance());
        EXPECT_EQ(current.sounds(), applied.sounds());
        EXPECT_EQ(current.gamepad(), applied.gamepad());
    };
    expectApplied(openProfiles(ws));

    f.ws.reset();
    EXPECT_THROW(runTask(apply(applied)), cloud::CloudFailure) << "a page callback after disposal";
    EXPECT_THROW(runTask(snapshot()), cloud::CloudFailure);
    auto& restarted = f.open();
    expectApplied(openProfiles(restarted));

    // An unreadable stored layout keeps its default, the rest still load.
    f.ws.reset();
    ControlSettingsVault vault(f.store, f.prefix(), f.ownerUid);
    std::string record = *f.store.value(vault.key());
    const auto at = record.find("englishQ");
    ASSERT_NE(at, std::string::npos);
    record.replace(at, 8, "dvorak__");
    f.store.set(vault.key(), record);
    auto& damaged = f.open();
    const ControlProfile partly = openProfiles(damaged);
    EXPECT_EQ(partly.layout(), TextKeyboardLayout::turkishQ);
    EXPECT_EQ(partly.appearance(), applied.appearance());
    EXPECT_EQ(partly.mouse(), applied.mouse());
}

// A control profiles screen that fails to open leaves a notice and the settings unchanged.
TEST(WorkspacePages, ControlProfilesFailureLeavesANotice)
{
    PagesFixture f;
    auto& ws = f.open();
    f.pages.profiles.failOpen = true;
    runTask(ws.openControlProfiles());
    EXPECT_EQ(f.snackBars, std::vector<std::string>{text::kControlProfilesFailed});
    EXPECT_FALSE(ws.pageOpen());
}

} // namespace
} // namespace quenlo::test
