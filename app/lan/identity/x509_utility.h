#pragma once
// Thin OpenSSL 3 (EVP) layer for the host identity and the device-trust proofs: RSA keys,
// self-signed certificates, PEM, and RSA PKCS #1 v1.5 signatures over SHA-256. Private-key PEM
// passes through here only as a parameter; nothing here formats key material into an error.
#include <QByteArray>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace quenlo::lan::x509 {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
struct X509Deleter {
    void operator()(X509* cert) const;
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Certificate = std::unique_ptr<X509, X509Deleter>;

// An RSA key of `bits` with the given public exponent from the secure random source.
// Throws StateError("key_generation_failed").
Pkey generateRsaKey(int bits = 2048, unsigned long exponent = 65537);

struct CertificateProfile {
    std::string commonName;
    std::int64_t notBeforeMillis = 0; // UTC
    std::int64_t notAfterMillis = 0;  // UTC
    std::string serialHex;            // non-empty hexadecimal digits
};

// A version-3 certificate for `key`, self-signed with sha256WithRSAEncryption, carrying only a
// critical, empty basic-constraints extension. The subject (one common name) comes from a
// certificate request signed with SHA-256 and RSA. Throws StateError("certificate_failed").
Certificate makeSelfSigned(EVP_PKEY* key, const CertificateProfile& profile);

std::string certificatePem(X509* cert);
// PKCS #8 PEM ("BEGIN PRIVATE KEY").
std::string privateKeyPkcs8Pem(EVP_PKEY* key);

// The DER bytes of the single "CERTIFICATE" block of a PEM text: marker lines and all white space
// removed, the body strictly Base64-decoded, and the bytes parsed as one X.509 certificate whose
// DER encoding they are exactly. Nothing for anything else (other blocks, trailing data, junk).
std::optional<QByteArray> pemCertificateDer(std::string_view pem);
Certificate parseDer(QByteArrayView der);
// pemCertificateDer + parseDer.
Certificate parseCertificatePem(std::string_view pem);
// An unencrypted private key from PEM (PKCS #8 or traditional); nothing when unreadable.
Pkey parsePrivateKeyPem(std::string_view pem);

QByteArray certificateDer(X509* cert);
// notBefore / notAfter in UTC milliseconds; nothing when the time cannot be read.
std::optional<std::int64_t> notBeforeMillis(X509* cert);
std::optional<std::int64_t> notAfterMillis(X509* cert);

struct RsaPublicParameters {
    int modulusBits = 0;
    QByteArray modulus;        // big-endian, no leading zeros
    QByteArray publicExponent; // big-endian, no leading zeros
};
// The RSA parameters of a key (public part); nothing for a key that is not RSA.
std::optional<RsaPublicParameters> rsaPublic(EVP_PKEY* key);
// The certificate's public key (owned by the caller).
Pkey certificatePublicKey(X509* cert);
// An RSA public key built from a modulus and an exponent.
Pkey rsaPublicKeyFrom(const QByteArray& modulus, const QByteArray& exponent);
bool isExponent65537(const QByteArray& exponent);

// RSA PKCS #1 v1.5 over SHA-256. sign throws StateError("signature_failed"); verify never throws.
QByteArray signSha256(EVP_PKEY* key, QByteArrayView data);
bool verifySha256(EVP_PKEY* key, QByteArrayView data, QByteArrayView signature);

} // namespace quenlo::lan::x509
