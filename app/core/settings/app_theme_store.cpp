#include "core/settings/app_theme_store.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/storage/storage_keys.h"
#include "core/text.h"

namespace quenlo {

std::string_view themeModeName(ThemeMode mode)
{
    switch (mode) {
    case ThemeMode::system:
        return "system";
    case ThemeMode::light:
        return "light";
    case ThemeMode::dark:
        return "dark";
    }
    return "dark";
}

std::optional<ThemeMode> themeModeFromName(std::string_view name)
{
    for (ThemeMode mode : {ThemeMode::system, ThemeMode::light, ThemeMode::dark})
        if (themeModeName(mode) == name)
            return mode;
    return std::nullopt;
}

AppThemeStore::AppThemeStore(SessionVault& vault, const std::string& accountScope)
    : vault_(&vault), key_(appWideStorageKey(accountScope, app_record::appTheme))
{
}

QCoro::Task<ThemeMode> AppThemeStore::load()
{
    auto pending = vault_->read(key_);
    auto stored = co_await std::move(pending);
    if (!stored)
        co_return kDefaultMode;
    if (utf16Length(*stored) > kRecordLimit)
        throw FormatError("invalid_theme");
    Json record = parseJsonStrict(*stored);
    if (!hasExactKeys(record, {"v", "mode"}) || !isJsonInteger(record["v"]) || jsonInt64(record["v"]) != 1)
        throw FormatError("invalid_theme");
    auto name = jsonString(record, "mode");
    auto mode = name ? themeModeFromName(*name) : std::nullopt;
    if (!mode)
        throw FormatError("invalid_theme");
    co_return *mode;
}

QCoro::Task<void> AppThemeStore::save(ThemeMode mode)
{
    Json record = Json::object();
    record["v"] = 1;
    record["mode"] = std::string(themeModeName(mode));
    auto written = vault_->write(key_, dumpJson(record));
    co_await std::move(written);
}

} // namespace quenlo
