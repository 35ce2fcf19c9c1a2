#include "auth/google_id_token.h"

#include "auth/rs256.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/json.h"

#include <algorithm>
#include <array>

namespace quenlo::auth {

namespace {

bool isBase64UrlText(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// A base64url part read as a UTF-8 JSON object; nothing when it is anything else.
std::optional<Json> decodeJsonPart(std::string_view part)
{
    auto bytes = base64UrlDecode(part);
    if (!bytes)
        return std::nullopt;
    try {
        Json value = parseJsonStrict(std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())));
        if (!value.is_object())
            return std::nullopt;
        return value;
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

} // namespace

bool hasIdTokenForm(std::string_view token)
{
    if (token.size() > kMaxIdTokenLength)
        return false;
    auto first = token.find('.');
    if (first == std::string_view::npos)
        return false;
    auto second = token.find('.', first + 1);
    if (second == std::string_view::npos)
        return false;
    return isBase64UrlText(token.substr(0, first)) && isBase64UrlText(token.substr(first + 1, second - first - 1)) &&
           isBase64UrlText(token.substr(second + 1));
}

QCoro::Task<void> verifyGoogleIdToken(std::shared_ptr<GoogleKeySet> keys, GoogleTokenRules rules, std::string token,
                                      std::string expectedNonce, std::int64_t nowWallSeconds)
{
    if (!hasIdTokenForm(token))
        throw GoogleTokenRejected("token_malformed");
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    const std::string_view headerPart = std::string_view(token).substr(0, first);
    const std::string_view claimsPart = std::string_view(token).substr(first + 1, second - first - 1);
    const std::string_view signaturePart = std::string_view(token).substr(second + 1);

    auto header = decodeJsonPart(headerPart);
    if (!header || jsonString(*header, "alg") != std::optional<std::string>("RS256"))
        throw GoogleTokenRejected("token_header");
    auto kid = jsonString(*header, "kid");
    // A header that names extensions the verifier must understand cannot be honoured here.
    if (!kid || header->contains("crit"))
        throw GoogleTokenRejected("token_header");

    std::optional<RsaPublicJwk> key;
    try {
        auto lookup = keys->key(*kid);
        key = co_await std::move(lookup);
    } catch (...) {
        throw GoogleTokenRejected("key_set_unavailable");
    }
    if (!key)
        throw GoogleTokenRejected("token_key_unknown");

    auto signature = base64UrlDecode(signaturePart);
    const std::string_view signedText = std::string_view(token).substr(0, second);
    if (!signature ||
        !verifyRs256(key->modulus, key->exponent,
                     QByteArrayView(signedText.data(), static_cast<qsizetype>(signedText.size())), *signature))
        throw GoogleTokenRejected("token_signature");

    auto claims = decodeJsonPart(claimsPart);
    if (!claims)
        throw GoogleTokenRejected("token_claims");
    auto nonce = jsonString(*claims, "nonce");
    if (!nonce || *nonce != expectedNonce)
        throw GoogleTokenRejected("token_nonce");
    auto audience = jsonString(*claims, "aud");
    if (!audience || rules.clientId.empty() || *audience != rules.clientId)
        throw GoogleTokenRejected("token_audience");
    auto issuer = jsonString(*claims, "iss");
    if (!issuer || issuer->empty() || std::find(rules.issuers.begin(), rules.issuers.end(), *issuer) == rules.issuers.end())
        throw GoogleTokenRejected("token_issuer");
    std::optional<std::int64_t> expiry = claims->contains("exp") ? jsonInt64((*claims)["exp"]) : std::nullopt;
    if (!expiry || *expiry <= nowWallSeconds)
        throw GoogleTokenRejected("token_expired");
}

} // namespace quenlo::auth
