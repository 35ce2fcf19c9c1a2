#pragma once
// A stand-in for the identity provider's published key set: an HTTPS server on 127.0.0.1 with its
// own self-signed certificate that answers every GET with the configured status, headers and key
// set, and counts the requests. Clients trust it through clientTls().
#include "core/json.h"
#include "fakes/test_id_token.h"

#include <QSslConfiguration>
#include <QSslServer>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::test {

class FakeKeySetServer {
public:
    FakeKeySetServer();
    ~FakeKeySetServer();

    // "https://127.0.0.1:<port>/keys"
    std::string address() const;
    // The system configuration with this server's certificate as the only trusted root.
    QSslConfiguration clientTls() const;

    // A key set holding these keys (replaces the body).
    void publish(const std::vector<std::pair<std::string, const TestRsaKey*>>& keys);
    void setBody(std::string body) { body_ = std::move(body); }
    void setStatus(int status) { status_ = status; }
    // Extra answer headers, e.g. {"Cache-Control", "public, max-age=600"}.
    void setHeaders(std::vector<std::pair<std::string, std::string>> headers) { headers_ = std::move(headers); }
    // Accept requests but never answer them.
    void setSilent(bool silent) { silent_ = silent; }

    int requests() const { return requests_; }

private:
    void serve(QSslSocket* socket);

    QSslServer server_;
    QSslConfiguration serverTls_;
    QSslCertificate certificate_;
    std::string body_ = "{\"keys\":[]}";
    int status_ = 200;
    std::vector<std::pair<std::string, std::string>> headers_;
    bool silent_ = false;
    int requests_ = 0;
};

} // namespace quenlo::test
