#pragma once
// The tokens of one Google sign-in attempt: the flow token (first path segment of the sign-in
// page, and the value the page sends back in "X-Quenlo-Flow") and the nonce (of the page's inline
// script and style, and the one Google must write into the ID token). Valid for 120 seconds on the
// monotonic clock and for one completion.
#include "core/clock.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quenlo::auth {

class OAuthChallenge {
public:
    static constexpr std::int64_t kLifetimeMicros = 120 * kMicrosPerSecond;
    static constexpr int kTokenBytes = 32;

    // New random tokens; started now on the clock.
    explicit OAuthChallenge(const Clock& clock);

    const std::string& flowToken() const { return flowToken_; }
    const std::string& nonce() const { return nonce_; }

    // Not consumed, not cancelled, and less than 120 seconds since it was made.
    bool valid() const;
    // True once, for the flow token itself while valid; the comparison takes the same time
    // wherever the texts differ.
    bool consume(std::string_view proof);
    void cancel() { cancelled_ = true; }

    // Never shows a token.
    std::string toString() const;

private:
    const Clock& clock_;
    std::string flowToken_;
    std::string nonce_;
    std::int64_t started_;
    bool consumed_ = false;
    bool cancelled_ = false;
};

// A random token: 32 bytes from the secure random source in base64url without padding.
std::string newFlowToken();

// Equal texts of equal length, compared in time that does not depend on where they differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

} // namespace quenlo::auth
