#pragma once
// The pages the workspace opens, as the workspace sees them: what each page is given when it opens
// and how the screen opens it. The workspace builds every object a page works on, hands it over
// here, awaits the page and closes what it built once the page has returned. The screen turns each
// of these into its page model and pushes it on its navigator (the page stays until it leaves).
// A page is given nothing it owns unless said so; every callback here outlives the page and fails
// with CloudFailure "closed" (or does nothing) once the workspace is gone.
#include "cloud/cloud_profile_sync.h"
#include "cloud/control_device_sync.h"
#include "cloud/firestore_store.h"
#include "cloud/local_profile.h"
#include "core/settings/app_theme_store.h"
#include "core/settings/control_profile.h"
#include "core/settings/control_profiles_store.h"
#include "lan/identity/connection_diagnostics.h"
#include "lan/identity/trusted_device_grant.h"
#include "sound/control_sound_player.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace quenlo::workspace {

struct TrustedDevicesPageInputs {
    // The account's trusted-phone grants.
    std::function<QCoro::Task<std::vector<lan::TrustedDeviceGrant>>()> list;
    // Closes the open lines of the phone with this certificate pin, then revokes its grant.
    std::function<QCoro::Task<void>(std::string pin)> revoke;
};

struct SettingsPageInputs {
    ThemeMode themeMode = ThemeMode::dark;
    std::function<QCoro::Task<void>(ThemeMode)> onThemeChanged;
    // Empty when the account page offers no deletion.
    std::function<QCoro::Task<void>(std::string password)> deleteAccount;
    std::optional<std::string> themeWarning;
    std::function<QCoro::Task<void>()> resetDevice;
    std::function<QCoro::Task<void>()> resetIdentity;
    std::optional<std::string> providerLabel;
    // The deletion warning names the cloud data.
    bool cloudData = true;
    std::function<QCoro::Task<void>()> openCloudSync;
    std::shared_ptr<lan::ConnectionDiagnostics> diagnostics;
    // Asked by the support screens before they open the download page; true to open it.
    std::function<QCoro::Task<bool>()> beforeDownloads;
    // Online only (empty offline).
    std::function<QCoro::Task<std::optional<std::string>>(std::string password)> linkGoogle;
    bool hasGoogle = false;
    std::string email;
    std::vector<std::string> providers;
    // Online only (empty offline).
    std::function<QCoro::Task<void>()> passwordReset;
};

struct CloudSyncPageInputs {
    bool profileAutoSync = false;
    std::optional<std::string> warning;
    // Built for this page; shut down (with its store) by the workspace when the page returns.
    std::shared_ptr<cloud::CloudProfileSync> sync;
    std::function<QCoro::Task<void>(bool enabled)> setAutoSync;
    std::function<QCoro::Task<void>()> openControlDevices;
    std::function<QCoro::Task<void>()> openCloudUsage;
    std::shared_ptr<cloud::FirestoreStore> store;
    std::string uid;
};

struct CloudUsagePageInputs {
    // Closed by the workspace when the page returns (the page may close it earlier).
    std::shared_ptr<cloud::FirestoreStore> store;
};

struct ControlDevicesPageInputs {
    // Closed by the workspace when the page returns; the account deletion waits for it to settle.
    std::shared_ptr<cloud::ControlDeviceSync> sync;
    std::shared_ptr<cloud::ControlDeviceCacheStore> cache;
    bool online = false;
    std::string hostDisplayName;
    // The current control settings as a profile named "Telefon ayarları".
    std::function<QCoro::Task<ControlProfile>()> currentSnapshot;
    // Writes a profile's five settings and makes them the workspace's current ones.
    std::function<QCoro::Task<void>(ControlProfile)> apply;
    WindowsControlSoundPlayer* player = nullptr;
    std::shared_ptr<ControlProfilesStore> profiles;
};

struct ControlProfilesPageInputs {
    std::shared_ptr<ControlProfilesStore> store;
    // The current settings as a profile named "Mevcut".
    ControlProfile current;
    WindowsControlSoundPlayer* player = nullptr;
};

struct ProfileEditorPageInputs {
    cloud::LocalProfile profile;
    cloud::LocalProfileStore* store = nullptr;
};

// How the screen opens each page; an empty member means the page is not available (its opener
// does nothing). Each task ends when its page has left.
struct WorkspacePages {
    std::function<QCoro::Task<void>(TrustedDevicesPageInputs)> trustedDevices;
    std::function<QCoro::Task<void>(SettingsPageInputs)> settings;
    std::function<QCoro::Task<void>(CloudSyncPageInputs)> cloudSync;
    std::function<QCoro::Task<void>(CloudUsagePageInputs)> cloudUsage;
    std::function<QCoro::Task<void>(ControlDevicesPageInputs)> controlDevices;
    // The control profiles screen leaves without a result.
    std::function<QCoro::Task<void>(ControlProfilesPageInputs)> controlProfiles;
    // The saved profile, or nothing when left without saving.
    std::function<QCoro::Task<std::optional<cloud::LocalProfile>>(ProfileEditorPageInputs)> profileEditor;
    // The question before the download page: true "Duraklat ve aç", false "Vazgeç", nothing when
    // the dialog was closed otherwise.
    std::function<QCoro::Task<std::optional<bool>>()> downloadsDialog;
};

} // namespace quenlo::workspace
