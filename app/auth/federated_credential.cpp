#include "auth/federated_credential.h"

#include "core/errors.h"
#include "core/form_encoding.h"

namespace quenlo::auth {

bool FederatedCredential::isWellFormedToken(const std::string& token)
{
    if (token.size() > kMaxTokenLength)
        return false;
    int dots = 0;
    std::size_t partLength = 0;
    for (char c : token) {
        if (c == '.') {
            if (partLength == 0)
                return false;
            ++dots;
            partLength = 0;
            continue;
        }
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
        ++partLength;
    }
    return dots == 2 && partLength > 0;
}

FederatedCredential::FederatedCredential(std::string googleProviderId, std::string idToken)
    : providerId_(std::move(googleProviderId)), idToken_(std::move(idToken))
{
    if (!isWellFormedToken(idToken_))
        throw FormatError("invalid_federated_credential");
}

std::string FederatedCredential::postBody() const
{
    return formEncode({{"providerId", providerId_}, {"id_token", idToken_}});
}

std::string FederatedCredential::toString() const
{
    return "FederatedCredential(" + providerId_ + ", redacted)";
}

} // namespace quenlo::auth
