#pragma once
// A pending outcome that any number of callers may await, any number of times. A QCoro::Task can
// be awaited once only; idempotent close() and single-flight operations hand every caller the
// same SharedResult instead. Waiters are resumed in the order they started waiting, inline in
// resolve()/reject(); all of it runs on one event-loop thread.
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

namespace quenlo {

template <typename T = void>
class SharedResult {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        std::optional<Stored> value;
        std::exception_ptr error;
        bool done = false;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    SharedResult() : state_(std::make_shared<State>()) {}

    static SharedResult resolved()
        requires std::is_void_v<T>
    {
        SharedResult r;
        r.resolve();
        return r;
    }
    static SharedResult resolved(Stored value)
        requires(!std::is_void_v<T>)
    {
        SharedResult r;
        r.resolve(std::move(value));
        return r;
    }

    bool isDone() const { return state_->done; }
    bool failed() const { return state_->done && state_->error != nullptr; }
    bool sameAs(const SharedResult& other) const { return state_ == other.state_; }

    // Settles the result once; later calls are ignored. Returns whether this call settled it.
    bool resolve()
        requires std::is_void_v<T>
    {
        return settle(std::monostate{}, nullptr);
    }
    bool resolve(Stored value)
        requires(!std::is_void_v<T>)
    {
        return settle(std::move(value), nullptr);
    }
    bool reject(std::exception_ptr error) { return settle(std::nullopt, std::move(error)); }

    // The settled value; precondition isDone(). Rethrows a rejection.
    T get() const
    {
        if (state_->error)
            std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>)
            return *state_->value;
    }

    // Holds a plain pointer: the state outlives every suspended waiter (settle() keeps it alive
    // while resuming), and a trivially destructible awaiter is safe with g++ 12, which can destroy
    // co_await temporaries twice when await_resume throws.
    struct Awaiter {
        State* state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
        T await_resume() const
        {
            if (state->error)
                std::rethrow_exception(state->error);
            if constexpr (!std::is_void_v<T>)
                return *state->value;
        }
    };
    Awaiter operator co_await() const { return Awaiter{state_.get()}; }

    QCoro::Task<T> wait() const
    {
        auto keep = state_;
        Awaiter awaiter{keep.get()};
        if constexpr (std::is_void_v<T>) {
            co_await awaiter;
        } else {
            co_return co_await awaiter;
        }
    }

private:
    bool settle(std::optional<Stored> value, std::exception_ptr error)
    {
        auto keep = state_; // a waiter may drop the last owner while we resume the others
        if (keep->done)
            return false;
        keep->done = true;
        keep->value = std::move(value);
        keep->error = std::move(error);
        auto waiters = std::move(keep->waiters);
        keep->waiters.clear();
        for (auto h : waiters)
            h.resume();
        return true;
    }

    std::shared_ptr<State> state_;
};

} // namespace quenlo
