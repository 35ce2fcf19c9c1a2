#include "phone_identity.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "core/random_id.h"
#include "lan/identity/device_trust.h"
#include "lan/identity/x509_utility.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <map>
#include <mutex>

namespace quenlo::phonesim {

namespace {

constexpr const char* kCertificateFile = "phone-certificate.pem";
constexpr const char* kKeyFile = "phone-key.pem";

std::shared_ptr<EVP_PKEY> adopt(lan::x509::Pkey key)
{
    return std::shared_ptr<EVP_PKEY>(key.release(), lan::x509::PkeyDeleter());
}

std::string certificateFor(EVP_PKEY* key, std::int64_t notBefore, std::int64_t notAfter)
{
    lan::x509::CertificateProfile profile;
    profile.commonName = std::string(kPhoneCertificateName);
    profile.notBeforeMillis = notBefore;
    profile.notAfterMillis = notAfter;
    profile.serialHex = randomId().substr(0, 32);
    auto cert = lan::x509::makeSelfSigned(key, profile);
    return lan::x509::certificatePem(cert.get());
}

lan::DeviceTrustRole roleFromName(std::string_view role)
{
    if (role == "host")
        return lan::DeviceTrustRole::host;
    if (role == "phone")
        return lan::DeviceTrustRole::phone;
    throw FormatError("invalid_trust_role");
}

std::int64_t wallNowMillis()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

PhoneIdentity::PhoneIdentity(std::shared_ptr<EVP_PKEY> key, std::string certificatePem, std::string privateKeyPem)
    : key_(std::move(key)), certificatePem_(std::move(certificatePem)), privateKeyPem_(std::move(privateKeyPem))
{
    auto der = lan::x509::pemCertificateDer(certificatePem_);
    auto cert = der ? lan::x509::parseDer(*der) : lan::x509::Certificate();
    if (!cert || !key_)
        throw FormatError("invalid_phone_identity");
    // The certificate must carry this very key.
    auto certKey = lan::x509::certificatePublicKey(cert.get());
    auto certParams = lan::x509::rsaPublic(certKey.get());
    auto keyParams = lan::x509::rsaPublic(key_.get());
    if (!certParams || !keyParams || certParams->modulus != keyParams->modulus)
        throw FormatError("invalid_phone_identity");
    fingerprint_ = certificateFingerprint(*der);
    notBefore_ = lan::x509::notBeforeMillis(cert.get()).value_or(0);
    notAfter_ = lan::x509::notAfterMillis(cert.get()).value_or(0);
}

std::shared_ptr<const PhoneIdentity> PhoneIdentity::generate(std::int64_t nowMillis, std::int64_t validForMillis)
{
    auto key = adopt(lan::x509::generateRsaKey(2048, 65537));
    const std::int64_t notBefore = nowMillis - kPhoneCertificateBackdateMillis;
    std::string certificate = certificateFor(key.get(), notBefore, nowMillis + validForMillis);
    std::string privateKey = lan::x509::privateKeyPkcs8Pem(key.get());
    return std::make_shared<const PhoneIdentity>(std::move(key), std::move(certificate), std::move(privateKey));
}

std::shared_ptr<const PhoneIdentity> PhoneIdentity::shared(int index)
{
    static std::mutex mutex;
    static std::map<int, std::shared_ptr<const PhoneIdentity>> identities;
    std::lock_guard lock(mutex);
    auto& slot = identities[index];
    if (!slot)
        slot = generate(wallNowMillis());
    return slot;
}

std::shared_ptr<const PhoneIdentity> PhoneIdentity::fromPem(std::string certificatePem, std::string privateKeyPem)
{
    auto key = lan::x509::parsePrivateKeyPem(privateKeyPem);
    if (!key)
        throw FormatError("invalid_phone_identity");
    return std::make_shared<const PhoneIdentity>(adopt(std::move(key)), std::move(certificatePem),
                                                 std::move(privateKeyPem));
}

std::shared_ptr<const PhoneIdentity> PhoneIdentity::loadOrCreate(const std::string& folder, std::int64_t nowMillis)
{
    const QDir dir(QString::fromStdString(folder));
    QFile certFile(dir.filePath(QLatin1String(kCertificateFile)));
    QFile keyFile(dir.filePath(QLatin1String(kKeyFile)));
    if (certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly)) {
        try {
            auto identity = fromPem(certFile.readAll().toStdString(), keyFile.readAll().toStdString());
            if (nowMillis >= identity->notBefore() && nowMillis < identity->notAfter())
                return identity;
        } catch (const FormatError&) {
            // An unreadable pair is replaced below.
        }
    }
    certFile.close();
    keyFile.close();

    auto identity = generate(nowMillis);
    if (!QDir().mkpath(dir.absolutePath()))
        throw StateError("phone_identity_unwritable");
    auto write = [&](const char* name, const std::string& text, QFileDevice::Permissions permissions) {
        // Permissions are narrowed before the key is written into the file.
        QFile file(dir.filePath(QLatin1String(name)));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.setPermissions(permissions) ||
            file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
            !file.flush())
            throw StateError("phone_identity_unwritable");
    };
    write(kKeyFile, identity->privateKeyPem(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    write(kCertificateFile, identity->certificatePem(),
          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    return identity;
}

std::shared_ptr<const PhoneIdentity> PhoneIdentity::reissued(std::int64_t notBeforeMillis,
                                                             std::int64_t notAfterMillis) const
{
    return std::make_shared<const PhoneIdentity>(key_, certificateFor(key_.get(), notBeforeMillis, notAfterMillis),
                                                 privateKeyPem_);
}

QSslCertificate PhoneIdentity::tlsCertificate() const
{
    return QSslCertificate(QByteArray::fromStdString(certificatePem_), QSsl::Pem);
}

QSslKey PhoneIdentity::tlsKey() const
{
    return QSslKey(QByteArray::fromStdString(privateKeyPem_), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
}

std::string PhoneIdentity::signBase64(QByteArrayView data) const
{
    return base64Encode(lan::x509::signSha256(key_.get(), data));
}

QByteArray trustMessage(const TrustTerms& terms, std::string_view role, std::string_view nonce)
{
    const lan::DeviceTrustContext context(terms.hostFingerprint, terms.phoneFingerprint, terms.scope, terms.uid);
    return context.message(roleFromName(role), nonce);
}

std::string trustSignature(const PhoneIdentity& signer, const TrustTerms& terms, std::string_view role,
                           std::string_view nonce)
{
    return signer.signBase64(trustMessage(terms, role, nonce));
}

bool verifyHostSignature(const std::string& hostCertificatePem, const TrustTerms& terms, std::string_view phoneNonce,
                         std::string_view signature)
{
    try {
        auto cert = lan::x509::parseCertificatePem(hostCertificatePem);
        auto bytes = base64DecodeCanonical(signature);
        if (!cert || !bytes)
            return false;
        auto key = lan::x509::certificatePublicKey(cert.get());
        return key && lan::x509::verifySha256(key.get(), trustMessage(terms, "host", phoneNonce), *bytes);
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace quenlo::phonesim
