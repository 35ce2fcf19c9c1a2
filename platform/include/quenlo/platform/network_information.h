#pragma once
// What the host's Wi-Fi route probe asks the system about its network: the IPv4 adapters with
// their unicast addresses, one interface's row, and the system's best route between two
// addresses. Every call asks the system anew; nothing is cached. Windows serves it with the IP
// Helper functions; Linux with rtnetlink and sysfs.
//
// Interface identifiers follow Windows: a LUID (64 bits, never 0; its bits 48 to 63 hold the
// interface type) and an interface index (1 to 16777215).
#include <cstdint>
#include <optional>
#include <vector>

namespace quenlo::platform {

// Interface types (IANA ifType numbers, as Windows reports them).
inline constexpr std::uint32_t kInterfaceTypeOther = 1;
inline constexpr std::uint32_t kInterfaceTypeEthernet = 6;
inline constexpr std::uint32_t kInterfaceTypeLoopback = 24;
inline constexpr std::uint32_t kInterfaceTypeWifi = 71; // IEEE 802.11

struct UnicastIpv4Address {
    std::uint32_t address = 0; // host byte order
    int onLinkPrefixLength = 0;
    bool preferred = false;    // duplicate-address detection finished and the address is usable
};

struct NetworkAdapter {
    std::uint64_t luid = 0;
    std::uint32_t index = 0;
    std::uint32_t type = 0;
    bool operationalUp = false;
    std::vector<UnicastIpv4Address> addresses;
};

struct InterfaceRow {
    std::uint32_t type = 0;
    bool operationalUp = false;
    bool mediaConnected = false;
    bool hardware = false; // a physical adapter, not a virtual one
    bool filter = false;   // a filter interface stacked on another one
};

struct BestRoute {
    std::uint64_t luid = 0;          // the interface the route leaves through
    bool nextHopIpv4 = true;         // false when the next hop is not an IPv4 address
    std::uint32_t nextHop = 0;       // 0 = on-link, no gateway
    int destinationPrefixLength = 0; // of the matched route; 0 = the default route
    std::uint32_t source = 0;        // the source address the system chose
};

class NetworkInformation {
public:
    virtual ~NetworkInformation() = default;
    // The IPv4 adapters (anycast, multicast and DNS-server information left out); nothing when the
    // system could not list them.
    virtual std::optional<std::vector<NetworkAdapter>> ipv4Adapters() = 0;
    // The row of one interface; nothing when there is none or it cannot be read.
    virtual std::optional<InterfaceRow> interfaceRow(std::uint64_t luid) = 0;
    // The system's best route from `source` to `destination` (host byte order, any interface);
    // nothing when there is none.
    virtual std::optional<BestRoute> bestRoute(std::uint32_t source, std::uint32_t destination) = 0;
};

// The system's network, asked anew at every call. Safe to use from any thread.
NetworkInformation& systemNetworkInformation();

// Linux only: the environment variable naming interfaces (comma separated) that count as
// connected hardware Wi-Fi adapters whatever the system says, for machines whose Wi-Fi is
// not seen as such (a USB dongle behind a bridge, a test network namespace).
inline constexpr const char* kDeclaredWifiInterfacesVariable = "QUENLO_WIFI_INTERFACES";

} // namespace quenlo::platform
