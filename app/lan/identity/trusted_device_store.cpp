#include "lan/identity/trusted_device_store.h"

#include "core/crypto.h"
#include "core/storage/storage_keys.h"
#include "core/text.h"

#include <algorithm>

namespace quenlo::lan {

struct TrustedDeviceStore::Shared {
    SessionVault* vault = nullptr;
    AccountLookup* api = nullptr;
    HostIdentity identity;
    DeviceTrustRole role = DeviceTrustRole::host;
    std::string uid;
    std::string scope;
    std::string key;
    const Clock* clock = nullptr;

    StorageScope& storage() const { return vault->storageScope(); }
    std::uint64_t revision() const { return storage().generations<TrustedDeviceStore>().current(key); }
};

namespace {

using Shared = TrustedDeviceStore::Shared;
using Grants = std::vector<TrustedDeviceGrant>;

// A record that breaks a rule; kept apart from a record whose clock is ahead of the wall clock.
struct UnreadableRecord {};
struct ClockBehindRecord {};

bool validUid(std::string_view uid)
{
    if (uid.empty() || !isValidUtf8(uid) || utf16Length(uid) > 256)
        return false;
    for (char c : uid)
        if (static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

std::int64_t storedTime(const Json& value)
{
    auto v = jsonInt64(value);
    if (!v || *v < 0 || *v > kMaxStoredMillis)
        throw UnreadableRecord{};
    return *v;
}

// Parses a stored record; the grants in stored order, or nothing when it belongs to another host
// identity. Throws UnreadableRecord or ClockBehindRecord.
std::optional<Grants> parseRecord(const Shared& s, const std::string& text, std::int64_t now)
{
    if (!isValidUtf8(text) || utf16Length(text) > kMaxTrustRecordLength)
        throw UnreadableRecord{};
    Json record;
    try {
        record = parseJsonStrict(text);
    } catch (const FormatError&) {
        throw UnreadableRecord{};
    }
    auto textIs = [&](const char* key, const std::string& expected) {
        return record[key].is_string() && record[key].get_ref<const std::string&>() == expected;
    };
    if (!hasExactKeys(record, {"v", "project", "user", "role", "local", "clock", "peers"}) ||
        jsonInt64(record["v"]) != std::optional<std::int64_t>(1) || !textIs("project", s.scope) ||
        !textIs("user", s.uid) || !textIs("role", std::string(deviceTrustRoleName(s.role))) ||
        !record["local"].is_string() || !isLowerHex(record["local"].get_ref<const std::string&>(), 64) ||
        !record["peers"].is_array() || record["peers"].size() > kMaxTrustedGrants)
        throw UnreadableRecord{};
    const std::string local = record["local"].get<std::string>();
    const std::int64_t clock = storedTime(record["clock"]);

    Grants grants;
    for (const Json& peer : record["peers"]) {
        if (!hasExactKeys(peer, {"pin", "verified", "expires", "revoked", "modes"}))
            throw UnreadableRecord{};
        TrustedDeviceGrant grant;
        if (!peer["pin"].is_string() || !isLowerHex(peer["pin"].get_ref<const std::string&>(), 64))
            throw UnreadableRecord{};
        grant.pin = peer["pin"].get<std::string>();
        if (grant.pin == local)
            throw UnreadableRecord{};
        for (const auto& earlier : grants)
            if (earlier.pin == grant.pin)
                throw UnreadableRecord{};
        grant.verified = storedTime(peer["verified"]);
        grant.expires = storedTime(peer["expires"]);
        if (grant.expires <= grant.verified || grant.expires - grant.verified > kMaxGrantMillis ||
            grant.verified > clock)
            throw UnreadableRecord{};
        if (!peer["revoked"].is_null()) {
            grant.revoked = storedTime(peer["revoked"]);
            if (*grant.revoked < grant.verified || *grant.revoked > clock)
                throw UnreadableRecord{};
        }
        const Json& modes = peer["modes"];
        if (!modes.is_array() || modes.empty() || modes.size() > 3)
            throw UnreadableRecord{};
        for (const Json& name : modes) {
            auto mode = name.is_string() ? parseControlMode(name.get_ref<const std::string&>()) : std::nullopt;
            if (!mode || !grant.modes.insert(*mode).second)
                throw UnreadableRecord{};
        }
        grants.push_back(std::move(grant));
    }
    // The wall clock went back since the last write.
    if (clock > now)
        throw ClockBehindRecord{};
    if (local != s.identity.fingerprint())
        return std::nullopt;
    return grants;
}

QCoro::Task<Grants> readGrants(const Shared& s, std::int64_t now)
{
    auto reading = s.vault->read(s.key);
    std::optional<std::string> text = co_await std::move(reading);
    if (!text)
        co_return Grants{};
    std::optional<Grants> grants;
    try {
        grants = parseRecord(s, *text, now);
    } catch (...) {
        throw DeviceTrustUnavailable();
    }
    co_return grants ? std::move(*grants) : Grants{};
}

QCoro::Task<void> writeGrants(const Shared& s, const Grants& grants, std::int64_t now)
{
    Json peers = Json::array();
    for (const auto& grant : grants) {
        Json peer = Json::object();
        peer["pin"] = grant.pin;
        peer["verified"] = grant.verified;
        peer["expires"] = grant.expires;
        peer["revoked"] = grant.revoked ? Json(*grant.revoked) : Json(nullptr);
        peer["modes"] = sortedModeNames(grant.modes);
        peers.push_back(std::move(peer));
    }
    Json record = Json::object();
    record["v"] = 1;
    record["project"] = s.scope;
    record["user"] = s.uid;
    record["role"] = std::string(deviceTrustRoleName(s.role));
    record["local"] = s.identity.fingerprint();
    record["clock"] = now;
    record["peers"] = std::move(peers);
    auto writing = s.vault->write(s.key, dumpJson(record));
    co_await std::move(writing);
}

// Runs op in the key's queue; every failure becomes DeviceTrustUnavailable.
template <typename R, typename Op>
QCoro::Task<R> queued(std::shared_ptr<const Shared> s, Op op)
{
    bool failed = false;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    try {
        auto run = s->storage().queue<TrustedDeviceStore>().run(s->key, [s, op = std::move(op)]() { return op(s); });
        if constexpr (std::is_void_v<R>) {
            co_await std::move(run);
            result.emplace(true);
        } else {
            result.emplace(co_await std::move(run));
        }
    } catch (...) {
        failed = true;
    }
    if (failed)
        throw DeviceTrustUnavailable();
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*result);
}

void require(bool condition)
{
    if (!condition)
        throw DeviceTrustUnavailable();
}

// The peer belongs to this store: same account scope and uid, host role, this host identity.
bool peerMatches(const Shared& s, const VerifiedDevicePeer& peer)
{
    return peer.context.scope() == s.scope && peer.context.uid() == s.uid && s.role == DeviceTrustRole::host &&
           peer.context.hostFingerprint() == s.identity.fingerprint();
}

} // namespace

std::string TrustedDeviceStore::storageKey(std::string_view accountScope, DeviceTrustRole role, std::string_view uid)
{
    return accountStorageKey(accountScope,
                             role == DeviceTrustRole::host ? store_name::trustedDevicesHost : store_name::trustedDevicesPhone,
                             uid);
}

TrustedDeviceStore::TrustedDeviceStore(SessionVault& vault, AccountLookup& api, HostIdentity identity,
                                       DeviceTrustRole role, std::string uid, const Clock& clock)
{
    if (!validUid(uid))
        throw DeviceTrustUnavailable();
    auto shared = std::make_shared<Shared>(Shared{&vault, &api, std::move(identity), role, std::move(uid), {}, {}, &clock});
    shared->scope = api.persistenceKey();
    shared->key = storageKey(shared->scope, role, shared->uid);
    shared_ = std::move(shared);
}

const std::string& TrustedDeviceStore::key() const
{
    return shared_->key;
}

DeviceTrustRole TrustedDeviceStore::role() const
{
    return shared_->role;
}

const HostIdentity& TrustedDeviceStore::identity() const
{
    return shared_->identity;
}

const Clock& TrustedDeviceStore::clock() const
{
    return *shared_->clock;
}

std::uint64_t TrustedDeviceStore::revision() const
{
    return shared_->revision();
}

QCoro::Task<std::vector<TrustedDeviceGrant>> TrustedDeviceStore::list()
{
    auto run = queued<Grants>(shared_, [](std::shared_ptr<const Shared> s) -> QCoro::Task<Grants> {
        const std::int64_t now = s->clock->wallMillis();
        auto reading = readGrants(*s, now);
        Grants grants = co_await std::move(reading);
        if (!grants.empty()) {
            auto writing = writeGrants(*s, grants, now);
            co_await std::move(writing);
        }
        co_return grants;
    });
    co_return co_await std::move(run);
}

QCoro::Task<std::optional<TrustedDeviceGrant>> TrustedDeviceStore::resolve(VerifiedDevicePeer peer)
{
    const std::uint64_t revision = shared_->revision();
    auto run = queued<std::optional<TrustedDeviceGrant>>(
        shared_, [revision, peer = std::move(peer)](std::shared_ptr<const Shared> s)
                     -> QCoro::Task<std::optional<TrustedDeviceGrant>> {
            const std::int64_t now = s->clock->wallMillis();
            require(s->revision() == revision && peerMatches(*s, peer) && peer.verifiedAt <= now &&
                    now - peer.verifiedAt < kProofFreshMillis && now < peer.certificateExpires &&
                    s->identity.validFrom() <= now && now < s->identity.validUntil());
            auto reading = readGrants(*s, now);
            Grants grants = co_await std::move(reading);
            if (!grants.empty()) {
                auto writing = writeGrants(*s, grants, now);
                co_await std::move(writing);
            }
            const std::int64_t now2 = s->clock->wallMillis();
            require(s->revision() == revision && now2 >= now && now2 - peer.verifiedAt < kProofFreshMillis &&
                    now2 < peer.certificateExpires && now2 < s->identity.validUntil());
            for (const auto& grant : grants)
                if (grant.pin == peer.context.phoneFingerprint())
                    co_return grant.usableAt(now2) ? std::optional<TrustedDeviceGrant>(grant) : std::nullopt;
            co_return std::nullopt;
        });
    co_return co_await std::move(run);
}

QCoro::Task<void> TrustedDeviceStore::approve(std::string idToken, ControlModes modes, VerifiedDevicePeer peer,
                                              std::function<bool()> stillWanted)
{
    const std::uint64_t revision = shared_->revision();
    auto run = queued<void>(shared_, [revision, idToken = std::move(idToken), modes = std::move(modes),
                                      peer = std::move(peer),
                                      stillWanted = std::move(stillWanted)](std::shared_ptr<const Shared> s)
                                         -> QCoro::Task<void> {
        auto wanted = [&] { return stillWanted && stillWanted(); };
        require(wanted() && s->revision() == revision && !modes.empty() && !idToken.empty() &&
                isValidUtf8(idToken) && utf16Length(idToken) <= 4096 && peerMatches(*s, peer));

        auto lookup = s->api->lookup(idToken);
        LookedUpAccount account = co_await std::move(lookup);

        const std::int64_t now = s->clock->wallMillis();
        require(wanted() && s->revision() == revision && account.verified && account.uid == s->uid &&
                peer.verifiedAt <= now && now - peer.verifiedAt < kProofFreshMillis &&
                now >= s->identity.validFrom());

        const std::int64_t expires = std::min({peer.verifiedAt + kMaxGrantMillis, peer.certificateExpires,
                                               s->identity.validUntil()});
        require(expires > now);

        auto reading = readGrants(*s, now);
        Grants grants = co_await std::move(reading);
        require(wanted() && s->revision() == revision);

        const std::string& pin = peer.context.phoneFingerprint();
        for (const auto& grant : grants)
            // A proof made before a revocation cannot restore the phone.
            require(!(grant.pin == pin && grant.revoked && *grant.revoked >= peer.verifiedAt));
        std::erase_if(grants, [&](const TrustedDeviceGrant& grant) { return grant.pin == pin; });
        require(grants.size() < kMaxTrustedGrants);
        grants.push_back(TrustedDeviceGrant{pin, peer.verifiedAt, expires, std::nullopt, modes});
        auto writing = writeGrants(*s, grants, now);
        co_await std::move(writing);
    });
    co_await std::move(run);
}

QCoro::Task<void> TrustedDeviceStore::revoke(std::string pin)
{
    // Both happen at the call, before any wait: a malformed pin changes nothing, and the raised
    // revision fails every operation of the key that started before.
    const std::string normalized = normalizeFingerprint(pin);
    shared_->storage().generations<TrustedDeviceStore>().raise(shared_->key);
    auto run = queued<void>(shared_, [normalized](std::shared_ptr<const Shared> s) -> QCoro::Task<void> {
        const std::int64_t now = s->clock->wallMillis();
        auto reading = readGrants(*s, now);
        Grants grants = co_await std::move(reading);
        for (auto& grant : grants)
            if (grant.pin == normalized && !grant.revoked)
                grant.revoked = now;
        if (!grants.empty()) {
            auto writing = writeGrants(*s, grants, now);
            co_await std::move(writing);
        }
    });
    co_await std::move(run);
}

QCoro::Task<bool> TrustedDeviceStore::resetUnreadable()
{
    auto run = queued<bool>(shared_, [](std::shared_ptr<const Shared> s) -> QCoro::Task<bool> {
        const std::int64_t now = s->clock->wallMillis();
        auto reading = s->vault->read(s->key);
        std::optional<std::string> text = co_await std::move(reading);
        if (!text)
            co_return false;
        bool unreadable = false;
        try {
            parseRecord(*s, *text, now);
        } catch (const UnreadableRecord&) {
            unreadable = true;
        } catch (const ClockBehindRecord&) {
            // The clock guard stays: this record becomes readable again when the clock passes it.
        }
        if (!unreadable)
            co_return false;
        auto removing = s->vault->remove(s->key);
        co_await std::move(removing);
        co_return true;
    });
    co_return co_await std::move(run);
}

QCoro::Task<void> TrustedDeviceStore::eraseAccount(SessionVault& vault, std::string accountScope, std::string uid)
{
    StorageScope& scope = vault.storageScope();
    std::vector<SharedResult<void>> deletions;
    for (DeviceTrustRole role : {DeviceTrustRole::host, DeviceTrustRole::phone}) {
        std::string key = storageKey(accountScope, role, uid);
        scope.generations<TrustedDeviceStore>().raise(key);
        SharedResult<void> done;
        deletions.push_back(done);
        SessionVault* v = &vault;
        auto run = [](SerialQueue& queue, std::string key, SessionVault* v, SharedResult<void> done) -> QCoro::Task<void> {
            try {
                auto deletion = queue.run(key, [v, key]() { return v->remove(key); });
                co_await std::move(deletion);
                done.resolve();
            } catch (...) {
                done.reject(std::current_exception());
            }
        }(scope.queue<TrustedDeviceStore>(), std::move(key), v, done);
        (void)run;
    }
    bool failed = false;
    for (auto& deletion : deletions) {
        try {
            co_await deletion;
        } catch (...) {
            failed = true;
        }
    }
    if (failed)
        throw DeviceTrustUnavailable();
}

// ---- offline lease ---------------------------------------------------------------------------

TrustedOfflineLease::TrustedOfflineLease(TrustedDeviceStore store, TrustedDeviceGrant grant, std::uint64_t revision,
                                         ControlModes modes, CloseAction closeAction, std::int64_t end,
                                         std::int64_t startWall, const Clock& clock)
    : store_(std::move(store)),
      grant_(std::move(grant)),
      revision_(revision),
      modes_(std::move(modes)),
      closeAction_(std::move(closeAction)),
      end_(end),
      clock_(&clock),
      lastWall_(startWall)
{
    lastElapsed_ = clock_->nowMicros();
    endElapsed_ = lastElapsed_ + (end_ - startWall) * 1000;
}

QCoro::Task<std::shared_ptr<TrustedOfflineLease>>
TrustedOfflineLease::open(std::optional<std::int64_t> limit, CloseAction closeAction, VerifiedDevicePeer peer,
                          TrustedDeviceStore store, ControlModes requested)
{
    const std::uint64_t revision = store.revision();
    auto resolving = store.resolve(std::move(peer));
    std::optional<TrustedDeviceGrant> grant = co_await std::move(resolving);
    const Clock& clock = store.clock();
    const std::int64_t now = clock.wallMillis();
    if (!grant)
        throw DeviceTrustUnavailable();
    ControlModes modes;
    for (ControlMode mode : grant->modes)
        if (requested.count(mode))
            modes.insert(mode);
    const std::int64_t end = limit && *limit < grant->expires ? *limit : grant->expires;
    if (!grant->usableAt(now) || store.revision() != revision || modes.empty() || !(end > now))
        throw DeviceTrustUnavailable();
    co_return std::make_shared<TrustedOfflineLease>(std::move(store), std::move(*grant), revision, std::move(modes),
                                                    std::move(closeAction), end, now, clock);
}

void TrustedOfflineLease::fail()
{
    closed_ = true;
    if (!closeActionRan_) {
        closeActionRan_ = true;
        if (closeAction_) {
            auto action = closeAction_;
            action();
        }
    }
}

bool TrustedOfflineLease::valid()
{
    if (closed_)
        return false;
    const std::int64_t now = clock_->wallMillis();
    const std::int64_t elapsed = clock_->nowMicros();
    const bool ok = store_.revision() == revision_ && now >= lastWall_ && elapsed >= lastElapsed_ &&
                    elapsed < endElapsed_ && now < end_ && grant_.usableAt(now);
    if (!ok) {
        fail();
        return false;
    }
    lastWall_ = now;
    lastElapsed_ = elapsed;
    return true;
}

QCoro::Task<bool> TrustedOfflineLease::refresh()
{
    auto self = shared_from_this();
    SharedResult<bool> pending;
    if (refreshing_) {
        pending = *refreshing_;
    } else {
        refreshing_ = pending;
        // Forgotten when it completes, which may be before this call returns.
        auto run = [](std::shared_ptr<TrustedOfflineLease> lease, SharedResult<bool> result) -> QCoro::Task<void> {
            auto once = lease->runRefresh();
            bool answer = co_await std::move(once);
            if (lease->refreshing_ && lease->refreshing_->sameAs(result))
                lease->refreshing_.reset();
            result.resolve(answer);
        }(self, pending);
        (void)run;
    }
    co_return co_await pending;
}

QCoro::Task<bool> TrustedOfflineLease::runRefresh()
{
    if (!valid())
        co_return false;
    bool ok = false;
    try {
        auto listing = store_.list();
        Grants grants = co_await std::move(listing);
        const TrustedDeviceGrant* stored = nullptr;
        for (const auto& grant : grants)
            if (grant.pin == grant_.pin)
                stored = &grant;
        ok = valid() && stored && stored->usableAt(lastWall_) && stored->verified == grant_.verified &&
             stored->expires == grant_.expires &&
             std::includes(stored->modes.begin(), stored->modes.end(), modes_.begin(), modes_.end());
    } catch (...) {
        ok = false;
    }
    if (!ok)
        fail();
    co_return ok;
}

bool TrustedOfflineLease::close()
{
    closed_ = true;
    return true;
}

} // namespace quenlo::lan
