// Which relay endpoints are accepted, and which transport and version each one selects.
#include "core/errors.h"
#include "lan/relay/relay_endpoint.h"
#include "relay_test_util.h"

#include <gtest/gtest.h>

namespace quenlo::lan {
namespace {

using testing::failureCode;

TEST(RelayEndpoint, AcceptedForms)
{
    struct Case {
        const char* text;
        RelayTransport transport;
        int version;
        const char* host;
        int port;
    } cases[] = {
        {"wss://relay.example.com/relay/v2", RelayTransport::webSocket, 2, "relay.example.com", 443},
        {"wss://relay.example.com:8443/relay/v2", RelayTransport::webSocket, 2, "relay.example.com", 8443},
        {"wss://relay.example.com/relay", RelayTransport::webSocket, 1, "relay.example.com", 443},
        {"wss://relay.example.com/", RelayTransport::webSocket, 1, "relay.example.com", 443},
        {"wss://relay.example.com", RelayTransport::webSocket, 1, "relay.example.com", 443},
        {"wss://127.0.0.1:1/relay", RelayTransport::webSocket, 1, "127.0.0.1", 1},
        {"wss://[::1]:65535/relay/v2", RelayTransport::webSocket, 2, "::1", 65535},
        {"WSS://Relay.Example.com/relay/v2", RelayTransport::webSocket, 2, "relay.example.com", 443},
        {"tls://relay.example.com:443", RelayTransport::tls, 1, "relay.example.com", 443},
        {"tls://relay.example.com:4443/", RelayTransport::tls, 1, "relay.example.com", 4443},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RelayEndpoint e = RelayEndpoint::parse(c.text);
        EXPECT_EQ(e.transport, c.transport);
        EXPECT_EQ(e.version, c.version);
        EXPECT_EQ(e.framed(), c.version == 2);
        EXPECT_EQ(e.host.toStdString(), c.host);
        EXPECT_EQ(e.port, c.port);
    }
}

TEST(RelayEndpoint, RefusedForms)
{
    const char* cases[] = {
        "tls://relay.example.com",              // tls needs a port
        "tls://relay.example.com:443/relay",    // tls takes no path
        "tls://relay.example.com:443/relay/v2",
        "wss://relay.example.com/relay/v3",     // any other wss path
        "wss://relay.example.com/relay/",
        "wss://relay.example.com/relay/v2/",
        "wss://relay.example.com/Relay",
        "wss://relay.example.com//relay",
        "wss://relay.example.com/relay%2Fv2",
        "wss://relay.example.com/other",
        "wss://user@relay.example.com/relay",   // user information
        "wss://user:secret@relay.example.com/relay",
        "tls://user@relay.example.com:443",
        "wss://relay.example.com/relay?room=1", // query
        "wss://relay.example.com/relay?",
        "wss://relay.example.com/relay#top",    // fragment
        "wss://relay.example.com/relay#",
        "wss://relay.example.com:0/relay",      // port range
        "wss://relay.example.com:65536/relay",
        "tls://relay.example.com:0",
        "ws://relay.example.com/relay",         // other schemes
        "https://relay.example.com/relay",
        "relay.example.com/relay",              // not absolute
        "//relay.example.com/relay",
        "wss:///relay",                          // no host
        "wss://:443/relay",
        "wss:relay",
        "",
        " wss://relay.example.com/relay",
        "wss://relay.example.com/relay ",
        "wss://relay example.com/relay",
    };
    for (const char* text : cases)
        EXPECT_EQ(failureCode<FormatError>([&] { RelayEndpoint::parse(text); }), "invalid_relay_endpoint") << text;
}

} // namespace
} // namespace quenlo::lan
