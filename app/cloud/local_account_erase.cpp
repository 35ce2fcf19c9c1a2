#include "cloud/local_account_erase.h"

#include "core/settings/control_settings_vault.h"
#include "core/storage/session_vault.h"
#include "core/storage/storage_keys.h"
#include "lan/identity/host_identity_store.h"
#include "lan/identity/trusted_device_store.h"

#include <exception>
#include <string_view>

namespace quenlo::cloud {

namespace {

// Runs one step; any failure, thrown at once or later, only counts.
QCoro::Task<bool> step(std::function<QCoro::Task<void>()> action)
{
    try {
        auto running = action();
        co_await std::move(running);
        co_return true;
    } catch (...) {
        co_return false;
    }
}

} // namespace

QCoro::Task<bool> eraseLocalAccount(EncryptedStore& store, std::string accountScope, std::string uid,
                                    LocalAccountErasers erasers)
{
    EncryptedStore* target = &store;
    bool ok = true;
    SecureSessionVault plain(store);

    {
        auto s = step([&]() { return lan::TrustedDeviceStore::eraseAccount(plain, accountScope, uid); });
        ok = co_await std::move(s) && ok;
    }
    {
        auto s = step([&]() -> QCoro::Task<void> {
            if (erasers.controlDeviceCache)
                return erasers.controlDeviceCache(accountScope, uid);
            return target->remove(accountStorageKey(accountScope, store_name::controlDevices, uid));
        });
        ok = co_await std::move(s) && ok;
    }
    std::optional<ControlSettingsVault> vault;
    try {
        vault.emplace(store, accountScope, uid);
    } catch (...) {
        ok = false;
    }
    if (vault) {
        auto s = step([&]() { return vault->erase(); });
        ok = co_await std::move(s) && ok;
    }
    for (const char* name : kLocalAccountRecordNames) {
        const std::string_view n = name;
        auto s = step([&]() -> QCoro::Task<void> {
            if (n == "hostIdentity") {
                lan::HostIdentityStore identity(*target, accountScope, uid);
                return identity.reset();
            }
            if (n == "phoneIdentity") {
                // The phone-role identity lives under P.phone.hostIdentity.H, in the same queue.
                lan::HostIdentityStore identity(*target, accountScope + ".phone", uid);
                return identity.reset();
            }
            if (n == "controlProfiles" && erasers.controlProfiles)
                return erasers.controlProfiles(accountScope, uid);
            return target->remove(accountStorageKey(accountScope, n, uid));
        });
        ok = co_await std::move(s) && ok;
    }
    co_return ok;
}

} // namespace quenlo::cloud
