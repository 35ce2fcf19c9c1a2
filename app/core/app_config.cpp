#include "core/app_config.h"

#include "core/errors.h"
#include "core/json.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>
#include <cstdlib>

namespace quenlo {

namespace {

enum class Kind { apiKey, url, identifier, projectId, clientSuffix, hostName, issuer, endpoint };

struct Rule {
    Setting setting;
    Kind kind;
};

constexpr Rule kRules[] = {
    {Setting::webApiKey, Kind::apiKey},
    {Setting::accountServiceUrl, Kind::url},
    {Setting::tokenServiceUrl, Kind::url},
    {Setting::googleProviderId, Kind::identifier},
    {Setting::documentServiceUrl, Kind::url},
    {Setting::cloudProjectId, Kind::projectId},
    {Setting::oauthClientId, Kind::identifier},
    {Setting::oauthClientIdSuffix, Kind::clientSuffix},
    {Setting::identityServicesUrl, Kind::url},
    {Setting::googleIssuer, Kind::issuer},
    {Setting::googleKeySetUrl, Kind::url},
    {Setting::relayEndpoint, Kind::endpoint},
    {Setting::downloadSite, Kind::hostName},
    {Setting::soundDevice, Kind::identifier},
};

Kind kindOf(Setting setting)
{
    for (const auto& rule : kRules)
        if (rule.setting == setting)
            return rule.kind;
    return Kind::identifier;
}

bool allChars(std::string_view text, bool (*ok)(char))
{
    return std::all_of(text.begin(), text.end(), ok);
}

bool isHostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool isHostName(std::string_view text)
{
    return !text.empty() && text.size() <= 253 && allChars(text, isHostChar) && text.front() != '.'
        && text.back() != '.' && text.front() != '-';
}

std::optional<std::string> validate(Setting setting, const std::string& text)
{
    switch (kindOf(setting)) {
    case Kind::apiKey:
        if (text.size() <= 256 && allChars(text, [](char c) {
                return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            }))
            return text;
        return std::nullopt;
    case Kind::url:
        return normalizeServiceUrl(text);
    case Kind::identifier:
        if (text.size() <= 256 && allChars(text, [](char c) { return c > 0x20 && c < 0x7F; }))
            return text;
        return std::nullopt;
    case Kind::projectId: {
        // ^[a-z][a-z0-9-]{4,28}[a-z0-9]$
        const auto lowerDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
        if (text.size() < 6 || text.size() > 30 || !(text.front() >= 'a' && text.front() <= 'z')
            || !lowerDigit(text.back()))
            return std::nullopt;
        for (char c : text)
            if (!lowerDigit(c) && c != '-')
                return std::nullopt;
        return text;
    }
    case Kind::clientSuffix:
        if (text.rfind(".apps.", 0) == 0 && text.size() > 6 && isHostName(text.substr(1)))
            return text;
        return std::nullopt;
    case Kind::hostName:
        if (isHostName(text))
            return text;
        return std::nullopt;
    case Kind::issuer: {
        const auto colon = text.find(':');
        const std::string host = text.substr(0, colon);
        if (!isHostName(host))
            return std::nullopt;
        if (colon != std::string::npos) {
            const std::string port = text.substr(colon + 1);
            if (port.empty() || port.size() > 5 || !allChars(port, [](char c) { return c >= '0' && c <= '9'; }))
                return std::nullopt;
        }
        return text;
    }
    case Kind::endpoint:
        if (text.size() <= 2048 && allChars(text, [](char c) { return c > 0x20 && c < 0x7F; }))
            return text;
        return std::nullopt;
    }
    return std::nullopt;
}

std::string trimmed(std::string text)
{
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    return text;
}

} // namespace

const std::vector<SettingInfo>& allSettings()
{
    static const std::vector<SettingInfo> settings = {
        {Setting::webApiKey, "QUENLO_WEB_API_KEY", "webApiKey", "web API key of the account and document services"},
        {Setting::accountServiceUrl, "QUENLO_ACCOUNT_SERVICE_URL", "accountServiceUrl", "account service base address"},
        {Setting::tokenServiceUrl, "QUENLO_TOKEN_SERVICE_URL", "tokenServiceUrl", "token service base address"},
        {Setting::googleProviderId, "QUENLO_GOOGLE_PROVIDER_ID", "googleProviderId",
         "Google provider identifier of the account service"},
        {Setting::documentServiceUrl, "QUENLO_DOCUMENT_SERVICE_URL", "documentServiceUrl",
         "document database base address"},
        {Setting::cloudProjectId, "QUENLO_CLOUD_PROJECT_ID", "cloudProjectId", "cloud project identifier"},
        {Setting::oauthClientId, "QUENLO_OAUTH_CLIENT_ID", "oauthClientId", "desktop OAuth client identifier"},
        {Setting::oauthClientIdSuffix, "QUENLO_OAUTH_CLIENT_ID_SUFFIX", "oauthClientIdSuffix",
         "client-identifier suffix of the identity provider"},
        {Setting::identityServicesUrl, "QUENLO_IDENTITY_SERVICES_URL", "identityServicesUrl",
         "identity-services base address (Google sign-in script)"},
        {Setting::googleIssuer, "QUENLO_GOOGLE_ISSUER", "googleIssuer", "issuer host name of Google ID tokens"},
        {Setting::googleKeySetUrl, "QUENLO_GOOGLE_KEY_SET_URL", "googleKeySetUrl",
         "address of the issuer's JSON Web Key Set"},
        {Setting::relayEndpoint, "QUENLO_RELAY_ENDPOINT", "relayEndpoint", "relay server endpoint"},
        {Setting::downloadSite, "QUENLO_DOWNLOAD_SITE", "downloadSite", "host name of the download site"},
        {Setting::soundDevice, "QUENLO_SOUND_DEVICE", "soundDevice", "sound output device (ALSA PCM name)"},
    };
    return settings;
}

std::optional<std::string_view> settingDefault(Setting setting)
{
    if (setting == Setting::soundDevice)
        return std::string_view("default");
    return std::nullopt;
}

const SettingInfo& settingInfo(Setting setting)
{
    for (const auto& info : allSettings())
        if (info.setting == setting)
            return info;
    return allSettings().front();
}

bool isLoopbackHost(std::string_view host)
{
    const QString text = QString::fromUtf8(host.data(), static_cast<qsizetype>(host.size()));
    if (text.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(text) && address.isLoopback();
}

std::optional<std::string> normalizeServiceUrl(std::string_view text)
{
    if (text.empty() || std::any_of(text.begin(), text.end(), [](char c) { return c <= 0x20 || c == 0x7F; }))
        return std::nullopt;
    const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery()
        || url.hasFragment())
        return std::nullopt;
    const QString scheme = url.scheme();
    if (scheme == QStringLiteral("http")) {
        if (!isLoopbackHost(url.host().toStdString()))
            return std::nullopt;
    } else if (scheme != QStringLiteral("https")) {
        return std::nullopt;
    }
    std::string normal = url.toString(QUrl::FullyEncoded).toStdString();
    while (!normal.empty() && normal.back() == '/')
        normal.pop_back();
    return normal;
}

namespace {
bool endsInApiVersion(Setting setting, std::string_view normalUrl)
{
    if (setting != Setting::accountServiceUrl && setting != Setting::tokenServiceUrl)
        return false;
    // The client adds "/v1/accounts:…" and "/v1/token" itself; a base that already ends in the
    // version would be asked for "/v1/v1/…" and answer a bare "Not Found".
    const QUrl url(QString::fromUtf8(normalUrl.data(), static_cast<qsizetype>(normalUrl.size())));
    return url.path().endsWith(QStringLiteral("/v1"), Qt::CaseInsensitive);
}
} // namespace

AppConfig AppConfig::fromSources(const std::function<std::optional<std::string>(std::string_view)>& env,
                                 const std::optional<std::string>& fileText, const std::string& filePath)
{
    AppConfig config;
    config.filePath_ = filePath;
    Json file = Json::object();
    if (fileText) {
        try {
            file = parseJsonStrict(*fileText);
            if (!file.is_object())
                throw FormatError("invalid_json");
        } catch (const FormatError&) {
            config.problems_.push_back({filePath, "unreadable_file"});
            file = Json::object();
        }
        for (const auto& item : file.items()) {
            const std::string& key = item.key();
            const bool known = std::any_of(allSettings().begin(), allSettings().end(),
                                           [&](const SettingInfo& info) { return info.fileKey == key; });
            if (!known)
                config.problems_.push_back({filePath + ": " + key, "unknown_setting"});
        }
    }
    for (const auto& info : allSettings()) {
        std::optional<std::string> raw;
        if (auto fromEnv = env(info.envName); fromEnv && !trimmed(*fromEnv).empty())
            raw = trimmed(*fromEnv);
        else if (auto it = file.find(std::string(info.fileKey)); it != file.end()) {
            if (it->is_string() && !trimmed(it->get<std::string>()).empty())
                raw = trimmed(it->get<std::string>());
            else if (!it->is_null()) {
                config.problems_.push_back({std::string(info.envName), "invalid"});
                continue;
            }
        }
        if (!raw) {
            if (auto fallback = settingDefault(info.setting)) {
                config.values_[info.setting] = std::string(*fallback);
                continue;
            }
            config.problems_.push_back({std::string(info.envName), "missing"});
            continue;
        }
        auto valid = validate(info.setting, *raw);
        if (!valid) {
            config.problems_.push_back({std::string(info.envName), "invalid"});
            continue;
        }
        if (endsInApiVersion(info.setting, *valid)) {
            config.problems_.push_back({std::string(info.envName), "versioned_base"});
            continue;
        }
        config.values_[info.setting] = std::move(*valid);
    }
    return config;
}

std::string AppConfig::defaultFilePath()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return (base + QStringLiteral("/quenlo/settings.json")).toStdString();
}

AppConfig AppConfig::load()
{
    auto env = [](std::string_view name) -> std::optional<std::string> {
        const QByteArray value = qgetenv(std::string(name).c_str());
        if (value.isNull())
            return std::nullopt;
        return value.toStdString();
    };
    std::string path = defaultFilePath();
    if (auto chosen = env("QUENLO_CONFIG_FILE"); chosen && !chosen->empty())
        path = *chosen;
    std::optional<std::string> text;
    QFile file(QString::fromStdString(path));
    if (file.exists()) {
        if (file.open(QIODevice::ReadOnly) && file.size() <= 1024 * 1024)
            text = file.readAll().toStdString();
        else
            text = std::string("\x01"); // reported as an unreadable file
    }
    return fromSources(env, text, path);
}

std::optional<std::string> AppConfig::value(Setting setting) const
{
    auto it = values_.find(setting);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

std::optional<AuthServiceSettings> AppConfig::authServiceSettings() const
{
    auto key = value(Setting::webApiKey);
    auto account = value(Setting::accountServiceUrl);
    auto token = value(Setting::tokenServiceUrl);
    auto provider = value(Setting::googleProviderId);
    if (!key || !account || !token || !provider)
        return std::nullopt;
    return AuthServiceSettings{*key, *account, *token, *provider};
}

std::optional<std::pair<std::string, std::string>> AppConfig::googleIssuers() const
{
    auto issuer = value(Setting::googleIssuer);
    if (!issuer)
        return std::nullopt;
    return std::make_pair(*issuer, "https://" + *issuer);
}

std::string AppConfig::problemSummary() const
{
    std::string out;
    for (const auto& problem : problems_) {
        std::string line;
        const SettingInfo* info = nullptr;
        for (const auto& candidate : allSettings())
            if (candidate.envName == problem.setting)
                info = &candidate;
        if (problem.reason == "missing")
            line = problem.setting + " is not set";
        else if (problem.reason == "invalid")
            line = problem.setting + " has a value of the wrong form";
        else if (problem.reason == "versioned_base")
            line = problem.setting + " ends in /v1: give the base address without the version (for example "
                "https://accounts.example.com, not https://accounts.example.com/v1); the program adds /v1/… itself";
        else if (problem.reason == "unreadable_file")
            line = "the settings file " + problem.setting + " is not a JSON object of texts";
        else
            line = "unknown setting " + problem.setting;
        if (info)
            line += " (" + std::string(info->description) + ", or \"" + std::string(info->fileKey)
                + "\" in the settings file)";
        out += line + "\n";
    }
    return out;
}

namespace {

// The feature a missing setting leaves off, in words a user reads at the start.
std::string_view featureOf(Setting setting)
{
    switch (setting) {
    case Setting::webApiKey:
    case Setting::accountServiceUrl:
    case Setting::tokenServiceUrl:
    case Setting::googleProviderId:
        return "accounts";
    case Setting::documentServiceUrl:
    case Setting::cloudProjectId:
        return "cloud sync";
    case Setting::oauthClientId:
    case Setting::oauthClientIdSuffix:
    case Setting::identityServicesUrl:
    case Setting::googleIssuer:
    case Setting::googleKeySetUrl:
        return "Google sign-in";
    case Setting::relayEndpoint:
        return "the relay";
    case Setting::downloadSite:
        return "the download-page link";
    default:
        return "other";
    }
}

} // namespace

std::string AppConfig::startNotice() const
{
    std::vector<std::string_view> features;
    std::string missing;
    AppConfig refused = *this;
    refused.problems_.clear();
    for (const auto& problem : problems_) {
        if (problem.reason != "missing") {
            refused.problems_.push_back(problem);
            continue;
        }
        for (const auto& info : allSettings()) {
            if (info.envName != problem.setting)
                continue;
            const std::string_view feature = featureOf(info.setting);
            if (std::find(features.begin(), features.end(), feature) == features.end())
                features.push_back(feature);
            missing += (missing.empty() ? "" : ", ") + problem.setting;
        }
    }
    std::string out;
    if (!refused.problems_.empty())
        out += "Quenlo: service settings refused (settings file: " + filePath_ + "):\n" + refused.problemSummary();
    if (!features.empty()) {
        std::string list;
        for (std::size_t i = 0; i < features.size(); ++i)
            list += std::string(i == 0 ? "" : i + 1 == features.size() ? " and " : ", ") + std::string(features[i]);
        out += "Quenlo: " + list + " off (not configured: " + missing + "; set them in the environment or in "
            + filePath_ + ")\n";
    }
    return out;
}

} // namespace quenlo
