// The workspace's pages and its cloud hooks: the openers with their guards, the callbacks handed to
// the settings page and the pages it opens, the automatic cloud sync, the local profile and the
// in-memory control settings.
#include "workspace/workspace_state.h"

#include "auth/auth_failure.h"
#include "cloud/cloud_types.h"
#include "core/errors.h"
#include "core/json.h"
#include "lan/identity/trusted_device_store.h"
#include "workspace/workspace_tasks.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace quenlo::workspace {

using detail::settleAllWithin;
using detail::shareTask;

namespace {

constexpr const char* kShutdownTimeout = "cloud_shutdown_timeout";

[[noreturn]] void failClosed()
{
    throw cloud::CloudFailure(cloud::CloudFailureCode::closed);
}

// {"v":1,"<member>":"<name>"} exactly, as the control-settings vault writes the keyboard records.
std::optional<std::string> choiceRecord(const std::string& text, const char* member)
{
    const Json value = parseJsonStrict(text);
    if (!value.is_object() || value.size() != 2 || !value.contains("v") || !value.contains(member))
        return std::nullopt;
    const Json& version = value["v"];
    if (!version.is_number_integer() || version.get<std::int64_t>() != 1 || !value[member].is_string())
        return std::nullopt;
    return value[member].get<std::string>();
}

// A callback a page holds into the workspace: once the workspace is gone it fails "closed" and
// reaches nothing (a page may call after the workspace closed).
template <typename R, typename... Args>
std::function<QCoro::Task<R>(Args...)> whileAlive(WorkspaceState* self, std::weak_ptr<bool> alive,
                                                  QCoro::Task<R> (WorkspaceState::*method)(Args...))
{
    return [self, alive = std::move(alive), method](Args... args) -> QCoro::Task<R> {
        const auto still = alive.lock();
        if (!still || !*still)
            failClosed();
        auto call = (self->*method)(std::move(args)...);
        co_return co_await std::move(call);
    };
}

} // namespace

void WorkspaceState::checkNotClosed() const
{
    if (!*alive_ || disposed_)
        failClosed();
}

void WorkspaceState::snack(const std::string& turkish, const std::vector<std::string>& values)
{
    if (disposed_)
        return;
    if (ui_.snackBarWithValues)
        ui_.snackBarWithValues(turkish, values);
    else if (ui_.snackBar)
        ui_.snackBar(turkish);
}

void WorkspaceState::setPageOpen(bool open)
{
    pageOpen_ = open;
    redraw();
}

void WorkspaceState::lifecycleChanged(AppLifecycleState state)
{
    lifecycle_ = state;
    if (state == AppLifecycleState::resumed)
        resumeAutoCloud();
}

void WorkspaceState::resumeAutoCloud()
{
    if (autoCloud_ && !disposed_)
        autoCloud_->resume();
}

void WorkspaceState::renameHost()
{
    if (lan::LanHost* h = host())
        h->setHostName(hostDisplayName());
}

ControlProfile WorkspaceState::snapshotProfile(const char* name, const MouseSettings& mouse,
                                               const GamepadPreferences& gamepad) const
{
    return ControlProfile(kSnapshotProfileId, name, mouse, current_.layout, current_.appearance, current_.sounds,
                          gamepad);
}

// ---- the local profile and the in-memory control settings

QCoro::Task<void> WorkspaceState::loadProfile()
{
    auto alive = alive_;
    try {
        auto load = profileStore_->load();
        cloud::LocalProfile loaded = co_await std::move(load);
        if (*alive && !disposed_) {
            profile_ = std::move(loaded);
            try {
                renameHost();
            } catch (...) {
            }
        }
    } catch (...) {
        // The previous profile stays.
    }
    if (*alive && !disposed_) {
        profileLoading_ = false;
        redraw();
    }
}

// Each of the four keeps its default when nothing is stored or its record cannot be read; a
// profile applied meanwhile wins over what was read.
QCoro::Task<void> WorkspaceState::loadControlSettings()
{
    auto alive = alive_;
    SharedResult<void> done = controlSettingsLoading_;
    const std::uint64_t applied = settingsApplied_;
    ControlSettingsSnapshot loaded;
    try {
        auto load = mouseStore_->load();
        loaded.mouse = co_await std::move(load);
    } catch (...) {
    }
    const std::array<std::string, 5> fields = *alive ? controlSettings_->fields() : std::array<std::string, 5>{};
    if (*alive) {
        try {
            auto read = controlSettings_->read(fields[1]);
            const auto text = co_await std::move(read);
            if (text)
                if (const auto name = choiceRecord(*text, "layout"))
                    loaded.layout = textKeyboardLayoutNamed(*name).value_or(loaded.layout);
        } catch (...) {
        }
    }
    if (*alive) {
        try {
            auto read = controlSettings_->read(fields[2]);
            const auto text = co_await std::move(read);
            if (text)
                if (const auto name = choiceRecord(*text, "theme"))
                    loaded.appearance = keyboardAppearanceNamed(*name).value_or(loaded.appearance);
        } catch (...) {
        }
    }
    if (*alive) {
        try {
            auto read = controlSettings_->read(fields[3]);
            const auto text = co_await std::move(read);
            if (text)
                loaded.sounds = SoundPreferences::decode(*text);
        } catch (...) {
        }
    }
    if (*alive && settingsApplied_ == applied)
        current_ = loaded;
    done.resolve();
}

QCoro::Task<void> WorkspaceState::controlSettingsLoaded()
{
    const SharedResult<void> loading = controlSettingsLoading_;
    co_await loading;
}

QCoro::Task<void> WorkspaceState::autoCloudLoaded()
{
    const SharedResult<void> loading = autoCloudLoading_;
    co_await loading;
}

// ---- pages opened from the workspace

QCoro::Task<void> WorkspaceState::openTrustedPhones()
{
    // 1.
    if (pageOpen_ || approving_ || busy_ || disposed_ || !ui_.pages.trustedDevices)
        co_return;
    auto alive = alive_;
    pageOpen_ = true;
    redraw();
    try {
        // 2. The identity of a listening host; a stopped one may hold an identity that a reset has
        // since removed, so then the store says which identity the next listener will use.
        std::optional<lan::HostIdentity> identity;
        if (lan::LanHost* h = host(); h && running()) {
            identity = h->identity();
        } else {
            auto load = hostIdentityStore_->loadOrCreate();
            identity = co_await std::move(load);
        }
        if (!*alive || disposed_)
            co_return;
        // 3.
        auto store = std::make_shared<lan::TrustedDeviceStore>(trustStore(*identity));
        // 4.
        TrustedDevicesPageInputs inputs;
        // Each call holds the store in its own frame: the page may drop its callbacks while a call
        // is still running.
        inputs.list = [store]() -> QCoro::Task<std::vector<lan::TrustedDeviceGrant>> {
            const auto held = store;
            auto list = held->list();
            co_return co_await std::move(list);
        };
        std::weak_ptr<bool> weakAlive = alive_;
        inputs.revoke = [this, weakAlive, store](std::string pin) -> QCoro::Task<void> {
            const auto still = weakAlive.lock();
            if (!still || !*still || disposed_)
                failClosed();
            const auto held = store;
            // The phone's lines close before its grant is marked revoked.
            if (lan::LanHost* h = host())
                h->disconnectTrustedDevice(pin);
            auto revoke = held->revoke(pin);
            co_await std::move(revoke);
        };
        auto page = ui_.pages.trustedDevices(std::move(inputs));
        co_await std::move(page);
    } catch (...) {
        // 5.
        if (*alive && !disposed_)
            error_ = text::kTrustedDevicesFailed;
    }
    // 6.
    if (*alive && !disposed_) {
        pageOpen_ = false;
        redraw();
    }
}

SettingsPageInputs WorkspaceState::settingsInputs()
{
    // The theme and the account as they are now, not as they were when the workspace was built.
    const WorkspacePage now = page_.current ? page_.current() : page_;
    std::weak_ptr<bool> weakAlive = alive_;
    const auto live = [weakAlive]() {
        const auto still = weakAlive.lock();
        return still && *still;
    };
    SettingsPageInputs in;
    in.themeMode = now.themeMode;
    in.onThemeChanged = now.onThemeChanged;
    if (page_.onDeleteAccount)
        in.deleteAccount = whileAlive(this, weakAlive, &WorkspaceState::deleteAccount);
    in.themeWarning = now.themeWarning;
    in.resetDevice = whileAlive(this, weakAlive, &WorkspaceState::resetDevice);
    in.resetIdentity = whileAlive(this, weakAlive, &WorkspaceState::resetIdentity);
    in.providerLabel = now.providerLabel;
    in.cloudData = true;
    in.openCloudSync = whileAlive(this, weakAlive, &WorkspaceState::openCloudSync);
    in.diagnostics = diagnostics_;
    in.beforeDownloads = [this, live]() -> QCoro::Task<bool> {
        if (!live())
            co_return false;
        auto beforeDownloadsTask = beforeDownloads();
        co_return co_await std::move(beforeDownloadsTask);
    };
    if (!offline())
        in.linkGoogle = now.onLinkGoogle;
    const auto& providers = now.session.providers();
    in.hasGoogle = !page_.auth->googleProviderId().empty()
                   && std::find(providers.begin(), providers.end(), page_.auth->googleProviderId()) != providers.end();
    in.email = now.session.email();
    in.providers = providers;
    if (!offline())
        in.passwordReset = now.onPasswordReset;
    return in;
}

QCoro::Task<void> WorkspaceState::openSettings()
{
    // 1.
    if (busy_ || pageOpen_ || approving_ || profileLoading_ || disposed_ || !ui_.pages.settings)
        co_return;
    auto alive = alive_;
    // 2.
    pageOpen_ = true;
    client_->suspend();
    redraw();
    // 3., 4.
    std::exception_ptr failure;
    try {
        auto page = ui_.pages.settings(settingsInputs());
        co_await std::move(page);
    } catch (...) {
        failure = std::current_exception();
    }
    if (*alive) {
        pageOpen_ = false;
        if (!disposed_)
            changed();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> WorkspaceState::deleteAccount(std::string password)
{
    checkNotClosed();
    if (!page_.onDeleteAccount)
        throw StateError("account_deletion_unavailable");
    auto alive = alive_;
    client_->disconnect();
    // A previous control that cannot be cleaned up ends the deletion before anything is deleted.
    auto transitionStopTask = transitionStop();
    co_await std::move(transitionStopTask);
    if (!*alive || disposed_)
        failClosed();
    const std::shared_ptr<cloud::CloudProfileSync> remembered = cloudSync_;
    stopAutoCloud();
    std::exception_ptr failure;
    try {
        std::vector<SharedResult<void>> closing;
        if (remembered)
            closing.push_back(shareTask(remembered->shutdown()));
        if (cloudSyncClosing_)
            closing.push_back(*cloudSyncClosing_);
        if (deviceSyncClosing_)
            closing.push_back(*deviceSyncClosing_);
        auto settleAllWithinTask =
            settleAllWithin(clock_, std::move(closing), kCloudShutdownLimitMicros, kShutdownTimeout);
        co_await std::move(settleAllWithinTask);
        if (!*alive || disposed_)
            failClosed();
        auto remove = page_.onDeleteAccount;
        auto deletion = remove(std::move(password));
        co_await std::move(deletion);
    } catch (...) {
        failure = std::current_exception();
    }
    // The automatic sync runs again for an account that is still here.
    if (*alive && !disposed_ && (profileAutoSync_ || usageAutoSync_)) {
        auto restart = startAutoCloud();
        co_await std::move(restart);
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> WorkspaceState::resetDevice()
{
    return resetAfterStop([this] { return hostDeviceStore_->reset(); });
}

QCoro::Task<void> WorkspaceState::resetIdentity()
{
    return resetAfterStop([this] { return hostIdentityStore_->reset(); });
}

// A store the host reads from is reset only once the host (and any control it left) stopped.
QCoro::Task<void> WorkspaceState::resetAfterStop(std::function<QCoro::Task<void>()> reset)
{
    checkNotClosed();
    auto alive = alive_;
    auto transitionStopTask = transitionStop();
    co_await std::move(transitionStopTask);
    if (!*alive || disposed_)
        failClosed();
    auto resetTask = reset();
    co_await std::move(resetTask);
    if (*alive && !disposed_) {
        identityWarning_.reset();
        redraw();
    }
}

QCoro::Task<bool> WorkspaceState::beforeDownloads()
{
    // 1.
    if (!*alive_ || disposed_ || exiting())
        co_return false;
    // 2.
    if (!running())
        co_return true;
    const auto phones = host()->phones();
    if (std::none_of(phones.begin(), phones.end(), [](const auto& phone) { return phone.active; }))
        co_return true;
    // 3.
    if (!ui_.pages.downloadsDialog)
        co_return false;
    auto alive = alive_;
    const std::shared_ptr<HostRun> asked = host_;
    auto dialog = ui_.pages.downloadsDialog();
    const std::optional<bool> answer = co_await std::move(dialog);
    // 4.
    if (!*alive || disposed_ || answer != std::optional<bool>(true) || host_ != asked || !running())
        co_return false;
    // 5.
    try {
        pauseFromTray(true);
    } catch (...) {
        snack(text::kPauseFailed);
        co_return false;
    }
    // 6.
    lan::LanHost* h = host();
    if (!h || !h->inputPaused() || !h->listening())
        co_return false;
    co_return h->lastError() != std::optional<std::string>("input_failed");
}

// ---- pages opened from the settings page

QCoro::Task<void> WorkspaceState::openCloudSync()
{
    checkNotClosed();
    if (!ui_.pages.cloudSync)
        co_return;
    auto alive = alive_;
    // 1.
    auto autoCloudLoadedTask = autoCloudLoaded();
    co_await std::move(autoCloudLoadedTask);
    if (!*alive || disposed_)
        co_return;
    // 2.
    const std::string prefix = page_.auth->persistenceKey();
    const std::string uid = page_.session.uid();
    std::shared_ptr<cloud::FirestoreStore> store = newCloudStore();
    auto sync = std::make_shared<cloud::CloudProfileSync>(store, *controlSettings_, prefix, uid);
    // 3.
    std::exception_ptr failure;
    try {
        CloudSyncPageInputs in;
        in.profileAutoSync = profileAutoSync_;
        in.warning = cloudWarning_;
        in.sync = sync;
        in.setAutoSync = whileAlive(this, alive_, &WorkspaceState::setAutoCloud);
        in.openControlDevices = whileAlive(this, alive_, &WorkspaceState::openControlDevices);
        in.openCloudUsage = whileAlive(this, alive_, &WorkspaceState::openCloudUsage);
        in.store = store;
        in.uid = uid;
        auto page = ui_.pages.cloudSync(std::move(in));
        co_await std::move(page);
    } catch (...) {
        failure = std::current_exception();
    }
    // 4.
    SharedResult<void> closing = shareTask(sync->shutdown());
    if (*alive)
        cloudSyncClosing_ = closing;
    try {
        auto settleAllWithinTask = settleAllWithin(clock_, {closing}, kCloudShutdownLimitMicros, kShutdownTimeout);
        co_await std::move(settleAllWithinTask);
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (*alive && !disposed_) {
        auto loadProfileTask = loadProfile();
        co_await std::move(loadProfileTask);
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> WorkspaceState::setAutoCloud(bool enabled)
{
    checkNotClosed();
    auto alive = alive_;
    auto autoCloudLoadedTask = autoCloudLoaded();
    co_await std::move(autoCloudLoadedTask);
    if (!*alive || disposed_)
        failClosed();
    auto save = profileAutoPreferences_->save(enabled);
    co_await std::move(save);
    if (!*alive || disposed_)
        failClosed();
    profileAutoSync_ = enabled;
    cloudWarning_.reset();
    auto startAutoCloudTask = startAutoCloud();
    co_await std::move(startAutoCloudTask);
    if (*alive && !disposed_)
        changed();
}

QCoro::Task<void> WorkspaceState::openControlDevices()
{
    // 1.
    if (devicesPageOpen_ || disposed_ || !ui_.pages.controlDevices)
        co_return;
    auto alive = alive_;
    // 2.
    devicesPageOpen_ = true;
    const bool wasPageOpen = pageOpen_;
    pageOpen_ = true;
    client_->suspend();
    redraw();
    std::exception_ptr failure;
    std::shared_ptr<cloud::ControlDeviceSync> sync;
    try {
        // 3.
        sync = std::make_shared<cloud::ControlDeviceSync>(newCloudStore());
        // 4.
        if (*alive && !disposed_) {
            const std::string prefix = page_.auth->persistenceKey();
            const std::string uid = page_.session.uid();
            ControlDevicesPageInputs in;
            in.sync = sync;
            in.cache = std::make_shared<cloud::ControlDeviceCacheStore>(*services_.store, prefix, uid);
            in.online = !offline();
            in.hostDisplayName = hostDisplayName();
            in.currentSnapshot = whileAlive(this, alive_, &WorkspaceState::currentControlSnapshot);
            in.apply = whileAlive(this, alive_, &WorkspaceState::applyDeviceProfile);
            in.player = soundPlayer_.get();
            in.profiles = std::make_shared<ControlProfilesStore>(*services_.vault, prefix, uid);
            auto page = ui_.pages.controlDevices(std::move(in));
            co_await std::move(page);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // 5.
    if (sync) {
        sync->close();
        SharedResult<void> settled = shareTask(sync->settled());
        if (*alive)
            deviceSyncClosing_ = settled;
        try {
            auto settleAllWithinTask =
                settleAllWithin(clock_, {settled}, kCloudShutdownLimitMicros, kShutdownTimeout);
            co_await std::move(settleAllWithinTask);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (*alive) {
        devicesPageOpen_ = false;
        pageOpen_ = wasPageOpen;
        resumeAutoCloud();
        if (!disposed_)
            changed();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> WorkspaceState::openCloudUsage()
{
    // 1.
    if (usagePageOpen_ || disposed_ || !ui_.pages.cloudUsage)
        co_return;
    auto alive = alive_;
    // 2.
    const bool wasPageOpen = pageOpen_;
    pageOpen_ = true;
    usagePageOpen_ = true;
    client_->suspend();
    redraw();
    std::exception_ptr failure;
    std::shared_ptr<cloud::FirestoreStore> store;
    try {
        // 3.
        auto autoCloudLoadedTask = autoCloudLoaded();
        co_await std::move(autoCloudLoadedTask);
        // 4.
        if (*alive && !disposed_) {
            store = newCloudStore();
            auto page = ui_.pages.cloudUsage(CloudUsagePageInputs{store});
            co_await std::move(page);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // 5.
    if (store)
        store->close();
    if (*alive) {
        pageOpen_ = wasPageOpen;
        usagePageOpen_ = false;
        resumeAutoCloud();
        if (!disposed_)
            changed();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<ControlProfile> WorkspaceState::currentControlSnapshot()
{
    checkNotClosed();
    auto alive = alive_;
    auto controlSettingsLoadedTask = controlSettingsLoaded();
    co_await std::move(controlSettingsLoadedTask);
    if (!*alive || disposed_)
        failClosed();
    auto loadMouse = mouseStore_->load();
    const MouseSettings mouse = co_await std::move(loadMouse);
    if (!*alive || disposed_)
        failClosed();
    auto loadGamepad = gamepadPreferences_->load();
    const GamepadPreferences gamepad = co_await std::move(loadGamepad);
    if (!*alive || disposed_)
        failClosed();
    co_return snapshotProfile(kDeviceSnapshotName, mouse, gamepad);
}

QCoro::Task<void> WorkspaceState::applyDeviceProfile(ControlProfile profile)
{
    checkNotClosed();
    auto alive = alive_;
    client_->suspend();
    auto apply = controlSettings_->apply(profile);
    co_await std::move(apply);
    if (*alive && !disposed_) {
        current_ = ControlSettingsSnapshot{profile.mouse(), profile.layout(), profile.appearance(), profile.sounds()};
        ++settingsApplied_;
        redraw();
    }
}

// ---- the control profiles screen and the profile editor

QCoro::Task<void> WorkspaceState::openControlProfiles()
{
    // 1.
    if (pageOpen_ || busy_ || disposed_ || !ui_.pages.controlProfiles)
        co_return;
    auto alive = alive_;
    // 2.
    pageOpen_ = true;
    if (ui_.releaseFocus)
        ui_.releaseFocus();
    client_->suspend();
    redraw();
    try {
        // 3. (the in-memory settings are read from the stores first)
        auto controlSettingsLoadedTask = controlSettingsLoaded();
        co_await std::move(controlSettingsLoadedTask);
        auto loadGamepad = gamepadPreferences_->load();
        const GamepadPreferences gamepad = co_await std::move(loadGamepad);
        if (*alive && !disposed_) {
            // 4., 5.
            ControlProfilesPageInputs in{
                std::make_shared<ControlProfilesStore>(*services_.vault, page_.auth->persistenceKey(),
                                                       page_.session.uid()),
                snapshotProfile(kCurrentSnapshotName, current_.mouse, gamepad), soundPlayer_.get()};
            auto page = ui_.pages.controlProfiles(std::move(in));
            co_await std::move(page);
        }
    } catch (...) {
        // 6.
        if (*alive && !disposed_)
            snack(text::kControlProfilesFailed);
    }
    // 7.
    if (*alive) {
        pageOpen_ = false;
        if (autoCloud_ && !disposed_)
            autoCloud_->changed();
        if (!disposed_)
            changed();
    }
}

QCoro::Task<void> WorkspaceState::editProfile()
{
    // 1.
    if (busy_ || profileLoading_ || pageOpen_ || approving_ || disposed_ || !ui_.pages.profileEditor)
        co_return;
    auto alive = alive_;
    // 2.
    pageOpen_ = true;
    client_->suspend();
    redraw();
    std::exception_ptr failure;
    try {
        // 3.
        auto page = ui_.pages.profileEditor(ProfileEditorPageInputs{profile_, profileStore_.get()});
        const std::optional<cloud::LocalProfile> saved = co_await std::move(page);
        // 4.
        if (saved && *alive && !disposed_) {
            profile_ = *saved;
            if (autoCloud_)
                autoCloud_->changed();
            renameHost();
            redraw();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // 5.
    if (*alive) {
        pageOpen_ = false;
        if (!disposed_) {
            auto loadProfileTask = loadProfile();
            co_await std::move(loadProfileTask);
        }
        if (*alive) {
            resumeAutoCloud();
            if (!disposed_)
                changed();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

// ---- the automatic sync

QCoro::Task<void> WorkspaceState::initAutoCloud()
{
    auto alive = alive_;
    SharedResult<void> done = autoCloudLoading_;
    try {
        auto load = profileAutoPreferences_->load();
        const bool on = co_await std::move(load);
        if (*alive)
            profileAutoSync_ = on;
    } catch (...) {
        if (*alive) {
            profileAutoSync_ = false;
            cloudWarning_ = text::kProfilePreferenceUnreadable;
        }
    }
    if (*alive) {
        try {
            auto load = usageAutoPreferences_->load();
            const bool on = co_await std::move(load);
            if (*alive)
                usageAutoSync_ = on;
        } catch (...) {
            if (*alive) {
                usageAutoSync_ = false;
                cloudWarning_ = text::kUsagePreferenceUnreadable;
            }
        }
    }
    if (*alive && !disposed_) {
        std::weak_ptr<bool> weakAlive = alive_;
        autoCloud_ = std::make_unique<cloud::CloudAutoSync>(
            [this, weakAlive]() {
                const auto still = weakAlive.lock();
                return still && *still && canRunAutoCloud();
            },
            [this, weakAlive](cloud::CloudAutoState state) {
                const auto still = weakAlive.lock();
                if (!still || !*still)
                    return;
                autoCloudState_ = state;
                if (!disposed_)
                    changed();
            },
            [this, weakAlive]() -> QCoro::Task<bool> {
                const auto still = weakAlive.lock();
                if (!still || !*still)
                    co_return false;
                auto runAutoCloudTask = runAutoCloud();
                co_return co_await std::move(runAutoCloudTask);
            },
            clock_);
        if (profileAutoSync_ || usageAutoSync_) {
            try {
                auto startAutoCloudTask = startAutoCloud();
                co_await std::move(startAutoCloudTask);
            } catch (...) {
            }
        }
    }
    done.resolve();
}

QCoro::Task<void> WorkspaceState::startAutoCloud()
{
    stopAutoCloud();
    if ((profileAutoSync_ || usageAutoSync_) && !disposed_) {
        if (profileAutoSync_)
            cloudSync_ = std::make_shared<cloud::CloudProfileSync>(newCloudStore(), *controlSettings_,
                                                                    page_.auth->persistenceKey(), page_.session.uid());
        // With only the statistics preference on, the runs do nothing.
        if (*alive_ && !disposed_ && autoCloud_)
            autoCloud_->enable();
    }
    co_return;
}

void WorkspaceState::stopAutoCloud()
{
    if (autoCloud_)
        autoCloud_->disable();
    if (cloudSync_) {
        cloudSync_->close();
        cloudSync_.reset();
    }
}

std::shared_ptr<cloud::FirestoreStore> WorkspaceState::newCloudStore()
{
    std::weak_ptr<bool> weakAlive = alive_;
    auto accounts = page_.connectionAccount;
    return std::make_shared<cloud::FirestoreStore>(
        services_.cloud,
        [weakAlive, accounts]() -> QCoro::Task<auth::AccountSession> {
            const auto still = weakAlive.lock();
            if (!still || !*still || !accounts)
                throw auth::AuthFailure("network_error");
            auto accountsTask = accounts();
            co_return co_await std::move(accountsTask);
        },
        page_.session.uid(), clock_);
}

bool WorkspaceState::canRunAutoCloud() const
{
    if (offline() || disposed_ || pageOpen_ || approving_ || profileLoading_)
        return false;
    return !lifecycle_ || *lifecycle_ == AppLifecycleState::resumed;
}

QCoro::Task<bool> WorkspaceState::runAutoCloud()
{
    const std::shared_ptr<cloud::CloudProfileSync> sync = cloudSync_;
    if (!sync)
        co_return false;
    auto alive = alive_;
    auto synchronize = sync->synchronize();
    const bool conflict = co_await std::move(synchronize);
    if (*alive && !disposed_) {
        auto loadProfileTask = loadProfile();
        co_await std::move(loadProfileTask);
    }
    co_return conflict;
}

} // namespace quenlo::workspace
