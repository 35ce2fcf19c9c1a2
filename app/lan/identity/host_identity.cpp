#include "lan/identity/host_identity.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "core/random_id.h"
#include "core/worker_task.h"
#include "lan/identity/x509_utility.h"

#include <QSslKey>
#include <QSslSocket>

namespace quenlo::lan {

HostIdentity::HostIdentity(std::string certificate, std::string privateKey, std::string fingerprint,
                           std::int64_t validFrom, std::int64_t validUntil)
    : certificate_(std::move(certificate)),
      privateKey_(std::move(privateKey)),
      fingerprint_(std::move(fingerprint)),
      validFrom_(validFrom),
      validUntil_(validUntil)
{
}

HostIdentity HostIdentity::generateAt(std::int64_t nowMillis)
{
    auto key = x509::generateRsaKey(2048, 65537);
    x509::CertificateProfile profile;
    profile.commonName = std::string(kHostCertificateName);
    profile.notBeforeMillis = nowMillis - kHostCertificateBackdateMillis;
    profile.notAfterMillis = profile.notBeforeMillis + kHostCertificateLifetimeMillis;
    // A non-negative serial below 2^128: the first 32 hexadecimal digits of a random identifier.
    profile.serialHex = randomId().substr(0, 32);
    auto cert = x509::makeSelfSigned(key.get(), profile);

    std::string certificatePem = x509::certificatePem(cert.get());
    std::string privateKeyPem = x509::privateKeyPkcs8Pem(key.get());
    auto der = x509::pemCertificateDer(certificatePem);
    auto from = x509::notBeforeMillis(cert.get());
    auto until = x509::notAfterMillis(cert.get());
    if (!der || !from || !until)
        throw StateError("certificate_failed");
    return HostIdentity(std::move(certificatePem), std::move(privateKeyPem), certificateFingerprint(*der), *from,
                        *until);
}

QCoro::Task<HostIdentity> HostIdentity::generate(Clock& clock)
{
    const std::int64_t now = clock.wallMillis();
    auto work = runOnWorker([now]() { return HostIdentity::generateAt(now); });
    co_return co_await std::move(work);
}

HostIdentity HostIdentity::fromStoredPem(std::string certificatePem, std::string privateKeyPem)
{
    auto reject = [] { return FormatError("invalid_host_identity"); };
    try {
        if (certificatePem.size() > kMaxStoredPemLength || privateKeyPem.size() > kMaxStoredPemLength)
            throw reject();
        auto der = x509::pemCertificateDer(certificatePem);
        if (!der)
            throw reject();
        auto cert = x509::parseDer(*der);
        auto privateKey = x509::parsePrivateKeyPem(privateKeyPem);
        if (!cert || !privateKey)
            throw reject();
        auto publicKey = x509::certificatePublicKey(cert.get());
        auto certParams = x509::rsaPublic(publicKey.get());
        auto keyParams = x509::rsaPublic(privateKey.get());
        if (!certParams || !keyParams || certParams->modulusBits != 2048 ||
            !x509::isExponent65537(certParams->publicExponent) || certParams->modulus != keyParams->modulus)
            throw reject();

        // Self-test: the private key signs, the certificate's modulus with e = 65537 verifies.
        const QByteArray label(kHostIdentitySelfTestLabel.data(), static_cast<qsizetype>(kHostIdentitySelfTestLabel.size()));
        const QByteArray signature = x509::signSha256(privateKey.get(), label);
        auto verifier = x509::rsaPublicKeyFrom(certParams->modulus, QByteArray("\x01\x00\x01", 3));
        if (!verifier || !x509::verifySha256(verifier.get(), label, signature))
            throw reject();

        auto from = x509::notBeforeMillis(cert.get());
        auto until = x509::notAfterMillis(cert.get());
        if (!from || !until)
            throw reject();
        HostIdentity identity(std::move(certificatePem), std::move(privateKeyPem), certificateFingerprint(*der), *from,
                              *until);
        // A pair the TLS layer cannot load is refused here rather than at listen time.
        const QSslConfiguration config = identity.context();
        if (config.localCertificate().isNull() || config.privateKey().isNull())
            throw reject();
        return identity;
    } catch (const FormatError&) {
        throw;
    } catch (...) {
        throw reject();
    }
}

QSslConfiguration HostIdentity::context() const
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates({});
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    config.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(certificate_), QSsl::Pem));
    config.setPrivateKey(QSslKey(QByteArray::fromStdString(privateKey_), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey));
    return config;
}

bool isLanAddress(const QHostAddress& address)
{
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    bool ok = false;
    const quint32 ip = address.toIPv4Address(&ok);
    if (!ok)
        return false;
    const quint32 a = ip >> 24;
    const quint32 b = (ip >> 16) & 0xFF;
    return a == 10 || a == 127 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31);
}

bool matchesCertificate(const QSslCertificate& certificate, std::string_view pin, const Clock& clock)
{
    if (certificate.isNull())
        return false;
    const std::int64_t now = clock.wallMillis();
    const QByteArray der = certificate.toDer();
    auto cert = x509::parseDer(der);
    if (!cert)
        return false;
    auto from = x509::notBeforeMillis(cert.get());
    auto until = x509::notAfterMillis(cert.get());
    if (!from || !until || !(*from < now) || !(*until > now))
        return false;
    return certificateFingerprint(der) == pin;
}

} // namespace quenlo::lan
