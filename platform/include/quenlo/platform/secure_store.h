#pragma once
// The per-user encrypted key-value store of strings. On Windows one map protected with the
// operating system's per-user data protection; on Linux one sealed map file. Calls are
// synchronous and may throw SecureStoreError; the application wraps them in per-key serial queues.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace quenlo::platform {

// The message of every store failure is a short snake_case code, never a key, value or path:
// "secure_store_io_failed", "secure_store_key_unavailable", "secure_store_corrupt", ...
class SecureStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The stored map cannot be opened or decoded: the file was damaged, truncated, or sealed with
// another key. Nothing is overwritten while the store is in this state.
class SecureStoreFormatError : public SecureStoreError {
public:
    using SecureStoreError::SecureStoreError;
};

class SecureStore {
public:
    virtual ~SecureStore() = default;
    // The value under key, or nothing when absent.
    virtual std::optional<std::string> read(const std::string& key) = 0;
    virtual void write(const std::string& key, const std::string& value) = 0;
    // Deleting an absent key is not an error.
    virtual void remove(const std::string& key) = 0;
    // One line for the user (start-up notice, support centre) telling how the map is protected,
    // e.g. "sealed file, key in the Secret Service". Never holds a key or a value.
    virtual std::string protectionSummary() const { return {}; }
};

// The current user's store at its usual place: on Windows the DPAPI-protected map in the
// application-support folder; on Linux the sealed map file in the user's data folder.
// Nothing is read until the first call; failures surface there as SecureStoreError.
std::unique_ptr<SecureStore> openUserSecureStore();

} // namespace quenlo::platform
