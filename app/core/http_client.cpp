#include "core/http_client.h"

#include "core/shared_result.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <memory>
#include <optional>

namespace quenlo {

namespace {

// Transport-level failures (connection, socket, TLS, proxy); HTTP statuses and malformed answers
// are told apart from these.
bool isTransportError(QNetworkReply::NetworkError error)
{
    const int code = static_cast<int>(error);
    return (code >= 1 && code <= 99) || (code >= 101 && code <= 199);
}

struct Exchange {
    std::unique_ptr<QNetworkAccessManager> client;
    QPointer<QNetworkReply> reply;
    std::int64_t maxBody = 0;
    QByteArray body;
    bool settled = false;
    std::optional<HttpResponse> response;
    std::string failure;
    TimerHandle connectTimer;
    TimerHandle totalTimer;
    SharedResult<void> done;

    void settle()
    {
        settled = true;
        connectTimer.cancel();
        totalTimer.cancel();
        if (reply && !reply->isFinished())
            reply->abort(); // emits finished at once; ignored because settled
        // Resume the waiting coroutine from the event loop, never from inside a reply signal.
        auto finished = done;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [finished]() mutable { finished.resolve(); }, Qt::QueuedConnection);
    }

    void fail(const char* code)
    {
        if (settled)
            return;
        failure = code;
        settle();
    }

    // Takes what the reply holds; false when the cap was passed (and the exchange failed).
    bool drain()
    {
        if (!reply)
            return true;
        body += reply->readAll();
        if (body.size() > maxBody) {
            fail("http_body_too_large");
            return false;
        }
        return true;
    }

    void onFinished()
    {
        if (settled || !reply)
            return;
        if (!drain())
            return;
        const auto error = reply->error();
        if (isTransportError(error)) {
            fail("http_network");
            return;
        }
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) {
            fail("http_protocol");
            return;
        }
        HttpResponse r;
        r.status = status.toInt();
        r.body = std::move(body);
        for (const auto& pair : reply->rawHeaderPairs())
            r.headers.append(pair);
        response = std::move(r);
        settle();
    }
};

} // namespace

QCoro::Task<HttpResponse> httpExchange(Clock& clock, HttpRequest request, HttpLimits limits)
{
    if (request.abort && request.abort->aborted())
        throw HttpFailure("http_network");
    auto exchange = std::make_shared<Exchange>();
    exchange->maxBody = limits.maxBodyBytes;
    exchange->client = std::make_unique<QNetworkAccessManager>();
    exchange->client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);

    QNetworkRequest netRequest(request.url);
    netRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    netRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    netRequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    netRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    netRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    netRequest.setTransferTimeout(0); // our own timers bound the exchange
    for (const auto& [name, value] : request.headers)
        netRequest.setRawHeader(name, value);

    QNetworkReply* reply = exchange->client->sendCustomRequest(netRequest, request.method, request.body);
    exchange->reply = reply;
    std::weak_ptr<Exchange> weak = exchange;

    QObject::connect(reply, &QNetworkReply::requestSent, reply, [weak]() {
        if (auto e = weak.lock())
            e->connectTimer.cancel();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [weak]() {
        auto e = weak.lock();
        if (!e || e->settled || !e->reply)
            return;
        e->connectTimer.cancel();
        const QVariant length = e->reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > e->maxBody)
            e->fail("http_body_too_large");
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [weak]() {
        auto e = weak.lock();
        if (!e || e->settled)
            return;
        e->connectTimer.cancel();
        e->drain();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [weak]() {
        if (auto e = weak.lock())
            e->onFinished();
    });
    exchange->connectTimer = clock.schedule(limits.connectMicros, [weak]() {
        if (auto e = weak.lock())
            e->fail("http_timeout");
    });
    exchange->totalTimer = clock.schedule(limits.totalMicros, [weak]() {
        if (auto e = weak.lock())
            e->fail("http_timeout");
    });

    if (request.abort) {
        request.abort->setHook([weak]() {
            if (auto e = weak.lock())
                e->fail("http_network");
        });
    }

    co_await exchange->done;
    if (request.abort)
        request.abort->setHook(nullptr);

    // The client goes in every case; deleting it later also deletes the reply and its connections.
    if (exchange->reply) {
        QObject::disconnect(exchange->reply, nullptr, nullptr, nullptr);
        if (!exchange->reply->isFinished())
            exchange->reply->abort();
    }
    exchange->client.release()->deleteLater();
    if (exchange->response)
        co_return std::move(*exchange->response);
    throw HttpFailure(exchange->failure);
}

} // namespace quenlo
