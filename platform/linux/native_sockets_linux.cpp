#include "quenlo/platform/native_sockets.h"

#include "socket_fd.h"
#include "winsock_errno.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace quenlo::platform {

namespace {

using linux_detail::fdOf;
using linux_detail::lastWinsockError;

int intOption(int fd, int level, int name, bool* ok)
{
    int value = 0;
    socklen_t length = sizeof value;
    *ok = ::getsockopt(fd, level, name, &value, &length) == 0 && length == sizeof value;
    return value;
}

template <typename Query>
SocketName nameOf(SocketHandle socket, Query query, bool unboundIsInvalid)
{
    SocketName name;
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (query(fdOf(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        name.error = lastWinsockError();
        if (name.error == 0)
            name.error = kWsaInvalidArgument;
        return name;
    }
    if (storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
        name.ipv4 = true;
        name.endpoint.address = ntohl(in->sin_addr.s_addr);
        name.endpoint.port = ntohs(in->sin_port);
        // WinSock refuses the name of a socket that was never bound; Linux answers 0.0.0.0:0.
        if (unboundIsInvalid && name.endpoint.address == 0 && name.endpoint.port == 0)
            return SocketName{kWsaInvalidArgument, false, {}};
    }
    return name;
}

class LinuxNativeSockets final : public NativeSockets {
public:
    SocketHandle accept(SocketHandle listener, int* error) override
    {
        const int fd = ::accept4(fdOf(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            *error = lastWinsockError();
            return kInvalidSocketHandle;
        }
        return fd;
    }

    int receive(SocketHandle socket, void* buffer, int length, int* error) override
    {
        const auto count = ::recv(fdOf(socket), buffer, static_cast<size_t>(length), 0);
        if (count < 0) {
            *error = lastWinsockError();
            return -1;
        }
        return static_cast<int>(count);
    }

    int send(SocketHandle socket, const void* data, int length, int* error) override
    {
        const auto count = ::send(fdOf(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (count < 0) {
            *error = lastWinsockError();
            return -1;
        }
        return static_cast<int>(count);
    }

    bool isIpv4TcpStream(SocketHandle socket) override
    {
        const int fd = fdOf(socket);
        bool ok1 = false, ok2 = false, ok3 = false;
        const int domain = intOption(fd, SOL_SOCKET, SO_DOMAIN, &ok1);
        const int type = intOption(fd, SOL_SOCKET, SO_TYPE, &ok2);
        const int protocol = intOption(fd, SOL_SOCKET, SO_PROTOCOL, &ok3);
        return ok1 && ok2 && ok3 && domain == AF_INET && type == SOCK_STREAM && protocol == IPPROTO_TCP;
    }

    SocketName localName(SocketHandle socket) override { return nameOf(socket, ::getsockname, true); }
    SocketName peerName(SocketHandle socket) override { return nameOf(socket, ::getpeername, false); }

    bool setUnicastInterface(SocketHandle socket, std::uint32_t index) override
    {
        // An accepted socket inherits its listener's pin; setting it again needs privileges that
        // a desktop user lacks, so an equal pin counts as set.
        auto current = unicastInterface(socket);
        if (current && *current == index)
            return true;
        const int value = static_cast<int>(index);
        return ::setsockopt(fdOf(socket), SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) == 0;
    }

    std::optional<std::uint32_t> unicastInterface(SocketHandle socket) override
    {
        bool ok = false;
        const int value = intOption(fdOf(socket), SOL_SOCKET, SO_BINDTOIFINDEX, &ok);
        if (!ok || value < 0)
            return std::nullopt;
        return static_cast<std::uint32_t>(value);
    }

    bool setNoDelay(SocketHandle socket) override
    {
        const int on = 1;
        return ::setsockopt(fdOf(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
    }

    bool bind(SocketHandle socket, Ipv4Endpoint endpoint) override
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(endpoint.port);
        address.sin_addr.s_addr = htonl(endpoint.address);
        return ::bind(fdOf(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    bool setNonBlocking(SocketHandle socket) override
    {
        const int fd = fdOf(socket);
        const int flags = ::fcntl(fd, F_GETFL);
        return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    }

    int connect(SocketHandle socket, Ipv4Endpoint endpoint) override
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(endpoint.port);
        address.sin_addr.s_addr = htonl(endpoint.address);
        if (::connect(fdOf(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return 0;
        const int error = lastWinsockError();
        return error != 0 ? error : kWsaInvalidArgument;
    }

    WritableState pollWritable(SocketHandle socket) override
    {
        WritableState state;
        pollfd entry{fdOf(socket), POLLOUT, 0};
        const int ready = ::poll(&entry, 1, 0);
        if (ready < 0) {
            state.error = lastWinsockError();
            if (state.error == 0)
                state.error = kWsaInvalidArgument;
            return state;
        }
        if (ready == 0)
            return state;
        state.failed = (entry.revents & (POLLERR | POLLNVAL)) != 0;
        state.writable = (entry.revents & POLLOUT) != 0;
        return state;
    }

    std::optional<int> pendingError(SocketHandle socket) override
    {
        bool ok = false;
        const int error = intOption(fdOf(socket), SOL_SOCKET, SO_ERROR, &ok);
        if (!ok)
            return std::nullopt;
        return error == 0 ? 0 : (linux_detail::winsockError(error) != 0 ? linux_detail::winsockError(error) : -1);
    }

    void close(SocketHandle socket) override
    {
        const int fd = fdOf(socket);
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

NativeSockets& systemNativeSockets()
{
    static LinuxNativeSockets sockets;
    return sockets;
}

} // namespace quenlo::platform
