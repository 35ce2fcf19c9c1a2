#pragma once
// The application's language choice and its stored record.
//
// Every user text is written in Turkish where it is shown; that Turkish text is also the key of
// the English table (english_table.h). AppLanguage says which of the two the screens show:
// turkish, english, or system (follow the system's preferred languages, resolved against the
// two languages the application speaks).
//
// The record {"v":1,"language":name} lives under P.appLanguage in the secure store. Nothing
// stored means turkish; an unreadable record fails the load (the caller then keeps turkish).
#include "core/storage/session_vault.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace quenlo {

// Order matters: it is the order names are tried when a record is read.
enum class AppLanguage { turkish, english, system };

std::string_view appLanguageName(AppLanguage language);
std::optional<AppLanguage> appLanguageFromName(std::string_view name);

// The language code of a locale name as the system lists it ("en-US", "en_US.UTF-8", "tr",
// "C"), lower-cased, with withdrawn codes replaced by their current ones ("iw" -> "he").
std::string localeLanguageCode(std::string_view localeName);

// Resolves the system's preferred locales, in their order, against the languages the
// application supports (Turkish, then English): the first locale whose language is Turkish or
// English decides; with none, Turkish (the first supported language). Answers turkish or english.
AppLanguage resolveSystemLanguage(const std::vector<std::string>& preferredLocales);

// Whether screens show English for a language, given the system's preferred locales (used only
// for system).
bool languageIsEnglish(AppLanguage language, const std::vector<std::string>& preferredLocales);

class AppLanguageStore {
public:
    static constexpr AppLanguage kDefaultLanguage = AppLanguage::turkish;
    // Longest record read, in UTF-16 code units.
    static constexpr std::size_t kRecordLimit = 128;

    // vault: the SecureSessionVault; accountScope: P (the storage prefix).
    AppLanguageStore(SessionVault& vault, const std::string& accountScope);

    // Fails with FormatError "invalid_language" (or the JSON reader's own error for a text that
    // is not JSON); errors of the store pass unchanged.
    QCoro::Task<AppLanguage> load();
    // Replaces the record; errors of the store pass unchanged.
    QCoro::Task<void> save(AppLanguage language);

    const std::string& key() const { return key_; }

private:
    SessionVault* vault_;
    std::string key_;
};

} // namespace quenlo
