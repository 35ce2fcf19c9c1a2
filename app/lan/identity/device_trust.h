#pragma once
// The device-trust exchange: both sides prove, for one account and one account scope, that they
// hold the private key of the certificate the other side pinned. The computer signs the phone's
// nonce; the phone signs the computer's nonce; the computer checks the phone's signature,
// certificate and timing and obtains a VerifiedDevicePeer.
//
// Signed message: the UTF-8 bytes of the compact JSON array
//   [label, 1, scope, uid, hostFingerprint, phoneFingerprint, role name, nonce]
// signed with RSA PKCS #1 v1.5 over SHA-256 and carried as canonical standard Base64 (344
// characters for a 256-byte signature).
#include "core/clock.h"
#include "core/json.h"
#include "lan/identity/control_mode.h"
#include "lan/identity/host_identity.h"
#include "lan/identity/trusted_device_grant.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::lan {

// Shared with the phone app: part of the protocol between the two apps, not of stored data.
inline constexpr std::string_view kDeviceTrustLabel = "quenlo-device-trust/1";
static_assert(kDeviceTrustLabel.size() == 21);
inline constexpr std::size_t kTrustSignatureLength = 344;
inline constexpr std::int64_t kTrustChallengeWindowMicros = 30LL * 1000 * 1000;
inline constexpr std::size_t kMaxOfferCertificateLength = 4096;
inline constexpr std::size_t kMaxVerifiedCertificateLength = 8192;
// A status may run at most this far ahead of the present (30 days and 5 minutes).
inline constexpr std::int64_t kMaxStatusAheadMillis = 2'592'300LL * 1000;

enum class DeviceTrustRole { host, phone };
std::string_view deviceTrustRoleName(DeviceTrustRole role);

class DeviceTrustContext {
public:
    // Normalises both fingerprints (FormatError "invalid_fingerprint"); scope and uid must each be
    // 1 to 256 UTF-16 units without a character below U+0020 ("invalid_trust_context"); equal
    // fingerprints fail with "distinct_device_keys_required".
    DeviceTrustContext(std::string_view hostFingerprint, std::string_view phoneFingerprint, std::string scope,
                       std::string uid);

    const std::string& scope() const { return scope_; }
    const std::string& uid() const { return uid_; }
    const std::string& hostFingerprint() const { return hostFingerprint_; }
    const std::string& phoneFingerprint() const { return phoneFingerprint_; }

    // The exact bytes that `role` signs over the other side's `nonce`.
    // Throws FormatError("invalid_trust_nonce") unless the nonce is 48 lower-case hex characters.
    QByteArray message(DeviceTrustRole role, std::string_view nonce) const;

    bool operator==(const DeviceTrustContext&) const = default;

private:
    std::string scope_;
    std::string uid_;
    std::string hostFingerprint_;
    std::string phoneFingerprint_;
};

struct VerifiedDevicePeer {
    DeviceTrustContext context;
    DeviceTrustRole role = DeviceTrustRole::phone;
    std::int64_t verifiedAt = 0;         // UTC milliseconds of the successful verification
    std::int64_t certificateExpires = 0; // the phone certificate's notAfter, UTC milliseconds
};

// One proof the computer expects: a fresh nonce, 30 seconds and one verification attempt.
class DeviceTrustChallenge {
public:
    DeviceTrustChallenge(DeviceTrustContext context, const Clock& clock);

    const DeviceTrustContext& context() const { return context_; }
    const std::string& nonce() const { return nonce_; }
    bool used() const { return used_; }

    // The checked proof, or nothing for any failure (late, repeated, malformed, wrong key ...).
    // Never throws, so a bad proof cannot be told apart from a late or repeated one.
    std::optional<VerifiedDevicePeer> verifyPeer(std::string_view certificatePem, std::string_view signature);

private:
    DeviceTrustContext context_;
    const Clock* clock_;
    std::string nonce_;
    std::int64_t issued_ = 0;
    bool used_ = false;
};

// The signature of `identity` (role host) over the trust message with the other side's nonce.
// The identity must be the context's host ("device_identity_mismatch").
std::string createDeviceTrustProof(const DeviceTrustContext& context, const HostIdentity& identity,
                                   std::string_view nonce);

// The computer's side of one exchange (hello, offline hello or recheck).
class HostDeviceHandshake {
public:
    // Checks the device offer {"v": 1, "certificate", "nonce"}; fails with a FormatError
    // "invalid_device_offer", "invalid_device_certificate", "invalid_device_nonce" or a context code.
    HostDeviceHandshake(HostIdentity identity, const Json& offer, std::string scope, std::string uid,
                        const Clock& clock);

    // {"kind": "device_challenge", "nonce", "signature"}.
    Json challenge() const;
    // The same body as "device_rechallenge" (the answer to a "device_recheck").
    Json rechallenge() const;
    // A {"kind": "device_proof", "signature"} message checked against the challenge; nothing on
    // any failure.
    std::optional<VerifiedDevicePeer> verify(const Json& message);
    // A {"kind": "device_reproof", "signature"} message, checked exactly like a proof.
    std::optional<VerifiedDevicePeer> verifyReproof(const Json& message);

    const std::string& phoneCertificate() const { return phoneCertificate_; }
    const DeviceTrustContext& context() const { return challenge_.context(); }
    const DeviceTrustChallenge& pendingChallenge() const { return challenge_; }

private:
    struct CheckedOffer {
        std::string certificate;
        std::string fingerprint;
        std::string nonce;
    };
    static CheckedOffer checkOffer(const Json& offer);
    std::optional<VerifiedDevicePeer> verifyAs(const Json& message, std::string_view kind);
    HostDeviceHandshake(HostIdentity identity, CheckedOffer offer, std::string scope, std::string uid,
                        const Clock& clock);

    HostIdentity identity_;
    std::string phoneCertificate_;
    std::string phoneNonce_;
    DeviceTrustChallenge challenge_;
};

// Mutual trust as one side sees it: until when, and for which modes.
class DeviceTrustStatus {
public:
    DeviceTrustStatus(std::int64_t expires, std::int64_t asOf, ControlModes modes);

    std::int64_t expires() const { return expires_; }
    std::int64_t asOf() const { return asOf_; }
    const ControlModes& modes() const { return modes_; }

    // asOf not after t, and t before expires.
    bool validAt(std::int64_t t) const;
    // {"expires": milliseconds, "modes": sorted names}.
    Json wire() const;

    static std::optional<DeviceTrustStatus> fromGrant(const std::optional<TrustedDeviceGrant>& grant, std::int64_t t);
    // Null gives nothing; an ended status gives nothing; a malformed value is FormatError("").
    static std::optional<DeviceTrustStatus> parse(const Json& value, std::int64_t t);
    static std::optional<DeviceTrustStatus> intersect(const std::optional<DeviceTrustStatus>& host,
                                                      const std::optional<DeviceTrustStatus>& phone,
                                                      const ControlModes& allowed, std::int64_t t);

    bool operator==(const DeviceTrustStatus&) const = default;

private:
    std::int64_t expires_;
    std::int64_t asOf_;
    ControlModes modes_;
};

// The mode names of a set, sorted alphabetically (gamepad, keyboard, mouse).
Json sortedModeNames(const ControlModes& modes);

// The device offer inside a {"kind": "device_recheck", "offer"} message (exactly these two keys),
// else FormatError("invalid_device_recheck"). The offer itself is checked by HostDeviceHandshake.
Json deviceRecheckOffer(const Json& message);
// {"kind": "device_rechecked"}
Json deviceRecheckedMessage();

// A {"kind": "device_trust_query", "id", "grant"} message: the query id and the phone's status
// parsed at `now`. Wrong keys or an id that is not 48 lower-case hex characters fail with
// FormatError("invalid_trust_query"); a malformed status fails like DeviceTrustStatus::parse.
struct DeviceTrustQuery {
    std::string id;
    std::optional<DeviceTrustStatus> phoneStatus;
};
DeviceTrustQuery parseDeviceTrustQuery(const Json& message, std::int64_t now);
// {"kind": "device_trust_state", "id", "grant": the status in wire form or null}
Json deviceTrustStateMessage(const std::string& id, const std::optional<DeviceTrustStatus>& hostStatus);

} // namespace quenlo::lan
