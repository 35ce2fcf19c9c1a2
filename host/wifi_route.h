#pragma once
// The direct Wi-Fi route between the computer and a phone, as the file-transfer sockets need it:
// both ends on the same on-link subnet of a connected hardware Wi-Fi adapter, and the system's best
// route between them leaving straight out of that adapter with the computer's address as source.
#include "quenlo/platform/network_information.h"

#include <cstdint>
#include <optional>

namespace quenlo::host {

inline constexpr std::uint32_t kMaxInterfaceIndex = 16777215;

struct WifiRoute {
    std::uint64_t luid = 0;
    std::uint32_t index = 0;
    int prefixLength = 0;
};

// The route for two different private addresses (host byte order), asking the system anew;
// nothing when there is none.
std::optional<WifiRoute> findWifiRoute(platform::NetworkInformation& network, std::uint32_t local,
                                       std::uint32_t peer);

// Whether the route found now names this LUID and index.
bool wifiRouteMatches(platform::NetworkInformation& network, std::uint32_t local, std::uint32_t peer,
                      std::uint64_t luid, std::uint32_t index);

} // namespace quenlo::host
