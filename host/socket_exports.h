#pragma once
// The socket and Wi-Fi route exports of the host program. The application finds them by name in
// its own process and calls them on sockets it created itself: three thin wrappers for accept,
// receive and send that turn failures into negated WinSock error numbers (-10035: nothing ready),
// and six functions that pin a file-transfer TCP socket to one Wi-Fi interface and keep checking
// that pin. Every text and buffer belongs to the caller; nothing is allocated for it, nothing is
// thrown across, no state is kept (any thread may call, several at once).
//
// Address texts are zero-terminated canonical dotted IPv4 ("192.168.1.5"; "192.168.001.5" is
// refused) of a private range: 10/8, 172.16/12, 192.168/16, 169.254/16.
#include "quenlo/platform/native_sockets.h"
#include "quenlo/platform/network_information.h"

#include <cstdint>

#ifndef QUENLO_EXPORT
#if defined(_WIN32)
#define QUENLO_EXPORT __declspec(dllexport)
#else
#define QUENLO_EXPORT __attribute__((visibility("default")))
#endif
#endif

extern "C" {

// accept without the peer address: the new socket, or minus the WinSock error (-1 when none).
QUENLO_EXPORT std::intptr_t qnl_socket_accept(std::intptr_t socket);
// recv / send with no flags: the count (0 = orderly close), or minus the WinSock error.
QUENLO_EXPORT std::int32_t qnl_socket_recv(std::intptr_t socket, char* buffer, std::int32_t length);
QUENLO_EXPORT std::int32_t qnl_socket_send(std::intptr_t socket, const char* data, std::int32_t length);

// 1 and the LUID, interface index and prefix length when a direct Wi-Fi route joins the two
// addresses; else 0 with the outputs zeroed.
QUENLO_EXPORT std::int32_t qnl_file_wifi_route_v1(const char* local, const char* peer, std::uint64_t* luid,
                                                  std::uint32_t* index, std::int32_t* prefixLength);
// Pins a new, unbound IPv4 TCP socket to the interface and binds it to the local address: 1, or 0
// with nothing bound. The socket is never closed here.
QUENLO_EXPORT std::int32_t qnl_file_wifi_prepare_v1(std::intptr_t socket, const char* local, const char* peer,
                                                    std::uint64_t luid, std::uint32_t index);
// Accepts one connection on a prepared listener: the socket, or -10013 when an argument, the
// listener or the accepted connection fails its checks (the connection is then closed), or minus
// the accept's WinSock error (-10035 when nothing is pending).
QUENLO_EXPORT std::intptr_t qnl_file_wifi_accept_v1(std::intptr_t listener, const char* local, const char* peer,
                                                    std::uint64_t luid, std::uint32_t index);
// 1 when the socket is pinned, bound to the local address and connected to the peer (on `port`
// unless it is 0), else 0.
QUENLO_EXPORT std::int32_t qnl_file_wifi_socket_v1(std::intptr_t socket, const char* local, const char* peer,
                                                   std::uint32_t index, std::uint16_t port);
// Outgoing connection over the pinned route: 1 connected and checked, 0 under way, -1 failure.
QUENLO_EXPORT std::int32_t qnl_file_wifi_connect_v1(std::intptr_t socket, const char* local, const char* peer,
                                                    std::uint64_t luid, std::uint32_t index, std::uint16_t port);
// The outcome of a connect under way, without waiting: 0 pending, 1 connected and checked, -1 failure.
QUENLO_EXPORT std::int32_t qnl_file_wifi_connected_v1(std::intptr_t socket, const char* local, const char* peer,
                                                      std::uint64_t luid, std::uint32_t index, std::uint16_t port);
}

namespace quenlo::host {

// Test seams: the exports use the system's sockets and network unless replaced here. Restores
// the previous ones when destroyed.
class ScopedSocketExportSystem {
public:
    ScopedSocketExportSystem(platform::NativeSockets* sockets, platform::NetworkInformation* network);
    ~ScopedSocketExportSystem();
    ScopedSocketExportSystem(const ScopedSocketExportSystem&) = delete;
    ScopedSocketExportSystem& operator=(const ScopedSocketExportSystem&) = delete;

private:
    platform::NativeSockets* previousSockets_;
    platform::NetworkInformation* previousNetwork_;
};

} // namespace quenlo::host
