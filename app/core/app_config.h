#pragma once
// The program's service settings. None has a built-in value: each is read from an environment
// variable, or else from the settings file (a JSON object of texts) in the user's config folder.
// A missing or refused setting leaves the program running; problems() lists what is missing so
// the program can say so, and the features that need it stay off.
//
// Base addresses must be absolute "https" URLs, or "http" ones whose host is a loopback host
// (localhost, 127.0.0.0/8, ::1) for local test services; they may carry a path prefix and carry no
// user information, query or fragment. A trailing "/" is dropped.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo {

enum class Setting {
    webApiKey,           // web API key of the account and document services
    accountServiceUrl,   // account service base address ("/v1/accounts:...")
    tokenServiceUrl,     // token service base address ("/v1/token")
    googleProviderId,    // the account service's identifier of Google sign-in
    documentServiceUrl,  // document database base address
    cloudProjectId,      // cloud project identifier
    oauthClientId,       // desktop OAuth client identifier (Google sign-in page)
    oauthClientIdSuffix, // the identity provider's client-identifier suffix (".apps....")
    identityServicesUrl, // origin of the Google Identity Services script and style
    googleIssuer,        // host name Google writes as "iss" (also accepted with "https://")
    googleKeySetUrl,     // address of the issuer's JSON Web Key Set
    relayEndpoint,       // relay server endpoint ("wss://..." or "tls://host:port")
    downloadSite,        // host name of the download site
    soundDevice,         // sound output device for control-sound previews (Linux: an ALSA PCM name)
};

struct SettingInfo {
    Setting setting;
    std::string_view envName;  // QUENLO_...
    std::string_view fileKey;  // key in the settings file
    std::string_view description;
};

// Every setting, in a fixed order.
const std::vector<SettingInfo>& allSettings();
// The value a setting takes when it is not set; nothing for the service settings, which have
// no built-in value and are reported missing.
std::optional<std::string_view> settingDefault(Setting setting);
const SettingInfo& settingInfo(Setting setting);

// An absolute base address as above, normalised; nothing when refused.
std::optional<std::string> normalizeServiceUrl(std::string_view text);
bool isLoopbackHost(std::string_view host);

struct AuthServiceSettings {
    std::string webApiKey;
    std::string accountServiceUrl;
    std::string tokenServiceUrl;
    std::string googleProviderId;
};

class AppConfig {
public:
    struct Problem {
        std::string setting; // environment name, or the file's path for a file problem
        std::string reason;  // "missing", "invalid", "versioned_base", "unreadable_file", "unknown_setting"
    };

    // Environment variables first, then QUENLO_CONFIG_FILE or the default settings file.
    static AppConfig load();
    // For tests: env answers a variable name (nothing when unset); fileText is the settings
    // file's content (nothing when there is no file); filePath names it in problems.
    static AppConfig fromSources(const std::function<std::optional<std::string>(std::string_view)>& env,
                                 const std::optional<std::string>& fileText, const std::string& filePath);
    // <user config folder>/quenlo/settings.json
    static std::string defaultFilePath();

    std::optional<std::string> value(Setting setting) const;
    bool has(Setting setting) const { return value(setting).has_value(); }

    // The account service settings when all four are present.
    std::optional<AuthServiceSettings> authServiceSettings() const;
    // The two forms of the Google issuer: the host name and "https://" + host name.
    std::optional<std::pair<std::string, std::string>> googleIssuers() const;

    const std::vector<Problem>& problems() const { return problems_; }
    // One line per problem, e.g. "QUENLO_WEB_API_KEY is not set (web API key ...)".
    std::string problemSummary() const;
    // What a start tells about the settings, said once: nothing when every setting is in place;
    // each refused value in full (it was given and is wrong); the missing ones in one plain line
    // naming the features that stay off and the settings that turn them on. Empty or ends in "\n".
    std::string startNotice() const;
    const std::string& filePath() const { return filePath_; }

private:
    std::map<Setting, std::string> values_;
    std::vector<Problem> problems_;
    std::string filePath_;
};

} // namespace quenlo
