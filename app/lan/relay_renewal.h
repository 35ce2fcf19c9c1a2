#pragma once
// Account renewal messages on the relay: the relay server challenges, the computer answers with a
// fresh ID token of the owner or defers. Same message shapes as the phone-side renewal exchange,
// with the relay room id as the session id.
#include "core/json.h"

#include <string>

namespace quenlo::lan {

// The answer to a renewal challenge. The challenge must be an object of exactly "kind"
// ("account_renew_challenge"), "session", "epoch" and "nonce"; session id and epoch must be random
// identifiers equal to the challenge's; the nonce a random identifier; the token 1 to 4096 UTF-16
// code units without control characters. Otherwise FormatError("invalid_renewal_challenge").
Json relayRenewalResponse(const Json& challenge, const std::string& epoch, const std::string& sessionId,
                          const std::string& token);

// The deferral of a challenge: its four keys in its own order, with "kind" set to
// "account_renew_deferred".
Json relayRenewalDeferral(const Json& challenge);

// Whether a text is a usable ID token on the wire (1 to 4096 UTF-16 code units, valid UTF-8, no
// control characters).
bool isRelayToken(const std::string& token);

} // namespace quenlo::lan
