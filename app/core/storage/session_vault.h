#pragma once
// SessionVault: asynchronous string records by key, the one interface through which the stores
// of the application read and write the encrypted store. SecureSessionVault passes every call
// straight to the encrypted store; ControlSettingsVault (control_settings_vault.h) keeps the five
// control settings of an account in one combined record.
#include "core/storage/encrypted_store.h"

#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo {

class SessionVault {
public:
    virtual ~SessionVault() = default;
    virtual QCoro::Task<std::optional<std::string>> read(std::string key) = 0;
    virtual QCoro::Task<void> write(std::string key, std::string text) = 0;
    // Removes the key ("delete"); removing an absent key succeeds.
    virtual QCoro::Task<void> remove(std::string key) = 0;

    // The scope that orders operations on the backing store: the encrypted store's scope for the
    // vaults that end there, the vault's own scope for any other implementation.
    virtual StorageScope& storageScope() { return ownScope_; }

private:
    StorageScope ownScope_;
};

inline StorageScope& sessionVaultStorageScope(SessionVault& vault)
{
    return vault.storageScope();
}

// No state, no queue, no checks: the encrypted store itself behind the vault interface.
class SecureSessionVault final : public SessionVault {
public:
    explicit SecureSessionVault(EncryptedStore& store) : store_(&store) {}

    QCoro::Task<std::optional<std::string>> read(std::string key) override { return store_->read(std::move(key)); }
    QCoro::Task<void> write(std::string key, std::string text) override
    {
        return store_->write(std::move(key), std::move(text));
    }
    QCoro::Task<void> remove(std::string key) override { return store_->remove(std::move(key)); }
    StorageScope& storageScope() override { return store_->storageScope(); }

    EncryptedStore& store() const { return *store_; }

private:
    EncryptedStore* store_;
};

} // namespace quenlo
