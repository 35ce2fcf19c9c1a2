// The route probe against a described network: only a direct on-link route over a connected
// hardware Wi-Fi adapter between two different private addresses counts.
#include "socket_exports.h"

#include "fakes/fake_network_information.h"

#include <gtest/gtest.h>

#include <functional>

namespace quenlo::test {
namespace {

using platform::BestRoute;
using platform::kInterfaceTypeEthernet;

struct RouteCase {
    const char* name;
    std::function<void(FakeNetworkInformation&)> change;
    const char* local;
    const char* peer;
    std::int32_t expected;
    int prefix = 24;
};

std::int32_t probe(const char* local, const char* peer, std::uint64_t* luid = nullptr, std::uint32_t* index = nullptr,
                   std::int32_t* prefix = nullptr)
{
    std::uint64_t l = 99;
    std::uint32_t i = 99;
    std::int32_t p = 99;
    const auto result = qnl_file_wifi_route_v1(local, peer, &l, &i, &p);
    if (luid != nullptr)
        *luid = l;
    if (index != nullptr)
        *index = i;
    if (prefix != nullptr)
        *prefix = p;
    return result;
}

void none(FakeNetworkInformation&) {}

TEST(WifiRouteExport, AnswersOnlyForADirectWifiRoute)
{
    const std::vector<RouteCase> cases = {
        {"direct route", none, "192.168.1.10", "192.168.1.20", 1},
        {"same address twice", none, "192.168.1.10", "192.168.1.10", 0},
        {"peer on another subnet", none, "192.168.1.10", "192.168.2.20", 0},
        {"peer is the /24 broadcast", none, "192.168.1.10", "192.168.1.255", 0},
        {"peer is the /24 network", none, "192.168.1.10", "192.168.1.0", 0},
        {"/31 lower end", [](auto& n) { n.setWifiAddress(ipv4(10, 0, 0, 4), 31); }, "10.0.0.4", "10.0.0.5", 1, 31},
        {"/31 upper end", [](auto& n) { n.setWifiAddress(ipv4(10, 0, 0, 5), 31); }, "10.0.0.5", "10.0.0.4", 1, 31},
        {"/30 broadcast", [](auto& n) { n.setWifiAddress(ipv4(10, 0, 0, 5), 30); }, "10.0.0.5", "10.0.0.7", 0},
        {"/30 host", [](auto& n) { n.setWifiAddress(ipv4(10, 0, 0, 5), 30); }, "10.0.0.5", "10.0.0.6", 1, 30},
        {"prefix 32", [](auto& n) { n.setWifiAddress(ipv4(192, 168, 1, 10), 32); }, "192.168.1.10", "192.168.1.20", 0},
        {"Ethernet adapter",
         [](auto& n) {
             n.adapters[0].type = kInterfaceTypeEthernet;
             n.rows[FakeNetworkInformation::kWifiLuid].type = kInterfaceTypeEthernet;
         },
         "192.168.1.10", "192.168.1.20", 0},
        {"adapter says Wi-Fi, row says Ethernet",
         [](auto& n) { n.rows[FakeNetworkInformation::kWifiLuid].type = kInterfaceTypeEthernet; }, "192.168.1.10",
         "192.168.1.20", 0},
        {"adapter down", [](auto& n) { n.adapters[0].operationalUp = false; }, "192.168.1.10", "192.168.1.20", 0},
        {"row down", [](auto& n) { n.rows[FakeNetworkInformation::kWifiLuid].operationalUp = false; }, "192.168.1.10",
         "192.168.1.20", 0},
        {"Wi-Fi disconnected", [](auto& n) { n.rows[FakeNetworkInformation::kWifiLuid].mediaConnected = false; },
         "192.168.1.10", "192.168.1.20", 0},
        {"virtual adapter", [](auto& n) { n.rows[FakeNetworkInformation::kWifiLuid].hardware = false; },
         "192.168.1.10", "192.168.1.20", 0},
        {"filter interface", [](auto& n) { n.rows[FakeNetworkInformation::kWifiLuid].filter = true; }, "192.168.1.10",
         "192.168.1.20", 0},
        {"no interface row", [](auto& n) { n.rows.clear(); }, "192.168.1.10", "192.168.1.20", 0},
        {"tentative address", [](auto& n) { n.adapters[0].addresses[0].preferred = false; }, "192.168.1.10",
         "192.168.1.20", 0},
        {"gateway route", [](auto& n) { n.route->nextHop = ipv4(192, 168, 1, 1); }, "192.168.1.10", "192.168.1.20", 0},
        {"next hop not IPv4", [](auto& n) { n.route->nextHopIpv4 = false; }, "192.168.1.10", "192.168.1.20", 0},
        {"default route", [](auto& n) { n.route->destinationPrefixLength = 0; }, "192.168.1.10", "192.168.1.20", 0},
        {"route through another adapter", [](auto& n) { n.route->luid = (6ull << 48) | (3ull << 24); },
         "192.168.1.10", "192.168.1.20", 0},
        {"route chooses another source", [](auto& n) { n.route->source = ipv4(192, 168, 1, 11); }, "192.168.1.10",
         "192.168.1.20", 0},
        {"no route", [](auto& n) { n.route.reset(); }, "192.168.1.10", "192.168.1.20", 0},
        {"adapters cannot be listed", [](auto& n) { n.listingFails = true; }, "192.168.1.10", "192.168.1.20", 0},
        {"local address not on the adapter", none, "192.168.1.11", "192.168.1.20", 0},
        {"shared address space peer", [](auto& n) { n.setWifiAddress(ipv4(100, 64, 0, 2), 24); }, "100.64.0.2",
         "100.64.0.1", 0},
        {"public address", [](auto& n) { n.setWifiAddress(ipv4(8, 8, 8, 9), 24); }, "8.8.8.9", "8.8.8.8", 0},
        {"leading zeros", none, "192.168.1.10", "192.168.001.20", 0},
        {"octal-looking part", none, "192.168.1.10", "192.168.1.020", 0},
        {"short form", none, "192.168.1.10", "192.168.276", 0},
        {"trailing space", none, "192.168.1.10", "192.168.1.20 ", 0},
        {"missing text", none, "192.168.1.10", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNetworkInformation network;
        c.change(network);
        host::ScopedSocketExportSystem scope(nullptr, &network);
        std::uint64_t luid = 0;
        std::uint32_t index = 0;
        std::int32_t prefix = 0;
        EXPECT_EQ(probe(c.local, c.peer, &luid, &index, &prefix), c.expected);
        if (c.expected == 1) {
            EXPECT_EQ(luid, FakeNetworkInformation::kWifiLuid);
            EXPECT_EQ(index, FakeNetworkInformation::kWifiIndex);
            EXPECT_EQ(prefix, c.prefix);
        } else {
            EXPECT_EQ(luid, 0u);
            EXPECT_EQ(index, 0u);
            EXPECT_EQ(prefix, 0);
        }
    }
}

TEST(WifiRouteExport, MissingOutputsAnswerZeroWithoutAskingTheSystem)
{
    FakeNetworkInformation network;
    host::ScopedSocketExportSystem scope(nullptr, &network);
    std::uint64_t luid = 5;
    std::uint32_t index = 5;
    std::int32_t prefix = 5;
    EXPECT_EQ(qnl_file_wifi_route_v1("192.168.1.10", "192.168.1.20", nullptr, &index, &prefix), 0);
    EXPECT_EQ(qnl_file_wifi_route_v1("192.168.1.10", "192.168.1.20", &luid, nullptr, &prefix), 0);
    EXPECT_EQ(qnl_file_wifi_route_v1("192.168.1.10", "192.168.1.20", &luid, &index, nullptr), 0);
    EXPECT_EQ(network.listings, 0);
}

TEST(WifiRouteExport, AsksTheSystemAnewEveryTime)
{
    FakeNetworkInformation network;
    host::ScopedSocketExportSystem scope(nullptr, &network);
    EXPECT_EQ(probe("192.168.1.10", "192.168.1.20"), 1);
    network.rows[FakeNetworkInformation::kWifiLuid].mediaConnected = false;
    EXPECT_EQ(probe("192.168.1.10", "192.168.1.20"), 0);
    EXPECT_EQ(network.listings, 2);
}

TEST(WifiRouteExport, SkipsAnAddressThatFailsAndTakesALaterOneThatPasses)
{
    FakeNetworkInformation network;
    // A tentative copy of the address first, then the usable one.
    network.adapters[0].addresses.insert(network.adapters[0].addresses.begin(),
                                         platform::UnicastIpv4Address{ipv4(192, 168, 1, 10), 24, false});
    host::ScopedSocketExportSystem scope(nullptr, &network);
    EXPECT_EQ(probe("192.168.1.10", "192.168.1.20"), 1);
}

} // namespace
} // namespace quenlo::test
