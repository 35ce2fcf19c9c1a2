#pragma once
// The per-user encrypted key-value store of strings. On Windows one map protected with the
// operating system's per-user data protection; on Linux one sealed map file. Calls are
// synchronous and may throw SecureStoreError; the application wraps them in per-key serial queues.
#include <optional>
#include <stdexcept>
#include <string>

namespace quenlo::platform {

class SecureStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SecureStore {
public:
    virtual ~SecureStore() = default;
    // The value under key, or nothing when absent.
    virtual std::optional<std::string> read(const std::string& key) = 0;
    virtual void write(const std::string& key, const std::string& value) = 0;
    // Deleting an absent key is not an error.
    virtual void remove(const std::string& key) = 0;
};

} // namespace quenlo::platform
