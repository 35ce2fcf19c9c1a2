#pragma once
// Key forms of the encrypted store. P is the account scope string ("quenlo.auth.v1." and the
// SHA-256 of the web API key); H is the account key suffix (SHA-256 of the UTF-8 uid), so a uid
// never appears in a key in the clear and a changed web API key moves every record.
//   P                          the remembered sign-in
//   P + "." + name             an application-wide record   (P.appTheme)
//   P + "." + store + "." + H  a per-account record         (P.profile.H)
#include <string>
#include <string_view>

namespace quenlo {

// "quenlo.auth.v1." followed by the lower-case hex SHA-256 of the UTF-8 web API key.
std::string accountScopeString(std::string_view webApiKey);
// Lower-case hex SHA-256 of the UTF-8 account uid (64 characters).
std::string accountKeySuffix(std::string_view uid);
// scope + "." + name
std::string appWideStorageKey(std::string_view scope, std::string_view name);
// scope + "." + storeName + "." + accountKeySuffix(uid)
std::string accountStorageKey(std::string_view scope, std::string_view storeName, std::string_view uid);

// Application-wide record names.
namespace app_record {
inline constexpr std::string_view appTheme = "appTheme";
inline constexpr std::string_view appLanguage = "appLanguage";
inline constexpr std::string_view desktopTray = "desktopTray";
} // namespace app_record

// Per-account store names, one per key of the system (the owner of each is named beside it).
namespace store_name {
inline constexpr std::string_view controlSettings = "controlSettings";       // ControlSettingsVault
inline constexpr std::string_view mouse = "mouse";                           // mouse settings (vault field)
inline constexpr std::string_view keyboardLayout = "keyboardLayout";         // vault field
inline constexpr std::string_view keyboardAppearance = "keyboardAppearance"; // vault field
inline constexpr std::string_view sounds = "sounds";                         // vault field
inline constexpr std::string_view gamepad = "gamepad";                       // vault field
inline constexpr std::string_view controlProfiles = "controlProfiles";       // ControlProfilesStore
inline constexpr std::string_view profile = "profile";                       // LocalProfileStore
inline constexpr std::string_view cloudProfile = "cloudprofile";             // CloudCheckpointStore
inline constexpr std::string_view cloudControlProfiles = "cloudcontrolProfiles"; // CloudCheckpointStore
inline constexpr std::string_view cloudAuto = "cloudAuto";                   // automatic sync preferences
inline constexpr std::string_view cloudUsageAuto = "cloudUsageAuto";         // automatic sync preferences
inline constexpr std::string_view controlDevices = "controlDevices";         // phone control settings cache
inline constexpr std::string_view trustedDevicesHost = "trustedDevices.host"; // TrustedDeviceStore, host role
inline constexpr std::string_view trustedDevicesPhone = "trustedDevices.phone"; // TrustedDeviceStore, phone role
inline constexpr std::string_view hostIdentity = "hostIdentity";             // HostIdentityStore
inline constexpr std::string_view phoneHostIdentity = "phone.hostIdentity";  // phone-role identity
inline constexpr std::string_view hostDeviceId = "hostDeviceId";             // HostDeviceIdStore
inline constexpr std::string_view computers = "computers";                   // SavedComputersStore (key only)
// No writer on the computer; removed by the local account erase only.
inline constexpr std::string_view usage = "usage";
inline constexpr std::string_view usageDeviceId = "usageDeviceId";
inline constexpr std::string_view cloudDeviceSettings = "clouddeviceSettings";
inline constexpr std::string_view cloudUsage = "cloudusage";
inline constexpr std::string_view cloudState = "cloudstate";
} // namespace store_name

} // namespace quenlo
