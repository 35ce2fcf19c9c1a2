#pragma once
// A scripted account service for the trust tests: tokens map to accounts or to failures, a lookup
// may take virtual time, and a hook runs while a lookup is pending (to revoke or erase meanwhile).
#include "auth/auth_failure.h"
#include "core/clock.h"
#include "core/errors.h"
#include "lan/identity/account_lookup.h"

#include <functional>
#include <map>
#include <string>

namespace quenlo::lan::fx {

class FakeAccountLookup final : public AccountLookup {
public:
    explicit FakeAccountLookup(std::string scope, Clock* clock = nullptr) : scope_(std::move(scope)), clock_(clock) {}

    std::string persistenceKey() const override { return scope_; }

    QCoro::Task<LookedUpAccount> lookup(std::string idToken) override
    {
        ++calls;
        const std::int64_t delay = delays.count(idToken) ? delays[idToken] : delayMicros;
        if (delay > 0 && clock_)
            co_await clock_->sleep(delay);
        if (duringLookup) {
            auto hook = std::move(duringLookup);
            duringLookup = nullptr;
            hook();
        }
        if (auto it = failures.find(idToken); it != failures.end())
            throw auth::AuthFailure(it->second);
        if (auto it = accounts.find(idToken); it != accounts.end()) {
            LookedUpAccount account = it->second; // co_return moves from what it is given
            co_return account;
        }
        throw auth::AuthFailure("INVALID_ID_TOKEN");
    }

    std::map<std::string, LookedUpAccount> accounts; // token -> account
    std::map<std::string, std::string> failures;     // token -> failure code
    std::map<std::string, std::int64_t> delays;      // token -> virtual microseconds
    std::int64_t delayMicros = 0;
    std::function<void()> duringLookup;
    int calls = 0;

private:
    std::string scope_;
    Clock* clock_;
};

} // namespace quenlo::lan::fx
