// The network as the IP Helper functions report it: GetAdaptersAddresses for the IPv4 adapters
// and their unicast addresses, GetIfEntry2 for one interface's row, GetBestRoute2 for the route
// the system chooses. The host program links iphlpapi itself.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#include "quenlo/platform/network_information.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <vector>

namespace quenlo::platform {

namespace {

constexpr ULONG kInitialAdapterBuffer = 16384;
constexpr ULONG kMaxAdapterBuffer = 1048576;
constexpr int kAdapterAttempts = 3;

class IpHelperNetworkInformation final : public NetworkInformation {
public:
    std::optional<std::vector<NetworkAdapter>> ipv4Adapters() override
    {
        constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
        ULONG size = kInitialAdapterBuffer;
        std::vector<unsigned char> buffer;
        ULONG result = ERROR_BUFFER_OVERFLOW;
        for (int attempt = 0; attempt < kAdapterAttempts; ++attempt) {
            buffer.assign(size, 0);
            result = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                          reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
            if (result != ERROR_BUFFER_OVERFLOW)
                break;
            if (size > kMaxAdapterBuffer)
                return std::nullopt;
        }
        if (result != NO_ERROR)
            return std::nullopt;
        std::vector<NetworkAdapter> adapters;
        for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
             adapter = adapter->Next) {
            NetworkAdapter entry;
            entry.luid = adapter->Luid.Value;
            entry.index = adapter->IfIndex;
            entry.type = adapter->IfType;
            entry.operationalUp = adapter->OperStatus == IfOperStatusUp;
            for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
                const auto* address = unicast->Address.lpSockaddr;
                if (address == nullptr || address->sa_family != AF_INET)
                    continue;
                const auto* in = reinterpret_cast<const sockaddr_in*>(address);
                entry.addresses.push_back({ntohl(in->sin_addr.s_addr), unicast->OnLinkPrefixLength,
                                           unicast->DadState == IpDadStatePreferred});
            }
            adapters.push_back(std::move(entry));
        }
        return adapters;
    }

    std::optional<InterfaceRow> interfaceRow(std::uint64_t luid) override
    {
        MIB_IF_ROW2 row{};
        row.InterfaceLuid.Value = luid;
        if (GetIfEntry2(&row) != NO_ERROR)
            return std::nullopt;
        InterfaceRow result;
        result.type = row.Type;
        result.operationalUp = row.OperStatus == IfOperStatusUp;
        result.mediaConnected = row.MediaConnectState == MediaConnectStateConnected;
        result.hardware = row.InterfaceAndOperStatusFlags.HardwareInterface != 0;
        result.filter = row.InterfaceAndOperStatusFlags.FilterInterface != 0;
        return result;
    }

    std::optional<BestRoute> bestRoute(std::uint32_t source, std::uint32_t destination) override
    {
        SOCKADDR_INET from{};
        from.Ipv4.sin_family = AF_INET;
        from.Ipv4.sin_addr.s_addr = htonl(source);
        SOCKADDR_INET to{};
        to.Ipv4.sin_family = AF_INET;
        to.Ipv4.sin_addr.s_addr = htonl(destination);
        MIB_IPFORWARD_ROW2 row{};
        SOCKADDR_INET chosen{};
        if (GetBestRoute2(nullptr, 0, &from, &to, 0, &row, &chosen) != NO_ERROR)
            return std::nullopt;
        BestRoute route;
        route.luid = row.InterfaceLuid.Value;
        route.nextHopIpv4 = row.NextHop.si_family == AF_INET;
        route.nextHop = route.nextHopIpv4 ? ntohl(row.NextHop.Ipv4.sin_addr.s_addr) : 0;
        route.destinationPrefixLength = row.DestinationPrefix.PrefixLength;
        route.source = chosen.si_family == AF_INET ? ntohl(chosen.Ipv4.sin_addr.s_addr) : 0;
        return route;
    }
};

} // namespace

NetworkInformation& systemNetworkInformation()
{
    static IpHelperNetworkInformation network;
    return network;
}

} // namespace quenlo::platform
