#include "lan/relay/relay_endpoint.h"

#include "core/errors.h"

namespace quenlo::lan {

namespace {

constexpr quint16 kDefaultWssPort = 443;

[[noreturn]] void refuseEndpoint()
{
    throw FormatError("invalid_relay_endpoint");
}

} // namespace

RelayEndpoint RelayEndpoint::parse(std::string_view text)
{
    const QString raw = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    if (raw.isEmpty() || raw.trimmed() != raw)
        refuseEndpoint();
    const QUrl url(raw, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        refuseEndpoint();
    if (url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty() || raw.contains(QLatin1Char('@')))
        refuseEndpoint();
    const QString host = url.host();
    if (host.isEmpty())
        refuseEndpoint();
    const int port = url.port(-1);
    if (port == 0 || port > 65535)
        refuseEndpoint();
    // Compared in encoded form: "/relay%2Fv2" is not "/relay/v2".
    const QString path = url.path(QUrl::FullyEncoded);

    RelayEndpoint endpoint;
    endpoint.url = url;
    endpoint.host = host;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("wss")) {
        endpoint.transport = RelayTransport::webSocket;
        if (path == QLatin1String("/relay/v2"))
            endpoint.version = 2;
        else if (path.isEmpty() || path == QLatin1String("/") || path == QLatin1String("/relay"))
            endpoint.version = 1;
        else
            refuseEndpoint();
        endpoint.port = port < 0 ? kDefaultWssPort : static_cast<quint16>(port);
    } else if (scheme == QLatin1String("tls")) {
        endpoint.transport = RelayTransport::tls;
        if (port < 0 || !(path.isEmpty() || path == QLatin1String("/")))
            refuseEndpoint();
        endpoint.version = 1;
        endpoint.port = static_cast<quint16>(port);
    } else {
        refuseEndpoint();
    }
    return endpoint;
}

} // namespace quenlo::lan
