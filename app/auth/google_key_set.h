#pragma once
// The issuer's published signing keys (a JSON Web Key Set), fetched over HTTPS and cached for as
// long as the answer's caching headers allow. A key id missing from the cached set causes one new
// fetch; concurrent lookups share one fetch.
#include "core/clock.h"
#include "core/shared_result.h"

#include <QByteArray>
#include <QSslConfiguration>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::auth {

struct RsaPublicJwk {
    QByteArray modulus;  // big-endian
    QByteArray exponent; // big-endian
};

// The answer of one fetch: the body and how long the caching headers allow it to be used.
struct KeySetDocument {
    std::string body;
    std::int64_t lifetimeMicros = 0;
};

class KeySetFetcher {
public:
    virtual ~KeySetFetcher() = default;
    // Fetches the key set; throws on any failure.
    virtual QCoro::Task<KeySetDocument> fetch() = 0;
};

// Fetches the key set from an HTTPS address: no redirects, status 200 only, at most
// kMaxKeySetBytes of body, 20 seconds for the whole exchange (on the clock).
class HttpsKeySetFetcher final : public KeySetFetcher {
public:
    static constexpr std::int64_t kExchangeMicros = 20 * kMicrosPerSecond;
    static constexpr qint64 kMaxKeySetBytes = 64 * 1024;

    // tls: the TLS configuration to use instead of the system's (tests trust their own root).
    HttpsKeySetFetcher(Clock& clock, QUrl address, std::optional<QSslConfiguration> tls = std::nullopt);
    QCoro::Task<KeySetDocument> fetch() override;

private:
    Clock& clock_;
    QUrl address_;
    std::optional<QSslConfiguration> tls_;
};

// How long an answer may be used, from its caching headers (raw values, empty when absent):
// "Cache-Control" max-age less "Age"; else "Expires" less "Date" (or the present time); no-store
// or no-cache: 0. Without any of them, kDefaultKeySetLifetime; never more than
// kMaxKeySetLifetime.
constexpr std::int64_t kDefaultKeySetLifetimeMicros = 5 * 60 * kMicrosPerSecond;
constexpr std::int64_t kMaxKeySetLifetimeMicros = 24 * 60 * 60 * kMicrosPerSecond;
std::int64_t keySetLifetimeMicros(std::string_view cacheControl, std::string_view age, std::string_view expires,
                                  std::string_view date, std::int64_t nowWallMillis);

// The usable RSA signing keys of a key set by key id. An entry is usable when it has "kty" "RSA",
// a text "kid", base64url "n" and "e" of an acceptable key, "alg" absent or "RS256" and "use"
// absent or "sig"; other entries are skipped, and an id that appears twice is dropped. Throws
// FormatError "invalid_key_set" when the text is not an object with a "keys" list.
constexpr std::size_t kMaxKeySetEntries = 32;
std::map<std::string, RsaPublicJwk> parseKeySet(std::string_view text);

class GoogleKeySet : public std::enable_shared_from_this<GoogleKeySet> {
public:
    static std::shared_ptr<GoogleKeySet> create(Clock& clock, std::shared_ptr<KeySetFetcher> fetcher);

    // The key with this id: from the cache while it is fresh and holds the id, else after one new
    // fetch. Nothing when the fresh set lacks it; throws when the set cannot be fetched or read.
    QCoro::Task<std::optional<RsaPublicJwk>> key(std::string kid);

    std::size_t fetches() const { return fetches_; }

private:
    struct Snapshot {
        std::map<std::string, RsaPublicJwk> keys;
        std::int64_t expiresMicros = 0;
    };
    GoogleKeySet(Clock& clock, std::shared_ptr<KeySetFetcher> fetcher);
    SharedResult<std::shared_ptr<const Snapshot>> refresh();
    static QCoro::Task<void> runFetch(std::shared_ptr<GoogleKeySet> self, SharedResult<std::shared_ptr<const Snapshot>> result);

    Clock& clock_;
    std::shared_ptr<KeySetFetcher> fetcher_;
    std::shared_ptr<const Snapshot> cache_;
    std::optional<SharedResult<std::shared_ptr<const Snapshot>>> inflight_;
    std::size_t fetches_ = 0;
};

} // namespace quenlo::auth
