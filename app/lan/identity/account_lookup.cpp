#include "lan/identity/account_lookup.h"

#include "auth/firebase_auth_api.h"

namespace quenlo::lan {

std::string FirebaseAccountLookup::persistenceKey() const
{
    return api_->persistenceKey();
}

QCoro::Task<LookedUpAccount> FirebaseAccountLookup::lookup(std::string idToken)
{
    auto looking = api_->lookup(std::move(idToken));
    auth::AccountSession session = co_await std::move(looking);
    co_return LookedUpAccount{session.uid(), session.verified()};
}

} // namespace quenlo::lan
