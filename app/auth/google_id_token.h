#pragma once
// The check of a Google ID token received directly from the provider, as OpenID Connect requires:
// an RS256 signature by one of the issuer's published keys, then the nonce of this attempt, the
// audience (our client identifier), the issuer and the expiry.
#include "auth/google_key_set.h"
#include "core/errors.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quenlo::auth {

constexpr std::size_t kMaxIdTokenLength = 8192;

// Three non-empty base64url parts joined by dots, at most kMaxIdTokenLength characters.
bool hasIdTokenForm(std::string_view token);

struct GoogleTokenRules {
    std::string clientId;
    std::vector<std::string> issuers;
};

// Why a token was refused (for tests and diagnostics; never shown, never holds the token).
class GoogleTokenRejected : public StateError {
public:
    using StateError::StateError;
};

// Throws GoogleTokenRejected with one of: "token_malformed", "token_header", "key_set_unavailable",
// "token_key_unknown", "token_signature", "token_claims", "token_nonce", "token_audience",
// "token_issuer", "token_expired".
QCoro::Task<void> verifyGoogleIdToken(std::shared_ptr<GoogleKeySet> keys, GoogleTokenRules rules, std::string token,
                                      std::string expectedNonce, std::int64_t nowWallSeconds);

} // namespace quenlo::auth
