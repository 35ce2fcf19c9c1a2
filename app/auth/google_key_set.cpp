#include "auth/google_key_set.h"

#include "auth/rs256.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/json.h"

#include <QCoroNetworkReply>
#include <QDateTime>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimeZone>

#include <algorithm>
#include <set>

namespace quenlo::auth {

namespace {

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<std::int64_t> parseSeconds(std::string_view text)
{
    text = trim(text);
    if (text.empty() || text.size() > 12)
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// An HTTP date in the preferred form ("Sun, 06 Nov 1994 08:49:37 GMT") as milliseconds.
std::optional<std::int64_t> parseHttpDate(std::string_view text)
{
    text = trim(text);
    if (text.empty())
        return std::nullopt;
    QDateTime parsed = QLocale::c().toDateTime(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())),
                                               QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!parsed.isValid())
        return std::nullopt;
    parsed.setTimeZone(QTimeZone::utc());
    return parsed.toMSecsSinceEpoch();
}

} // namespace

std::int64_t keySetLifetimeMicros(std::string_view cacheControl, std::string_view age, std::string_view expires,
                                  std::string_view date, std::int64_t nowWallMillis)
{
    std::optional<std::int64_t> maxAge;
    bool forbidden = false;
    std::string_view rest = cacheControl;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string directive = lower(trim(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (directive == "no-store" || directive == "no-cache")
            forbidden = true;
        else if (directive.rfind("max-age=", 0) == 0) {
            auto value = parseSeconds(std::string_view(directive).substr(8));
            if (!value)
                forbidden = true; // an unreadable lifetime counts as none at all
            else
                maxAge = value;
        }
    }
    if (forbidden)
        return 0;
    std::int64_t lifetime;
    if (maxAge) {
        const std::int64_t used = parseSeconds(age).value_or(0);
        lifetime = std::max<std::int64_t>(0, *maxAge - used) * kMicrosPerSecond;
    } else if (!trim(expires).empty()) {
        auto until = parseHttpDate(expires);
        if (!until)
            return 0; // an invalid Expires means already expired
        const std::int64_t from = parseHttpDate(date).value_or(nowWallMillis);
        lifetime = std::max<std::int64_t>(0, *until - from) * kMicrosPerMilli;
    } else {
        lifetime = kDefaultKeySetLifetimeMicros;
    }
    return std::min(lifetime, kMaxKeySetLifetimeMicros);
}

std::map<std::string, RsaPublicJwk> parseKeySet(std::string_view text)
{
    Json document;
    try {
        document = parseJsonStrict(text);
    } catch (const FormatError&) {
        throw FormatError("invalid_key_set");
    }
    if (!document.is_object() || !document.contains("keys") || !document["keys"].is_array())
        throw FormatError("invalid_key_set");
    const Json& entries = document["keys"];
    if (entries.size() > kMaxKeySetEntries)
        throw FormatError("invalid_key_set");
    std::map<std::string, RsaPublicJwk> keys;
    std::set<std::string> repeated;
    for (const Json& entry : entries) {
        if (!entry.is_object())
            continue;
        auto kty = jsonString(entry, "kty");
        auto kid = jsonString(entry, "kid");
        auto n = jsonString(entry, "n");
        auto e = jsonString(entry, "e");
        if (!kty || *kty != "RSA" || !kid || kid->empty() || !n || !e)
            continue;
        if (entry.contains("alg") && jsonString(entry, "alg") != std::optional<std::string>("RS256"))
            continue;
        if (entry.contains("use") && jsonString(entry, "use") != std::optional<std::string>("sig"))
            continue;
        auto modulus = base64UrlDecode(*n);
        auto exponent = base64UrlDecode(*e);
        if (!modulus || !exponent || !isAcceptableRsaKey(*modulus, *exponent))
            continue;
        if (keys.count(*kid) || repeated.count(*kid)) {
            // Two keys under one id: neither can be told apart from the other.
            keys.erase(*kid);
            repeated.insert(*kid);
            continue;
        }
        keys.emplace(*kid, RsaPublicJwk{*modulus, *exponent});
    }
    return keys;
}

HttpsKeySetFetcher::HttpsKeySetFetcher(Clock& clock, QUrl address, std::optional<QSslConfiguration> tls)
    : clock_(clock), address_(std::move(address)), tls_(std::move(tls))
{
}

QCoro::Task<KeySetDocument> HttpsKeySetFetcher::fetch()
{
    if (!address_.isValid() || address_.scheme() != QLatin1String("https") || address_.host().isEmpty() ||
        !address_.userInfo().isEmpty())
        throw StateError("key_set_address_invalid");
    QNetworkAccessManager manager;
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest request(address_);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Accept", "application/json");
    if (tls_)
        request.setSslConfiguration(*tls_);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    bool tooLarge = false;
    bool timedOut = false;
    QNetworkReply* raw = reply.get();
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, &tooLarge]() {
        if (raw->bytesAvailable() > kMaxKeySetBytes) {
            tooLarge = true;
            raw->abort();
        }
    });
    TimerHandle deadline = clock_.schedule(kExchangeMicros, [raw, &timedOut]() {
        timedOut = true;
        raw->abort();
    });
    co_await raw;
    deadline.cancel();
    QObject::disconnect(raw, nullptr, nullptr, nullptr);
    if (tooLarge || timedOut || raw->error() != QNetworkReply::NoError)
        throw StateError("key_set_unavailable");
    if (raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        throw StateError("key_set_unavailable");
    const QByteArray body = raw->read(kMaxKeySetBytes + 1);
    if (body.size() > kMaxKeySetBytes || raw->bytesAvailable() > 0)
        throw StateError("key_set_unavailable");
    KeySetDocument document;
    document.body = body.toStdString();
    document.lifetimeMicros = keySetLifetimeMicros(raw->rawHeader("Cache-Control").toStdString(),
                                                   raw->rawHeader("Age").toStdString(),
                                                   raw->rawHeader("Expires").toStdString(),
                                                   raw->rawHeader("Date").toStdString(), clock_.wallMillis());
    co_return document;
}

std::shared_ptr<GoogleKeySet> GoogleKeySet::create(Clock& clock, std::shared_ptr<KeySetFetcher> fetcher)
{
    return std::shared_ptr<GoogleKeySet>(new GoogleKeySet(clock, std::move(fetcher)));
}

GoogleKeySet::GoogleKeySet(Clock& clock, std::shared_ptr<KeySetFetcher> fetcher)
    : clock_(clock), fetcher_(std::move(fetcher))
{
}

QCoro::Task<std::optional<RsaPublicJwk>> GoogleKeySet::key(std::string kid)
{
    auto self = shared_from_this();
    if (cache_ && clock_.nowMicros() < cache_->expiresMicros) {
        if (auto it = cache_->keys.find(kid); it != cache_->keys.end())
            co_return it->second;
    }
    SharedResult<std::shared_ptr<const Snapshot>> pending = refresh();
    std::shared_ptr<const Snapshot> fresh = co_await pending;
    if (auto it = fresh->keys.find(kid); it != fresh->keys.end())
        co_return it->second;
    co_return std::nullopt;
}

SharedResult<std::shared_ptr<const GoogleKeySet::Snapshot>> GoogleKeySet::refresh()
{
    if (inflight_)
        return *inflight_;
    SharedResult<std::shared_ptr<const Snapshot>> result;
    inflight_ = result;
    auto task = runFetch(shared_from_this(), result);
    (void)task; // settles the shared result by itself
    return result;
}

QCoro::Task<void> GoogleKeySet::runFetch(std::shared_ptr<GoogleKeySet> self,
                                         SharedResult<std::shared_ptr<const Snapshot>> result)
{
    ++self->fetches_;
    std::exception_ptr failure;
    std::shared_ptr<const Snapshot> snapshot;
    try {
        auto fetching = self->fetcher_->fetch();
        KeySetDocument document = co_await std::move(fetching);
        auto fresh = std::make_shared<Snapshot>();
        fresh->keys = parseKeySet(document.body);
        fresh->expiresMicros = self->clock_.nowMicros() + document.lifetimeMicros;
        snapshot = std::move(fresh);
    } catch (...) {
        failure = std::current_exception();
    }
    self->inflight_.reset();
    if (snapshot) {
        self->cache_ = snapshot;
        result.resolve(snapshot);
    } else {
        result.reject(failure);
    }
}

} // namespace quenlo::auth
