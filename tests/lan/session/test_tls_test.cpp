// The TLS test helper itself: other test programs rely on its pinning and client certificates.
#include "core/crypto.h"
#include "support/run_task.h"
#include "support/test_tls.h"

#include <QSslServer>

#include <gtest/gtest.h>

namespace quenlo {
namespace {

using namespace std::chrono_literals;

TEST(TestTls, IdentitiesAreSelfSignedAndDistinct)
{
    const auto& server = test::sharedServerIdentity();
    const auto& client = test::sharedClientIdentity();
    EXPECT_NE(server.fingerprint, client.fingerprint);
    EXPECT_EQ(server.fingerprint, certificateFingerprint(server.certificate.toDer()));
    EXPECT_TRUE(server.certificate.isSelfSigned());
    EXPECT_EQ(server.certificate.publicKey().length(), 2048);
    EXPECT_TRUE(server.privateKeyPem.startsWith("-----BEGIN PRIVATE KEY-----"));
    EXPECT_EQ(server.certificate.version(), "3");
}

TEST(TestTls, PairCarriesBytesAndClientCertificate)
{
    auto pair = test::makeTlsPair(test::sharedServerIdentity(), &test::sharedClientIdentity());
    EXPECT_EQ(certificateFingerprint(pair.server->peerCertificate().toDer()), test::sharedClientIdentity().fingerprint);
    EXPECT_EQ(certificateFingerprint(pair.client->peerCertificate().toDer()), test::sharedServerIdentity().fingerprint);
    EXPECT_EQ(pair.server->peerAddress().toString(), "127.0.0.1");
    pair.client->write("ping");
    QByteArray got;
    ASSERT_TRUE(test::pumpUntil([&] { got += pair.server->readAll(); return got.size() >= 4; }, 10s));
    EXPECT_EQ(got, "ping");
}

TEST(TestTls, ClientRefusesAnUnpinnedServer)
{
    QSslServer listener;
    listener.setSslConfiguration(test::serverTlsConfiguration(test::sharedServerIdentity()));
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    QSslSocket client;
    client.setSslConfiguration(test::clientTlsConfiguration());
    test::pinPeerCertificate(client, test::sharedClientIdentity().fingerprint); // the wrong pin
    bool failed = false;
    QObject::connect(&client, &QAbstractSocket::errorOccurred, &client, [&] { failed = true; });
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), listener.serverPort());
    ASSERT_TRUE(test::pumpUntil([&] { return failed || client.isEncrypted(); }, 10s));
    EXPECT_FALSE(client.isEncrypted());
    EXPECT_EQ(client.error(), QAbstractSocket::SslHandshakeFailedError);
}

} // namespace
} // namespace quenlo
