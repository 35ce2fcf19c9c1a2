// Prepare, accept, the socket check and the outgoing connect of a file socket, against sockets and
// a network that the test describes (this machine has no Wi-Fi address to bind).
#include "socket_exports.h"

#include "fake_native_sockets.h"
#include "fakes/fake_network_information.h"

#include <gtest/gtest.h>

#include <functional>

namespace quenlo::test {
namespace {

using platform::kWsaWouldBlock;
using platform::SocketHandle;

constexpr const char* kLocal = "192.168.1.10";
constexpr const char* kPeer = "192.168.1.20";
constexpr std::uint64_t kLuid = FakeNetworkInformation::kWifiLuid;
constexpr std::uint32_t kIndex = FakeNetworkInformation::kWifiIndex;

class WifiPinExports : public ::testing::Test {
protected:
    FakeNativeSockets sockets;
    FakeNetworkInformation network;
    host::ScopedSocketExportSystem scope{&sockets, &network};

    SocketHandle preparedListener()
    {
        const auto listener = sockets.add();
        EXPECT_EQ(qnl_file_wifi_prepare_v1(listener, kLocal, kPeer, kLuid, kIndex), 1);
        return listener;
    }
};

TEST_F(WifiPinExports, PrepareBindsTheLocalAddressPinnedToTheInterface)
{
    const auto socket = sockets.add();
    ASSERT_EQ(qnl_file_wifi_prepare_v1(socket, kLocal, kPeer, kLuid, kIndex), 1);
    const auto& state = sockets.at(socket);
    EXPECT_EQ(state.pin, kIndex);
    ASSERT_TRUE(state.local.has_value());
    EXPECT_EQ(state.local->address, ipv4(192, 168, 1, 10));
    EXPECT_NE(state.local->port, 0);
    EXPECT_TRUE(state.noDelay);
}

TEST_F(WifiPinExports, PrepareRefusesBadArgumentsSocketsAndRoutesWithoutBinding)
{
    struct Case {
        const char* name;
        std::function<void(FakeNativeSockets::Socket&, FakeNetworkInformation&, FakeNativeSockets&)> change;
        const char* local = kLocal;
        const char* peer = kPeer;
        std::uint64_t luid = kLuid;
        std::uint32_t index = kIndex;
    };
    auto none = [](auto&, auto&, auto&) {};
    const std::vector<Case> cases = {
        {"LUID 0", none, kLocal, kPeer, 0},
        {"index 0", none, kLocal, kPeer, kLuid, 0},
        {"index 16777216", none, kLocal, kPeer, kLuid, 16777216},
        {"leading zeros", none, "192.168.001.10"},
        {"shared address space", none, kLocal, "100.64.0.1"},
        {"public peer", none, kLocal, "8.8.8.8"},
        {"equal addresses", none, kLocal, kLocal},
        {"UDP or IPv6 socket", [](auto& s, auto&, auto&) { s.ipv4Tcp = false; }},
        {"already bound", [](auto& s, auto&, auto&) { s.local = platform::Ipv4Endpoint{ipv4(192, 168, 1, 10), 1234}; }},
        {"no Wi-Fi route", [](auto&, auto& n, auto&) { n.route.reset(); }},
        {"route names another interface", none, kLocal, kPeer, kLuid, 8},
        {"route names another LUID", none, kLocal, kPeer, kLuid + 1},
        {"pin refused", [](auto&, auto&, auto& f) { f.refusePin = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNetworkInformation fresh;
        network.adapters = fresh.adapters;
        network.rows = fresh.rows;
        network.route = fresh.route;
        sockets.refusePin = false;
        const auto socket = sockets.add();
        auto& state = sockets.at(socket);
        const auto boundBefore = [&] { c.change(state, network, sockets); return state.local; }();
        EXPECT_EQ(qnl_file_wifi_prepare_v1(socket, c.local, c.peer, c.luid, c.index), 0);
        EXPECT_EQ(sockets.at(socket).local.has_value(), boundBefore.has_value()) << "bound although refused";
        EXPECT_FALSE(sockets.at(socket).closed) << "the caller disposes of the socket";
    }
    EXPECT_EQ(qnl_file_wifi_prepare_v1(platform::kInvalidSocketHandle, kLocal, kPeer, kLuid, kIndex), 0);
}

TEST_F(WifiPinExports, PrepareFailsWhenTheRouteChangesWhileBinding)
{
    // The first route check passes; the one after binding sees another source address.
    struct Flipping final : platform::NetworkInformation {
        FakeNetworkInformation inner;
        int routes = 0;
        std::optional<std::vector<platform::NetworkAdapter>> ipv4Adapters() override { return inner.ipv4Adapters(); }
        std::optional<platform::InterfaceRow> interfaceRow(std::uint64_t luid) override
        {
            return inner.interfaceRow(luid);
        }
        std::optional<platform::BestRoute> bestRoute(std::uint32_t s, std::uint32_t d) override
        {
            auto route = inner.bestRoute(s, d);
            if (++routes > 1)
                route->source = ipv4(192, 168, 1, 99);
            return route;
        }
    } flipping;
    host::ScopedSocketExportSystem inner(&sockets, &flipping);
    const auto socket = sockets.add();
    EXPECT_EQ(qnl_file_wifi_prepare_v1(socket, kLocal, kPeer, kLuid, kIndex), 0);
    EXPECT_EQ(flipping.routes, 2);
}

TEST_F(WifiPinExports, AcceptOnAnUnpreparedListenerIsDeniedWithoutAccepting)
{
    const auto listener = sockets.add();
    sockets.at(listener).local = platform::Ipv4Endpoint{ipv4(192, 168, 1, 10), 5000};
    sockets.at(listener).waiting.push_back({ipv4(192, 168, 1, 20), 5555});
    EXPECT_EQ(qnl_file_wifi_accept_v1(listener, kLocal, kPeer, kLuid, kIndex), -10013);
    EXPECT_EQ(sockets.accepts, 0);
    EXPECT_EQ(sockets.at(listener).waiting.size(), 1u);
}

TEST_F(WifiPinExports, AcceptReturnsAPinnedSocketOfTheExpectedPeer)
{
    const auto listener = preparedListener();
    EXPECT_EQ(qnl_file_wifi_accept_v1(listener, kLocal, kPeer, kLuid, kIndex), -kWsaWouldBlock);

    sockets.at(listener).waiting.push_back({ipv4(192, 168, 1, 20), 5555});
    const auto accepted = qnl_file_wifi_accept_v1(listener, kLocal, kPeer, kLuid, kIndex);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(sockets.at(accepted).pin, kIndex);
    EXPECT_TRUE(sockets.at(accepted).noDelay);
    EXPECT_EQ(qnl_file_wifi_socket_v1(accepted, kLocal, kPeer, kIndex, 0), 1);
}

TEST_F(WifiPinExports, AcceptClosesAConnectionFromAnotherAddressAndKeepsTheListener)
{
    const auto listener = preparedListener();
    sockets.at(listener).waiting.push_back({ipv4(192, 168, 1, 30), 5555});
    EXPECT_EQ(qnl_file_wifi_accept_v1(listener, kLocal, kPeer, kLuid, kIndex), -10013);
    ASSERT_EQ(sockets.closed.size(), 1u);
    EXPECT_NE(sockets.closed[0], listener);
    EXPECT_FALSE(sockets.at(listener).closed);
}

TEST_F(WifiPinExports, AcceptClosesTheConnectionWhenTheRouteWasLost)
{
    const auto listener = preparedListener();
    sockets.at(listener).waiting.push_back({ipv4(192, 168, 1, 20), 5555});
    network.rows[kLuid].mediaConnected = false;
    EXPECT_EQ(qnl_file_wifi_accept_v1(listener, kLocal, kPeer, kLuid, kIndex), -10013);
    EXPECT_EQ(sockets.accepts, 1);
    EXPECT_EQ(sockets.closed.size(), 1u);
}

TEST_F(WifiPinExports, SocketCheckMatchesThePeerPortOnlyWhenAsked)
{
    const auto listener = preparedListener();
    sockets.at(listener).waiting.push_back({ipv4(192, 168, 1, 20), 5555});
    const auto accepted = qnl_file_wifi_accept_v1(listener, kLocal, kPeer, kLuid, kIndex);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(qnl_file_wifi_socket_v1(accepted, kLocal, kPeer, kIndex, 0), 1);
    EXPECT_EQ(qnl_file_wifi_socket_v1(accepted, kLocal, kPeer, kIndex, 5555), 1);
    EXPECT_EQ(qnl_file_wifi_socket_v1(accepted, kLocal, kPeer, kIndex, 5556), 0);
    EXPECT_EQ(qnl_file_wifi_socket_v1(accepted, kLocal, "192.168.1.21", kIndex, 0), 0);
    EXPECT_EQ(qnl_file_wifi_socket_v1(accepted, kLocal, kPeer, kIndex + 1, 0), 0);
    EXPECT_EQ(qnl_file_wifi_socket_v1(accepted, kLocal, "192.168.01.20", kIndex, 0), 0);
    // A listener is pinned but connected to nobody.
    EXPECT_EQ(qnl_file_wifi_socket_v1(listener, kLocal, kPeer, kIndex, 0), 0);
    // The pin lost.
    sockets.at(accepted).pin.reset();
    EXPECT_EQ(qnl_file_wifi_socket_v1(accepted, kLocal, kPeer, kIndex, 0), 0);
}

TEST_F(WifiPinExports, OutgoingConnectAnswersConnectedPendingOrFailed)
{
    struct Case {
        const char* name;
        int connectAnswer;
        std::int32_t expected;
    };
    for (const auto& c : std::vector<Case>{{"connected at once", 0, 1},
                                           {"would block", 10035, 0},
                                           {"in progress", 10036, 0},
                                           {"refused", 10061, -1}}) {
        SCOPED_TRACE(c.name);
        const auto socket = sockets.add();
        ASSERT_EQ(qnl_file_wifi_prepare_v1(socket, kLocal, kPeer, kLuid, kIndex), 1);
        sockets.at(socket).connectAnswer = c.connectAnswer;
        EXPECT_EQ(qnl_file_wifi_connect_v1(socket, kLocal, kPeer, kLuid, kIndex, 7000), c.expected);
        EXPECT_TRUE(sockets.at(socket).nonBlocking);
    }
    const auto unprepared = sockets.add();
    EXPECT_EQ(qnl_file_wifi_connect_v1(unprepared, kLocal, kPeer, kLuid, kIndex, 7000), -1);
    const auto socket = sockets.add();
    ASSERT_EQ(qnl_file_wifi_prepare_v1(socket, kLocal, kPeer, kLuid, kIndex), 1);
    EXPECT_EQ(qnl_file_wifi_connect_v1(socket, kLocal, kPeer, kLuid, kIndex, 0), -1);
    EXPECT_FALSE(sockets.at(socket).peer.has_value());
}

TEST_F(WifiPinExports, ConnectedReportsTheOutcomeWithoutWaiting)
{
    struct Case {
        const char* name;
        platform::WritableState state;
        int pendingError;
        std::int32_t expected;
    };
    for (const auto& c : std::vector<Case>{{"connected", {0, true, false}, 0, 1},
                                           {"still pending", {0, false, false}, 0, 0},
                                           {"in the error set", {0, true, true}, 0, -1},
                                           {"pending error", {0, true, false}, 10061, -1},
                                           {"wait failed", {10038, false, false}, 0, -1}}) {
        SCOPED_TRACE(c.name);
        const auto socket = sockets.add();
        ASSERT_EQ(qnl_file_wifi_prepare_v1(socket, kLocal, kPeer, kLuid, kIndex), 1);
        sockets.at(socket).connectAnswer = 10036;
        ASSERT_EQ(qnl_file_wifi_connect_v1(socket, kLocal, kPeer, kLuid, kIndex, 7000), 0);
        sockets.at(socket).writable = c.state;
        sockets.at(socket).pendingError = c.pendingError;
        EXPECT_EQ(qnl_file_wifi_connected_v1(socket, kLocal, kPeer, kLuid, kIndex, 7000), c.expected);
    }
    const auto socket = sockets.add();
    ASSERT_EQ(qnl_file_wifi_prepare_v1(socket, kLocal, kPeer, kLuid, kIndex), 1);
    sockets.at(socket).connectAnswer = 10036;
    ASSERT_EQ(qnl_file_wifi_connect_v1(socket, kLocal, kPeer, kLuid, kIndex, 7000), 0);
    // Connected, but to another port than asked.
    EXPECT_EQ(qnl_file_wifi_connected_v1(socket, kLocal, kPeer, kLuid, kIndex, 7001), -1);
    EXPECT_EQ(qnl_file_wifi_connected_v1(socket, kLocal, kPeer, kLuid, kIndex, 0), -1);
}

} // namespace
} // namespace quenlo::test
