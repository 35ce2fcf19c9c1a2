#include "test_identities.h"

#include "core/crypto.h"
#include "core/random_id.h"

#include <map>
#include <mutex>

namespace quenlo::lan::fx {

EVP_PKEY* cachedKey(int n)
{
    static std::mutex mutex;
    static std::map<int, x509::Pkey> keys;
    std::lock_guard lock(mutex);
    auto& slot = keys[n];
    if (!slot)
        slot = x509::generateRsaKey(2048, 65537);
    return slot.get();
}

std::string certificateFor(EVP_PKEY* key, const CertOptions& options)
{
    x509::CertificateProfile profile;
    profile.commonName = options.commonName;
    profile.notBeforeMillis = options.notBefore;
    profile.notAfterMillis = options.notAfter;
    profile.serialHex = randomId().substr(0, 32);
    auto cert = x509::makeSelfSigned(key, profile);
    return x509::certificatePem(cert.get());
}

HostIdentity hostIdentityAt(std::int64_t nowMillis, int keyIndex)
{
    EVP_PKEY* key = cachedKey(keyIndex);
    CertOptions options;
    options.commonName = std::string(kHostCertificateName);
    options.notBefore = nowMillis - kHostCertificateBackdateMillis;
    options.notAfter = options.notBefore + kHostCertificateLifetimeMillis;
    return HostIdentity::fromStoredPem(certificateFor(key, options), x509::privateKeyPkcs8Pem(key));
}

TestPhone::TestPhone(std::int64_t nowMillis, int keyIndex, std::int64_t validForMillis)
    : TestPhone(cachedKey(keyIndex),
                certificateFor(cachedKey(keyIndex), CertOptions{nowMillis - 60'000, nowMillis + validForMillis}))
{
}

TestPhone::TestPhone(EVP_PKEY* key, std::string certificatePem) : key_(key), certificate_(std::move(certificatePem))
{
    auto der = x509::pemCertificateDer(certificate_);
    fingerprint_ = der ? certificateFingerprint(*der) : std::string();
}

std::int64_t TestPhone::notAfter() const
{
    auto cert = x509::parseCertificatePem(certificate_);
    return *x509::notAfterMillis(cert.get());
}

Json TestPhone::offer(const std::string& nonce) const
{
    Json offer = Json::object();
    offer["v"] = 1;
    offer["certificate"] = certificate_;
    offer["nonce"] = nonce;
    return offer;
}

std::string TestPhone::sign(const DeviceTrustContext& context, DeviceTrustRole role, const std::string& nonce) const
{
    return base64Encode(x509::signSha256(key_, context.message(role, nonce)));
}

bool TestPhone::verifyHostChallenge(const DeviceTrustContext& context, const std::string& hostCertificate,
                                    const std::string& phoneNonce, const std::string& signature)
{
    auto cert = x509::parseCertificatePem(hostCertificate);
    auto bytes = base64DecodeCanonical(signature);
    if (!cert || !bytes)
        return false;
    auto key = x509::certificatePublicKey(cert.get());
    return x509::verifySha256(key.get(), context.message(DeviceTrustRole::host, phoneNonce), *bytes);
}

} // namespace quenlo::lan::fx
