#include "wifi_route.h"

#include "lan/sockets/ipv4_text.h"

namespace quenlo::host {

namespace {

std::uint32_t prefixMask(int length)
{
    return length <= 0 ? 0u : (length >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - length)) - 1u));
}

bool peerOnLink(std::uint32_t local, std::uint32_t peer, int prefixLength)
{
    const std::uint32_t mask = prefixMask(prefixLength);
    if ((local & mask) != (peer & mask))
        return false;
    if (prefixLength == 31)
        return true; // a point-to-point pair: both addresses are hosts
    const std::uint32_t host = peer & ~mask;
    return host != 0 && host != ~mask;
}

bool wifiInterface(const platform::InterfaceRow& row)
{
    return row.type == platform::kInterfaceTypeWifi && row.operationalUp && row.mediaConnected && row.hardware
        && !row.filter;
}

} // namespace

std::optional<WifiRoute> findWifiRoute(platform::NetworkInformation& network, std::uint32_t local, std::uint32_t peer)
{
    if (local == peer || !lan::isPrivateIpv4(local) || !lan::isPrivateIpv4(peer))
        return std::nullopt;
    auto adapters = network.ipv4Adapters();
    if (!adapters)
        return std::nullopt;
    for (const auto& adapter : *adapters) {
        if (adapter.type != platform::kInterfaceTypeWifi || !adapter.operationalUp)
            continue;
        for (const auto& unicast : adapter.addresses) {
            if (unicast.address != local || !unicast.preferred || unicast.onLinkPrefixLength < 1
                || unicast.onLinkPrefixLength > 31)
                continue;
            if (!peerOnLink(local, peer, unicast.onLinkPrefixLength))
                continue;
            auto row = network.interfaceRow(adapter.luid);
            if (!row || !wifiInterface(*row))
                continue;
            auto route = network.bestRoute(local, peer);
            if (!route || route->luid != adapter.luid || !route->nextHopIpv4 || route->nextHop != 0
                || route->destinationPrefixLength == 0 || route->source != local)
                continue;
            return WifiRoute{adapter.luid, adapter.index, unicast.onLinkPrefixLength};
        }
    }
    return std::nullopt;
}

bool wifiRouteMatches(platform::NetworkInformation& network, std::uint32_t local, std::uint32_t peer,
                      std::uint64_t luid, std::uint32_t index)
{
    auto route = findWifiRoute(network, local, peer);
    return route && route->luid == luid && route->index == index;
}

} // namespace quenlo::host
