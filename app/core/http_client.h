#pragma once
// One bounded HTTP exchange over its own QNetworkAccessManager: a connection time limit and an
// overall time limit as two separate timers on the injected clock (Qt's transfer timeout only
// measures inactivity), no redirects followed, no cache, no cookies carried between exchanges,
// and the response body counted while it is read. The client is torn down in every case,
// aborting whatever is still pending.
#include "core/clock.h"
#include "core/errors.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace quenlo {

// Lets the owner of an exchange cut it off from outside (a store being closed): the exchange then
// fails at once with "http_network" and its connection is torn down. Aborting before the exchange
// starts makes it fail without connecting.
class HttpAbort {
public:
    void abort()
    {
        aborted_ = true;
        if (hook_) {
            auto hook = std::move(hook_);
            hook_ = nullptr;
            hook();
        }
    }
    bool aborted() const { return aborted_; }
    // Set by httpExchange while it runs.
    void setHook(std::function<void()> hook) { hook_ = std::move(hook); }

private:
    bool aborted_ = false;
    std::function<void()> hook_;
};

struct HttpRequest {
    QByteArray method = "POST";
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    std::shared_ptr<HttpAbort> abort; // optional
};

struct HttpLimits {
    std::int64_t connectMicros = 15 * kMicrosPerSecond; // until the request has been sent
    std::int64_t totalMicros = 20 * kMicrosPerSecond;   // connect, send and the complete body
    std::int64_t maxBodyBytes = 1024 * 1024;            // exactly this many still pass
};

struct HttpResponse {
    int status = 0;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
};

// Codes: "http_timeout" (a time limit passed), "http_network" (connection, socket or TLS failure),
// "http_body_too_large" (the body passed the cap), "http_protocol" (a malformed HTTP answer).
// Texts carry no address, header or body.
class HttpFailure : public QuenloError {
public:
    using QuenloError::QuenloError;
};

// Any status is a response; only a transport failure throws HttpFailure.
QCoro::Task<HttpResponse> httpExchange(Clock& clock, HttpRequest request, HttpLimits limits = {});

} // namespace quenlo
