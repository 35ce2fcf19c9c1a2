// Service settings from the environment and the settings file.
#include "core/app_config.h"

#include <gtest/gtest.h>

#include <map>

namespace quenlo {
namespace {

AppConfig configOf(std::map<std::string, std::string> env, std::optional<std::string> file = std::nullopt)
{
    return AppConfig::fromSources(
        [env](std::string_view name) -> std::optional<std::string> {
            auto it = env.find(std::string(name));
            if (it == env.end())
                return std::nullopt;
            return it->second;
        },
        file, "/home/u/.config/quenlo/settings.json");
}

std::string reasonFor(const AppConfig& config, const std::string& setting)
{
    for (const auto& problem : config.problems())
        if (problem.setting == setting)
            return problem.reason;
    return "none";
}

TEST(AppConfig, NothingSetMeansEveryServiceSettingIsMissing)
{
    auto config = configOf({});
    std::size_t serviceSettings = 0;
    for (const auto& info : allSettings()) {
        if (settingDefault(info.setting))
            continue;
        ++serviceSettings;
        EXPECT_EQ(reasonFor(config, std::string(info.envName)), "missing") << info.envName;
    }
    EXPECT_EQ(config.problems().size(), serviceSettings);
    EXPECT_FALSE(config.authServiceSettings());
    EXPECT_NE(config.problemSummary().find("QUENLO_WEB_API_KEY is not set"), std::string::npos);
}

TEST(AppConfig, EnvironmentWinsOverFile)
{
    auto config = configOf(
        {{"QUENLO_WEB_API_KEY", " AIza-env_key "}, {"QUENLO_ACCOUNT_SERVICE_URL", "https://accounts.example.com/"}},
        R"({"webApiKey":"file-key","tokenServiceUrl":"https://token.example.com/prefix/","googleProviderId":"google.com",
            "cloudProjectId":"quenlo-test","googleIssuer":"accounts.example.com","downloadSite":"downloads.example.com"})");
    EXPECT_EQ(config.value(Setting::webApiKey), "AIza-env_key");
    EXPECT_EQ(config.value(Setting::accountServiceUrl), "https://accounts.example.com");
    EXPECT_EQ(config.value(Setting::tokenServiceUrl), "https://token.example.com/prefix");
    auto auth = config.authServiceSettings();
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->googleProviderId, "google.com");
    auto issuers = config.googleIssuers();
    ASSERT_TRUE(issuers);
    EXPECT_EQ(issuers->first, "accounts.example.com");
    EXPECT_EQ(issuers->second, "https://accounts.example.com");
    EXPECT_EQ(reasonFor(config, "QUENLO_DOCUMENT_SERVICE_URL"), "missing");
    EXPECT_EQ(reasonFor(config, "QUENLO_CLOUD_PROJECT_ID"), "none");
}

TEST(AppConfig, SoundDeviceHasADefault)
{
    EXPECT_EQ(configOf({}).value(Setting::soundDevice), "default");
    EXPECT_EQ(reasonFor(configOf({}), "QUENLO_SOUND_DEVICE"), "none");
    EXPECT_EQ(configOf({}, R"({"soundDevice":"plughw:CARD=PCH,DEV=0"})").value(Setting::soundDevice),
              "plughw:CARD=PCH,DEV=0");
    EXPECT_EQ(configOf({{"QUENLO_SOUND_DEVICE", "hw:1,0"}}, R"({"soundDevice":"plughw:0"})").value(Setting::soundDevice),
              "hw:1,0");
    // A refused name is reported and left out: the previews then stay off instead of playing
    // somewhere the user did not choose.
    auto refused = configOf({{"QUENLO_SOUND_DEVICE", "file:FILE=/tmp/a b"}});
    EXPECT_EQ(reasonFor(refused, "QUENLO_SOUND_DEVICE"), "invalid");
    EXPECT_FALSE(refused.has(Setting::soundDevice));
}

TEST(AppConfig, BaseAddressRules)
{
    struct Case {
        std::string url;
        std::optional<std::string> normal;
    } cases[] = {
        {"https://identity.example.com", "https://identity.example.com"},
        {"https://identity.example.com:8443/api/", "https://identity.example.com:8443/api"},
        {"http://127.0.0.1:9099", "http://127.0.0.1:9099"},
        {"http://localhost:9099/emu", "http://localhost:9099/emu"},
        {"http://[::1]:9099", "http://[::1]:9099"},
        {"http://127.8.9.10", "http://127.8.9.10"},
        {"http://identity.example.com", std::nullopt}, // plain http only for loopback hosts
        {"http://192.168.1.2:9099", std::nullopt},
        {"ftp://example.com", std::nullopt},
        {"https://user:pw@example.com", std::nullopt},
        {"https://example.com?x=1", std::nullopt},
        {"https://example.com#frag", std::nullopt},
        {"example.com", std::nullopt},
        {"https://exa mple.com", std::nullopt},
        {"https://", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizeServiceUrl(c.url), c.normal) << c.url;
}

TEST(AppConfig, RefusedValuesAreReportedAndLeftOut)
{
    auto config = configOf({{"QUENLO_WEB_API_KEY", "key with spaces"},
                            {"QUENLO_CLOUD_PROJECT_ID", "Quenlo"},
                            {"QUENLO_OAUTH_CLIENT_ID_SUFFIX", ".googleusercontent.com"},
                            {"QUENLO_DOWNLOAD_SITE", "https://downloads.example.com"},
                            {"QUENLO_TOKEN_SERVICE_URL", "http://token.example.com"}},
                           R"({"accountServiceUrl": 5, "mystery": "x"})");
    for (const char* name : {"QUENLO_WEB_API_KEY", "QUENLO_CLOUD_PROJECT_ID", "QUENLO_OAUTH_CLIENT_ID_SUFFIX",
                             "QUENLO_DOWNLOAD_SITE", "QUENLO_TOKEN_SERVICE_URL", "QUENLO_ACCOUNT_SERVICE_URL"}) {
        EXPECT_EQ(reasonFor(config, name), "invalid") << name;
    }
    EXPECT_FALSE(config.has(Setting::webApiKey));
    EXPECT_FALSE(config.has(Setting::tokenServiceUrl));
    EXPECT_EQ(reasonFor(config, "/home/u/.config/quenlo/settings.json: mystery"), "unknown_setting");

    auto broken = configOf({}, "{not json");
    EXPECT_EQ(reasonFor(broken, "/home/u/.config/quenlo/settings.json"), "unreadable_file");
}

// The client appends "/v1/accounts:…" and "/v1/token" to the base addresses, so a base that
// already ends in the version would be asked for "/v1/v1/…": it is refused with a message that
// shows the right form. A version elsewhere in a path prefix is the operator's own.
TEST(AppConfig, AccountAndTokenBasesEndingInTheVersionAreRefused)
{
    auto config = configOf({{"QUENLO_ACCOUNT_SERVICE_URL", "https://accounts.example.com/v1"},
                            {"QUENLO_TOKEN_SERVICE_URL", "https://token.example.com/prefix/V1/"},
                            {"QUENLO_DOCUMENT_SERVICE_URL", "https://documents.example.com/v1"}});
    EXPECT_EQ(reasonFor(config, "QUENLO_ACCOUNT_SERVICE_URL"), "versioned_base");
    EXPECT_EQ(reasonFor(config, "QUENLO_TOKEN_SERVICE_URL"), "versioned_base");
    EXPECT_FALSE(config.has(Setting::accountServiceUrl));
    EXPECT_FALSE(config.has(Setting::tokenServiceUrl));
    EXPECT_EQ(reasonFor(config, "QUENLO_DOCUMENT_SERVICE_URL"), "none") << "only the two bases the client versions";
    const std::string summary = config.problemSummary();
    EXPECT_NE(summary.find("QUENLO_ACCOUNT_SERVICE_URL ends in /v1: give the base address without the version"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("\"accountServiceUrl\" in the settings file"), std::string::npos) << summary;

    for (const char* fine : {"https://accounts.example.com", "https://accounts.example.com/v1beta",
                             "https://accounts.example.com/v1/identity", "http://127.0.0.1:9099/emu"}) {
        auto ok = configOf({{"QUENLO_ACCOUNT_SERVICE_URL", fine}});
        EXPECT_EQ(reasonFor(ok, "QUENLO_ACCOUNT_SERVICE_URL"), "none") << fine;
    }
}

// What a start says about the settings: with the local development services' settings given,
// no line reads as an error and the features left off are named once, in one line; with nothing
// given, that line names every missing setting once; a refused value still gets its full text.
TEST(AppConfig, StartNoticeSaysOncePlainlyWhatIsOff)
{
    const std::map<std::string, std::string> devServices = {
        {"QUENLO_WEB_API_KEY", "dev-key"},
        {"QUENLO_ACCOUNT_SERVICE_URL", "http://127.0.0.1:40001"},
        {"QUENLO_TOKEN_SERVICE_URL", "http://127.0.0.1:40001"},
        {"QUENLO_GOOGLE_PROVIDER_ID", "google.com"},
        {"QUENLO_DOCUMENT_SERVICE_URL", "http://127.0.0.1:40002"},
        {"QUENLO_CLOUD_PROJECT_ID", "quenlo-dev"},
    };
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        for (std::size_t at = 0; at < text.size();) {
            const auto end = text.find('\n', at);
            out.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    };
    auto count = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    };

    const std::string dev = configOf(devServices).startNotice();
    EXPECT_EQ(lines(dev).size(), 1u) << dev;
    for (const char* alarming : {"is not set", "missing", "refused", "error", "fail"})
        EXPECT_EQ(dev.find(alarming), std::string::npos) << alarming << " in: " << dev;
    EXPECT_EQ(dev, "Quenlo: Google sign-in, the relay and the download-page link off (not configured: "
                   "QUENLO_OAUTH_CLIENT_ID, QUENLO_OAUTH_CLIENT_ID_SUFFIX, QUENLO_IDENTITY_SERVICES_URL, "
                   "QUENLO_GOOGLE_ISSUER, QUENLO_GOOGLE_KEY_SET_URL, QUENLO_RELAY_ENDPOINT, QUENLO_DOWNLOAD_SITE; "
                   "set them in the environment or in /home/u/.config/quenlo/settings.json)\n");

    const std::string nothing = configOf({}).startNotice();
    EXPECT_EQ(lines(nothing).size(), 1u) << nothing;
    EXPECT_NE(nothing.find("Quenlo: accounts, cloud sync, Google sign-in"), std::string::npos) << nothing;
    for (const auto& info : allSettings())
        EXPECT_EQ(count(nothing, std::string(info.envName) + (info.setting == Setting::oauthClientId ? "," : "")),
                  settingDefault(info.setting) ? 0u : 1u)
            << info.envName << " in: " << nothing;

    auto refusedValues = devServices;
    refusedValues["QUENLO_ACCOUNT_SERVICE_URL"] = "https://accounts.example.com/v1";
    refusedValues["QUENLO_RELAY_ENDPOINT"] = "not an endpoint";
    const std::string refused = configOf(refusedValues).startNotice();
    EXPECT_EQ(count(refused, "QUENLO_ACCOUNT_SERVICE_URL ends in /v1"), 1u) << refused;
    EXPECT_EQ(count(refused, "QUENLO_RELAY_ENDPOINT has a value of the wrong form"), 1u) << refused;
    EXPECT_EQ(count(refused, "QUENLO_RELAY_ENDPOINT"), 1u) << "a refused value is not also called missing: " << refused;

    std::map<std::string, std::string> everything;
    for (const auto& info : allSettings())
        everything[std::string(info.envName)] = "x";
    everything["QUENLO_ACCOUNT_SERVICE_URL"] = everything["QUENLO_TOKEN_SERVICE_URL"] = "https://a.example.com";
    everything["QUENLO_DOCUMENT_SERVICE_URL"] = everything["QUENLO_IDENTITY_SERVICES_URL"] = "https://d.example.com";
    everything["QUENLO_GOOGLE_KEY_SET_URL"] = "https://k.example.com/keys";
    everything["QUENLO_RELAY_ENDPOINT"] = "wss://relay.example.com";
    everything["QUENLO_GOOGLE_ISSUER"] = everything["QUENLO_DOWNLOAD_SITE"] = "a.example.com";
    everything["QUENLO_CLOUD_PROJECT_ID"] = "quenlo-test";
    everything["QUENLO_OAUTH_CLIENT_ID_SUFFIX"] = ".apps.example.com";
    const AppConfig complete = configOf(everything);
    EXPECT_TRUE(complete.problems().empty()) << complete.problemSummary();
    EXPECT_EQ(complete.startNotice(), "");
}

} // namespace
} // namespace quenlo
