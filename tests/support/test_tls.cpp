#include "support/test_tls.h"

#include "core/crypto.h"
#include "support/run_task.h"

#include <QSslServer>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quenlo::test {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test identity: ") + what);
}

QByteArray drain(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

} // namespace

TestIdentity makeSelfSignedIdentity(const QString& commonName, int bits, int validDays)
{
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_RSA_gen(static_cast<unsigned>(bits)));
    check(key != nullptr, "key generation");

    Owned<X509, X509_free> cert(X509_new());
    check(cert != nullptr, "certificate");
    check(X509_set_version(cert.get(), 2) == 1, "version"); // version 3

    unsigned char serialBytes[16];
    check(RAND_bytes(serialBytes, sizeof serialBytes) == 1, "serial");
    serialBytes[0] &= 0x7F; // positive
    Owned<BIGNUM, BN_free> serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
    check(serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())), "serial");

    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "validity");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validDays) * 86400) != nullptr, "validity");
    check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");

    const QByteArray cn = commonName.toUtf8();
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.constData()),
                                     static_cast<int>(cn.size()), -1, 0) == 1,
          "subject");
    check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    Owned<X509_EXTENSION, X509_EXTENSION_free> constraints(
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:FALSE"));
    check(constraints && X509_add_ext(cert.get(), constraints.get(), -1) == 1, "basic constraints");
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

    Owned<BIO, BIO_free_all> certBio(BIO_new(BIO_s_mem()));
    Owned<BIO, BIO_free_all> keyBio(BIO_new(BIO_s_mem()));
    check(certBio && PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "certificate PEM");
    check(keyBio && PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");

    TestIdentity identity;
    identity.certificatePem = drain(certBio.get());
    identity.privateKeyPem = drain(keyBio.get());
    identity.certificate = QSslCertificate(identity.certificatePem, QSsl::Pem);
    identity.privateKey = QSslKey(identity.privateKeyPem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    check(!identity.certificate.isNull() && !identity.privateKey.isNull(), "Qt import");
    identity.fingerprint = certificateFingerprint(identity.certificate.toDer());
    return identity;
}

const TestIdentity& sharedServerIdentity()
{
    static const TestIdentity identity = makeSelfSignedIdentity(QStringLiteral("quenlo-test-server"));
    return identity;
}

const TestIdentity& sharedClientIdentity()
{
    static const TestIdentity identity = makeSelfSignedIdentity(QStringLiteral("quenlo-test-client"));
    return identity;
}

QSslConfiguration serverTlsConfiguration(const TestIdentity& identity)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(identity.certificate);
    config.setPrivateKey(identity.privateKey);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setCaCertificates({});
    config.setPeerVerifyMode(QSslSocket::QueryPeer);
    return config;
}

QSslConfiguration clientTlsConfiguration(const TestIdentity* identity)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setCaCertificates({});
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (identity) {
        config.setLocalCertificate(identity->certificate);
        config.setPrivateKey(identity->privateKey);
    }
    return config;
}

void pinPeerCertificate(QSslSocket& socket, const std::string& pin)
{
    QObject::connect(&socket, &QSslSocket::sslErrors, &socket, [socket = &socket, pin](const QList<QSslError>&) {
        const QSslCertificate peer = socket->peerCertificate();
        if (!peer.isNull() && certificateFingerprint(peer.toDer()) == pin)
            socket->ignoreSslErrors();
    });
}

TlsPair makeTlsPair(const TestIdentity& serverIdentity, const TestIdentity* clientIdentity, std::chrono::milliseconds limit)
{
    QSslServer listener;
    listener.setSslConfiguration(serverTlsConfiguration(serverIdentity));
    if (!listener.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("test TLS pair: listen failed: " + listener.errorString().toStdString());

    TlsPair pair;
    pair.client = std::make_unique<QSslSocket>();
    pair.client->setSslConfiguration(clientTlsConfiguration(clientIdentity));
    pinPeerCertificate(*pair.client, serverIdentity.fingerprint);
    pair.client->connectToHostEncrypted(QStringLiteral("127.0.0.1"), listener.serverPort());

    // QSslServer queues a connection only once its handshake is through; under TLS 1.3 the
    // client may see `encrypted` before that, so wait for both.
    const bool ready = pumpUntil([&] { return pair.client->isEncrypted() && listener.hasPendingConnections(); }, limit);
    if (!ready)
        throw std::runtime_error("test TLS pair: handshake did not finish: " + pair.client->errorString().toStdString());
    auto* server = qobject_cast<QSslSocket*>(listener.nextPendingConnection());
    if (!server)
        throw std::runtime_error("test TLS pair: no TLS socket accepted");
    server->setParent(nullptr);
    pair.server.reset(server);
    listener.close();
    return pair;
}

} // namespace quenlo::test
