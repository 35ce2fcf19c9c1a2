#pragma once
// The application's view of the per-user encrypted key-value store: asynchronous read, write and
// delete of strings by key, plus the storage scope of the backing store. Every store of the
// application keeps its per-key serial queues, generation counters and shared states in the
// storage scope of the store it writes to, so two store objects over one backing store order
// their operations against each other, and two different backing stores never do.
#include "core/serial_queue.h"

#include "quenlo/platform/secure_store.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>

#include <qcoro/qcorotask.h>

namespace quenlo {

// Counters per storage key, 0 when absent. An account erase raises the counter of every key it
// deletes before queueing the delete; a queued operation that finds the counter changed stops.
class GenerationTable {
public:
    std::uint64_t current(const std::string& key) const
    {
        auto it = counters_.find(key);
        return it == counters_.end() ? 0 : it->second;
    }
    std::uint64_t raise(const std::string& key) { return ++counters_[key]; }

private:
    std::map<std::string, std::uint64_t> counters_;
};

// One backing store. Queue, generation and shared-state tables are kept per store class (the
// template argument) and live as long as the scope; nothing in them keeps a store alive.
class StorageScope {
public:
    StorageScope() = default;
    StorageScope(const StorageScope&) = delete;
    StorageScope& operator=(const StorageScope&) = delete;

    // The serial queue of StoreClass in this scope (per key; see SerialQueue).
    template <typename StoreClass>
    SerialQueue& queue()
    {
        return queues_[std::type_index(typeid(StoreClass))];
    }

    template <typename StoreClass>
    GenerationTable& generations()
    {
        return generations_[std::type_index(typeid(StoreClass))];
    }

    // A state object of type T shared by every instance that asks with the same key in this
    // scope; made on first use and kept for the life of the scope.
    template <typename T>
    std::shared_ptr<T> shared(const std::string& key)
    {
        auto& slot = shared_[{std::type_index(typeid(T)), key}];
        if (!slot)
            slot = std::make_shared<T>();
        return std::static_pointer_cast<T>(slot);
    }

private:
    std::map<std::type_index, SerialQueue> queues_;
    std::map<std::type_index, GenerationTable> generations_;
    std::map<std::pair<std::type_index, std::string>, std::shared_ptr<void>> shared_;
};

// Failures: FormatError("secure_store_corrupt") when the stored map cannot be decoded,
// StateError with the store's code ("secure_store_io_failed", "secure_store_key_unavailable", ...)
// otherwise. Failure texts never carry a key or a value.
class EncryptedStore {
public:
    virtual ~EncryptedStore() = default;
    virtual QCoro::Task<std::optional<std::string>> read(std::string key) = 0;
    virtual QCoro::Task<void> write(std::string key, std::string value) = 0;
    // Deleting an absent key succeeds.
    virtual QCoro::Task<void> remove(std::string key) = 0;

    StorageScope& storageScope() { return scope_; }

private:
    StorageScope scope_;
};

// The encrypted store over the platform port (DPAPI map on Windows, sealed file on Linux).
class PortEncryptedStore final : public EncryptedStore {
public:
    explicit PortEncryptedStore(std::unique_ptr<platform::SecureStore> port);

    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<void> write(std::string key, std::string value) override;
    QCoro::Task<void> remove(std::string key) override;

    platform::SecureStore& port() { return *port_; }

private:
    std::unique_ptr<platform::SecureStore> port_;
};

} // namespace quenlo
