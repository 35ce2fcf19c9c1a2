// The socket binding's library and the host program's socket exports on WinSock itself, over
// loopback: would-block, orderly close, reset and the error numbers the application branches on.
#include "support/win32_test_support.h"

#include "socket_exports.h"

#include "fakes/fake_network_information.h"
#include "quenlo/platform/native_sockets.h"
#include "quenlo/platform/socket_api.h"
#include "quenlo/platform/socket_options.h"
#include "quenlo/platform/socket_shutdown.h"
#include "quenlo/platform/vjoy_driver.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace quenlo::platform {
namespace {

using AcceptFn = std::intptr_t (*)(std::intptr_t);
using RecvFn = std::int32_t (*)(std::intptr_t, char*, std::int32_t);
using SendFn = std::int32_t (*)(std::intptr_t, const char*, std::int32_t);

class WinsockEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }
};
const auto* const winsock = ::testing::AddGlobalTestEnvironment(new WinsockEnvironment);

class Socket {
public:
    explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
    explicit Socket(std::intptr_t s) : s_(static_cast<SOCKET>(s)) {}
    ~Socket() { reset(); }
    Socket(Socket&& other) noexcept : s_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    SOCKET get() const { return s_; }
    std::intptr_t handle() const { return static_cast<std::intptr_t>(s_); }
    bool valid() const { return s_ != INVALID_SOCKET; }
    SOCKET release()
    {
        const SOCKET s = s_;
        s_ = INVALID_SOCKET;
        return s;
    }
    void reset(SOCKET s = INVALID_SOCKET)
    {
        if (s_ != INVALID_SOCKET)
            closesocket(s_);
        s_ = s;
    }

private:
    SOCKET s_;
};

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

Socket loopbackListener(std::uint16_t* port)
{
    Socket listener(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    auto address = loopback(0);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    int length = sizeof address;
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    *port = ntohs(address.sin_port);
    return listener;
}

Socket connectTo(std::uint16_t port)
{
    Socket client(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    auto address = loopback(port);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return client;
}

void setNonBlocking(const Socket& s)
{
    u_long on = 1;
    ASSERT_EQ(ioctlsocket(s.get(), FIONBIO, &on), 0);
}

void abortOnClose(const Socket& s)
{
    linger abort{1, 0};
    ASSERT_EQ(setsockopt(s.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort), 0);
}

// Repeats a non-blocking call while it answers would-block (at most ~5 s).
template <typename Call>
auto untilReady(Call call)
{
    auto result = call();
    for (int i = 0; i < 500 && result == -kWsaWouldBlock; ++i) {
        Sleep(10);
        result = call();
    }
    return result;
}

struct Exports {
    AcceptFn accept = reinterpret_cast<AcceptFn>(ownExport("qnl_socket_accept"));
    RecvFn recv = reinterpret_cast<RecvFn>(ownExport("qnl_socket_recv"));
    SendFn send = reinterpret_cast<SendFn>(ownExport("qnl_socket_send"));
};

TEST(WinsockExports, AllNineAreFoundByNameInTheRunningProgram)
{
    for (const char* name : {"qnl_socket_accept", "qnl_socket_recv", "qnl_socket_send", "qnl_file_wifi_route_v1",
                             "qnl_file_wifi_prepare_v1", "qnl_file_wifi_accept_v1", "qnl_file_wifi_socket_v1",
                             "qnl_file_wifi_connect_v1", "qnl_file_wifi_connected_v1"})
        EXPECT_NE(ownExport(name), nullptr) << name;
    EXPECT_EQ(ownExport("qnl_no_such_export"), nullptr);
    EXPECT_EQ(ownExport(nullptr), nullptr);
}

TEST(WinsockExports, AcceptReportsNothingPendingAsWouldBlockThenAccepts)
{
    Exports exports;
    std::uint16_t port = 0;
    auto listener = loopbackListener(&port);
    setNonBlocking(listener);
    EXPECT_EQ(exports.accept(listener.handle()), -kWsaWouldBlock);
    auto client = connectTo(port);
    Socket accepted(untilReady([&] { return exports.accept(listener.handle()); }));
    EXPECT_TRUE(accepted.valid());
    EXPECT_GE(accepted.handle(), 0);
    EXPECT_EQ(exports.accept(-1), -kWsaNotSocket);
    client.reset();
}

TEST(WinsockExports, ReceiveGivesDataWouldBlockAndOrderlyClose)
{
    Exports exports;
    std::uint16_t port = 0;
    auto listener = loopbackListener(&port);
    auto client = connectTo(port);
    Socket server(exports.accept(listener.handle()));
    ASSERT_TRUE(server.valid());
    setNonBlocking(server);

    char buffer[64];
    EXPECT_EQ(exports.recv(server.handle(), buffer, sizeof buffer), -kWsaWouldBlock);
    EXPECT_EQ(exports.send(client.handle(), "hello", 5), 5);
    ASSERT_EQ(untilReady([&] { return exports.recv(server.handle(), buffer, sizeof buffer); }), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    // Orderly close: 0, and again 0.
    client.reset();
    EXPECT_EQ(untilReady([&] { return exports.recv(server.handle(), buffer, sizeof buffer); }), 0);
    EXPECT_EQ(exports.recv(server.handle(), buffer, sizeof buffer), 0);

    // Data sent after the peer's close is answered with a reset: a later send fails with minus
    // the reset (or abort) error. The receive side of a reset is the next test's.
    std::int32_t sent = 0;
    for (int i = 0; i < 50 && sent >= 0; ++i) {
        sent = exports.send(server.handle(), "late", 4);
        Sleep(5);
    }
    EXPECT_TRUE(sent == -kWsaConnectionReset || sent == -kWsaConnectionAborted) << sent;
}

// closesocket after SO_LINGER {1, 0} is an abortive close: Windows resets the connection and the
// peer's receive fails with WSAECONNRESET.
TEST(WinsockExports, AbortiveCloseIsAResetForThePeer)
{
    QUENLO_WINDOWS_ONLY("closesocket with SO_LINGER {1, 0} closes gracefully; the peer reads 0, not a reset");
    Exports exports;
    std::uint16_t port = 0;
    auto listener = loopbackListener(&port);
    auto client = connectTo(port);
    Socket server(exports.accept(listener.handle()));
    ASSERT_TRUE(server.valid());
    setNonBlocking(server);
    abortOnClose(client);
    client.reset();
    char buffer[8];
    EXPECT_EQ(untilReady([&] { return exports.recv(server.handle(), buffer, sizeof buffer); }), -kWsaConnectionReset);
}

TEST(WinsockExports, ErrorNumbersOfMisuse)
{
    Exports exports;
    char buffer[4];
    // Not a socket.
    EXPECT_EQ(exports.recv(-1, buffer, sizeof buffer), -kWsaNotSocket);
    EXPECT_EQ(exports.send(-1, buffer, sizeof buffer), -kWsaNotSocket);
    // Negative lengths and null buffers never reach the system.
    std::uint16_t port = 0;
    auto listener = loopbackListener(&port);
    auto client = connectTo(port);
    EXPECT_EQ(exports.recv(client.handle(), buffer, -1), -kWsaFault);
    EXPECT_EQ(exports.send(client.handle(), buffer, -1), -kWsaFault);
    EXPECT_EQ(exports.recv(client.handle(), nullptr, 4), -kWsaFault);
    // Not connected.
    Socket fresh(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    EXPECT_EQ(exports.recv(fresh.handle(), buffer, sizeof buffer), -kWsaNotConnected);
    // Accept on a socket that does not listen.
    EXPECT_EQ(exports.accept(fresh.handle()), -kWsaInvalidArgument);
    // After shutting down sending.
    ASSERT_TRUE(shutdownSocketSend(client.handle()));
    EXPECT_EQ(exports.send(client.handle(), "x", 1), -kWsaShutdown);
}

// send on a TCP socket that never connected fails with WSAENOTCONN.
TEST(WinsockExports, SendOnAnUnconnectedSocketIsNotConnected)
{
    QUENLO_WINDOWS_ONLY("send on an unconnected TCP socket fails with WSAECONNRESET (10054)");
    Exports exports;
    Socket fresh(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    EXPECT_EQ(exports.send(fresh.handle(), "x", 1), -kWsaNotConnected);
}

// The binding's library part: "ws2_32.dll" opened by name and its functions bound on first use,
// the exports found in this program.
TEST(WinsockSocketApi, ListensAcceptsAndTalksThroughTheBinding)
{
    auto api = openSocketApi();
    ASSERT_NE(api, nullptr);
    ASSERT_EQ(api->startup(kWinsockVersion22), 0);
    const SocketHandle listener = api->socket(kSocketFamilyIpv4, kSocketTypeStream, kSocketProtocolTcp);
    ASSERT_NE(listener, kInvalidSocketHandle);
    auto address = loopback(0);
    ASSERT_EQ(sizeof address, static_cast<std::size_t>(kSockaddrIpv4Length));
    EXPECT_EQ(api->bind(listener, reinterpret_cast<const std::uint8_t*>(&address), kSockaddrIpv4Length), 0);
    EXPECT_EQ(api->listen(listener, 4), 0);
    std::uint32_t on = 1;
    EXPECT_EQ(api->ioctl(listener, kIoctlNonBlocking, &on), 0);
    sockaddr_in bound{};
    int length = sizeof bound;
    ASSERT_EQ(api->getName(listener, reinterpret_cast<std::uint8_t*>(&bound), &length), 0);
    EXPECT_EQ(length, kSockaddrIpv4Length);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
    ASSERT_NE(bound.sin_port, 0);

    EXPECT_EQ(api->accept(listener), -kWsaWouldBlock);
    auto client = connectTo(ntohs(bound.sin_port));
    const SocketHandle server = untilReady([&] { return api->accept(listener); });
    ASSERT_GE(server, 0);
    EXPECT_EQ(api->send(server, reinterpret_cast<const std::uint8_t*>("ping"), 4), 4);
    char got[8] = {};
    EXPECT_EQ(::recv(client.get(), got, sizeof got, 0), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    ASSERT_EQ(::send(client.get(), "pong", 4, 0), 4);
    std::uint8_t buffer[8] = {};
    EXPECT_EQ(api->receive(server, buffer, sizeof buffer), 4); // blocking: the accepted socket is its own
    EXPECT_EQ(std::memcmp(buffer, "pong", 4), 0);

    // An RFCOMM security option on a TCP socket is refused, not ignored.
    const std::uint32_t yes = 1;
    EXPECT_NE(api->setOption(server, kSocketLevelRfcomm, kRfcommEncrypt, &yes, sizeof yes), 0);
    // A bad address length is refused.
    const SocketHandle other = api->socket(kSocketFamilyIpv4, kSocketTypeStream, kSocketProtocolTcp);
    EXPECT_NE(api->bind(other, reinterpret_cast<const std::uint8_t*>(&address), 8), 0);
    EXPECT_EQ(WSAGetLastError(), kWsaFault);
    api->closeSocket(other);
    api->closeSocket(server);
    api->closeSocket(listener);
    api->cleanup();
}

TEST(WinsockNativeSockets, ProtocolRecordNamesAndErrorsOfRealSockets)
{
    auto& sockets = systemNativeSockets();
    Socket tcp(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    Socket udp(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    Socket v6(::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP));
    EXPECT_TRUE(sockets.isIpv4TcpStream(tcp.handle()));
    EXPECT_FALSE(sockets.isIpv4TcpStream(udp.handle()));
    if (v6.valid()) {
        EXPECT_FALSE(sockets.isIpv4TcpStream(v6.handle()));
    }
    EXPECT_FALSE(sockets.isIpv4TcpStream(-1));

    // getsockname of an unbound socket: WSAEINVAL, the export's "not yet bound" signal.
    EXPECT_EQ(sockets.localName(tcp.handle()).error, kWsaInvalidArgument);
    EXPECT_EQ(sockets.peerName(tcp.handle()).error, kWsaNotConnected);
    EXPECT_EQ(sockets.localName(-1).error, kWsaNotSocket);
    ASSERT_TRUE(sockets.bind(tcp.handle(), {INADDR_LOOPBACK, 0}));
    const auto name = sockets.localName(tcp.handle());
    EXPECT_EQ(name.error, 0);
    EXPECT_TRUE(name.ipv4);
    EXPECT_EQ(name.endpoint.address, INADDR_LOOPBACK);
    EXPECT_NE(name.endpoint.port, 0);
    EXPECT_FALSE(sockets.bind(tcp.handle(), {INADDR_LOOPBACK, 0})) << "bound twice";
    EXPECT_TRUE(sockets.setNoDelay(tcp.handle()));
    BOOL noDelay = FALSE;
    int length = sizeof noDelay;
    ASSERT_EQ(getsockopt(tcp.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&noDelay), &length), 0);
    EXPECT_TRUE(noDelay);

    // The IPv4 time-to-live of a socket, read back.
    EXPECT_TRUE(setUnicastTtl(udp.handle(), 7));
    DWORD ttl = 0;
    length = sizeof ttl;
    ASSERT_EQ(getsockopt(udp.get(), IPPROTO_IP, IP_TTL, reinterpret_cast<char*>(&ttl), &length), 0);
    EXPECT_EQ(ttl, 7u);
    EXPECT_FALSE(setUnicastTtl(-1, 7));
    EXPECT_FALSE(shutdownSocketSend(-1));
}

// The loopback interface's index (IP Helper), for the unicast-interface pin; 0 when there is none,
// with what GetAdaptersAddresses answered.
std::uint32_t loopbackIndex(ULONG& result)
{
    // The first loopback adapter GetAdaptersAddresses lists.
    ULONG size = 16384;
    std::vector<unsigned char> buffer(size);
    result = GetAdaptersAddresses(AF_INET, 0, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (result != NO_ERROR)
        return 0;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next)
        if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
            return a->IfIndex;
    return 0;
}

TEST(WinsockNativeSockets, UnicastInterfacePinIsReadBackInHostOrder)
{
    auto& sockets = systemNativeSockets();
    ULONG listed = 0;
    const std::uint32_t index = loopbackIndex(listed);
    ASSERT_NE(index, 0u) << "no loopback adapter; GetAdaptersAddresses answered " << listed;
    Socket tcp(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_TRUE(sockets.setUnicastInterface(tcp.handle(), index));
    EXPECT_EQ(sockets.unicastInterface(tcp.handle()), index);
    // What the system holds is the index in network byte order, as Windows documents the option.
    DWORD raw = 0;
    int length = sizeof raw;
    ASSERT_EQ(getsockopt(tcp.get(), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<char*>(&raw), &length), 0);
    EXPECT_EQ(raw, htonl(index));
    EXPECT_EQ(sockets.unicastInterface(-1), std::nullopt);
}

TEST(WinsockNativeSockets, NonBlockingConnectIsUnderWayThenWritableOrFailed)
{
    auto& sockets = systemNativeSockets();
    std::uint16_t port = 0;
    auto listener = loopbackListener(&port);
    Socket client(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_TRUE(sockets.setNonBlocking(client.handle()));
    const int started = sockets.connect(client.handle(), {INADDR_LOOPBACK, port});
    EXPECT_TRUE(started == 0 || started == kWsaWouldBlock) << started;
    WritableState state;
    for (int i = 0; i < 500 && !state.writable && !state.failed; ++i) {
        state = sockets.pollWritable(client.handle());
        Sleep(10);
    }
    EXPECT_EQ(state.error, 0);
    EXPECT_TRUE(state.writable);
    EXPECT_FALSE(state.failed);
    EXPECT_EQ(sockets.pendingError(client.handle()), 0);
    const auto peer = sockets.peerName(client.handle());
    EXPECT_EQ(peer.error, 0);
    EXPECT_EQ(peer.endpoint.port, port);

    // A port nobody listens on: Windows reports the failed connect in the error set, with the
    // refusal as the pending error.
    listener.reset();
    Socket refused(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_TRUE(sockets.setNonBlocking(refused.handle()));
    const int second = sockets.connect(refused.handle(), {INADDR_LOOPBACK, port});
    EXPECT_TRUE(second == kWsaWouldBlock || second == kWsaConnectionRefused) << second;
    if (second == kWsaWouldBlock) {
        state = {};
        for (int i = 0; i < 500 && !state.writable && !state.failed; ++i) {
            state = sockets.pollWritable(refused.handle());
            Sleep(10);
        }
        EXPECT_TRUE(state.failed);
        EXPECT_FALSE(state.writable);
        EXPECT_EQ(sockets.pendingError(refused.handle()), kWsaConnectionRefused);
    }
    EXPECT_NE(sockets.pollWritable(-1).error, 0);
}

TEST(WinsockNativeSockets, HalfCloseLetsThePeerReadToTheEndAndKeepsReceiving)
{
    Exports exports;
    std::uint16_t port = 0;
    auto listener = loopbackListener(&port);
    auto client = connectTo(port);
    Socket server(exports.accept(listener.handle()));
    ASSERT_TRUE(server.valid());
    ASSERT_EQ(exports.send(server.handle(), "answer", 6), 6);
    ASSERT_TRUE(shutdownSocketSend(server.handle()));
    char buffer[16];
    EXPECT_EQ(::recv(client.get(), buffer, sizeof buffer, 0), 6);
    EXPECT_EQ(::recv(client.get(), buffer, sizeof buffer, 0), 0);
    ASSERT_EQ(::send(client.get(), "more", 4, 0), 4);
    EXPECT_EQ(exports.recv(server.handle(), buffer, sizeof buffer), 4);
}

// The Wi-Fi exports with WinSock underneath and a described network: real sockets that are not
// fresh IPv4 TCP ones are refused, and an unprepared listener's connection is left waiting.
TEST(WinsockWifiExports, PrepareRefusesUdpIpv6AndBoundSockets)
{
    test::FakeNetworkInformation network;
    host::ScopedSocketExportSystem scope(nullptr, &network);
    const auto luid = test::FakeNetworkInformation::kWifiLuid;
    const auto index = test::FakeNetworkInformation::kWifiIndex;
    Socket udp(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    EXPECT_EQ(qnl_file_wifi_prepare_v1(udp.handle(), "192.168.1.10", "192.168.1.20", luid, index), 0);
    Socket v6(::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP));
    if (v6.valid()) {
        EXPECT_EQ(qnl_file_wifi_prepare_v1(v6.handle(), "192.168.1.10", "192.168.1.20", luid, index), 0);
    }
    std::uint16_t port = 0;
    auto bound = loopbackListener(&port);
    EXPECT_EQ(qnl_file_wifi_prepare_v1(bound.handle(), "192.168.1.10", "192.168.1.20", luid, index), 0);
    // A fresh socket whose local address this machine does not hold: the bind fails, nothing pinned
    // is reported.
    Socket fresh(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    EXPECT_EQ(qnl_file_wifi_prepare_v1(fresh.handle(), "192.168.1.10", "192.168.1.20", luid, index), 0);
}

TEST(WinsockWifiExports, AcceptOnAnUnpreparedListenerIsDeniedAndLeavesTheConnectionWaiting)
{
    test::FakeNetworkInformation network;
    host::ScopedSocketExportSystem scope(nullptr, &network);
    std::uint16_t port = 0;
    auto listener = loopbackListener(&port);
    auto client = connectTo(port);
    EXPECT_EQ(qnl_file_wifi_accept_v1(listener.handle(), "192.168.1.10", "192.168.1.20",
                                      test::FakeNetworkInformation::kWifiLuid, test::FakeNetworkInformation::kWifiIndex),
              -kWsaAccessDenied);
    Exports exports;
    Socket accepted(exports.accept(listener.handle()));
    EXPECT_TRUE(accepted.valid()) << "the waiting connection was taken";
}

} // namespace
} // namespace quenlo::platform
