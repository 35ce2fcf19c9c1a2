#include "core/settings/control_profiles_store.h"

#include "core/crypto.h"
#include "core/storage/session_vault.h"
#include "core/storage/storage_keys.h"
#include "core/text.h"

#include <QString>

#include <algorithm>
#include <limits>

namespace quenlo {

namespace {

constexpr const char* kInvalidStoredProfiles = "invalid_control_profiles";
constexpr std::int64_t kMaxRevision = std::numeric_limits<std::int64_t>::max();
constexpr int kIdBytes = 16;

QCoro::Task<ControlProfileCollection> loadFrom(SessionVault* vault, std::string key)
{
    auto pending = vault->read(std::move(key));
    const auto stored = co_await std::move(pending);
    if (!stored)
        co_return ControlProfileCollection();
    co_return ControlProfileCollection::decode(*stored);
}

// The revision after this one; a revision at the top of the range has none.
std::int64_t nextRevision(std::int64_t revision)
{
    if (revision >= kMaxRevision)
        throw FormatError(kInvalidStoredProfiles);
    return revision + 1;
}

// Queued operation on one key: runs after every earlier operation of this class on the key in
// the vault's storage scope, whatever their outcome.
template <typename Op>
auto serial(SessionVault* vault, const std::string& key, Op op) -> decltype(op())
{
    return sessionVaultStorageScope(*vault).queue<ControlProfilesStore>().run(key, std::move(op));
}

} // namespace

std::string controlProfileCopyName(std::string_view name, const std::vector<std::string>& foldedNames)
{
    const QString base = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    for (int n = 1;; ++n) {
        const QString suffix = n == 1 ? QStringLiteral(" kopya") : QStringLiteral(" kopya %1").arg(n);
        QString kept = base;
        while (!kept.isEmpty() && static_cast<std::size_t>(kept.size() + suffix.size()) > ControlProfile::kMaxNameLength) {
            // A surrogate pair is one character: drop both halves together.
            const bool pair = kept.size() >= 2 && kept.back().isLowSurrogate() && kept.at(kept.size() - 2).isHighSurrogate();
            kept.chop(pair ? 2 : 1);
        }
        const std::string candidate = (kept + suffix).toStdString();
        const std::string folded = ControlProfile::foldedName(candidate);
        if (std::find(foldedNames.begin(), foldedNames.end(), folded) == foldedNames.end())
            return candidate;
    }
}

std::string newControlProfileId()
{
    const QByteArray idBytes = secureRandomBytes(kIdBytes);
    return toHex(std::string_view(idBytes.constData(), static_cast<std::size_t>(idBytes.size())));
}

ControlProfilesStore::ControlProfilesStore(SessionVault& vault, std::string_view storagePrefix, std::string_view uid)
    : vault_(&vault), key_(accountStorageKey(storagePrefix, store_name::controlProfiles, uid))
{
}

QCoro::Task<ControlProfileCollection> ControlProfilesStore::load()
{
    return loadFrom(vault_, key_);
}

QCoro::Task<ControlProfileCollection> ControlProfilesStore::save(std::vector<ControlProfile> profiles,
                                                                 std::int64_t expectedRevision)
{
    if (expectedRevision < 0)
        throw FormatError("invalid_profile_revision");
    ControlProfileCollection next(std::move(profiles), nextRevision(expectedRevision));
    SessionVault* vault = vault_;
    const std::string key = key_;
    auto op = [vault, key, expectedRevision, next]() -> QCoro::Task<ControlProfileCollection> {
        auto loading = loadFrom(vault, key);
        const ControlProfileCollection stored = co_await std::move(loading);
        if (stored.revision() != expectedRevision)
            throw ControlProfileConflict();
        auto written = vault->write(key, next.encode());
        co_await std::move(written);
        ControlProfileCollection result = next;
        co_return result;
    };
    auto queued = serial(vault, key, std::move(op));
    co_return co_await std::move(queued);
}

QCoro::Task<ControlProfile> ControlProfilesStore::saveCopy(ControlProfile profile)
{
    SessionVault* vault = vault_;
    const std::string key = key_;
    auto op = [vault, key, profile = std::move(profile)]() -> QCoro::Task<ControlProfile> {
        auto loading = loadFrom(vault, key);
        const ControlProfileCollection stored = co_await std::move(loading);
        std::vector<std::string> names;
        for (const auto& existing : stored.profiles())
            names.push_back(ControlProfile::foldedName(existing.name()));
        Json copyJson = profile.toJson();
        copyJson["id"] = newControlProfileId();
        copyJson["name"] = controlProfileCopyName(profile.name(), names);
        ControlProfile copy = ControlProfile::fromJson(copyJson);
        std::vector<ControlProfile> profiles = stored.profiles();
        profiles.push_back(copy);
        const ControlProfileCollection next(std::move(profiles), nextRevision(stored.revision()));
        auto written = vault->write(key, next.encode());
        co_await std::move(written);
        co_return copy;
    };
    auto queued = serial(vault, key, std::move(op));
    co_return co_await std::move(queued);
}

QCoro::Task<void> ControlProfilesStore::erase()
{
    SessionVault* vault = vault_;
    const std::string key = key_;
    auto op = [vault, key]() -> QCoro::Task<void> {
        auto removed = vault->remove(key);
        co_await std::move(removed);
    };
    auto queued = serial(vault, key, std::move(op));
    co_await std::move(queued);
}

} // namespace quenlo
