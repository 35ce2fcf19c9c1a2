#include "auth/oauth_challenge.h"

#include "core/crypto.h"

namespace quenlo::auth {

std::string newFlowToken()
{
    return base64UrlEncode(secureRandomBytes(OAuthChallenge::kTokenBytes));
}

bool constantTimeEquals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    unsigned difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return difference == 0;
}

OAuthChallenge::OAuthChallenge(const Clock& clock)
    : clock_(clock), flowToken_(newFlowToken()), nonce_(newFlowToken()), started_(clock.nowMicros())
{
}

bool OAuthChallenge::valid() const
{
    if (consumed_ || cancelled_)
        return false;
    const std::int64_t age = clock_.nowMicros() - started_;
    return age >= 0 && age < kLifetimeMicros;
}

bool OAuthChallenge::consume(std::string_view proof)
{
    if (!valid())
        return false;
    if (!constantTimeEquals(proof, flowToken_))
        return false;
    consumed_ = true;
    return true;
}

std::string OAuthChallenge::toString() const
{
    return std::string("OAuthChallenge(valid: ") + (valid() ? "true" : "false") + ")";
}

} // namespace quenlo::auth
