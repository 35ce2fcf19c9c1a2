#include "lan/auth_account_lookup.h"

namespace quenlo::lan {

QCoro::Task<LookedUpAccount> AuthAccountLookup::lookup(std::string idToken)
{
    auto pending = api_.lookup(std::move(idToken));
    auto session = co_await std::move(pending);
    co_return LookedUpAccount{session.uid(), session.verified()};
}

} // namespace quenlo::lan
