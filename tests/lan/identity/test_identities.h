#pragma once
// Key material for the trust tests. RSA key generation is slow, so keys are made once per
// process and certificates are cut from them as a test needs (any validity, any name). A
// TestPhone is a phone's own identity: its key and self-signed certificate, able to sign the
// device-trust proof the way the phone app does.
#include "lan/identity/device_trust.h"
#include "lan/identity/host_identity.h"
#include "lan/identity/x509_utility.h"

#include <memory>
#include <string>

namespace quenlo::lan::fx {

// The n-th cached RSA-2048 key (e = 65537) of this process.
EVP_PKEY* cachedKey(int n);

// A host identity whose certificate is valid [nowMillis - 5 min, +365 days), made from cached
// key n, through the same PEM forms the store keeps.
HostIdentity hostIdentityAt(std::int64_t nowMillis, int keyIndex = 0);

struct CertOptions {
    std::int64_t notBefore = 0;
    std::int64_t notAfter = 0;
    std::string commonName = "Test Phone";
};

std::string certificateFor(EVP_PKEY* key, const CertOptions& options);

class TestPhone {
public:
    // A phone with cached key n and a certificate valid around `nowMillis` for the given span.
    TestPhone(std::int64_t nowMillis, int keyIndex = 5, std::int64_t validForMillis = 365LL * 86400 * 1000);
    TestPhone(EVP_PKEY* key, std::string certificatePem);

    const std::string& certificate() const { return certificate_; }
    const std::string& fingerprint() const { return fingerprint_; }
    std::int64_t notAfter() const;

    // The device offer {"v": 1, "certificate", "nonce"}.
    Json offer(const std::string& nonce) const;
    // The phone's signature (Base64) over the trust message for `role` and `nonce`.
    std::string sign(const DeviceTrustContext& context, DeviceTrustRole role, const std::string& nonce) const;
    // Checks the computer's challenge signature the way the phone app does.
    static bool verifyHostChallenge(const DeviceTrustContext& context, const std::string& hostCertificate,
                                    const std::string& phoneNonce, const std::string& signature);

private:
    EVP_PKEY* key_;
    std::string certificate_;
    std::string fingerprint_;
};

} // namespace quenlo::lan::fx
