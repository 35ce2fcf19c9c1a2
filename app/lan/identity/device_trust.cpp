#include "lan/identity/device_trust.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "core/random_id.h"
#include "core/text.h"
#include "lan/identity/x509_utility.h"

namespace quenlo::lan {

namespace {

bool validContextText(std::string_view text)
{
    if (text.empty() || !isValidUtf8(text))
        return false;
    const std::size_t units = utf16Length(text);
    if (units < 1 || units > 256)
        return false;
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

} // namespace

std::string_view deviceTrustRoleName(DeviceTrustRole role)
{
    return role == DeviceTrustRole::host ? "host" : "phone";
}

DeviceTrustContext::DeviceTrustContext(std::string_view hostFingerprint, std::string_view phoneFingerprint,
                                       std::string scope, std::string uid)
{
    hostFingerprint_ = normalizeFingerprint(hostFingerprint);
    phoneFingerprint_ = normalizeFingerprint(phoneFingerprint);
    if (!validContextText(scope) || !validContextText(uid))
        throw FormatError("invalid_trust_context");
    if (hostFingerprint_ == phoneFingerprint_)
        throw FormatError("distinct_device_keys_required");
    scope_ = std::move(scope);
    uid_ = std::move(uid);
}

QByteArray DeviceTrustContext::message(DeviceTrustRole role, std::string_view nonce) const
{
    if (!isRandomId(nonce))
        throw FormatError("invalid_trust_nonce");
    Json array = Json::array();
    array.push_back(std::string(kDeviceTrustLabel));
    array.push_back(1);
    array.push_back(scope_);
    array.push_back(uid_);
    array.push_back(hostFingerprint_);
    array.push_back(phoneFingerprint_);
    array.push_back(std::string(deviceTrustRoleName(role)));
    array.push_back(std::string(nonce));
    return QByteArray::fromStdString(dumpJson(array));
}

DeviceTrustChallenge::DeviceTrustChallenge(DeviceTrustContext context, const Clock& clock)
    : context_(std::move(context)), clock_(&clock), nonce_(randomId()), issued_(clock.nowMicros())
{
}

std::optional<VerifiedDevicePeer> DeviceTrustChallenge::verifyPeer(std::string_view certificatePem,
                                                                   std::string_view signature)
{
    if (used_)
        return std::nullopt;
    used_ = true;
    try {
        const std::int64_t elapsed = clock_->nowMicros() - issued_;
        if (elapsed < 0 || elapsed >= kTrustChallengeWindowMicros)
            return std::nullopt;
        if (certificatePem.size() > kMaxVerifiedCertificateLength || signature.size() != kTrustSignatureLength)
            return std::nullopt;
        auto der = x509::pemCertificateDer(certificatePem);
        if (!der || certificateFingerprint(*der) != context_.phoneFingerprint())
            return std::nullopt;
        auto cert = x509::parseDer(*der);
        if (!cert)
            return std::nullopt;
        const std::int64_t now = clock_->wallMillis();
        auto notBefore = x509::notBeforeMillis(cert.get());
        auto notAfter = x509::notAfterMillis(cert.get());
        if (!notBefore || !notAfter || now < *notBefore || !(now < *notAfter))
            return std::nullopt;
        auto key = x509::certificatePublicKey(cert.get());
        auto params = x509::rsaPublic(key.get());
        if (!params || !x509::isExponent65537(params->publicExponent) || params->modulusBits != 2048)
            return std::nullopt;
        auto bytes = base64DecodeCanonical(signature);
        if (!bytes || bytes->size() != 256)
            return std::nullopt;
        if (!x509::verifySha256(key.get(), context_.message(DeviceTrustRole::phone, nonce_), *bytes))
            return std::nullopt;
        return VerifiedDevicePeer{context_, DeviceTrustRole::phone, now, *notAfter};
    } catch (...) {
        return std::nullopt;
    }
}

std::string createDeviceTrustProof(const DeviceTrustContext& context, const HostIdentity& identity,
                                   std::string_view nonce)
{
    if (identity.fingerprint() != context.hostFingerprint())
        throw FormatError("device_identity_mismatch");
    const QByteArray message = context.message(DeviceTrustRole::host, nonce);
    auto key = x509::parsePrivateKeyPem(identity.privateKey());
    if (!key)
        throw FormatError("invalid_host_identity");
    return base64Encode(x509::signSha256(key.get(), message));
}

HostDeviceHandshake::CheckedOffer HostDeviceHandshake::checkOffer(const Json& offer)
{
    if (!offer.is_object() || offer.size() != 3 || !offer.contains("v") || !offer.contains("certificate") ||
        !offer.contains("nonce") || jsonInt64(offer["v"]) != std::optional<std::int64_t>(1))
        throw FormatError("invalid_device_offer");
    const Json& certificate = offer["certificate"];
    if (!certificate.is_string())
        throw FormatError("invalid_device_certificate");
    const auto& text = certificate.get_ref<const std::string&>();
    if (text.empty() || !isValidUtf8(text) || utf16Length(text) > kMaxOfferCertificateLength)
        throw FormatError("invalid_device_certificate");
    auto der = x509::pemCertificateDer(text);
    if (!der)
        throw FormatError("invalid_device_certificate");
    const Json& nonce = offer["nonce"];
    if (!nonce.is_string() || !isRandomId(nonce.get_ref<const std::string&>()))
        throw FormatError("invalid_device_nonce");
    return CheckedOffer{text, certificateFingerprint(*der), nonce.get<std::string>()};
}

HostDeviceHandshake::HostDeviceHandshake(HostIdentity identity, const Json& offer, std::string scope,
                                         std::string uid, const Clock& clock)
    : HostDeviceHandshake(std::move(identity), checkOffer(offer), std::move(scope), std::move(uid), clock)
{
}

HostDeviceHandshake::HostDeviceHandshake(HostIdentity identity, CheckedOffer offer, std::string scope,
                                         std::string uid, const Clock& clock)
    : identity_(std::move(identity)),
      phoneCertificate_(std::move(offer.certificate)),
      phoneNonce_(std::move(offer.nonce)),
      challenge_(DeviceTrustContext(identity_.fingerprint(), offer.fingerprint, std::move(scope), std::move(uid)),
                 clock)
{
}

Json HostDeviceHandshake::challenge() const
{
    Json body = Json::object();
    body["kind"] = "device_challenge";
    body["nonce"] = challenge_.nonce();
    body["signature"] = createDeviceTrustProof(challenge_.context(), identity_, phoneNonce_);
    return body;
}

Json HostDeviceHandshake::rechallenge() const
{
    Json body = challenge();
    body["kind"] = "device_rechallenge";
    return body;
}

std::optional<VerifiedDevicePeer> HostDeviceHandshake::verifyAs(const Json& message, std::string_view kind)
{
    if (!message.is_object() || message.size() != 2 || !message.contains("kind") || !message.contains("signature"))
        return std::nullopt;
    const Json& kindValue = message["kind"];
    const Json& signature = message["signature"];
    if (!kindValue.is_string() || kindValue.get_ref<const std::string&>() != kind || !signature.is_string())
        return std::nullopt;
    return challenge_.verifyPeer(phoneCertificate_, signature.get_ref<const std::string&>());
}

std::optional<VerifiedDevicePeer> HostDeviceHandshake::verify(const Json& message)
{
    return verifyAs(message, "device_proof");
}

std::optional<VerifiedDevicePeer> HostDeviceHandshake::verifyReproof(const Json& message)
{
    return verifyAs(message, "device_reproof");
}

DeviceTrustStatus::DeviceTrustStatus(std::int64_t expires, std::int64_t asOf, ControlModes modes)
    : expires_(expires), asOf_(asOf), modes_(std::move(modes))
{
    if (modes_.empty())
        throw FormatError("");
}

bool DeviceTrustStatus::validAt(std::int64_t t) const
{
    return asOf_ <= t && t < expires_;
}

Json sortedModeNames(const ControlModes& modes)
{
    Json list = Json::array();
    // Alphabetical: gamepad, keyboard, mouse.
    for (ControlMode mode : {ControlMode::gamepad, ControlMode::keyboard, ControlMode::mouse})
        if (modes.count(mode))
            list.push_back(std::string(controlModeName(mode)));
    return list;
}

Json DeviceTrustStatus::wire() const
{
    Json body = Json::object();
    body["expires"] = expires_;
    body["modes"] = sortedModeNames(modes_);
    return body;
}

std::optional<DeviceTrustStatus> DeviceTrustStatus::fromGrant(const std::optional<TrustedDeviceGrant>& grant,
                                                              std::int64_t t)
{
    if (!grant || !grant->usableAt(t) || grant->modes.empty())
        return std::nullopt;
    return DeviceTrustStatus(grant->expires, t, grant->modes);
}

std::optional<DeviceTrustStatus> DeviceTrustStatus::parse(const Json& value, std::int64_t t)
{
    if (value.is_null())
        return std::nullopt;
    if (!value.is_object() || value.size() != 2 || !value.contains("expires") || !value.contains("modes"))
        throw FormatError("");
    auto expires = jsonInt64(value["expires"]);
    if (!expires || *expires < 0 || *expires > t + kMaxStatusAheadMillis)
        throw FormatError("");
    const Json& list = value["modes"];
    if (!list.is_array() || list.empty() || list.size() > 3)
        throw FormatError("");
    ControlModes modes;
    for (const Json& entry : list) {
        if (!entry.is_string())
            throw FormatError("");
        auto mode = parseControlMode(entry.get_ref<const std::string&>());
        if (!mode || !modes.insert(*mode).second)
            throw FormatError("");
    }
    if (!(t < *expires))
        return std::nullopt;
    return DeviceTrustStatus(*expires, t, std::move(modes));
}

std::optional<DeviceTrustStatus> DeviceTrustStatus::intersect(const std::optional<DeviceTrustStatus>& host,
                                                              const std::optional<DeviceTrustStatus>& phone,
                                                              const ControlModes& allowed, std::int64_t t)
{
    if (!host || !phone || !host->validAt(t) || !phone->validAt(t))
        return std::nullopt;
    ControlModes common;
    for (ControlMode mode : host->modes())
        if (phone->modes().count(mode) && allowed.count(mode))
            common.insert(mode);
    if (common.empty())
        return std::nullopt;
    return DeviceTrustStatus(std::min(host->expires(), phone->expires()), t, std::move(common));
}

Json deviceRecheckOffer(const Json& message)
{
    if (!hasExactKeys(message, {"kind", "offer"}) || !message["kind"].is_string() ||
        message["kind"].get_ref<const std::string&>() != "device_recheck")
        throw FormatError("invalid_device_recheck");
    return message["offer"];
}

Json deviceRecheckedMessage()
{
    Json body = Json::object();
    body["kind"] = "device_rechecked";
    return body;
}

DeviceTrustQuery parseDeviceTrustQuery(const Json& message, std::int64_t now)
{
    if (!hasExactKeys(message, {"kind", "id", "grant"}) || !message["kind"].is_string() ||
        message["kind"].get_ref<const std::string&>() != "device_trust_query" || !message["id"].is_string() ||
        !isRandomId(message["id"].get_ref<const std::string&>()))
        throw FormatError("invalid_trust_query");
    return DeviceTrustQuery{message["id"].get<std::string>(), DeviceTrustStatus::parse(message["grant"], now)};
}

Json deviceTrustStateMessage(const std::string& id, const std::optional<DeviceTrustStatus>& hostStatus)
{
    Json body = Json::object();
    body["kind"] = "device_trust_state";
    body["id"] = id;
    body["grant"] = hostStatus ? hostStatus->wire() : Json(nullptr);
    return body;
}

} // namespace quenlo::lan
