#pragma once
// The configured relay endpoint: which transport, protocol version and channel a relay connection
// uses follows from it.
//   wss://host[:port][ "" | "/" | "/relay" ]  -> version 1, one WebSocket binary message per chunk
//   wss://host[:port]/relay/v2                -> version 2, framed packets over the WebSocket
//   tls://host:port[ "" | "/" ]               -> version 1, raw bytes over TLS
// No user information, query or fragment; ports 1 to 65535.
#include <QString>
#include <QUrl>

#include <string_view>

namespace quenlo::lan {

enum class RelayTransport { webSocket, tls };

struct RelayEndpoint {
    RelayTransport transport = RelayTransport::webSocket;
    int version = 1;
    QUrl url;       // the endpoint as given (the WebSocket is opened on its full text)
    QString host;
    quint16 port = 0; // 443 when a wss endpoint names none

    bool framed() const { return version == 2; }

    // FormatError("invalid_relay_endpoint") for anything outside the accepted forms.
    static RelayEndpoint parse(std::string_view text);
};

} // namespace quenlo::lan
