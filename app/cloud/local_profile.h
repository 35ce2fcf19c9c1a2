#pragma once
// What the desktop user calls themselves on this computer: a nickname and an optional small square
// JPEG photo, kept per account in the encrypted store (P.profile.H) and mirrored to the account's
// cloud document "profile/main". The record is {"v":1,"nickname":...,"photo":Base64 or null}.
#include "core/settings/control_settings_vault.h"

#include <QByteArray>

#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::cloud {

class LocalProfile {
public:
    static constexpr std::size_t kMaxNicknameLength = 32; // UTF-16 code units, after trimming
    static constexpr qsizetype kMinPhotoBytes = 4;
    static constexpr qsizetype kMaxPhotoBytes = 80'000;
    static constexpr std::size_t kMaxRecordLength = 110'000; // UTF-16 code units

    // The empty profile.
    LocalProfile() = default;
    // The nickname is trimmed; FormatError "invalid_nickname" unless it is at most 32 code units
    // of letters, digits, space, "_", "." and "-" (or empty). A photo must be 4 to 80,000 bytes
    // starting FF D8 and ending FF D9, else FormatError "invalid_photo".
    LocalProfile(std::string_view nickname, std::optional<QByteArray> photo);

    const std::string& nickname() const { return nickname_; }
    const std::optional<QByteArray>& photo() const { return photo_; }
    bool isEmpty() const { return nickname_.empty() && !photo_; }

    // {"v":1,"nickname":...,"photo":...}
    std::string encode() const;
    // FormatError "invalid_profile" for a text over 110,000 code units or a record of another
    // shape; the JSON reader's and the Base64 decoder's own errors; then the constructor's.
    static LocalProfile decode(std::string_view text);

    friend bool operator==(const LocalProfile&, const LocalProfile&) = default;

private:
    std::string nickname_;
    std::optional<QByteArray> photo_;
};

class LocalProfileStore {
public:
    LocalProfileStore(ControlSettingsVault& vault, std::string accountScope, std::string uid);

    // The stored profile, or the empty one when none is stored; a record that does not decode
    // fails with its format error. Not queued.
    QCoro::Task<LocalProfile> load();
    // Stores next only while the stored profile still encodes exactly as expected; false (nothing
    // written) otherwise. Queued per key with every other store of the account.
    QCoro::Task<bool> saveIfUnchanged(LocalProfile expected, LocalProfile next);
    // Replaces a record that fails to decode with a format error by the empty profile, after
    // deleting the profile's cloud checkpoint (so the next mirror run may take the cloud copy).
    // False when nothing was stored or the record decodes. Queued like saveIfUnchanged.
    QCoro::Task<bool> resetUnreadable();

    const std::string& key() const { return key_; }
    const std::string& checkpointKey() const { return checkpointKey_; }

private:
    ControlSettingsVault* vault_;
    std::string key_;
    std::string checkpointKey_;
};

} // namespace quenlo::cloud
