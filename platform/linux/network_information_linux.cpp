// The network as rtnetlink and sysfs see it from the calling thread's network namespace: links
// (RTM_GETLINK), IPv4 addresses with their flags (RTM_GETADDR) and the kernel's route choice
// between two addresses (RTM_GETROUTE, once for the chosen route and once with RTM_F_FIB_MATCH
// for the prefix of the matched table entry).
//
// Linux has no LUID: one is made from the interface type and index in the layout Windows uses
// (type in bits 48 to 63, index in bits 24 to 47). Wi-Fi adapters are those with a wireless
// directory in sysfs, or those named in QUENLO_WIFI_INTERFACES; hardware adapters are those with a
// device in sysfs, or the named ones.
#include "quenlo/platform/network_information.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quenlo::platform {

namespace {

// What NLMSG_OK and NLMSG_NEXT do, with the received length kept unsigned: the macros compare the
// header's unsigned length with a signed int, which clang reports in our code.
bool netlinkMessageFits(const nlmsghdr* message, std::size_t remaining)
{
    return remaining >= sizeof(nlmsghdr) && message->nlmsg_len >= sizeof(nlmsghdr) && message->nlmsg_len <= remaining;
}

nlmsghdr* nextNetlinkMessage(nlmsghdr* message, std::size_t& remaining)
{
    const std::size_t step = NLMSG_ALIGN(message->nlmsg_len);
    remaining = step < remaining ? remaining - step : 0;
    return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(message) + step);
}

constexpr std::size_t kReceiveBufferSize = 32768;

std::uint64_t makeLuid(std::uint32_t type, std::uint32_t index)
{
    return (static_cast<std::uint64_t>(type & 0xFFFF) << 48) | (static_cast<std::uint64_t>(index & 0xFFFFFF) << 24);
}

std::uint32_t indexOfLuid(std::uint64_t luid)
{
    return static_cast<std::uint32_t>((luid >> 24) & 0xFFFFFF);
}

std::set<std::string> declaredWifiInterfaces()
{
    std::set<std::string> names;
    const char* value = std::getenv(kDeclaredWifiInterfacesVariable);
    if (value == nullptr)
        return names;
    std::string text(value);
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find(',', start);
        std::string name = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!name.empty())
            names.insert(name);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return names;
}

bool sysfsExists(const std::string& name, const char* entry)
{
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    struct stat info {};
    return ::stat(("/sys/class/net/" + name + "/" + entry).c_str(), &info) == 0;
}

// One request answered by one or more netlink messages.
class Rtnetlink {
public:
    Rtnetlink() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE))
    {
        if (fd_ >= 0) {
            timeval timeout{2, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        }
    }
    ~Rtnetlink()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Rtnetlink(const Rtnetlink&) = delete;
    Rtnetlink& operator=(const Rtnetlink&) = delete;

    // Sends the request and hands each answer message to `onMessage`. False on any failure,
    // an error answer included.
    bool exchange(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& onMessage)
    {
        if (fd_ < 0)
            return false;
        request->nlmsg_seq = ++sequence_;
        request->nlmsg_pid = 0;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, request, request->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)
            != static_cast<ssize_t>(request->nlmsg_len))
            return false;
        const bool dump = (request->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
        std::vector<char> buffer(kReceiveBufferSize);
        for (;;) {
            const auto received = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (received <= 0)
                return false;
            auto remaining = static_cast<std::size_t>(received);
            for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); netlinkMessageFits(message, remaining);
                 message = nextNetlinkMessage(message, remaining)) {
                if (message->nlmsg_seq != sequence_)
                    continue;
                if (message->nlmsg_type == NLMSG_DONE)
                    return true;
                if (message->nlmsg_type == NLMSG_ERROR) {
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                    return message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == 0;
                }
                onMessage(message);
                if (!dump)
                    return true;
            }
        }
    }

private:
    int fd_;
    std::uint32_t sequence_ = 0;
};

template <typename Header>
void forEachAttribute(const nlmsghdr* message, const std::function<void(const rtattr*)>& fn)
{
    const auto* header = static_cast<const Header*>(NLMSG_DATA(message));
    int length = static_cast<int>(message->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(Header)));
    // The attributes follow the header, aligned.
    for (const auto* attribute = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(header)
                                                                 + NLMSG_ALIGN(sizeof(Header)));
         RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length))
        fn(attribute);
}

bool readIpv4(const rtattr* attribute, std::uint32_t* out)
{
    if (RTA_PAYLOAD(attribute) != 4)
        return false;
    std::uint32_t network = 0;
    std::memcpy(&network, RTA_DATA(attribute), 4);
    *out = ntohl(network);
    return true;
}

struct Link {
    std::uint32_t index = 0;
    std::string name;
    unsigned flags = 0;
    unsigned short arpType = 0;
    std::uint8_t operState = IF_OPER_UNKNOWN;
    bool haveCarrier = false;
    std::uint8_t carrier = 0;
};

struct Address {
    std::uint32_t index = 0;
    std::uint32_t address = 0;
    int prefixLength = 0;
    std::uint32_t flags = 0;
};

Link parseLink(const nlmsghdr* message)
{
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
    Link link;
    link.index = static_cast<std::uint32_t>(info->ifi_index);
    link.flags = info->ifi_flags;
    link.arpType = info->ifi_type;
    forEachAttribute<ifinfomsg>(message, [&](const rtattr* attribute) {
        switch (attribute->rta_type) {
        case IFLA_IFNAME:
            link.name.assign(static_cast<const char*>(RTA_DATA(attribute)),
                             ::strnlen(static_cast<const char*>(RTA_DATA(attribute)), RTA_PAYLOAD(attribute)));
            break;
        case IFLA_OPERSTATE:
            if (RTA_PAYLOAD(attribute) >= 1)
                link.operState = *static_cast<const std::uint8_t*>(RTA_DATA(attribute));
            break;
        case IFLA_CARRIER:
            if (RTA_PAYLOAD(attribute) >= 1) {
                link.haveCarrier = true;
                link.carrier = *static_cast<const std::uint8_t*>(RTA_DATA(attribute));
            }
            break;
        default:
            break;
        }
    });
    return link;
}

bool linksOf(Rtnetlink& netlink, std::map<std::uint32_t, Link>* links)
{
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.info.ifi_family = AF_UNSPEC;
    return netlink.exchange(&request.header, [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWLINK || message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            return;
        auto link = parseLink(message);
        (*links)[link.index] = std::move(link);
    });
}

bool addressesOf(Rtnetlink& netlink, std::vector<Address>* addresses)
{
    struct {
        nlmsghdr header;
        ifaddrmsg info;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.info.ifa_family = AF_INET;
    return netlink.exchange(&request.header, [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWADDR || message->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
            return;
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
        if (info->ifa_family != AF_INET)
            return;
        Address address;
        address.index = info->ifa_index;
        address.prefixLength = info->ifa_prefixlen;
        address.flags = info->ifa_flags;
        bool haveLocal = false;
        std::uint32_t fromAddress = 0;
        bool haveAddress = false;
        forEachAttribute<ifaddrmsg>(message, [&](const rtattr* attribute) {
            if (attribute->rta_type == IFA_LOCAL)
                haveLocal = readIpv4(attribute, &address.address);
            else if (attribute->rta_type == IFA_ADDRESS)
                haveAddress = readIpv4(attribute, &fromAddress);
            else if (attribute->rta_type == IFA_FLAGS && RTA_PAYLOAD(attribute) == 4)
                std::memcpy(&address.flags, RTA_DATA(attribute), 4);
        });
        if (!haveLocal) {
            if (!haveAddress)
                return;
            address.address = fromAddress;
        }
        addresses->push_back(address);
    });
}

struct RouteAnswer {
    bool haveOif = false;
    std::uint32_t oif = 0;
    bool haveGateway = false;
    std::uint32_t gateway = 0;
    bool foreignGateway = false; // a next hop that is not IPv4 (RTA_VIA)
    bool havePreferredSource = false;
    std::uint32_t preferredSource = 0;
    bool haveSource = false;
    std::uint32_t source = 0;
    int destinationLength = 0;
};

bool routeOf(Rtnetlink& netlink, std::uint32_t source, std::uint32_t destination, bool fibMatch, RouteAnswer* answer)
{
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.route.rtm_family = AF_INET;
    request.route.rtm_dst_len = 32;
    request.route.rtm_src_len = 32;
    request.route.rtm_flags = fibMatch ? RTM_F_FIB_MATCH : 0;
    auto add = [&](unsigned short type, std::uint32_t hostOrder) {
        auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request.header)
                                                    + NLMSG_ALIGN(request.header.nlmsg_len));
        attribute->rta_type = type;
        attribute->rta_len = RTA_LENGTH(4);
        const std::uint32_t network = htonl(hostOrder);
        std::memcpy(RTA_DATA(attribute), &network, 4);
        request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    };
    add(RTA_DST, destination);
    add(RTA_SRC, source);
    bool got = false;
    const bool ok = netlink.exchange(&request.header, [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWROUTE || message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
            return;
        const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
        if (route->rtm_family != AF_INET)
            return;
        got = true;
        answer->destinationLength = route->rtm_dst_len;
        forEachAttribute<rtmsg>(message, [&](const rtattr* attribute) {
            switch (attribute->rta_type) {
            case RTA_OIF:
                if (RTA_PAYLOAD(attribute) == 4) {
                    std::memcpy(&answer->oif, RTA_DATA(attribute), 4);
                    answer->haveOif = true;
                }
                break;
            case RTA_GATEWAY:
                answer->haveGateway = readIpv4(attribute, &answer->gateway);
                break;
            case RTA_VIA:
                answer->foreignGateway = true;
                break;
            case RTA_PREFSRC:
                answer->havePreferredSource = readIpv4(attribute, &answer->preferredSource);
                break;
            case RTA_SRC:
                answer->haveSource = readIpv4(attribute, &answer->source);
                break;
            default:
                break;
            }
        });
    });
    return ok && got;
}

std::uint32_t typeOf(const Link& link, const std::set<std::string>& declared)
{
    if (declared.count(link.name) != 0 || sysfsExists(link.name, "wireless") || sysfsExists(link.name, "phy80211"))
        return kInterfaceTypeWifi;
    if (link.arpType == ARPHRD_LOOPBACK)
        return kInterfaceTypeLoopback;
    if (link.arpType == ARPHRD_ETHER)
        return kInterfaceTypeEthernet;
    return kInterfaceTypeOther;
}

bool operationalUp(const Link& link)
{
    return (link.flags & IFF_UP) != 0 && (link.flags & IFF_RUNNING) != 0;
}

class LinuxNetworkInformation final : public NetworkInformation {
public:
    std::optional<std::vector<NetworkAdapter>> ipv4Adapters() override
    {
        Rtnetlink netlink;
        std::map<std::uint32_t, Link> links;
        std::vector<Address> addresses;
        if (!linksOf(netlink, &links) || !addressesOf(netlink, &addresses))
            return std::nullopt;
        const auto declared = declaredWifiInterfaces();
        std::vector<NetworkAdapter> adapters;
        for (const auto& [index, link] : links) {
            NetworkAdapter adapter;
            adapter.index = index;
            adapter.type = typeOf(link, declared);
            adapter.luid = makeLuid(adapter.type, index);
            adapter.operationalUp = operationalUp(link);
            for (const auto& address : addresses) {
                if (address.index != index)
                    continue;
                constexpr std::uint32_t notUsable = IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED
                    | IFA_F_OPTIMISTIC;
                adapter.addresses.push_back({address.address, address.prefixLength, (address.flags & notUsable) == 0});
            }
            if (!adapter.addresses.empty())
                adapters.push_back(std::move(adapter));
        }
        return adapters;
    }

    std::optional<InterfaceRow> interfaceRow(std::uint64_t luid) override
    {
        Rtnetlink netlink;
        std::map<std::uint32_t, Link> links;
        if (!linksOf(netlink, &links))
            return std::nullopt;
        auto found = links.find(indexOfLuid(luid));
        if (found == links.end())
            return std::nullopt;
        const auto declared = declaredWifiInterfaces();
        const Link& link = found->second;
        InterfaceRow row;
        row.type = typeOf(link, declared);
        if (makeLuid(row.type, link.index) != luid)
            return std::nullopt; // the index now names another kind of interface
        row.operationalUp = operationalUp(link);
        row.mediaConnected = (link.flags & IFF_LOWER_UP) != 0 && (!link.haveCarrier || link.carrier != 0);
        row.hardware = declared.count(link.name) != 0 || sysfsExists(link.name, "device");
        row.filter = false;
        return row;
    }

    std::optional<BestRoute> bestRoute(std::uint32_t source, std::uint32_t destination) override
    {
        Rtnetlink netlink;
        RouteAnswer chosen;
        RouteAnswer matched;
        if (!routeOf(netlink, source, destination, false, &chosen) || !chosen.haveOif
            || !routeOf(netlink, source, destination, true, &matched))
            return std::nullopt;
        std::map<std::uint32_t, Link> links;
        if (!linksOf(netlink, &links))
            return std::nullopt;
        auto link = links.find(chosen.oif);
        if (link == links.end())
            return std::nullopt;
        BestRoute route;
        route.luid = makeLuid(typeOf(link->second, declaredWifiInterfaces()), chosen.oif);
        route.nextHopIpv4 = !chosen.foreignGateway;
        route.nextHop = chosen.haveGateway ? chosen.gateway : 0;
        route.destinationPrefixLength = matched.destinationLength;
        route.source = chosen.havePreferredSource ? chosen.preferredSource : (chosen.haveSource ? chosen.source : 0);
        return route;
    }
};

} // namespace

NetworkInformation& systemNetworkInformation()
{
    static LinuxNetworkInformation network;
    return network;
}

} // namespace quenlo::platform
