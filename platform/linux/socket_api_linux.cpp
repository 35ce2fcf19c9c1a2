// The socket binding's library on Linux: BSD sockets for IPv4 and BlueZ RFCOMM sockets for
// Bluetooth, speaking WinSock's numbers and address layouts (see socket_api.h), and the host
// program's exports found with dlsym in the running process.
#include "quenlo/platform/socket_api.h"

#include "quenlo/platform/vjoy_driver.h"

#include "socket_fd.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace quenlo::platform {

namespace {

using linux_detail::fdOf;

std::uint16_t read16(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t read32(const std::uint8_t* at)
{
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8)
        | (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

void write32(std::uint8_t* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <typename Fn>
Fn hostExport(const char* name)
{
    auto* function = ownExport(name);
    if (function == nullptr)
        throw SocketFunctionMissing(name);
    return reinterpret_cast<Fn>(function);
}

class LinuxSocketApi final : public SocketApi {
public:
    int startup(std::uint16_t version) override { return version == kWinsockVersion22 ? 0 : -1; }
    void cleanup() override {}

    SocketHandle socket(int family, int type, int protocol) override
    {
        if (type != kSocketTypeStream)
            return kInvalidSocketHandle;
        int fd = -1;
        if (family == kSocketFamilyIpv4 && protocol == kSocketProtocolTcp)
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        else if (family == kSocketFamilyBluetooth && protocol == kSocketProtocolRfcomm)
            fd = ::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM);
        return fd < 0 ? kInvalidSocketHandle : fd;
    }

    int bind(SocketHandle socket, const std::uint8_t* address, int length) override
    {
        if (address == nullptr || length < 2)
            return -1;
        const auto family = read16(address);
        if (family == kSocketFamilyIpv4 && length >= kSockaddrIpv4Length) {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            std::memcpy(&in.sin_port, address + 2, 2);
            std::memcpy(&in.sin_addr.s_addr, address + 4, 4);
            return ::bind(fdOf(socket), reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0 ? 0 : -1;
        }
        if (family == kSocketFamilyBluetooth && length >= kSockaddrBluetoothLength) {
            sockaddr_rc rc{};
            rc.rc_family = AF_BLUETOOTH;
            // BTH_ADDR is a little-endian 64-bit number whose low six bytes are bdaddr_t's.
            std::memcpy(rc.rc_bdaddr.b, address + 2, 6);
            const std::uint32_t port = read32(address + 26);
            if (port != kRfcommAnyChannel && port > 30)
                return -1;
            rc.rc_channel = port == kRfcommAnyChannel ? 0 : static_cast<std::uint8_t>(port); // 0: the system picks
            return ::bind(fdOf(socket), reinterpret_cast<const sockaddr*>(&rc), sizeof rc) == 0 ? 0 : -1;
        }
        return -1;
    }

    int listen(SocketHandle socket, int backlog) override { return ::listen(fdOf(socket), backlog) == 0 ? 0 : -1; }

    int ioctl(SocketHandle socket, std::uint32_t command, std::uint32_t* value) override
    {
        if (command != kIoctlNonBlocking || value == nullptr)
            return -1;
        const int fd = fdOf(socket);
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0)
            return -1;
        const int wanted = *value != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        return ::fcntl(fd, F_SETFL, wanted) == 0 ? 0 : -1;
    }

    void closeSocket(SocketHandle socket) override
    {
        const int fd = fdOf(socket);
        if (fd >= 0)
            ::close(fd);
    }

    int getName(SocketHandle socket, std::uint8_t* address, int* length) override
    {
        if (address == nullptr || length == nullptr)
            return -1;
        sockaddr_storage storage{};
        socklen_t size = sizeof storage;
        if (::getsockname(fdOf(socket), reinterpret_cast<sockaddr*>(&storage), &size) != 0)
            return -1;
        if (storage.ss_family == AF_INET && *length >= kSockaddrIpv4Length) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
            std::memset(address, 0, kSockaddrIpv4Length);
            address[0] = kSocketFamilyIpv4;
            std::memcpy(address + 2, &in->sin_port, 2);
            std::memcpy(address + 4, &in->sin_addr.s_addr, 4);
            *length = kSockaddrIpv4Length;
            return 0;
        }
        if (storage.ss_family == AF_BLUETOOTH && *length >= kSockaddrBluetoothLength) {
            const auto* rc = reinterpret_cast<const sockaddr_rc*>(&storage);
            std::memset(address, 0, kSockaddrBluetoothLength);
            address[0] = static_cast<std::uint8_t>(kSocketFamilyBluetooth);
            std::memcpy(address + 2, rc->rc_bdaddr.b, 6);
            write32(address + 26, rc->rc_channel);
            *length = kSockaddrBluetoothLength;
            return 0;
        }
        return -1;
    }

    int setOption(SocketHandle socket, int level, int name, const std::uint32_t* value, int length) override
    {
        if (value == nullptr || length != 4)
            return -1;
        const int fd = fdOf(socket);
        if (level == kSocketLevelRfcomm && (name == kRfcommAuthenticate || name == kRfcommEncrypt)) {
            // Windows takes the two as separate switches; BlueZ keeps one link-mode mask.
            int mode = 0;
            socklen_t size = sizeof mode;
            if (::getsockopt(fd, SOL_RFCOMM, RFCOMM_LM, &mode, &size) != 0)
                return -1;
            const int bit = name == kRfcommAuthenticate ? RFCOMM_LM_AUTH : (RFCOMM_LM_AUTH | RFCOMM_LM_ENCRYPT);
            mode = *value != 0 ? (mode | bit) : (mode & ~bit);
            return ::setsockopt(fd, SOL_RFCOMM, RFCOMM_LM, &mode, sizeof mode) == 0 ? 0 : -1;
        }
        if (level == IPPROTO_TCP && name == TCP_NODELAY) {
            const int on = *value != 0 ? 1 : 0;
            return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : -1;
        }
        return -1;
    }

    // The three socket wrappers are bound on first use and kept; the Wi-Fi ones are looked up at
    // each use.
    SocketHandle accept(SocketHandle listener) override
    {
        if (accept_ == nullptr)
            accept_ = hostExport<AcceptFn>("qnl_socket_accept");
        return accept_(listener);
    }

    int receive(SocketHandle socket, std::uint8_t* buffer, int size) override
    {
        if (recv_ == nullptr)
            recv_ = hostExport<RecvFn>("qnl_socket_recv");
        return recv_(socket, reinterpret_cast<char*>(buffer), size);
    }

    int send(SocketHandle socket, const std::uint8_t* data, int length) override
    {
        if (send_ == nullptr)
            send_ = hostExport<SendFn>("qnl_socket_send");
        return send_(socket, reinterpret_cast<const char*>(data), length);
    }

    int fileWifiPrepare(SocketHandle socket, const char* local, const char* peer, std::uint64_t luid,
                        std::uint32_t index) override
    {
        using Fn = std::int32_t (*)(std::intptr_t, const char*, const char*, std::uint64_t, std::uint32_t);
        return hostExport<Fn>("qnl_file_wifi_prepare_v1")(socket, local, peer, luid, index);
    }

    SocketHandle fileWifiAccept(SocketHandle listener, const char* local, const char* peer, std::uint64_t luid,
                                std::uint32_t index) override
    {
        using Fn = std::intptr_t (*)(std::intptr_t, const char*, const char*, std::uint64_t, std::uint32_t);
        return hostExport<Fn>("qnl_file_wifi_accept_v1")(listener, local, peer, luid, index);
    }

    int fileWifiSocket(SocketHandle socket, const char* local, const char* peer, std::uint32_t index,
                       std::uint16_t port) override
    {
        using Fn = std::int32_t (*)(std::intptr_t, const char*, const char*, std::uint32_t, std::uint16_t);
        return hostExport<Fn>("qnl_file_wifi_socket_v1")(socket, local, peer, index, port);
    }

private:
    using AcceptFn = std::intptr_t (*)(std::intptr_t);
    using RecvFn = std::int32_t (*)(std::intptr_t, char*, std::int32_t);
    using SendFn = std::int32_t (*)(std::intptr_t, const char*, std::int32_t);
    AcceptFn accept_ = nullptr;
    RecvFn recv_ = nullptr;
    SendFn send_ = nullptr;
};

} // namespace

std::unique_ptr<SocketApi> openSocketApi()
{
    return std::make_unique<LinuxSocketApi>();
}

} // namespace quenlo::platform
