#pragma once
// In-memory stand-ins for the encrypted store.
// - MemorySecureStore: the platform port (synchronous) with failure injection.
// - FakeEncryptedStore: the application's asynchronous store with failure injection, a call log,
//   holds that pause chosen operations until the test releases them, and an optional hop to the
//   next event-loop turn for every operation (so queued operations really interleave).
// Failures thrown are the application's own: StateError(code) or FormatError(code).
#include "core/storage/encrypted_store.h"
#include "core/shared_result.h"

#include "quenlo/platform/secure_store.h"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::test {

enum class StoreOp { read, write, remove };

struct StoreFailure {
    StoreOp op;
    std::optional<std::string> key; // nothing: any key
    int times = 1;                  // -1: every time
    std::string code = "secure_store_io_failed";
    bool formatError = false;       // FormatError instead of StateError
};

class MemorySecureStore final : public platform::SecureStore {
public:
    std::optional<std::string> read(const std::string& key) override;
    void write(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;

    // Matching calls throw SecureStoreError (or SecureStoreFormatError) with the failure's code.
    void fail(StoreFailure failure) { failures_.push_back(std::move(failure)); }

    std::map<std::string, std::string> values;
    int calls = 0;

private:
    void check(StoreOp op, const std::string& key);
    std::vector<StoreFailure> failures_;
};

class FakeEncryptedStore final : public EncryptedStore {
public:
    struct Call {
        StoreOp op;
        std::string key;
        std::optional<std::string> value; // what a write stored
    };

    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<void> write(std::string key, std::string value) override;
    QCoro::Task<void> remove(std::string key) override;

    // The next matching operations fail (checked when the operation runs, after any hold).
    void fail(StoreFailure failure) { failures_.push_back(std::move(failure)); }
    void clearFailures() { failures_.clear(); }

    // The next matching operation waits until releaseHeld(); the count says how many to hold.
    void holdNext(StoreOp op, std::optional<std::string> key = std::nullopt, int count = 1);
    // Number of operations waiting at a hold.
    std::size_t heldCount() const { return held_.size(); }
    // Releases the oldest held operation (all when all is true). Returns how many were released.
    std::size_t releaseHeld(bool all = false);

    // Every operation completes on a later turn of the event loop.
    void setDeferred(bool deferred) { deferred_ = deferred; }

    std::optional<std::string> value(const std::string& key) const;
    void set(const std::string& key, std::string value) { values_[key] = std::move(value); }
    const std::map<std::string, std::string>& values() const { return values_; }
    const std::vector<Call>& calls() const { return calls_; }
    void clearCalls() { calls_.clear(); }
    std::size_t count(StoreOp op, const std::string& key) const;

private:
    QCoro::Task<void> enter(StoreOp op, const std::string& key);

    struct Hold {
        StoreOp op;
        std::optional<std::string> key;
        int remaining;
    };
    std::map<std::string, std::string> values_;
    std::vector<StoreFailure> failures_;
    std::vector<Hold> holds_;
    std::deque<SharedResult<void>> held_;
    std::vector<Call> calls_;
    bool deferred_ = false;
};

// Completes on the next turn of the event loop.
QCoro::Task<void> nextTurn();

} // namespace quenlo::test
