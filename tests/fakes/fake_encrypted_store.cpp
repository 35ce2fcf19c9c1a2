#include "fakes/fake_encrypted_store.h"

#include "core/errors.h"

#include <QCoreApplication>
#include <QTimer>

#include <coroutine>

namespace quenlo::test {

namespace {

bool matches(StoreOp op, const std::optional<std::string>& key, StoreOp actualOp, const std::string& actualKey)
{
    return op == actualOp && (!key || *key == actualKey);
}

// Finds a matching failure rule, uses up one of its times, and says what to throw.
std::optional<StoreFailure> takeFailure(std::vector<StoreFailure>& failures, StoreOp op, const std::string& key)
{
    for (auto it = failures.begin(); it != failures.end(); ++it) {
        if (!matches(it->op, it->key, op, key))
            continue;
        StoreFailure hit = *it;
        if (it->times > 0 && --it->times == 0)
            failures.erase(it);
        return hit;
    }
    return std::nullopt;
}

} // namespace

QCoro::Task<void> nextTurn()
{
    struct Awaiter {
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) const
        {
            QTimer::singleShot(0, QCoreApplication::instance(), [h]() { h.resume(); });
        }
        void await_resume() const noexcept {}
    };
    co_await Awaiter{};
}

void MemorySecureStore::check(StoreOp op, const std::string& key)
{
    ++calls;
    if (auto failure = takeFailure(failures_, op, key)) {
        if (failure->formatError)
            throw platform::SecureStoreFormatError(failure->code);
        throw platform::SecureStoreError(failure->code);
    }
}

std::optional<std::string> MemorySecureStore::read(const std::string& key)
{
    check(StoreOp::read, key);
    auto it = values.find(key);
    if (it == values.end())
        return std::nullopt;
    return it->second;
}

void MemorySecureStore::write(const std::string& key, const std::string& value)
{
    check(StoreOp::write, key);
    values[key] = value;
}

void MemorySecureStore::remove(const std::string& key)
{
    check(StoreOp::remove, key);
    values.erase(key);
}

void FakeEncryptedStore::holdNext(StoreOp op, std::optional<std::string> key, int count)
{
    holds_.push_back(Hold{op, std::move(key), count});
}

std::size_t FakeEncryptedStore::releaseHeld(bool all)
{
    std::size_t released = 0;
    while (!held_.empty()) {
        auto gate = held_.front();
        held_.pop_front();
        gate.resolve();
        ++released;
        if (!all)
            break;
    }
    return released;
}

QCoro::Task<void> FakeEncryptedStore::enter(StoreOp op, const std::string& key)
{
    for (auto it = holds_.begin(); it != holds_.end(); ++it) {
        if (!matches(it->op, it->key, op, key))
            continue;
        if (--it->remaining <= 0)
            holds_.erase(it);
        SharedResult<void> gate;
        held_.push_back(gate);
        co_await gate;
        break;
    }
    if (deferred_) {
        auto turn = nextTurn();
        co_await std::move(turn);
    }
    if (auto failure = takeFailure(failures_, op, key)) {
        if (failure->formatError)
            throw FormatError(failure->code);
        throw StateError(failure->code);
    }
}

QCoro::Task<std::optional<std::string>> FakeEncryptedStore::read(std::string key)
{
    calls_.push_back(Call{StoreOp::read, key, std::nullopt});
    auto gate = enter(StoreOp::read, key);
    co_await std::move(gate);
    co_return value(key);
}

QCoro::Task<void> FakeEncryptedStore::write(std::string key, std::string value)
{
    calls_.push_back(Call{StoreOp::write, key, value});
    auto gate = enter(StoreOp::write, key);
    co_await std::move(gate);
    values_[key] = std::move(value);
}

QCoro::Task<void> FakeEncryptedStore::remove(std::string key)
{
    calls_.push_back(Call{StoreOp::remove, key, std::nullopt});
    auto gate = enter(StoreOp::remove, key);
    co_await std::move(gate);
    values_.erase(key);
}

std::optional<std::string> FakeEncryptedStore::value(const std::string& key) const
{
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

std::size_t FakeEncryptedStore::count(StoreOp op, const std::string& key) const
{
    std::size_t n = 0;
    for (const auto& call : calls_)
        if (call.op == op && call.key == key)
            ++n;
    return n;
}

} // namespace quenlo::test
