#pragma once
// The computer's identity towards phones: an RSA-2048 key pair (e = 65537) with a self-signed
// certificate, its fingerprint and the TLS server context built from it; and the small address
// and pinning helpers of the phone connections.
//
// A HostIdentity holds plain strings only, so it can cross between threads. Its private key PEM
// is never written into a log, an exception text or a diagnostic.
#include "core/clock.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <cstdint>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

namespace quenlo::lan {

// Subject common name of every host certificate.
inline constexpr std::string_view kHostCertificateName = "Quenlo LAN";
// A host certificate is valid from 5 minutes before its creation for 365 days.
inline constexpr std::int64_t kHostCertificateBackdateMillis = 5LL * 60 * 1000;
inline constexpr std::int64_t kHostCertificateLifetimeMillis = 365LL * 24 * 60 * 60 * 1000;
// Upper bound of each stored PEM text.
inline constexpr std::size_t kMaxStoredPemLength = 8192;
// Signed with the private key and checked with the certificate's key when a stored pair is
// loaded. Never leaves the computer.
inline constexpr std::string_view kHostIdentitySelfTestLabel = "quenlo-host-identity-self-test/v01";
static_assert(kHostIdentitySelfTestLabel.size() == 34);

class HostIdentity {
public:
    // A new key pair and certificate, made on a worker thread; `clock` gives the creation time.
    static QCoro::Task<HostIdentity> generate(Clock& clock);
    // The same, synchronously, for a given creation time (UTC milliseconds). Runs RSA key
    // generation on the calling thread: for worker threads and tests only.
    static HostIdentity generateAt(std::int64_t nowMillis);
    // The consistency check of a stored pair: sizes, RSA-2048 with e = 65537, equal moduli, a
    // self-test signature and a loadable TLS context. Throws FormatError("invalid_host_identity").
    static HostIdentity fromStoredPem(std::string certificatePem, std::string privateKeyPem);

    const std::string& certificate() const { return certificate_; }
    const std::string& privateKey() const { return privateKey_; }
    const std::string& fingerprint() const { return fingerprint_; }
    // The certificate's notBefore / notAfter, UTC milliseconds.
    std::int64_t validFrom() const { return validFrom_; }
    std::int64_t validUntil() const { return validUntil_; }
    // A fresh TLS server configuration: this certificate and key, TLS 1.2 or later, no trusted
    // roots, no client certificate requested.
    QSslConfiguration context() const;

private:
    HostIdentity(std::string certificate, std::string privateKey, std::string fingerprint, std::int64_t validFrom,
                 std::int64_t validUntil);

    std::string certificate_;
    std::string privateKey_;
    std::string fingerprint_;
    std::int64_t validFrom_ = 0;
    std::int64_t validUntil_ = 0;
};

// True only for the IPv4 ranges 10/8, 127/8, 172.16/12 and 192.168/16. IPv6 addresses never
// count, IPv4-mapped ones included (the phone listener binds IPv4 only).
bool isLanAddress(const QHostAddress& address);

// True when the certificate is valid strictly around now (wall clock) and its DER fingerprint
// equals `pin` (already normalised) exactly.
bool matchesCertificate(const QSslCertificate& certificate, std::string_view pin, const Clock& clock);

} // namespace quenlo::lan
