#pragma once
// The simulated phone's own identity: an RSA-2048 key (e = 65537) with a self-signed certificate,
// presented as the TLS client certificate and inside the device-trust offer, and the signatures
// of the device-trust exchange made the way the phone app makes them.
//
// This header deliberately includes neither the frame nor the device-trust headers of the
// application, so a test may include it next to any of them.
#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace quenlo::phonesim {

inline constexpr std::int64_t kPhoneCertificateValidityMillis = 365LL * 24 * 60 * 60 * 1000;
// A fresh certificate starts this long before "now", so a computer whose clock is slightly behind
// still sees it as valid.
inline constexpr std::int64_t kPhoneCertificateBackdateMillis = 5LL * 60 * 1000;
inline constexpr std::string_view kPhoneCertificateName = "Quenlo Phone Simulator";

// The parts of the device-trust context that both sides sign: the computer's account scope
// string, the account uid of the session and both certificate fingerprints.
struct TrustTerms {
    std::string scope;
    std::string uid;
    std::string hostFingerprint;
    std::string phoneFingerprint;
};

class PhoneIdentity {
public:
    // A new key and a certificate valid [nowMillis - 5 min, nowMillis + validForMillis).
    // Key generation takes a while (much longer under the sanitizers).
    static std::shared_ptr<const PhoneIdentity> generate(std::int64_t nowMillis,
                                                         std::int64_t validForMillis = kPhoneCertificateValidityMillis);
    // The n-th identity of this process, made on first use with a certificate valid around the
    // present wall clock; several simulated phones (and tests) share them instead of making keys.
    static std::shared_ptr<const PhoneIdentity> shared(int index);
    // From a certificate PEM and an unencrypted private-key PEM of the same RSA key.
    // Throws FormatError("invalid_phone_identity").
    static std::shared_ptr<const PhoneIdentity> fromPem(std::string certificatePem, std::string privateKeyPem);
    // Loads "phone-certificate.pem" and "phone-key.pem" from the folder, or makes and stores a new
    // pair there (key file readable by the owner only) when none exists or it has expired.
    // Throws StateError("phone_identity_unwritable") when the files cannot be written.
    static std::shared_ptr<const PhoneIdentity> loadOrCreate(const std::string& folder, std::int64_t nowMillis);

    // The same key under a new certificate with the given validity (UTC milliseconds), e.g. an
    // expired or not yet valid one.
    std::shared_ptr<const PhoneIdentity> reissued(std::int64_t notBeforeMillis, std::int64_t notAfterMillis) const;

    const std::string& certificatePem() const { return certificatePem_; }
    // Never written into a log or a message.
    const std::string& privateKeyPem() const { return privateKeyPem_; }
    // SHA-256 of the certificate's DER, 64 lower-case hexadecimal characters.
    const std::string& fingerprint() const { return fingerprint_; }
    std::int64_t notBefore() const { return notBefore_; }
    std::int64_t notAfter() const { return notAfter_; }

    QSslCertificate tlsCertificate() const;
    QSslKey tlsKey() const;

    // RSA PKCS #1 v1.5 over SHA-256 of the bytes, as standard Base64 with padding.
    std::string signBase64(QByteArrayView data) const;

    PhoneIdentity(std::shared_ptr<EVP_PKEY> key, std::string certificatePem, std::string privateKeyPem);

private:
    std::shared_ptr<EVP_PKEY> key_;
    std::string certificatePem_;
    std::string privateKeyPem_;
    std::string fingerprint_;
    std::int64_t notBefore_ = 0;
    std::int64_t notAfter_ = 0;
};

// The bytes the role ("host" or "phone") signs over the other side's nonce, built by the
// application's own trust context. Throws FormatError for terms or a nonce the context refuses.
QByteArray trustMessage(const TrustTerms& terms, std::string_view role, std::string_view nonce);
// The phone's device-trust signature: `signer` signs the trust message of `role` and `nonce`.
std::string trustSignature(const PhoneIdentity& signer, const TrustTerms& terms, std::string_view role,
                           std::string_view nonce);
// Whether `signature` is the computer's signature (role host) over the phone's nonce, checked with
// the key of the computer's certificate, the way the phone app checks a device challenge.
bool verifyHostSignature(const std::string& hostCertificatePem, const TrustTerms& terms, std::string_view phoneNonce,
                         std::string_view signature);

} // namespace quenlo::phonesim
