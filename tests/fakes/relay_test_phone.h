#pragma once
// A phone that reaches a host through the fake relay: it joins the room at the relay's phone
// entrance and then runs TLS over that same connection, pinned to the host's certificate
// fingerprint (errors are ignored only when the presented certificate is exactly the pinned one).
#include <QSslSocket>

#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::test {

class RelayTestPhone {
public:
    RelayTestPhone();
    ~RelayTestPhone();

    // Joins, waits for "paired", starts TLS; completes when encrypted. Throws std::runtime_error
    // with a short reason otherwise.
    QCoro::Task<void> connect(quint16 phonePort, std::string room, std::string pinnedFingerprint);
    QSslSocket& socket() { return *socket_; }
    bool pinMatched() const { return pinMatched_; }

private:
    std::unique_ptr<QSslSocket> socket_;
    bool pinMatched_ = false;
};

} // namespace quenlo::test
