#include "help/release_index_api.h"

#include "core/errors.h"
#include "core/http_client.h"
#include "core/shared_result.h"
#include "core/text.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

namespace quenlo::help {

namespace {

enum class FailureKind { format, state, http };

// One fetch in flight. Settles once: with the body text, with "not published" (404), or with a
// failure; everything after that is ignored.
struct Fetch {
    HttpsClient client;
    QPointer<QNetworkReply> reply;
    QByteArray body;
    bool headersChecked = false;
    bool settled = false;
    bool unpublished = false;
    bool succeeded = false;
    FailureKind failureKind = FailureKind::format;
    std::string failure;
    TimerHandle deadline;
    SharedResult<void> done;

    void settle()
    {
        settled = true;
        deadline.cancel();
        if (reply && !reply->isFinished())
            reply->abort(); // the stream is cancelled; the late finished signal is ignored
        auto finished = done;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [finished]() mutable { finished.resolve(); }, Qt::QueuedConnection);
    }

    void fail(FailureKind kind, const char* code)
    {
        if (settled)
            return;
        failureKind = kind;
        failure = code;
        settle();
    }

    // Status, declared length and media type, once, as soon as the headers are there. False when
    // the fetch is over (refused, or 404).
    bool checkHeaders()
    {
        if (headersChecked)
            return !settled;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return true; // no answer yet; a transport failure is told at the end
        headersChecked = true;
        if (status.toInt() == 404) {
            unpublished = true;
            settle();
            return false;
        }
        if (status.toInt() != 200) {
            fail(FailureKind::format, "release_index_unavailable");
            return false;
        }
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > kMaxReleaseIndexBytes) {
            fail(FailureKind::format, "release_index_unavailable");
            return false;
        }
        if (!reply->hasRawHeader("content-type") || mediaTypeOf(reply->rawHeader("content-type")) != "application/json") {
            fail(FailureKind::format, "release_index_unavailable");
            return false;
        }
        return true;
    }

    void readBody()
    {
        if (settled || !reply || !checkHeaders() || !headersChecked)
            return;
        // Read at most one byte past the cap, so a long body is never held in full.
        const qint64 room = kMaxReleaseIndexBytes + 1 - body.size();
        body += reply->read(room);
        if (body.size() > kMaxReleaseIndexBytes)
            fail(FailureKind::format, "release_index_too_large");
    }

    void onFinished()
    {
        if (settled || !reply)
            return;
        readBody();
        if (settled)
            return;
        if (!headersChecked) {
            fail(FailureKind::http, "http_network");
            return;
        }
        if (reply->error() != QNetworkReply::NoError) {
            fail(FailureKind::http, "http_network");
            return;
        }
        succeeded = true;
        settle();
    }
};

} // namespace

std::string mediaTypeOf(const QByteArray& contentType)
{
    const qsizetype semicolon = contentType.indexOf(';');
    return (semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed().toLower().toStdString();
}

HttpsClient systemHttpsClient()
{
    return HttpsClient{std::make_unique<QNetworkAccessManager>(), QSslConfiguration::defaultConfiguration()};
}

ReleaseIndexApi::ReleaseIndexApi(Clock& clock, std::optional<std::string> downloadHost, HttpsClientFactory clientFactory,
                                 std::int64_t timeoutMicros)
    : clock_(&clock), downloadHost_(std::move(downloadHost)), clientFactory_(std::move(clientFactory)),
      timeoutMicros_(timeoutMicros)
{
}

QString ReleaseIndexApi::indexAddress() const
{
    if (!downloadHost_ || !isPlainHostName(*downloadHost_))
        return {};
    return QStringLiteral("https://") + QString::fromStdString(*downloadHost_) + QLatin1String(kReleaseIndexPath);
}

QCoro::Task<ReleaseIndex> ReleaseIndexApi::load()
{
    const QString address = indexAddress();
    if (address.isEmpty())
        throw StateError("download_site_missing");
    const std::string host = *downloadHost_;

    auto fetch = std::make_shared<Fetch>();
    fetch->client = clientFactory_();
    auto& network = *fetch->client.network;
    network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    network.setStrictTransportSecurityEnabled(false);

    QNetworkRequest request{QUrl(address)};
    request.setSslConfiguration(fetch->client.tls);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setTransferTimeout(0); // the deadline below bounds the whole fetch
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("User-Agent", kReleaseIndexUserAgent);

    QNetworkReply* reply = network.get(request);
    reply->setReadBufferSize(kMaxReleaseIndexBytes + 1);
    fetch->reply = reply;
    std::weak_ptr<Fetch> weak = fetch;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [weak]() {
        if (auto f = weak.lock(); f && !f->settled && f->reply)
            f->checkHeaders();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [weak]() {
        if (auto f = weak.lock())
            f->readBody();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [weak]() {
        if (auto f = weak.lock())
            f->onFinished();
    });
    fetch->deadline = clock_->schedule(timeoutMicros_, [weak]() {
        if (auto f = weak.lock())
            f->fail(FailureKind::http, "http_timeout");
    });

    co_await fetch->done;

    // The client goes whether the fetch succeeded, failed or timed out.
    if (fetch->reply) {
        QObject::disconnect(fetch->reply, nullptr, nullptr, nullptr);
        if (!fetch->reply->isFinished())
            fetch->reply->abort();
    }
    fetch->client.network.release()->deleteLater();

    if (fetch->unpublished)
        co_return ReleaseIndex{};
    if (!fetch->succeeded) {
        switch (fetch->failureKind) {
        case FailureKind::format:
            throw FormatError(fetch->failure);
        case FailureKind::state:
            throw StateError(fetch->failure);
        case FailureKind::http:
            throw HttpFailure(fetch->failure);
        }
    }
    const std::string text = fetch->body.toStdString();
    if (!isValidUtf8(text))
        throw FormatError("invalid_utf8");
    co_return ReleaseIndex::decode(text, host);
}

} // namespace quenlo::help
