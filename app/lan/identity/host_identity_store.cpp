#include "lan/identity/host_identity_store.h"

#include "core/json.h"
#include "core/random_id.h"
#include "core/storage/storage_keys.h"
#include "core/text.h"
#include "core/worker_task.h"

namespace quenlo::lan {

namespace {

// Length in characters (UTF-16 code units); ill-formed UTF-8 counts as too long.
std::size_t textLength(const std::string& text)
{
    return isValidUtf8(text) ? utf16Length(text) : static_cast<std::size_t>(-1);
}

struct StoredPair {
    std::string certificate;
    std::string privateKey;
};

StoredPair parseIdentityRecord(const std::string& text)
{
    if (textLength(text) > kMaxHostIdentityRecordLength)
        throw HostIdentityUnavailable();
    Json record = parseJsonStrict(text);
    if (!hasExactKeys(record, {"v", "certificate", "privateKey"}) || jsonInt64(record["v"]) != std::optional<std::int64_t>(1) ||
        !record["certificate"].is_string() || !record["privateKey"].is_string())
        throw HostIdentityUnavailable();
    return StoredPair{record["certificate"].get<std::string>(), record["privateKey"].get<std::string>()};
}

} // namespace

HostIdentityStore::HostIdentityStore(EncryptedStore& store, std::string accountScope, std::string uid, Clock& clock,
                                     Generator generator)
    : state_(std::make_shared<State>())
{
    state_->store = &store;
    state_->key = accountStorageKey(accountScope, store_name::hostIdentity, uid);
    state_->clock = &clock;
    if (!generator) {
        Clock* c = &clock;
        generator = [c]() { return HostIdentity::generate(*c); };
    }
    state_->generator = std::move(generator);
}

QCoro::Task<HostIdentity> HostIdentityStore::loadOrCreate()
{
    auto state = state_;
    auto& queue = state->store->storageScope().queue<HostIdentityStore>();
    auto run = queue.run(state->key, [state]() { return load(state); });
    co_return co_await std::move(run);
}

QCoro::Task<HostIdentity> HostIdentityStore::load(std::shared_ptr<State> state)
{
    state->replacedExpired = false;
    std::optional<HostIdentity> result;
    bool failed = false;
    try {
        auto reading = state->store->read(state->key);
        std::optional<std::string> stored = co_await std::move(reading);
        bool replace = !stored.has_value();
        if (stored) {
            StoredPair pair = parseIdentityRecord(*stored);
            auto check = runOnWorker([pair = std::move(pair)]() {
                return HostIdentity::fromStoredPem(pair.certificate, pair.privateKey);
            });
            HostIdentity identity = co_await std::move(check);
            const std::int64_t now = state->clock->wallMillis();
            // Not yet valid (the clock was set back): never replaced, the user resets it.
            if (now < identity.validFrom())
                throw HostIdentityUnavailable();
            if (now < identity.validUntil()) {
                result.emplace(std::move(identity));
            } else {
                state->replacedExpired = true;
                replace = true;
            }
        }
        if (replace) {
            auto generating = state->generator();
            HostIdentity fresh = co_await std::move(generating);
            const std::int64_t now = state->clock->wallMillis();
            if (now < fresh.validFrom() || !(now < fresh.validUntil()))
                throw HostIdentityUnavailable();
            Json record = Json::object();
            record["v"] = 1;
            record["certificate"] = fresh.certificate();
            record["privateKey"] = fresh.privateKey();
            auto writing = state->store->write(state->key, dumpJson(record));
            co_await std::move(writing);
            result.emplace(std::move(fresh));
        }
    } catch (...) {
        failed = true;
    }
    if (failed || !result) {
        state->replacedExpired = false;
        throw HostIdentityUnavailable();
    }
    co_return std::move(*result);
}

QCoro::Task<void> HostIdentityStore::reset()
{
    auto state = state_;
    auto& queue = state->store->storageScope().queue<HostIdentityStore>();
    auto run = queue.run(state->key, [state]() -> QCoro::Task<void> {
        auto removing = state->store->remove(state->key);
        co_await std::move(removing);
    });
    co_await std::move(run);
}

HostDeviceIdStore::HostDeviceIdStore(ControlSettingsVault& vault, std::string accountScope, std::string uid)
    : vault_(&vault), key_(accountStorageKey(accountScope, store_name::hostDeviceId, uid))
{
}

QCoro::Task<std::string> HostDeviceIdStore::loadOrCreate()
{
    auto reading = vault_->read(key_);
    std::optional<std::string> stored = co_await std::move(reading);
    if (!stored) {
        std::string id = randomId();
        Json record = Json::object();
        record["v"] = 1;
        record["id"] = id;
        auto writing = vault_->write(key_, dumpJson(record));
        co_await std::move(writing);
        co_return id;
    }
    std::optional<std::string> id;
    try {
        if (textLength(*stored) <= kMaxHostDeviceIdRecordLength) {
            Json record = parseJsonStrict(*stored);
            if (hasExactKeys(record, {"v", "id"}) && jsonInt64(record["v"]) == std::optional<std::int64_t>(1) &&
                record["id"].is_string() && isRandomId(record["id"].get_ref<const std::string&>()))
                id = record["id"].get<std::string>();
        }
    } catch (const FormatError&) {
    }
    if (!id)
        throw FormatError("invalid_host_device_id");
    co_return *id;
}

QCoro::Task<void> HostDeviceIdStore::reset()
{
    auto removing = vault_->remove(key_);
    co_await std::move(removing);
}

SavedComputersStore::SavedComputersStore(std::string accountScope, std::string uid)
    : key_(accountStorageKey(accountScope, store_name::computers, uid))
{
}

} // namespace quenlo::lan
