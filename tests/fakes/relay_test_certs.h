#pragma once
// Certificates for relay tests: a throw-away certificate authority that issues the test relay's
// server certificate (installed into the client's TLS settings, so the client's ordinary
// verification passes), and self-signed stand-ins for a host identity.
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QStringList>

#include <string>

namespace quenlo::test {

struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;
    // SHA-256 of the DER bytes, 64 lower-case hex characters.
    std::string fingerprint() const;
    // A TLS server configuration presenting this certificate (TLS 1.2 or later).
    QSslConfiguration serverConfiguration() const;
};

class RelayTestCa {
public:
    RelayTestCa();
    ~RelayTestCa();
    RelayTestCa(const RelayTestCa&) = delete;
    RelayTestCa& operator=(const RelayTestCa&) = delete;

    const QSslCertificate& certificate() const { return caCertificate_; }
    // A server certificate for these names and addresses, signed by this authority.
    TestCertificate issue(const QStringList& dnsNames, const QList<QHostAddress>& addresses) const;
    // The same, but valid only until yesterday.
    TestCertificate issueExpired(const QStringList& dnsNames) const;
    // The client side: the platform's default TLS settings with this authority added as trusted.
    QSslConfiguration clientConfiguration() const;

private:
    TestCertificate issueWithin(const QStringList& dnsNames, const QList<QHostAddress>& addresses, long fromSeconds,
                                long toSeconds) const;
    struct Keys;
    Keys* keys_;
    QSslCertificate caCertificate_;
};

// A self-signed certificate without key usages, like the computer's own identity.
TestCertificate makeSelfSignedCertificate(const QString& commonName);

} // namespace quenlo::test
