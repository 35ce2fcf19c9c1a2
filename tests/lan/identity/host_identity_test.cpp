#include "core/crypto.h"
#include "core/errors.h"
#include "lan/identity/host_identity.h"
#include "lan/identity/x509_utility.h"
#include "support/fake_clock.h"
#include "support/run_task.h"
#include "test_identities.h"

#include <QSslServer>
#include <QSslSocket>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quenlo::lan {
namespace {

constexpr std::int64_t kIdentityNow = 1'800'000'000'000; // the FakeClock's default wall time
constexpr std::int64_t kIdentityDay = 86'400'000;

TEST(HostIdentity, GenerateMakesTheCertificateProfile)
{
    quenlo::test::FakeClock clock(kIdentityNow);
    HostIdentity identity = quenlo::test::runTask(HostIdentity::generate(clock), std::chrono::seconds(60));

    EXPECT_EQ(identity.validFrom(), kIdentityNow - 5 * 60 * 1000);
    EXPECT_EQ(identity.validUntil(), identity.validFrom() + 365 * kIdentityDay);
    EXPECT_NE(identity.privateKey().find("-----BEGIN PRIVATE KEY-----"), std::string::npos) << "PKCS #8 PEM";

    auto der = x509::pemCertificateDer(identity.certificate());
    ASSERT_TRUE(der);
    EXPECT_EQ(identity.fingerprint(), certificateFingerprint(*der));
    auto cert = x509::parseDer(*der);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_version(cert.get()), 2) << "version 3";
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);

    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Quenlo LAN");
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    EXPECT_FALSE(BN_is_negative(serial));
    EXPECT_LE(BN_num_bits(serial), 128);
    BN_free(serial);

    // Only a critical basic-constraints extension, not a CA, with no path length.
    ASSERT_EQ(X509_get_ext_count(cert.get()), 1);
    X509_EXTENSION* ext = X509_get_ext(cert.get(), 0);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_basic_constraints);
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)),
              QByteArray("\x30\x00", 2))
        << "an empty SEQUENCE";

    auto key = x509::certificatePublicKey(cert.get());
    auto params = x509::rsaPublic(key.get());
    ASSERT_TRUE(params);
    EXPECT_EQ(params->modulusBits, 2048);
    EXPECT_TRUE(x509::isExponent65537(params->publicExponent));

    // The stored pair passes its own consistency check and gives the same identity back.
    HostIdentity reloaded = HostIdentity::fromStoredPem(identity.certificate(), identity.privateKey());
    EXPECT_EQ(reloaded.fingerprint(), identity.fingerprint());
    EXPECT_EQ(reloaded.validUntil(), identity.validUntil());
}

TEST(HostIdentity, StoredPairConsistencyCheckRefusesBadPairs)
{
    HostIdentity good = fx::hostIdentityAt(kIdentityNow, 0);
    HostIdentity other = fx::hostIdentityAt(kIdentityNow, 1);

    static x509::Pkey exponent3 = x509::generateRsaKey(2048, 3);
    static x509::Pkey small = x509::generateRsaKey(1024, 65537);
    auto certOf = [](EVP_PKEY* key) {
        return fx::certificateFor(key, {kIdentityNow - 1000, kIdentityNow + kIdentityDay, "Quenlo LAN"});
    };

    struct Case {
        const char* name;
        std::string certificate;
        std::string privateKey;
    } cases[] = {
        {"moduli differ", good.certificate(), other.privateKey()},
        {"exponent 3", certOf(exponent3.get()), x509::privateKeyPkcs8Pem(exponent3.get())},
        {"1024-bit key", certOf(small.get()), x509::privateKeyPkcs8Pem(small.get())},
        {"certificate too long", good.certificate() + std::string(8193 - good.certificate().size(), '\n'),
         good.privateKey()},
        {"key too long", good.certificate(), good.privateKey() + std::string(8193 - good.privateKey().size(), '\n')},
        {"not PEM", "hello", good.privateKey()},
        {"key not PEM", good.certificate(), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
        {"two certificates", good.certificate() + good.certificate(), good.privateKey()},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        try {
            HostIdentity::fromStoredPem(c.certificate, c.privateKey);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const FormatError& e) {
            EXPECT_EQ(e.code(), "invalid_host_identity") << c.name;
            // The failure never carries key material.
            EXPECT_EQ(std::string(e.what()).find("PRIVATE"), std::string::npos) << c.name;
        }
    }

    // Exactly at the length limit still loads (white space after the end marker is allowed).
    std::string padded = good.certificate() + std::string(8192 - good.certificate().size(), '\n');
    EXPECT_NO_THROW(HostIdentity::fromStoredPem(padded, good.privateKey()));
}

TEST(HostIdentity, IsLanAddress)
{
    struct Case {
        const char* address;
        bool lan;
    } cases[] = {
        {"10.0.0.1", true},         {"10.255.255.255", true},  {"127.0.0.1", true},      {"127.8.9.1", true},
        {"192.168.0.1", true},      {"172.16.0.1", true},      {"172.31.255.255", true}, {"172.15.0.1", false},
        {"172.32.0.1", false},      {"192.169.0.1", false},    {"11.0.0.1", false},      {"8.8.8.8", false},
        {"169.254.1.1", false},     {"::1", false},            {"fe80::1", false},       {"::ffff:192.168.1.2", false},
        {"0.0.0.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isLanAddress(QHostAddress(QString::fromLatin1(c.address))), c.lan) << c.address;
}

TEST(HostIdentity, MatchesCertificateNeedsPinAndValidity)
{
    quenlo::test::FakeClock clock(kIdentityNow);
    HostIdentity identity = fx::hostIdentityAt(kIdentityNow, 0);
    QSslCertificate cert(QByteArray::fromStdString(identity.certificate()), QSsl::Pem);
    EXPECT_TRUE(matchesCertificate(cert, identity.fingerprint(), clock));
    EXPECT_FALSE(matchesCertificate(cert, std::string(64, '0'), clock));
    clock.setWall(identity.validFrom());
    EXPECT_FALSE(matchesCertificate(cert, identity.fingerprint(), clock)) << "start must lie strictly before now";
    clock.setWall(identity.validUntil());
    EXPECT_FALSE(matchesCertificate(cert, identity.fingerprint(), clock)) << "end must lie strictly after now";
    clock.setWall(identity.validUntil() - 1000);
    EXPECT_TRUE(matchesCertificate(cert, identity.fingerprint(), clock));
}

// A Qt TLS client that trusts nothing but the pinned fingerprint, as phones connect.
class PinnedClient {
public:
    PinnedClient(quint16 port, std::string pin) : pin_(std::move(pin))
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setCaCertificates({});
        config.setPeerVerifyMode(QSslSocket::VerifyPeer);
        socket_.setSslConfiguration(config);
        QObject::connect(&socket_, &QSslSocket::sslErrors, [this](const QList<QSslError>& errors) {
            const QByteArray der = socket_.peerCertificate().toDer();
            if (!der.isEmpty() && certificateFingerprint(der) == pin_)
                socket_.ignoreSslErrors(errors);
        });
        QObject::connect(&socket_, &QSslSocket::encrypted, [this] { encrypted_ = true; });
        QObject::connect(&socket_, &QAbstractSocket::errorOccurred, [this](QAbstractSocket::SocketError) {
            failed_ = true;
        });
        socket_.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port, QStringLiteral("Quenlo LAN"));
    }
    bool settle()
    {
        quenlo::test::pumpUntil([this] { return encrypted_ || failed_; });
        return encrypted_ && !failed_;
    }
    QSslSocket& socket() { return socket_; }

private:
    std::string pin_;
    QSslSocket socket_;
    bool encrypted_ = false;
    bool failed_ = false;
};

TEST(HostIdentity, TlsClientPinsTheHostFingerprintOnLoopback)
{
    ASSERT_TRUE(QSslSocket::supportsSsl());
    HostIdentity identity = fx::hostIdentityAt(QDateTime::currentMSecsSinceEpoch(), 0);
    QSslServer server;
    server.setSslConfiguration(identity.context());
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    EXPECT_EQ(server.sslConfiguration().protocol(), QSsl::TlsV1_2OrLater);
    EXPECT_TRUE(server.sslConfiguration().caCertificates().isEmpty());

    std::vector<QSslSocket*> accepted;
    QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, [&] {
        while (auto* s = server.nextPendingConnection())
            accepted.push_back(qobject_cast<QSslSocket*>(s));
    });

    {
        PinnedClient client(server.serverPort(), identity.fingerprint());
        ASSERT_TRUE(client.settle());
        EXPECT_EQ(certificateFingerprint(client.socket().peerCertificate().toDer()), identity.fingerprint());
        ASSERT_TRUE(quenlo::test::pumpUntil([&] { return !accepted.empty(); }));
        // A line goes through the pinned channel.
        client.socket().write("hello\n");
        ASSERT_TRUE(quenlo::test::pumpUntil([&] { return accepted[0]->canReadLine(); }));
        EXPECT_EQ(accepted[0]->readLine(), QByteArray("hello\n"));
    }
    {
        // Another fingerprint is refused: the handshake fails on the client.
        HostIdentity other = fx::hostIdentityAt(QDateTime::currentMSecsSinceEpoch(), 1);
        PinnedClient client(server.serverPort(), other.fingerprint());
        EXPECT_FALSE(client.settle());
        EXPECT_FALSE(client.socket().isEncrypted());
    }
}

} // namespace
} // namespace quenlo::lan
