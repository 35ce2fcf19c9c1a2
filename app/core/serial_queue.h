#pragma once
// Runs asynchronous operations one after another per key: an operation starts only after every
// earlier operation on the same key has finished. A failed operation never blocks the next one.
#include "core/shared_result.h"

#include <map>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo {

class SerialQueue {
public:
    // op is a callable returning QCoro::Task<R>; it is called when the key's turn comes.
    template <typename Op>
    auto run(std::string key, Op op) -> decltype(op())
    {
        SharedResult<void> previous;
        bool hasPrevious = false;
        if (auto it = tails_.find(key); it != tails_.end()) {
            previous = it->second;
            hasPrevious = true;
        }
        SharedResult<void> mine;
        tails_[key] = mine;
        return runAfter(std::move(key), hasPrevious, std::move(previous), std::move(mine), std::move(op));
    }

    // Number of keys with queued or running work (for tests and diagnostics).
    std::size_t activeKeys() const { return tails_.size(); }

private:
    template <typename Op>
    auto runAfter(std::string key, bool hasPrevious, SharedResult<void> previous, SharedResult<void> mine, Op op)
        -> decltype(op())
    {
        if (hasPrevious) {
            try {
                co_await previous;
            } catch (...) {
            }
        }
        using R = typename decltype(op())::value_type;
        struct Finish {
            SerialQueue* queue;
            std::string* key;
            SharedResult<void>* mine;
            ~Finish()
            {
                auto it = queue->tails_.find(*key);
                if (it != queue->tails_.end() && it->second.sameAs(*mine))
                    queue->tails_.erase(it);
                mine->resolve();
            }
        };
        Finish finish{this, &key, &mine};
        if constexpr (std::is_void_v<R>) {
            auto opTask = op();
            co_await std::move(opTask);
        } else {
            auto opTask = op();
            co_return co_await std::move(opTask);
        }
    }

    std::map<std::string, SharedResult<void>> tails_;
};

} // namespace quenlo
