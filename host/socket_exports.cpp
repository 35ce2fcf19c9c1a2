#include "socket_exports.h"

#include "wifi_route.h"

#include "lan/sockets/ipv4_text.h"

#include <atomic>
#include <optional>

namespace quenlo::host {

namespace {

using platform::kInvalidSocketHandle;
using platform::SocketHandle;

std::atomic<platform::NativeSockets*> socketsOverride{nullptr};
std::atomic<platform::NetworkInformation*> networkOverride{nullptr};

platform::NativeSockets& sockets()
{
    auto* sockets = socketsOverride.load();
    return sockets != nullptr ? *sockets : platform::systemNativeSockets();
}

platform::NetworkInformation& network()
{
    auto* network = networkOverride.load();
    return network != nullptr ? *network : platform::systemNetworkInformation();
}

std::intptr_t negatedError(int error, int whenNone)
{
    return -static_cast<std::intptr_t>(error != 0 ? error : whenNone);
}

// Two different canonical private addresses.
struct AddressPair {
    std::uint32_t local;
    std::uint32_t peer;
};

std::optional<AddressPair> addressPair(const char* local, const char* peer)
{
    auto l = lan::canonicalPrivateIpv4(local);
    auto p = lan::canonicalPrivateIpv4(peer);
    if (!l || !p || *l == *p)
        return std::nullopt;
    return AddressPair{*l, *p};
}

bool validInterface(std::uint64_t luid, std::uint32_t index)
{
    return luid != 0 && index >= 1 && index <= kMaxInterfaceIndex;
}

// The unicast-interface pin equals the index and the socket is bound to the local address on a
// port other than 0.
bool pinned(SocketHandle socket, std::uint32_t local, std::uint32_t index)
{
    auto pin = sockets().unicastInterface(socket);
    if (!pin || *pin != index)
        return false;
    auto name = sockets().localName(socket);
    return name.error == 0 && name.ipv4 && name.endpoint.address == local && name.endpoint.port != 0;
}

std::int32_t checkSocket(SocketHandle socket, const char* local, const char* peer, std::uint32_t index,
                         std::uint16_t port)
{
    if (socket == kInvalidSocketHandle || index < 1 || index > kMaxInterfaceIndex)
        return 0;
    auto pair = addressPair(local, peer);
    if (!pair || !pinned(socket, pair->local, index))
        return 0;
    auto name = sockets().peerName(socket);
    if (name.error != 0 || !name.ipv4 || name.endpoint.address != pair->peer || name.endpoint.port == 0)
        return 0;
    return port == 0 || name.endpoint.port == port ? 1 : 0;
}

} // namespace

ScopedSocketExportSystem::ScopedSocketExportSystem(platform::NativeSockets* sockets,
                                                   platform::NetworkInformation* network)
    : previousSockets_(socketsOverride.exchange(sockets)), previousNetwork_(networkOverride.exchange(network))
{
}

ScopedSocketExportSystem::~ScopedSocketExportSystem()
{
    socketsOverride.store(previousSockets_);
    networkOverride.store(previousNetwork_);
}

} // namespace quenlo::host

// The exported C functions below stand outside the namespace; they name each helper they use, so
// nothing else of quenlo::host reaches the sources compiled after this one in a batch.
using quenlo::host::addressPair;
using quenlo::host::checkSocket;
using quenlo::host::findWifiRoute;
using quenlo::host::negatedError;
using quenlo::host::network;
using quenlo::host::pinned;
using quenlo::host::sockets;
using quenlo::host::validInterface;
using quenlo::host::wifiRouteMatches;
using quenlo::platform::kInvalidSocketHandle;

extern "C" QUENLO_EXPORT std::intptr_t qnl_socket_accept(std::intptr_t socket)
{
    try {
        int error = 0;
        auto accepted = sockets().accept(socket, &error);
        return accepted != kInvalidSocketHandle ? accepted : negatedError(error, 1);
    } catch (...) {
        return -1;
    }
}

extern "C" QUENLO_EXPORT std::int32_t qnl_socket_recv(std::intptr_t socket, char* buffer, std::int32_t length)
{
    try {
        // A negative length would reach the system as a huge size and let it write past the
        // caller's buffer.
        if (length < 0 || (buffer == nullptr && length > 0))
            return -quenlo::platform::kWsaFault;
        int error = 0;
        const int count = sockets().receive(socket, buffer, length, &error);
        return count >= 0 ? count : static_cast<std::int32_t>(negatedError(error, 1));
    } catch (...) {
        return -1;
    }
}

extern "C" QUENLO_EXPORT std::int32_t qnl_socket_send(std::intptr_t socket, const char* data, std::int32_t length)
{
    try {
        if (length < 0 || (data == nullptr && length > 0))
            return -quenlo::platform::kWsaFault;
        int error = 0;
        const int count = sockets().send(socket, data, length, &error);
        return count >= 0 ? count : static_cast<std::int32_t>(negatedError(error, 1));
    } catch (...) {
        return -1;
    }
}

extern "C" QUENLO_EXPORT std::int32_t qnl_file_wifi_route_v1(const char* local, const char* peer, std::uint64_t* luid,
                                                             std::uint32_t* index, std::int32_t* prefixLength)
{
    try {
        if (luid == nullptr || index == nullptr || prefixLength == nullptr)
            return 0;
        *luid = 0;
        *index = 0;
        *prefixLength = 0;
        auto pair = addressPair(local, peer);
        if (!pair)
            return 0;
        auto route = findWifiRoute(network(), pair->local, pair->peer);
        if (!route)
            return 0;
        *luid = route->luid;
        *index = route->index;
        *prefixLength = route->prefixLength;
        return 1;
    } catch (...) {
        return 0;
    }
}

extern "C" QUENLO_EXPORT std::int32_t qnl_file_wifi_prepare_v1(std::intptr_t socket, const char* local,
                                                               const char* peer, std::uint64_t luid,
                                                               std::uint32_t index)
{
    try {
        if (socket == kInvalidSocketHandle || !validInterface(luid, index))
            return 0;
        auto pair = addressPair(local, peer);
        if (!pair)
            return 0;
        auto& s = sockets();
        if (!s.isIpv4TcpStream(socket))
            return 0;
        if (s.localName(socket).error != quenlo::platform::kWsaInvalidArgument)
            return 0; // already bound (or not a socket)
        if (!wifiRouteMatches(network(), pair->local, pair->peer, luid, index))
            return 0;
        if (!s.setUnicastInterface(socket, index) || !s.setNoDelay(socket)
            || !s.bind(socket, {pair->local, 0}))
            return 0;
        return pinned(socket, pair->local, index) && wifiRouteMatches(network(), pair->local, pair->peer, luid, index)
            ? 1
            : 0;
    } catch (...) {
        return 0;
    }
}

extern "C" QUENLO_EXPORT std::intptr_t qnl_file_wifi_accept_v1(std::intptr_t listener, const char* local,
                                                               const char* peer, std::uint64_t luid,
                                                               std::uint32_t index)
{
    constexpr std::intptr_t denied = -quenlo::platform::kWsaAccessDenied;
    try {
        if (listener == kInvalidSocketHandle || !validInterface(luid, index))
            return denied;
        auto pair = addressPair(local, peer);
        if (!pair || !pinned(listener, pair->local, index))
            return denied;
        auto& s = sockets();
        int error = 0;
        const auto accepted = s.accept(listener, &error);
        if (accepted == kInvalidSocketHandle)
            return negatedError(error, quenlo::platform::kWsaInvalidArgument);
        bool ok = false;
        try {
            ok = s.setUnicastInterface(accepted, index) && s.setNoDelay(accepted)
                && checkSocket(accepted, local, peer, index, 0) == 1
                && wifiRouteMatches(network(), pair->local, pair->peer, luid, index);
        } catch (...) {
            ok = false;
        }
        if (ok)
            return accepted;
        s.close(accepted);
        return denied;
    } catch (...) {
        return denied;
    }
}

extern "C" QUENLO_EXPORT std::int32_t qnl_file_wifi_socket_v1(std::intptr_t socket, const char* local,
                                                              const char* peer, std::uint32_t index,
                                                              std::uint16_t port)
{
    try {
        return checkSocket(socket, local, peer, index, port);
    } catch (...) {
        return 0;
    }
}

extern "C" QUENLO_EXPORT std::int32_t qnl_file_wifi_connect_v1(std::intptr_t socket, const char* local,
                                                               const char* peer, std::uint64_t luid,
                                                               std::uint32_t index, std::uint16_t port)
{
    try {
        if (socket == kInvalidSocketHandle || !validInterface(luid, index) || port == 0)
            return -1;
        auto pair = addressPair(local, peer);
        if (!pair || !pinned(socket, pair->local, index)
            || !wifiRouteMatches(network(), pair->local, pair->peer, luid, index))
            return -1;
        auto& s = sockets();
        if (!s.setNonBlocking(socket))
            return -1;
        const int error = s.connect(socket, {pair->peer, port});
        if (error == quenlo::platform::kWsaWouldBlock || error == quenlo::platform::kWsaInProgress)
            return 0;
        if (error != 0)
            return -1;
        return checkSocket(socket, local, peer, index, port) == 1
                && wifiRouteMatches(network(), pair->local, pair->peer, luid, index)
            ? 1
            : -1;
    } catch (...) {
        return -1;
    }
}

extern "C" QUENLO_EXPORT std::int32_t qnl_file_wifi_connected_v1(std::intptr_t socket, const char* local,
                                                                 const char* peer, std::uint64_t luid,
                                                                 std::uint32_t index, std::uint16_t port)
{
    try {
        if (socket == kInvalidSocketHandle || !validInterface(luid, index) || port == 0)
            return -1;
        auto& s = sockets();
        const auto state = s.pollWritable(socket);
        if (state.error != 0)
            return -1;
        if (state.failed)
            return -1;
        if (!state.writable)
            return 0;
        auto pending = s.pendingError(socket);
        if (!pending || *pending != 0 || checkSocket(socket, local, peer, index, port) != 1)
            return -1;
        auto pair = addressPair(local, peer);
        return pair && wifiRouteMatches(network(), pair->local, pair->peer, luid, index) ? 1 : -1;
    } catch (...) {
        return -1;
    }
}
