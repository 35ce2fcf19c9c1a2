#include "lan/relay_renewal.h"

#include "core/errors.h"
#include "core/random_id.h"
#include "core/text.h"

namespace quenlo::lan {

namespace {
constexpr std::size_t kTokenMaxUnits = 4096;
}

bool isRelayToken(const std::string& token)
{
    if (token.empty() || !isValidUtf8(token) || hasControlCodePoint(token))
        return false;
    return utf16Length(token) <= kTokenMaxUnits;
}

Json relayRenewalResponse(const Json& challenge, const std::string& epoch, const std::string& sessionId,
                          const std::string& token)
{
    auto refuse = []() { return FormatError("invalid_renewal_challenge"); };
    if (!challenge.is_object() || !hasExactKeys(challenge, {"kind", "session", "epoch", "nonce"}))
        throw refuse();
    if (jsonString(challenge, "kind") != "account_renew_challenge")
        throw refuse();
    if (!isRandomId(sessionId) || !isRandomId(epoch))
        throw refuse();
    if (jsonString(challenge, "session") != sessionId || jsonString(challenge, "epoch") != epoch)
        throw refuse();
    const auto nonce = jsonString(challenge, "nonce");
    if (!nonce || !isRandomId(*nonce))
        throw refuse();
    if (!isRelayToken(token))
        throw refuse();
    Json response = Json::object();
    response["kind"] = "account_renew_response";
    response["session"] = sessionId;
    response["epoch"] = epoch;
    response["nonce"] = *nonce;
    response["token"] = token;
    return response;
}

Json relayRenewalDeferral(const Json& challenge)
{
    Json deferral = Json::object();
    for (auto it = challenge.begin(); it != challenge.end(); ++it)
        deferral[it.key()] = it.key() == "kind" ? Json("account_renew_deferred") : it.value();
    return deferral;
}

} // namespace quenlo::lan
