#include "auth/account_session.h"

#include <algorithm>

namespace quenlo::auth {

AccountSession::AccountSession(std::string uid, std::string email, std::string idToken, bool verified,
                               std::optional<std::string> refreshToken, std::vector<std::string> providers)
    : uid_(std::move(uid)),
      email_(std::move(email)),
      idToken_(std::move(idToken)),
      verified_(verified),
      refreshToken_(std::move(refreshToken))
{
    for (auto& id : providers)
        if (std::find(providers_.begin(), providers_.end(), id) == providers_.end())
            providers_.push_back(std::move(id));
}

AccountSession AccountSession::offlinePlaceholder(std::string uid, std::string email)
{
    return AccountSession(std::move(uid), std::move(email), std::string(), false, std::nullopt, {});
}

bool AccountSession::hasProvider(const std::string& id) const
{
    return std::find(providers_.begin(), providers_.end(), id) != providers_.end();
}

AccountSession AccountSession::withRefreshToken(std::optional<std::string> token) const
{
    AccountSession copy = *this;
    copy.refreshToken_ = std::move(token);
    return copy;
}

AccountSession AccountSession::withProvider(const std::string& id) const
{
    AccountSession copy = *this;
    if (!copy.hasProvider(id))
        copy.providers_.push_back(id);
    return copy;
}

std::string AccountSession::toString() const
{
    return std::string("AccountSession(verified: ") + (verified_ ? "true" : "false") + ")";
}

} // namespace quenlo::auth
