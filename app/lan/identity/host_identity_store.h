#pragma once
// Where the computer's identity and its device id live: per account in the encrypted store.
//   P.hostIdentity.H   {"v":1,"certificate":PEM,"privateKey":PKCS #8 PEM}   (at most 32768 characters)
//   P.hostDeviceId.H   {"v":1,"id":48 hex}                                  (at most 128 characters)
//   P.computers.H      the phone role's saved computers (the computer only forms the key)
// The phone-role identity uses the first layout under the scope P + ".phone".
#include "core/clock.h"
#include "core/settings/control_settings_vault.h"
#include "core/storage/encrypted_store.h"
#include "core/errors.h"
#include "lan/identity/host_identity.h"

#include <functional>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::lan {

inline constexpr std::size_t kMaxHostIdentityRecordLength = 32768;
inline constexpr std::size_t kMaxHostDeviceIdRecordLength = 128;

// The one failure of HostIdentityStore::loadOrCreate. Its text never says more than this.
class HostIdentityUnavailable : public StateError {
public:
    HostIdentityUnavailable() : StateError("host_identity_unavailable") {}
    const char* what() const noexcept override { return "Host identity unavailable"; }
};

class HostIdentityStore {
public:
    // Makes a new identity (RSA work off the UI thread); replaceable so tests need no key generation.
    using Generator = std::function<QCoro::Task<HostIdentity>()>;

    // Key: scope + ".hostIdentity." + SHA-256(uid). The default generator is
    // HostIdentity::generate(clock).
    HostIdentityStore(EncryptedStore& store, std::string accountScope, std::string uid,
                      Clock& clock = systemClock(), Generator generator = {});

    // The stored identity; a new one when none is stored or the stored one has expired (then
    // replacedExpired() reads true). Fails only with HostIdentityUnavailable and then leaves the
    // record as it was. Runs in the per-key queue shared by every HostIdentityStore of the store.
    QCoro::Task<HostIdentity> loadOrCreate();
    // Deletes the record (same queue): the next load makes a new key pair and certificate.
    QCoro::Task<void> reset();
    // Whether the last loadOrCreate replaced an expired identity.
    bool replacedExpired() const { return state_->replacedExpired; }

    const std::string& key() const { return state_->key; }

private:
    struct State {
        EncryptedStore* store = nullptr;
        std::string key;
        Clock* clock = nullptr;
        Generator generator;
        bool replacedExpired = false;
    };
    static QCoro::Task<HostIdentity> load(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

// The computer's persistent random label for one account, sent to phones as "hostId".
class HostDeviceIdStore {
public:
    HostDeviceIdStore(ControlSettingsVault& vault, std::string accountScope, std::string uid);

    // The stored id, or a new one written now. An unreadable record fails with
    // FormatError("invalid_host_device_id") and stays as it is; vault failures pass on.
    QCoro::Task<std::string> loadOrCreate();
    // Deletes the record through the vault.
    QCoro::Task<void> reset();

    const std::string& key() const { return key_; }

private:
    ControlSettingsVault* vault_;
    std::string key_;
};

// The key under which a phone keeps the computers it saved; formed here so that account erasure
// and the phone role share one layout. The computer never reads or writes it.
class SavedComputersStore {
public:
    SavedComputersStore(std::string accountScope, std::string uid);
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

} // namespace quenlo::lan
