#pragma once
// A network that a test describes: adapters with their addresses, interface rows and the one best
// route the system would choose. Starts as one connected hardware Wi-Fi adapter holding
// 192.168.1.10/24 with an on-link route to the subnet.
#include "quenlo/platform/network_information.h"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace quenlo::test {

class FakeNetworkInformation final : public platform::NetworkInformation {
public:
    static constexpr std::uint64_t kWifiLuid = (71ull << 48) | (7ull << 24);
    static constexpr std::uint32_t kWifiIndex = 7;

    FakeNetworkInformation();

    // The Wi-Fi adapter's single address becomes `address`/`prefix`, and the route its on-link one.
    void setWifiAddress(std::uint32_t address, int prefix);

    std::optional<std::vector<platform::NetworkAdapter>> ipv4Adapters() override;
    std::optional<platform::InterfaceRow> interfaceRow(std::uint64_t luid) override;
    std::optional<platform::BestRoute> bestRoute(std::uint32_t source, std::uint32_t destination) override;

    // Open for the test to change (the exports read them under the lock).
    std::mutex mutex;
    bool listingFails = false;
    std::vector<platform::NetworkAdapter> adapters;
    std::map<std::uint64_t, platform::InterfaceRow> rows;
    std::optional<platform::BestRoute> route; // what bestRoute answers, whatever is asked
    int listings = 0;
};

// 192.168.1.10 and friends as host-order numbers.
constexpr std::uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

} // namespace quenlo::test
