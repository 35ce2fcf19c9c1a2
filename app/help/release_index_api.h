#pragma once
// Loads the release index from the download site: one HTTPS GET of "/releases/v1.json" under an
// 8-second deadline on the injected clock (connection, headers and body together).
//
// The index is unsigned and only informs, so the transport is held tight: HTTPS only, the
// platform's certificate and host-name checks are never relaxed (no TLS error is ignored and no
// verification of our own replaces them), redirects are never followed (a 3xx fails and its
// target is never asked for), the declared length and the media type are checked before the
// body is read, and the body is never buffered beyond 32768 bytes (counted as Qt delivers them,
// after any decompression).
//
// Failures: FormatError "release_index_unavailable" (another status, a redirect, a declared
// length over the cap, another media type), "release_index_too_large" (the body passed the
// cap), "invalid_utf8", any code of ReleaseIndex::decode; StateError "download_site_missing"
// (no valid host configured: nothing is sent); HttpFailure "http_timeout" and "http_network".
#include "core/clock.h"
#include "help/release_index.h"

#include <QNetworkAccessManager>
#include <QSslConfiguration>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif



namespace quenlo::help {

inline constexpr std::int64_t kReleaseIndexTimeoutMicros = 8 * kMicrosPerSecond;
inline constexpr std::int64_t kMaxReleaseIndexBytes = 32768;
inline constexpr const char* kReleaseIndexPath = "/releases/v1.json";
inline constexpr const char* kReleaseIndexUserAgent = "Quenlo-update/1";

// One HTTP client: its network access manager and the TLS settings of its requests. The
// application's is the platform's (system trust store); tests make one that trusts their own
// certificate authority and reaches their loopback site.
struct HttpsClient {
    std::unique_ptr<QNetworkAccessManager> network;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
};
using HttpsClientFactory = std::function<HttpsClient()>;

HttpsClient systemHttpsClient();

class ReleaseIndexApi {
public:
    // `downloadHost` is the downloadSite setting, or nothing when it is not configured.
    ReleaseIndexApi(Clock& clock, std::optional<std::string> downloadHost,
                    HttpsClientFactory clientFactory = systemHttpsClient,
                    std::int64_t timeoutMicros = kReleaseIndexTimeoutMicros);

    QCoro::Task<ReleaseIndex> load();

    // "https://<host>/releases/v1.json", or empty without a valid host.
    QString indexAddress() const;

private:
    Clock* clock_;
    std::optional<std::string> downloadHost_;
    HttpsClientFactory clientFactory_;
    std::int64_t timeoutMicros_;
};

// The media type of a content-type value: the text before the first ";", trimmed, lower-cased.
std::string mediaTypeOf(const QByteArray& contentType);

} // namespace quenlo::help
