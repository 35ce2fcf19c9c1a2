#pragma once
// A Google ID token to hand to the account service. The token is checked for its form only
// (three non-empty base64url parts, at most 8192 characters); its signature and claims were
// verified when it was obtained. The text form never shows the token.
#include <ostream>
#include <string>

namespace quenlo::auth {

enum class FederatedProvider { google };

class FederatedCredential {
public:
    static constexpr std::size_t kMaxTokenLength = 8192;

    // googleProviderId: the Google provider identifier setting of the account service.
    // Throws FormatError("invalid_federated_credential") for a token of any other form.
    FederatedCredential(std::string googleProviderId, std::string idToken);

    FederatedProvider provider() const { return FederatedProvider::google; }
    const std::string& idToken() const { return idToken_; }
    const std::string& providerId() const { return providerId_; }
    // "providerId=" + identifier + "&id_token=" + token, form-encoded.
    std::string postBody() const;
    // "FederatedCredential(" + identifier + ", redacted)"
    std::string toString() const;

    static bool isWellFormedToken(const std::string& token);

private:
    std::string providerId_;
    std::string idToken_;
};

inline std::ostream& operator<<(std::ostream& out, const FederatedCredential& credential)
{
    return out << credential.toString();
}

} // namespace quenlo::auth
