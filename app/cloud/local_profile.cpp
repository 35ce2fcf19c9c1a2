#include "cloud/local_profile.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/storage/storage_keys.h"
#include "core/text.h"

#include <QChar>
#include <QString>

namespace quenlo::cloud {

namespace {

bool isNicknameCodePoint(char32_t c)
{
    return c == U' ' || c == U'_' || c == U'.' || c == U'-' || QChar::isLetter(c) || QChar::isNumber(c);
}

std::string checkedNickname(std::string_view raw)
{
    if (!isValidUtf8(raw))
        throw FormatError("invalid_nickname");
    const QString trimmed = QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size())).trimmed();
    if (static_cast<std::size_t>(trimmed.size()) > LocalProfile::kMaxNicknameLength)
        throw FormatError("invalid_nickname");
    for (char32_t c : trimmed.toUcs4()) {
        if (!isNicknameCodePoint(c))
            throw FormatError("invalid_nickname");
    }
    return trimmed.toStdString();
}

bool isJpegStream(const QByteArray& bytes)
{
    const qsizetype n = bytes.size();
    return n >= LocalProfile::kMinPhotoBytes && n <= LocalProfile::kMaxPhotoBytes
        && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xD8
        && static_cast<unsigned char>(bytes[n - 2]) == 0xFF && static_cast<unsigned char>(bytes[n - 1]) == 0xD9;
}

} // namespace

LocalProfile::LocalProfile(std::string_view nickname, std::optional<QByteArray> photo)
    : nickname_(checkedNickname(nickname)), photo_(std::move(photo))
{
    if (photo_ && !isJpegStream(*photo_))
        throw FormatError("invalid_photo");
}

std::string LocalProfile::encode() const
{
    Json record = Json::object();
    record["v"] = 1;
    record["nickname"] = nickname_;
    record["photo"] = photo_ ? Json(base64Encode(*photo_)) : Json(nullptr);
    return dumpJson(record);
}

LocalProfile LocalProfile::decode(std::string_view text)
{
    // Counted in UTF-16 code units; an ill-formed text is refused by the JSON reader below.
    if (text.size() > kMaxRecordLength && (!isValidUtf8(text) || utf16Length(text) > kMaxRecordLength))
        throw FormatError("invalid_profile");
    const Json record = parseJsonStrict(text, kDocumentJsonLimits);
    if (!hasExactKeys(record, {"v", "nickname", "photo"}) || !isJsonInteger(record["v"]) || jsonInt64(record["v"]) != 1
        || !record["nickname"].is_string() || !(record["photo"].is_string() || record["photo"].is_null()))
        throw FormatError("invalid_profile");
    std::optional<QByteArray> photo;
    if (record["photo"].is_string()) {
        photo = base64DecodeCanonical(record["photo"].get<std::string>());
        if (!photo)
            throw FormatError("invalid_base64");
    }
    return LocalProfile(record["nickname"].get<std::string>(), std::move(photo));
}

LocalProfileStore::LocalProfileStore(ControlSettingsVault& vault, std::string accountScope, std::string uid)
    : vault_(&vault),
      key_(accountStorageKey(accountScope, store_name::profile, uid)),
      checkpointKey_(accountStorageKey(accountScope, store_name::cloudProfile, uid))
{
}

QCoro::Task<LocalProfile> LocalProfileStore::load()
{
    auto reading = vault_->read(key_);
    std::optional<std::string> stored = co_await std::move(reading);
    if (!stored)
        co_return LocalProfile();
    co_return LocalProfile::decode(*stored);
}

QCoro::Task<bool> LocalProfileStore::saveIfUnchanged(LocalProfile expected, LocalProfile next)
{
    std::string expectedText = expected.encode();
    std::string nextText = next.encode();
    ControlSettingsVault* vault = vault_;
    std::string key = key_;
    SerialQueue& queue = vault->storageScope().queue<LocalProfileStore>();
    auto queued = queue.run(key, [vault, key, expectedText, nextText]() -> QCoro::Task<bool> {
        auto reading = vault->read(key);
        std::optional<std::string> stored = co_await std::move(reading);
        const LocalProfile current = stored ? LocalProfile::decode(*stored) : LocalProfile();
        if (current.encode() != expectedText)
            co_return false;
        auto writing = vault->write(key, nextText);
        co_await std::move(writing);
        co_return true;
    });
    co_return co_await std::move(queued);
}

QCoro::Task<bool> LocalProfileStore::resetUnreadable()
{
    ControlSettingsVault* vault = vault_;
    std::string key = key_;
    std::string checkpoint = checkpointKey_;
    SerialQueue& queue = vault->storageScope().queue<LocalProfileStore>();
    auto queued = queue.run(key, [vault, key, checkpoint]() -> QCoro::Task<bool> {
        auto reading = vault->read(key);
        std::optional<std::string> stored = co_await std::move(reading);
        if (!stored)
            co_return false;
        try {
            (void)LocalProfile::decode(*stored);
            co_return false;
        } catch (const FormatError&) {
        }
        auto removing = vault->remove(checkpoint);
        co_await std::move(removing);
        auto writing = vault->write(key, LocalProfile().encode());
        co_await std::move(writing);
        co_return true;
    });
    co_return co_await std::move(queued);
}

} // namespace quenlo::cloud
