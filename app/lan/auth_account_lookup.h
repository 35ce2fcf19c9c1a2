#pragma once
// The account lookups of the trust store and the account lease, served by the shared account
// service client.
#include "auth/firebase_auth_api.h"
#include "lan/account_lookup.h"

namespace quenlo::lan {

class AuthAccountLookup final : public AccountLookup {
public:
    explicit AuthAccountLookup(auth::FirebaseAuthApi& api) : api_(api) {}

    std::string persistenceKey() const override { return api_.persistenceKey(); }
    QCoro::Task<LookedUpAccount> lookup(std::string idToken) override;

private:
    auth::FirebaseAuthApi& api_;
};

} // namespace quenlo::lan
