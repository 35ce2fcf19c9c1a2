#pragma once
// Dials the relay server named by the configured endpoint and joins a room as host.
#include "core/clock.h"
#include "lan/relay/relay_account.h"
#include "lan/relay/relay_endpoint.h"
#include "lan/relay/relay_tunnel.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QUrl>
#include <QWebSocket>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

namespace quenlo::lan {

constexpr std::int64_t kRelayDialMicros = 70 * kMicrosPerSecond;
constexpr std::int64_t kRelayWaitingMicros = 8 * kMicrosPerSecond;

// A connected Qt object passed from a dial to its channel (shared so a bounded wait can hold it).
template <typename T>
using QtHandoff = std::shared_ptr<QtOwned<T>>;

struct RelayConnectorOptions {
    // TLS settings of both dials. The default is the platform's standard verification against the
    // system's roots; a test installs its own CA here (never by ignoring certificate errors).
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replace the dials themselves (tests); by default they use `tls` as above.
    std::function<QCoro::Task<QtHandoff<QWebSocket>>(QUrl)> dialWebSocket;
    std::function<QCoro::Task<QtHandoff<QSslSocket>>(QString host, quint16 port)> dialTls;
};

class RelayConnector {
public:
    // FormatError("invalid_relay_endpoint") when the endpoint breaks the accepted forms. The
    // provider answers version-2 account renewals.
    RelayConnector(std::string_view endpoint, RelayAccountProvider provider, Clock& clock = systemClock(),
                   RelayConnectorOptions options = {});

    const RelayEndpoint& endpoint() const { return endpoint_; }

    // Opens the room and returns it once the relay server has acknowledged it ("waiting").
    // Failures: StateError "relay_cancelled", FormatError "invalid_relay_join", RelayTimeout
    // "relay_dial_timeout" / "relay_wait_timeout", StateError "relay_rejected", and the dial's own
    // failure (StateError "relay_dial_failed").
    QCoro::Task<std::shared_ptr<RelayHostConnection>> publish(std::string roomId, AccountSession session,
                                                              bool allowGuests, std::function<bool()> isCancelled);

    // The join message as sent (without its line feed or packet header).
    static Json joinMessage(int version, const std::string& roomId, const std::string& token, bool allowGuests);

private:
    RelayEndpoint endpoint_;
    RelayAccountProvider provider_;
    Clock& clock_;
    RelayConnectorOptions options_;
};

// The default dials: a WebSocket client to the endpoint's full text (no subprotocol) and a TLS
// client to host and port, both with the given TLS settings. Fail with StateError
// "relay_dial_failed".
QCoro::Task<QtHandoff<QWebSocket>> dialRelayWebSocket(QUrl url, QSslConfiguration tls);
QCoro::Task<QtHandoff<QSslSocket>> dialRelayTls(QString host, quint16 port, QSslConfiguration tls);

} // namespace quenlo::lan
