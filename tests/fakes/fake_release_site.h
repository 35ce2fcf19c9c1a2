#pragma once
// The download site on loopback, reached under its real host name: the test's HTTP client uses
// this server as its HTTPS proxy, so a request for https://downloads.quenlo.test/... arrives as
// "CONNECT downloads.quenlo.test:443", after which the same socket turns into the site's TLS
// server. The client checks the site's certificate and host name exactly as it would anywhere
// else; the certificate comes from a test authority that only clientFactory() trusts.
#include "fakes/relay_test_certs.h"
#include "help/release_index_api.h"

#include <QByteArray>
#include <QTcpServer>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::test {

inline constexpr const char* kReleaseSiteHost = "downloads.quenlo.test";

class FakeReleaseSite {
public:
    enum class Certificate { valid, otherName, selfSigned, expired };
    enum class Body { declared, chunked, declaredOnly, silent };

    FakeReleaseSite();
    ~FakeReleaseSite();

    // Clients that reach this site through its proxy and trust its authority only.
    help::HttpsClientFactory clientFactory() const;
    // For a client in another process: the proxy port on 127.0.0.1 and the authority (PEM).
    quint16 proxyPort() const;
    QByteArray authorityPem() const { return ca_.certificate().toPem(); }

    void setCertificate(Certificate certificate);
    void setStatus(int status) { status_ = status; }
    void setBody(QByteArray body) { body_ = std::move(body); }
    // Replaces the default "Content-Type: application/json"; an empty value sends none.
    void setContentType(QByteArray contentType) { contentType_ = std::move(contentType); }
    void setExtraHeaders(std::vector<std::pair<QByteArray, QByteArray>> headers) { extra_ = std::move(headers); }
    // declared: Content-Length and the body; chunked: no length, chunks of 4096 bytes;
    // declaredOnly: the headers with Content-Length = declaredLength and no body (the connection
    // stays open); silent: no answer at all.
    void setBodyMode(Body mode, qint64 declaredLength = 0)
    {
        mode_ = mode;
        declaredLength_ = declaredLength;
    }

    // What arrived: the CONNECT targets and, per request, its first line and headers
    // (names lower-cased).
    const std::vector<std::string>& connectTargets() const { return connects_; }
    struct Request {
        std::string line;
        std::map<std::string, std::string> headers;
    };
    const std::vector<Request>& requests() const { return requests_; }
    // Body bytes written to clients so far.
    qint64 bodyBytesSent() const { return sent_; }

private:
    class Server;
    void accept(qintptr descriptor);
    void answer(class QSslSocket* socket);

    RelayTestCa ca_;
    TestCertificate current_;
    std::unique_ptr<Server> server_;
    int status_ = 200;
    QByteArray body_ = "{\"v\":1,\"releases\":[]}";
    QByteArray contentType_ = "application/json";
    std::vector<std::pair<QByteArray, QByteArray>> extra_;
    Body mode_ = Body::declared;
    qint64 declaredLength_ = 0;
    std::vector<std::string> connects_;
    std::vector<Request> requests_;
    qint64 sent_ = 0;
};

} // namespace quenlo::test
