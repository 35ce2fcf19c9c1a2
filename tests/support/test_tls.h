#pragma once
// Throwaway TLS material and real TLS connections on loopback for tests.
//
//   auto pair = quenlo::test::makeTlsPair();          // server and client, both encrypted
//   LineChannel channel(pair.server.release(), ...);  // hand a side to the code under test
//
// Identities are self-signed RSA certificates made with OpenSSL at run time (nothing is stored
// in the tree). The client pins the server certificate by its SHA-256 fingerprint, the way the
// phone does; with a client identity the server asks for (but does not verify) the client's
// certificate, so tests can read it with peerCertificate().
#include <QByteArray>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QString>

#include <chrono>
#include <memory>
#include <string>

namespace quenlo::test {

struct TestIdentity {
    QSslCertificate certificate;
    QSslKey privateKey;
    QByteArray certificatePem;
    QByteArray privateKeyPem; // PKCS #8
    // SHA-256 of the certificate's DER, 64 lower-case hex characters.
    std::string fingerprint;
};

// A new self-signed version-3 certificate (critical, empty basic constraints; sha256WithRSA)
// for a fresh RSA key of `bits` bits, valid from an hour ago for `validDays` days. Throws
// std::runtime_error when OpenSSL fails.
TestIdentity makeSelfSignedIdentity(const QString& commonName = QStringLiteral("quenlo-test"), int bits = 2048,
                                    int validDays = 30);

// One identity made on first use and shared by the whole test program (key generation is slow
// under the sanitizers). A second one, distinct from the first, for a client or a wrong peer.
const TestIdentity& sharedServerIdentity();
const TestIdentity& sharedClientIdentity();

// Server side: presents the identity, TLS 1.2 or later; asks for a client certificate without
// verifying it (QueryPeer).
QSslConfiguration serverTlsConfiguration(const TestIdentity& identity);
// Client side: verifies the peer but accepts exactly the certificate whose fingerprint is pinned
// (install the pin with pinPeerCertificate); presents `identity` when given.
QSslConfiguration clientTlsConfiguration(const TestIdentity* identity = nullptr);
// Ignores the certificate errors of `socket` only when the peer's fingerprint equals `pin`.
void pinPeerCertificate(QSslSocket& socket, const std::string& pin);

struct TlsPair {
    std::unique_ptr<QSslSocket> server;
    std::unique_ptr<QSslSocket> client;
};

// A connected, encrypted pair on 127.0.0.1 (port chosen by the system). The listener is gone
// when this returns. Throws std::runtime_error when the handshake does not finish in `limit`.
TlsPair makeTlsPair(const TestIdentity& serverIdentity = sharedServerIdentity(),
                    const TestIdentity* clientIdentity = nullptr,
                    std::chrono::milliseconds limit = std::chrono::seconds(15));

} // namespace quenlo::test
