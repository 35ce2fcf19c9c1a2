#pragma once
// The socket functions that the application's socket binding (WindowsSocketApi) calls: the
// Windows socket library's own ("ws2_32.dll", opened by name at run time), and the host program's
// socket exports found by name in the running process. The calls keep WinSock's conventions
// everywhere: families 2 (IPv4) and 32 (Bluetooth), stream type 1, protocols 6 (TCP) and 3
// (RFCOMM), FIONBIO, the RFCOMM security options, the SOCKADDR_IN (16 bytes) and SOCKADDR_BTH
// (30 bytes, little-endian) layouts, results 0 or -1, and negated WinSock error numbers from the
// host exports. On Linux the library part is served by BSD and BlueZ sockets that speak these
// conventions.
//
// An instance belongs to one thread. A function that cannot be found makes the call that needs it
// throw SocketFunctionMissing.
#include "quenlo/platform/native_sockets.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace quenlo::platform {

class SocketFunctionMissing : public std::runtime_error {
public:
    explicit SocketFunctionMissing(const std::string& name) : std::runtime_error("socket_function_missing:" + name) {}
};

// WinSock numbers the binding uses.
inline constexpr int kSocketFamilyIpv4 = 2;
inline constexpr int kSocketFamilyBluetooth = 32;     // AF_BTH
inline constexpr int kSocketTypeStream = 1;
inline constexpr int kSocketProtocolTcp = 6;
inline constexpr int kSocketProtocolRfcomm = 3;       // BTHPROTO_RFCOMM
inline constexpr std::uint32_t kIoctlNonBlocking = 0x8004667E; // FIONBIO
inline constexpr int kSocketLevelRfcomm = 3;          // SOL_RFCOMM
inline constexpr int kRfcommAuthenticate = static_cast<int>(0x80000001); // SO_BTH_AUTHENTICATE
inline constexpr int kRfcommEncrypt = 2;              // SO_BTH_ENCRYPT
inline constexpr std::uint32_t kRfcommAnyChannel = 0xFFFFFFFF;
inline constexpr int kSockaddrIpv4Length = 16;
inline constexpr int kSockaddrBluetoothLength = 30;
inline constexpr std::uint16_t kWinsockVersion22 = 0x0202;

class SocketApi {
public:
    virtual ~SocketApi() = default;

    // "ws2_32.dll"
    virtual int startup(std::uint16_t version) = 0; // WSAStartup: 0 when started
    virtual void cleanup() = 0;                     // WSACleanup
    virtual SocketHandle socket(int family, int type, int protocol) = 0; // -1 on failure
    virtual int bind(SocketHandle socket, const std::uint8_t* address, int length) = 0;
    virtual int listen(SocketHandle socket, int backlog) = 0;
    virtual int ioctl(SocketHandle socket, std::uint32_t command, std::uint32_t* value) = 0;
    virtual void closeSocket(SocketHandle socket) = 0;
    virtual int getName(SocketHandle socket, std::uint8_t* address, int* length) = 0;
    virtual int setOption(SocketHandle socket, int level, int name, const std::uint32_t* value, int length) = 0;

    // The host program's exports (see host/socket_exports.h).
    virtual SocketHandle accept(SocketHandle listener) = 0;                          // qnl_socket_accept
    virtual int receive(SocketHandle socket, std::uint8_t* buffer, int size) = 0;    // qnl_socket_recv
    virtual int send(SocketHandle socket, const std::uint8_t* data, int length) = 0; // qnl_socket_send
    virtual int fileWifiPrepare(SocketHandle socket, const char* local, const char* peer, std::uint64_t luid,
                                std::uint32_t index) = 0;
    virtual SocketHandle fileWifiAccept(SocketHandle listener, const char* local, const char* peer,
                                        std::uint64_t luid, std::uint32_t index) = 0;
    virtual int fileWifiSocket(SocketHandle socket, const char* local, const char* peer, std::uint32_t index,
                               std::uint16_t port) = 0;
};

// The system's socket library with the running program's exports; nullptr when the library
// cannot be opened.
std::unique_ptr<SocketApi> openSocketApi();

} // namespace quenlo::platform
