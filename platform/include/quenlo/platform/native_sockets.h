#pragma once
// The socket calls behind the host program's socket exports, in WinSock terms: handles are
// pointer-sized integers (-1 is the invalid socket) and failures carry WinSock error numbers
// (10035 would block, 10036 in progress, 10022 invalid argument, ...), so the exports answer the
// same numbers on every system. Windows serves it with WinSock; Linux with BSD sockets (errno
// mapped to the WinSock numbers, MSG_NOSIGNAL on every send, SO_BINDTOIFINDEX for the
// unicast-interface pin).
#include <cstdint>
#include <optional>

namespace quenlo::platform {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocketHandle = -1;

// WinSock error numbers that callers branch on.
inline constexpr int kWsaInterrupted = 10004;
inline constexpr int kWsaBadHandle = 10009;
inline constexpr int kWsaAccessDenied = 10013;
inline constexpr int kWsaFault = 10014;
inline constexpr int kWsaInvalidArgument = 10022;
inline constexpr int kWsaWouldBlock = 10035;
inline constexpr int kWsaInProgress = 10036;
inline constexpr int kWsaAlready = 10037;
inline constexpr int kWsaNotSocket = 10038;
inline constexpr int kWsaConnectionAborted = 10053;
inline constexpr int kWsaConnectionReset = 10054;
inline constexpr int kWsaNotConnected = 10057;
inline constexpr int kWsaShutdown = 10058;
inline constexpr int kWsaTimedOut = 10060;
inline constexpr int kWsaConnectionRefused = 10061;

struct Ipv4Endpoint {
    std::uint32_t address = 0; // host byte order
    std::uint16_t port = 0;
};

// The outcome of asking a socket for one of its addresses.
struct SocketName {
    int error = 0;     // 0, or the WinSock error (10022 for a socket that is not bound)
    bool ipv4 = false; // the address is an IPv4 one
    Ipv4Endpoint endpoint;
};

struct WritableState {
    int error = 0;        // the wait itself failed
    bool writable = false;
    bool failed = false;  // the socket is in the error set
};

class NativeSockets {
public:
    virtual ~NativeSockets() = default;

    // The system accept without the peer address. The new handle, or -1 with *error set.
    virtual SocketHandle accept(SocketHandle listener, int* error) = 0;
    // recv / send with no flags (send never raises a signal). The count, or -1 with *error set.
    virtual int receive(SocketHandle socket, void* buffer, int length, int* error) = 0;
    virtual int send(SocketHandle socket, const void* data, int length, int* error) = 0;

    // Exactly one protocol record saying IPv4, stream and TCP.
    virtual bool isIpv4TcpStream(SocketHandle socket) = 0;
    virtual SocketName localName(SocketHandle socket) = 0;
    virtual SocketName peerName(SocketHandle socket) = 0;

    // Pins unicast traffic to the interface (index in host order).
    virtual bool setUnicastInterface(SocketHandle socket, std::uint32_t index) = 0;
    // The pin read back (exactly 4 bytes), or nothing.
    virtual std::optional<std::uint32_t> unicastInterface(SocketHandle socket) = 0;
    virtual bool setNoDelay(SocketHandle socket) = 0;
    virtual bool bind(SocketHandle socket, Ipv4Endpoint endpoint) = 0;
    virtual bool setNonBlocking(SocketHandle socket) = 0;
    // 0 when connected at once, else the WinSock error (10035 or 10036 while under way).
    virtual int connect(SocketHandle socket, Ipv4Endpoint endpoint) = 0;
    // Whether the socket is writable or failed, without waiting.
    virtual WritableState pollWritable(SocketHandle socket) = 0;
    // The socket's pending error (0 when none), or nothing when it cannot be read.
    virtual std::optional<int> pendingError(SocketHandle socket) = 0;
    virtual void close(SocketHandle socket) = 0;
};

// The system's sockets. Keeps no state; safe from any thread.
NativeSockets& systemNativeSockets();

} // namespace quenlo::platform
