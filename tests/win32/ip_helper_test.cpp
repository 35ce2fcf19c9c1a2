// The network as IP Helper reports it to the Wi-Fi route probe: the loopback adapter and the
// machine's own addresses (named by the test script in QUENLO_TEST_HOST_IPV4 as "a.b.c.d/prefix,..."),
// each interface's row and the system's best route; and the Wi-Fi exports binding, pinning,
// accepting and connecting real sockets on two private addresses of the machine (the test script
// makes them in a network namespace of its own).
#include "support/win32_test_support.h"

#include "socket_exports.h"

#include "fakes/fake_network_information.h"
#include "quenlo/platform/network_information.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace quenlo::platform {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

struct HostAddress {
    std::uint32_t address = 0;
    int prefix = 0;
};

std::vector<HostAddress> hostAddresses()
{
    std::vector<HostAddress> out;
    const char* listed = std::getenv("QUENLO_TEST_HOST_IPV4");
    if (listed == nullptr)
        return out;
    std::stringstream in(listed);
    std::string item;
    while (std::getline(in, item, ',')) {
        unsigned a, b, c, d;
        int prefix;
        if (std::sscanf(item.c_str(), "%u.%u.%u.%u/%d", &a, &b, &c, &d, &prefix) == 5)
            out.push_back({(a << 24) | (b << 16) | (c << 8) | d, prefix});
    }
    return out;
}

bool isPrivate(std::uint32_t a)
{
    return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
}

// Another address of the same subnet, neither the subnet's own address nor its broadcast one.
std::uint32_t neighbourOf(const HostAddress& host)
{
    const std::uint32_t mask = host.prefix == 0 ? 0 : ~0u << (32 - host.prefix);
    const std::uint32_t part = host.address & ~mask;
    const std::uint32_t other = part + 1 < (~mask) ? part + 1 : part - 1;
    return (host.address & mask) | other;
}

std::string dotted(std::uint32_t a)
{
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "."
        + std::to_string(a & 255);
}

const NetworkAdapter* adapterHolding(const std::vector<NetworkAdapter>& adapters, std::uint32_t address,
                                     const UnicastIpv4Address** found = nullptr)
{
    for (const auto& adapter : adapters)
        for (const auto& unicast : adapter.addresses)
            if (unicast.address == address) {
                if (found != nullptr)
                    *found = &unicast;
                return &adapter;
            }
    return nullptr;
}

TEST(IpHelperNetwork, ListsTheLoopbackAdapterWithItsAddress)
{
    auto adapters = systemNetworkInformation().ipv4Adapters();
    ASSERT_TRUE(adapters.has_value());
    const UnicastIpv4Address* unicast = nullptr;
    const auto* loopback = adapterHolding(*adapters, kLoopback, &unicast);
    ASSERT_NE(loopback, nullptr);
    EXPECT_EQ(loopback->type, kInterfaceTypeLoopback);
    EXPECT_TRUE(loopback->operationalUp);
    EXPECT_EQ(unicast->onLinkPrefixLength, 8);
    EXPECT_TRUE(unicast->preferred);
    for (const auto& adapter : *adapters) {
        SCOPED_TRACE(adapter.index);
        EXPECT_NE(adapter.luid, 0u);
        EXPECT_GE(adapter.index, 1u);
        EXPECT_LE(adapter.index, 16777215u);
        // A LUID carries its interface type in bits 48 to 63.
        EXPECT_EQ(adapter.luid >> 48, adapter.type);
    }
}

TEST(IpHelperNetwork, ListsEveryAddressOfThisMachine)
{
    const auto expected = hostAddresses();
    if (expected.empty())
        GTEST_SKIP() << "no IPv4 address besides loopback on this machine (QUENLO_TEST_HOST_IPV4)";
    auto adapters = systemNetworkInformation().ipv4Adapters();
    ASSERT_TRUE(adapters.has_value());
    for (const auto& host : expected) {
        SCOPED_TRACE(::testing::Message() << std::hex << host.address);
        const UnicastIpv4Address* unicast = nullptr;
        const auto* adapter = adapterHolding(*adapters, host.address, &unicast);
        ASSERT_NE(adapter, nullptr);
        EXPECT_EQ(unicast->onLinkPrefixLength, host.prefix);
        EXPECT_TRUE(adapter->operationalUp);
        EXPECT_NE(adapter->type, kInterfaceTypeLoopback);
    }
}

TEST(IpHelperNetwork, InterfaceRowsOfListedAdaptersAndNoneForAnUnknownLuid)
{
    auto adapters = systemNetworkInformation().ipv4Adapters();
    ASSERT_TRUE(adapters.has_value());
    for (const auto& adapter : *adapters) {
        SCOPED_TRACE(adapter.index);
        auto row = systemNetworkInformation().interfaceRow(adapter.luid);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->type, adapter.type);
        EXPECT_EQ(row->operationalUp, adapter.operationalUp);
        if (adapter.type == kInterfaceTypeLoopback) {
            EXPECT_FALSE(row->hardware);
            EXPECT_FALSE(row->filter);
        }
    }
    EXPECT_EQ(systemNetworkInformation().interfaceRow((71ull << 48) | 0xABCDEFull), std::nullopt);
}

TEST(IpHelperNetwork, BestRouteToTheMachinesOwnAddressLeavesThroughItsAdapter)
{
    // Windows routes 127.0.0.1 through the loopback interface, on-link, with itself as source.
    QUENLO_WINDOWS_ONLY("GetBestRoute2 is not implemented (ERROR_NOT_SUPPORTED)");
    auto route = systemNetworkInformation().bestRoute(kLoopback, kLoopback);
    ASSERT_TRUE(route.has_value());
    auto adapters = systemNetworkInformation().ipv4Adapters();
    ASSERT_TRUE(adapters.has_value());
    const auto* loopback = adapterHolding(*adapters, kLoopback);
    ASSERT_NE(loopback, nullptr);
    EXPECT_EQ(route->luid, loopback->luid);
    EXPECT_TRUE(route->nextHopIpv4);
    EXPECT_EQ(route->nextHop, 0u);
    EXPECT_EQ(route->source, kLoopback);
}

// The route export on the system's own network: a wired or virtual adapter is never a Wi-Fi route.
TEST(IpHelperNetwork, TheRouteExportFindsNoWifiRouteOnAMachineWithoutWifi)
{
    std::uint64_t luid = 1;
    std::uint32_t index = 1;
    std::int32_t prefix = 1;
    for (const auto& host : hostAddresses()) {
        if (!isPrivate(host.address) || host.prefix > 30)
            continue;
        const auto local = dotted(host.address);
        const auto other = dotted(neighbourOf(host));
        EXPECT_EQ(qnl_file_wifi_route_v1(local.c_str(), other.c_str(), &luid, &index, &prefix), 0) << local;
        EXPECT_EQ(luid, 0u);
        EXPECT_EQ(index, 0u);
        EXPECT_EQ(prefix, 0);
    }
}

// A described Wi-Fi adapter holding `host`'s address that takes the identity (LUID bits, index) of
// the real adapter holding it, so the pin names a real interface.
struct RealWifi {
    test::FakeNetworkInformation network;
    std::uint64_t luid = 0;
    std::uint32_t index = 0;
};
std::unique_ptr<RealWifi> wifiAround(const HostAddress& host)
{
    auto adapters = systemNetworkInformation().ipv4Adapters();
    if (!adapters)
        return nullptr;
    const auto* adapter = adapterHolding(*adapters, host.address);
    if (adapter == nullptr)
        return nullptr;
    auto wifi = std::make_unique<RealWifi>();
    wifi->network.setWifiAddress(host.address, host.prefix);
    wifi->luid = (71ull << 48) | (adapter->luid & 0xFFFFFFFFFFFFull);
    wifi->index = adapter->index;
    for (auto& a : wifi->network.adapters)
        if (a.luid == test::FakeNetworkInformation::kWifiLuid) {
            a.luid = wifi->luid;
            a.index = wifi->index;
        }
    wifi->network.rows[wifi->luid] = wifi->network.rows[test::FakeNetworkInformation::kWifiLuid];
    wifi->network.route->luid = wifi->luid;
    return wifi;
}

// Two private addresses of one subnet on this machine, or a skip.
bool twoPrivateAddresses(HostAddress* local, HostAddress* peer)
{
    bool haveLocal = false;
    for (const auto& host : hostAddresses()) {
        if (!isPrivate(host.address) || host.prefix > 30)
            continue;
        if (!haveLocal) {
            *local = host;
            haveLocal = true;
        } else if (host.address != local->address && host.prefix == local->prefix
                   && (host.address >> (32 - host.prefix)) == (local->address >> (32 - local->prefix))) {
            *peer = host;
            return true;
        }
    }
    return false;
}

// Preparing a real socket: the system's address bound, the real interface index pinned and read
// back. The described network stands in for a Wi-Fi adapter holding this machine's private address.
TEST(IpHelperNetwork, PrepareBindsAndPinsARealSocketOnTheMachinesPrivateAddress)
{
    const HostAddress* chosen = nullptr;
    const auto hosts = hostAddresses();
    for (const auto& host : hosts)
        if (isPrivate(host.address) && host.prefix <= 30) {
            chosen = &host;
            break;
        }
    if (chosen == nullptr)
        GTEST_SKIP() << "no private IPv4 address on this machine";
    auto wifi = wifiAround(*chosen);
    ASSERT_NE(wifi, nullptr);
    host::ScopedSocketExportSystem scope(nullptr, &wifi->network);

    const std::string localText = dotted(chosen->address);
    const std::string otherText = dotted(neighbourOf(*chosen));
    const char* local = localText.c_str();
    const char* other = otherText.c_str();
    std::uint64_t routeLuid = 0;
    std::uint32_t routeIndex = 0;
    std::int32_t prefix = 0;
    ASSERT_EQ(qnl_file_wifi_route_v1(local, other, &routeLuid, &routeIndex, &prefix), 1);
    EXPECT_EQ(routeIndex, wifi->index);

    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(qnl_file_wifi_prepare_v1(static_cast<std::intptr_t>(s), local, other, routeLuid, routeIndex), 1);
    auto& sockets = systemNativeSockets();
    EXPECT_EQ(sockets.unicastInterface(static_cast<std::intptr_t>(s)), wifi->index);
    const auto name = sockets.localName(static_cast<std::intptr_t>(s));
    EXPECT_EQ(name.endpoint.address, chosen->address);
    EXPECT_NE(name.endpoint.port, 0);
    // Prepared once: a second prepare finds it bound and refuses.
    EXPECT_EQ(qnl_file_wifi_prepare_v1(static_cast<std::intptr_t>(s), local, other, routeLuid, routeIndex), 0);
    // Not connected: the socket check fails.
    EXPECT_EQ(qnl_file_wifi_socket_v1(static_cast<std::intptr_t>(s), local, other, routeIndex, 0), 0);
    closesocket(s);
}

// The whole connecting side over WinSock: a prepared socket connects to the peer without
// blocking, and the outcome is reported connected and checked.
TEST(IpHelperNetwork, PreparedSocketConnectsOutToThePeer)
{
    HostAddress local, peer;
    if (!twoPrivateAddresses(&local, &peer))
        GTEST_SKIP() << "needs two private addresses of one subnet on this machine (scripts/test-win32 makes them)";
    auto wifi = wifiAround(local);
    ASSERT_NE(wifi, nullptr);
    host::ScopedSocketExportSystem scope(nullptr, &wifi->network);
    const std::string localText = dotted(local.address);
    const std::string peerText = dotted(peer.address);

    auto& sockets = systemNativeSockets();
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_TRUE(sockets.bind(static_cast<std::intptr_t>(listener), {peer.address, 0}));
    ASSERT_EQ(::listen(listener, 4), 0);
    const std::uint16_t port = sockets.localName(static_cast<std::intptr_t>(listener)).endpoint.port;

    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const auto handle = static_cast<std::intptr_t>(s);
    ASSERT_EQ(qnl_file_wifi_prepare_v1(handle, localText.c_str(), peerText.c_str(), wifi->luid, wifi->index), 1);
    // Port 0 is refused before anything is tried.
    EXPECT_EQ(qnl_file_wifi_connect_v1(handle, localText.c_str(), peerText.c_str(), wifi->luid, wifi->index, 0), -1);
    const std::int32_t started =
        qnl_file_wifi_connect_v1(handle, localText.c_str(), peerText.c_str(), wifi->luid, wifi->index, port);
    ASSERT_TRUE(started == 0 || started == 1) << started;
    std::int32_t outcome = started;
    for (int i = 0; i < 200 && outcome == 0; ++i) {
        Sleep(10);
        outcome = qnl_file_wifi_connected_v1(handle, localText.c_str(), peerText.c_str(), wifi->luid, wifi->index, port);
    }
    EXPECT_EQ(outcome, 1);
    EXPECT_EQ(qnl_file_wifi_socket_v1(handle, localText.c_str(), peerText.c_str(), wifi->index, port), 1);
    EXPECT_EQ(qnl_file_wifi_socket_v1(handle, localText.c_str(), peerText.c_str(), wifi->index,
                                      static_cast<std::uint16_t>(port + 1)),
              0);
    // Asked for another port, the finished connection does not match.
    EXPECT_EQ(qnl_file_wifi_connected_v1(handle, localText.c_str(), peerText.c_str(), wifi->luid, wifi->index,
                                         static_cast<std::uint16_t>(port + 1)),
              -1);
    const SOCKET accepted = ::accept(listener, nullptr, nullptr);
    EXPECT_NE(accepted, INVALID_SOCKET);
    closesocket(accepted);
    closesocket(s);
    closesocket(listener);
}

// The whole listening side over WinSock: a prepared listener on one private address accepts a
// connection from another address of the machine, and the accepted socket passes the pin check.
TEST(IpHelperNetwork, PreparedListenerAcceptsAPinnedConnectionFromThePeer)
{
    HostAddress localAddress, peerAddress;
    if (!twoPrivateAddresses(&localAddress, &peerAddress))
        GTEST_SKIP() << "needs two private addresses of one subnet on this machine (scripts/test-win32 makes them)";
    const HostAddress* local = &localAddress;
    const HostAddress* peer = &peerAddress;
    auto wifi = wifiAround(localAddress);
    ASSERT_NE(wifi, nullptr);
    host::ScopedSocketExportSystem scope(nullptr, &wifi->network);
    const std::uint64_t luid = wifi->luid;
    const std::string localText = dotted(local->address);
    const std::string peerText = dotted(peer->address);

    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(qnl_file_wifi_prepare_v1(static_cast<std::intptr_t>(listener), localText.c_str(), peerText.c_str(), luid,
                                       wifi->index),
              1);
    ASSERT_EQ(::listen(listener, 4), 0);
    u_long on = 1;
    ASSERT_EQ(ioctlsocket(listener, FIONBIO, &on), 0);
    EXPECT_EQ(qnl_file_wifi_accept_v1(static_cast<std::intptr_t>(listener), localText.c_str(), peerText.c_str(), luid,
                                      wifi->index),
              -kWsaWouldBlock);
    const auto bound = systemNativeSockets().localName(static_cast<std::intptr_t>(listener));

    const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_TRUE(systemNativeSockets().bind(static_cast<std::intptr_t>(client), {peer->address, 0}));
    ASSERT_EQ(systemNativeSockets().connect(static_cast<std::intptr_t>(client), {local->address, bound.endpoint.port}), 0);
    std::intptr_t accepted = -kWsaWouldBlock;
    for (int i = 0; i < 200 && accepted == -kWsaWouldBlock; ++i) {
        accepted = qnl_file_wifi_accept_v1(static_cast<std::intptr_t>(listener), localText.c_str(), peerText.c_str(),
                                           luid, wifi->index);
        if (accepted == -kWsaWouldBlock)
            Sleep(10);
    }
    ASSERT_GE(accepted, 0) << accepted;
    EXPECT_EQ(qnl_file_wifi_socket_v1(accepted, localText.c_str(), peerText.c_str(), wifi->index, 0), 1);
    EXPECT_EQ(systemNativeSockets().unicastInterface(accepted), wifi->index);
    // The wrong peer or another interface index fails the check.
    EXPECT_EQ(qnl_file_wifi_socket_v1(accepted, localText.c_str(), dotted(neighbourOf(*peer)).c_str(), wifi->index,
                                      0),
              0);
    EXPECT_EQ(qnl_file_wifi_socket_v1(accepted, localText.c_str(), peerText.c_str(), wifi->index + 1, 0), 0);
    closesocket(static_cast<SOCKET>(accepted));
    closesocket(client);
    closesocket(listener);
}

} // namespace
} // namespace quenlo::platform
