#pragma once
// Test signing keys and ID tokens: an RSA key whose public half a fake key-set server publishes,
// and RS256-signed JSON Web Tokens made with it.
#include "core/json.h"

#include <QByteArray>

#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace quenlo::test {

class TestRsaKey {
public:
    // A fresh RSA key of the given size with exponent 65537.
    explicit TestRsaKey(int bits = 2048);
    ~TestRsaKey();
    TestRsaKey(const TestRsaKey&) = delete;
    TestRsaKey& operator=(const TestRsaKey&) = delete;

    QByteArray modulus() const;  // big-endian
    QByteArray exponent() const; // big-endian
    // RSASSA-PKCS1-v1_5 with SHA-256.
    QByteArray signRs256(QByteArrayView data) const;
    // The key as a JSON Web Key entry with "kty", "kid", "use", "alg", "n" and "e".
    Json jwk(const std::string& kid) const;

    EVP_PKEY* pkey() const { return key_; }

private:
    EVP_PKEY* key_ = nullptr;
};

// header.claims.signature, each part base64url without padding; the signature is by key over
// the first two parts.
std::string signJwt(const TestRsaKey& key, const Json& header, const Json& claims);
// A JSON text as a JWT part, for tokens put together by hand.
std::string jwtPart(const Json& value);

// A self-signed TLS certificate (PEM) for 127.0.0.1 and localhost with its private key (PEM).
struct TestTlsIdentity {
    QByteArray certificatePem;
    QByteArray privateKeyPem;
};
TestTlsIdentity makeLoopbackTlsIdentity();

} // namespace quenlo::test
