// The host exports' socket calls on WinSock. The host program links ws2_32 itself.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#include "quenlo/platform/native_sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <ws2ipdef.h>

namespace quenlo::platform {

namespace {

SOCKET native(SocketHandle socket)
{
    return static_cast<SOCKET>(socket);
}

template <typename Query>
SocketName nameOf(SocketHandle socket, Query query)
{
    SocketName name;
    sockaddr_storage storage{};
    int length = sizeof storage;
    if (query(native(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        name.error = WSAGetLastError();
        if (name.error == 0)
            name.error = kWsaInvalidArgument;
        return name;
    }
    if (storage.ss_family == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
        name.ipv4 = true;
        name.endpoint.address = ntohl(in->sin_addr.s_addr);
        name.endpoint.port = ntohs(in->sin_port);
    }
    return name;
}

class WinsockNativeSockets final : public NativeSockets {
public:
    SocketHandle accept(SocketHandle listener, int* error) override
    {
        const SOCKET accepted = ::accept(native(listener), nullptr, nullptr);
        if (accepted == INVALID_SOCKET) {
            *error = WSAGetLastError();
            return kInvalidSocketHandle;
        }
        return static_cast<SocketHandle>(accepted);
    }

    int receive(SocketHandle socket, void* buffer, int length, int* error) override
    {
        const int count = ::recv(native(socket), static_cast<char*>(buffer), length, 0);
        if (count == SOCKET_ERROR) {
            *error = WSAGetLastError();
            return -1;
        }
        return count;
    }

    int send(SocketHandle socket, const void* data, int length, int* error) override
    {
        const int count = ::send(native(socket), static_cast<const char*>(data), length, 0);
        if (count == SOCKET_ERROR) {
            *error = WSAGetLastError();
            return -1;
        }
        return count;
    }

    bool isIpv4TcpStream(SocketHandle socket) override
    {
        // A socket has exactly one protocol record. The buffer holds exactly one: a larger one
        // is not always shrunk back to the record's size by the system, and a length check on it
        // would then refuse every socket.
        WSAPROTOCOL_INFOW info{};
        int length = sizeof info;
        if (::getsockopt(native(socket), SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &length) != 0)
            return false;
        return length == static_cast<int>(sizeof info) && info.iAddressFamily == AF_INET
            && info.iSocketType == SOCK_STREAM && info.iProtocol == IPPROTO_TCP;
    }

    SocketName localName(SocketHandle socket) override { return nameOf(socket, ::getsockname); }
    SocketName peerName(SocketHandle socket) override { return nameOf(socket, ::getpeername); }

    bool setUnicastInterface(SocketHandle socket, std::uint32_t index) override
    {
        // IPv4's unicast-interface option takes the index in network byte order.
        const DWORD value = htonl(index);
        return ::setsockopt(native(socket), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&value),
                            sizeof value)
            == 0;
    }

    std::optional<std::uint32_t> unicastInterface(SocketHandle socket) override
    {
        DWORD value = 0;
        int length = sizeof value;
        if (::getsockopt(native(socket), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<char*>(&value), &length) != 0
            || length != 4)
            return std::nullopt;
        return static_cast<std::uint32_t>(ntohl(value));
    }

    bool setNoDelay(SocketHandle socket) override
    {
        const BOOL on = TRUE;
        return ::setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on)
            == 0;
    }

    bool bind(SocketHandle socket, Ipv4Endpoint endpoint) override
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(endpoint.port);
        address.sin_addr.s_addr = htonl(endpoint.address);
        return ::bind(native(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    bool setNonBlocking(SocketHandle socket) override
    {
        u_long on = 1;
        return ::ioctlsocket(native(socket), FIONBIO, &on) == 0;
    }

    int connect(SocketHandle socket, Ipv4Endpoint endpoint) override
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(endpoint.port);
        address.sin_addr.s_addr = htonl(endpoint.address);
        if (::connect(native(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return 0;
        const int error = WSAGetLastError();
        return error != 0 ? error : kWsaInvalidArgument;
    }

    WritableState pollWritable(SocketHandle socket) override
    {
        WritableState state;
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(native(socket), &writable);
        FD_SET(native(socket), &failed);
        timeval zero{0, 0};
        const int ready = ::select(0, nullptr, &writable, &failed, &zero);
        if (ready == SOCKET_ERROR) {
            state.error = WSAGetLastError();
            if (state.error == 0)
                state.error = kWsaInvalidArgument;
            return state;
        }
        state.writable = FD_ISSET(native(socket), &writable) != 0;
        state.failed = FD_ISSET(native(socket), &failed) != 0;
        return state;
    }

    std::optional<int> pendingError(SocketHandle socket) override
    {
        int error = 0;
        int length = sizeof error;
        if (::getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
            return std::nullopt;
        return error;
    }

    void close(SocketHandle socket) override { ::closesocket(native(socket)); }
};

} // namespace

NativeSockets& systemNativeSockets()
{
    static WinsockNativeSockets sockets;
    return sockets;
}

} // namespace quenlo::platform
