#pragma once
// TEMPORARY stand-in for the account service's value types until they land from the accounts
// branch; removed at that merge.
#include "core/errors.h"

#include <string>

namespace quenlo::auth {

class AuthFailure : public QuenloError {
public:
    using QuenloError::QuenloError;
};

enum class FederatedProvider { google };

class FederatedCredential {
public:
    explicit FederatedCredential(std::string idToken) : idToken_(std::move(idToken)) {}
    FederatedProvider provider() const { return FederatedProvider::google; }
    const std::string& idToken() const { return idToken_; }

private:
    std::string idToken_;
};

} // namespace quenlo::auth
