#include "fakes/relay_test_certs.h"

#include "core/crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quenlo::test {

namespace {

EVP_PKEY* newKey()
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key)
        throw std::runtime_error("test key generation failed");
    return key;
}

QByteArray keyPem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    QByteArray out(data, len);
    BIO_free(bio);
    return out;
}

QByteArray certPem(X509* cert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    QByteArray out(data, len);
    BIO_free(bio);
    return out;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        throw std::runtime_error("test certificate extension failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* newCertificate(EVP_PKEY* subjectKey, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                     long serial)
{
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -300);
    X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 30);
    X509_set_pubkey(cert, subjectKey);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    (void)issuerKey;
    return cert;
}

void sign(X509* cert, EVP_PKEY* key)
{
    if (X509_sign(cert, key, EVP_sha256()) <= 0)
        throw std::runtime_error("test certificate signing failed");
}

} // namespace

struct RelayTestCa::Keys {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    mutable long nextSerial = 2;
};

std::string TestCertificate::fingerprint() const
{
    return certificateFingerprint(certificate.toDer());
}

QSslConfiguration TestCertificate::serverConfiguration() const
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(certificate);
    config.setPrivateKey(key);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    return config;
}

RelayTestCa::RelayTestCa() : keys_(new Keys())
{
    keys_->key = newKey();
    keys_->cert = newCertificate(keys_->key, "Quenlo Test Relay CA", nullptr, keys_->key, 1);
    addExtension(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
    sign(keys_->cert, keys_->key);
    caCertificate_ = QSslCertificate(certPem(keys_->cert), QSsl::Pem);
}

RelayTestCa::~RelayTestCa()
{
    X509_free(keys_->cert);
    EVP_PKEY_free(keys_->key);
    delete keys_;
}

TestCertificate RelayTestCa::issue(const QStringList& dnsNames, const QList<QHostAddress>& addresses) const
{
    return issueWithin(dnsNames, addresses, -300, 60L * 60 * 24 * 30);
}

TestCertificate RelayTestCa::issueExpired(const QStringList& dnsNames) const
{
    return issueWithin(dnsNames, {}, -2L * 60 * 60 * 24, -60L * 60 * 24);
}

TestCertificate RelayTestCa::issueWithin(const QStringList& dnsNames, const QList<QHostAddress>& addresses,
                                         long fromSeconds, long toSeconds) const
{
    EVP_PKEY* key = newKey();
    X509* cert = newCertificate(key, "Quenlo Test Relay", keys_->cert, keys_->key, keys_->nextSerial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert), toSeconds);
    std::string san;
    for (const auto& n : dnsNames)
        san.append(san.empty() ? "" : ",").append("DNS:").append(n.toStdString());
    for (const auto& a : addresses)
        san.append(san.empty() ? "" : ",").append("IP:").append(a.toString().toStdString());
    addExtension(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, keys_->cert, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
    addExtension(cert, keys_->cert, NID_authority_key_identifier, "keyid");
    if (!san.empty())
        addExtension(cert, keys_->cert, NID_subject_alt_name, san);
    sign(cert, keys_->key);
    TestCertificate out{QSslCertificate(certPem(cert), QSsl::Pem), QSslKey(keyPem(key), QSsl::Ec)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

QSslConfiguration RelayTestCa::clientConfiguration() const
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificate(caCertificate_);
    return config;
}

TestCertificate makeSelfSignedCertificate(const QString& commonName)
{
    EVP_PKEY* key = newKey();
    const std::string cn = commonName.toStdString();
    X509* cert = newCertificate(key, cn.c_str(), nullptr, key, 1);
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:FALSE");
    sign(cert, key);
    TestCertificate out{QSslCertificate(certPem(cert), QSsl::Pem), QSslKey(keyPem(key), QSsl::Ec)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

} // namespace quenlo::test
