#pragma once
// A small scripted computer for the simulator's own tests: a real TLS listener on loopback with
// a host identity, which asks for (but does not require) a client certificate, wraps each
// accepted socket in the application's LineChannel and keeps what each line received. Tests
// script the computer's side line by line. This header includes neither the frame nor the
// device-trust headers, so any test file may use it.
#include "core/json.h"
#include "lan/identity/host_identity.h"
#include "lan/session/line_channel.h"

#include <QSslCertificate>
#include <QSslServer>

#include <memory>
#include <string>
#include <vector>

namespace quenlo::phonesim::test {

// One identity for the whole test program (key generation is slow under the sanitizers).
const lan::HostIdentity& fakeHostIdentity();

class FakeHost {
public:
    struct Connection {
        std::unique_ptr<LineChannel> channel;
        std::vector<Json> lines;
        QSslCertificate peerCertificate;
        bool ended = false;

        void send(const Json& message) { channel->send(message); }
        // The line after the `index`-th one, waiting up to the limit; null when none came.
        Json waitLine(std::size_t index);
        // Waits until the computer received at least `count` lines (true) or the line ended.
        bool waitLines(std::size_t count);
        bool waitEnded();
    };

    FakeHost();
    quint16 port() const { return server_.serverPort(); }
    const std::string& fingerprint() const { return fakeHostIdentity().fingerprint(); }
    const std::string& certificatePem() const { return fakeHostIdentity().certificate(); }

    // The n-th accepted connection (0-based), waiting for it.
    Connection& connection(std::size_t n = 0);
    std::size_t accepted() const { return connections_.size(); }

private:
    void takePending();

    QSslServer server_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

// A welcome as the computer sends it, with the keys the phone reads.
Json welcomeLine(const std::string& session, const std::string& epoch, const std::string& renewalEpoch = {},
                 const Json& fileControl = nullptr);

} // namespace quenlo::phonesim::test
