#include "fakes/fake_network_information.h"

namespace quenlo::test {

FakeNetworkInformation::FakeNetworkInformation()
{
    platform::NetworkAdapter wifi;
    wifi.luid = kWifiLuid;
    wifi.index = kWifiIndex;
    wifi.type = platform::kInterfaceTypeWifi;
    wifi.operationalUp = true;
    adapters.push_back(wifi);
    rows[kWifiLuid] = platform::InterfaceRow{platform::kInterfaceTypeWifi, true, true, true, false};
    setWifiAddress(ipv4(192, 168, 1, 10), 24);
}

void FakeNetworkInformation::setWifiAddress(std::uint32_t address, int prefix)
{
    std::lock_guard lock(mutex);
    for (auto& adapter : adapters) {
        if (adapter.luid == kWifiLuid)
            adapter.addresses = {platform::UnicastIpv4Address{address, prefix, true}};
    }
    route = platform::BestRoute{kWifiLuid, true, 0, prefix, address};
}

std::optional<std::vector<platform::NetworkAdapter>> FakeNetworkInformation::ipv4Adapters()
{
    std::lock_guard lock(mutex);
    ++listings;
    if (listingFails)
        return std::nullopt;
    return adapters;
}

std::optional<platform::InterfaceRow> FakeNetworkInformation::interfaceRow(std::uint64_t luid)
{
    std::lock_guard lock(mutex);
    auto found = rows.find(luid);
    if (found == rows.end())
        return std::nullopt;
    return found->second;
}

std::optional<platform::BestRoute> FakeNetworkInformation::bestRoute(std::uint32_t, std::uint32_t)
{
    std::lock_guard lock(mutex);
    return route;
}

} // namespace quenlo::test
