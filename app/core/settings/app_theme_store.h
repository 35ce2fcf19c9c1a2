#pragma once
// The application-wide theme choice, {"v":1,"mode":name} under P.appTheme. Nothing stored means
// dark; an unreadable record fails the load (the app root then falls back to dark).
#include "core/storage/session_vault.h"

#include <optional>
#include <string>
#include <string_view>

namespace quenlo {

enum class ThemeMode { system, light, dark };

std::string_view themeModeName(ThemeMode mode);
std::optional<ThemeMode> themeModeFromName(std::string_view name);

class AppThemeStore {
public:
    static constexpr ThemeMode kDefaultMode = ThemeMode::dark;
    static constexpr std::size_t kRecordLimit = 128;

    // vault: the SecureSessionVault; accountScope: P.
    AppThemeStore(SessionVault& vault, const std::string& accountScope);

    // Fails with FormatError "invalid_theme" (or the JSON decoder's error for a text that is not JSON).
    QCoro::Task<ThemeMode> load();
    QCoro::Task<void> save(ThemeMode mode);

    const std::string& key() const { return key_; }

private:
    SessionVault* vault_;
    std::string key_;
};

} // namespace quenlo
