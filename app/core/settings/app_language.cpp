#include "core/settings/app_language.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/storage/storage_keys.h"
#include "core/text.h"

#include <algorithm>
#include <cctype>

namespace quenlo {

std::string_view appLanguageName(AppLanguage language)
{
    switch (language) {
    case AppLanguage::turkish:
        return "turkish";
    case AppLanguage::english:
        return "english";
    case AppLanguage::system:
        return "system";
    }
    return "turkish";
}

std::optional<AppLanguage> appLanguageFromName(std::string_view name)
{
    for (AppLanguage language : {AppLanguage::turkish, AppLanguage::english, AppLanguage::system})
        if (appLanguageName(language) == name)
            return language;
    return std::nullopt;
}

namespace {

// Withdrawn ISO 639 codes that systems still report, and the codes that replaced them.
struct CodeReplacement {
    std::string_view old;
    std::string_view current;
};
constexpr CodeReplacement kReplacedLanguageCodes[] = {
    {"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"},
};

constexpr std::string_view kTurkishCode = "tr";
constexpr std::string_view kEnglishCode = "en";

} // namespace

std::string localeLanguageCode(std::string_view localeName)
{
    const std::size_t end = localeName.find_first_of("-_.@");
    std::string code(localeName.substr(0, end));
    std::transform(code.begin(), code.end(), code.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& replacement : kReplacedLanguageCodes)
        if (code == replacement.old)
            return std::string(replacement.current);
    return code;
}

AppLanguage resolveSystemLanguage(const std::vector<std::string>& preferredLocales)
{
    for (const auto& locale : preferredLocales) {
        const std::string code = localeLanguageCode(locale);
        if (code == kTurkishCode)
            return AppLanguage::turkish;
        if (code == kEnglishCode)
            return AppLanguage::english;
    }
    return AppLanguage::turkish;
}

bool languageIsEnglish(AppLanguage language, const std::vector<std::string>& preferredLocales)
{
    switch (language) {
    case AppLanguage::english:
        return true;
    case AppLanguage::turkish:
        return false;
    case AppLanguage::system:
        return resolveSystemLanguage(preferredLocales) != AppLanguage::turkish;
    }
    return false;
}

AppLanguageStore::AppLanguageStore(SessionVault& vault, const std::string& accountScope)
    : vault_(&vault), key_(appWideStorageKey(accountScope, app_record::appLanguage))
{
}

QCoro::Task<AppLanguage> AppLanguageStore::load()
{
    auto pending = vault_->read(key_);
    auto stored = co_await std::move(pending);
    if (!stored)
        co_return kDefaultLanguage;
    if (utf16Length(*stored) > kRecordLimit)
        throw FormatError("invalid_language");
    Json record = parseJsonStrict(*stored);
    if (!hasExactKeys(record, {"v", "language"}) || !isJsonInteger(record["v"]) || jsonInt64(record["v"]) != 1)
        throw FormatError("invalid_language");
    auto name = jsonString(record, "language");
    auto language = name ? appLanguageFromName(*name) : std::nullopt;
    if (!language)
        throw FormatError("invalid_language");
    co_return *language;
}

QCoro::Task<void> AppLanguageStore::save(AppLanguage language)
{
    Json record = Json::object();
    record["v"] = 1;
    record["language"] = std::string(appLanguageName(language));
    auto written = vault_->write(key_, dumpJson(record));
    co_await std::move(written);
}

} // namespace quenlo
