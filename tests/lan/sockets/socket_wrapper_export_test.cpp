// The plain accept, receive and send exports on real sockets of this system, found by name the
// way the application binds them.
#include "socket_exports.h"

#include "fakes/fake_network_information.h"
#include "quenlo/platform/vjoy_driver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace quenlo::test {
namespace {

using AcceptFn = std::intptr_t (*)(std::intptr_t);
using RecvFn = std::int32_t (*)(std::intptr_t, char*, std::int32_t);
using SendFn = std::int32_t (*)(std::intptr_t, const char*, std::int32_t);

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

void setNonBlocking(int fd)
{
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

// A listener on 127.0.0.1 with a port chosen by the system.
Fd loopbackListener(std::uint16_t* port)
{
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    *port = ntohs(address.sin_port);
    return listener;
}

Fd connectTo(std::uint16_t port)
{
    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return client;
}

struct Exports {
    AcceptFn accept = reinterpret_cast<AcceptFn>(platform::ownExport("qnl_socket_accept"));
    RecvFn recv = reinterpret_cast<RecvFn>(platform::ownExport("qnl_socket_recv"));
    SendFn send = reinterpret_cast<SendFn>(platform::ownExport("qnl_socket_send"));
};

TEST(SocketExports, AllNineAreFoundByNameInTheRunningProgram)
{
    for (const char* name : {"qnl_socket_accept", "qnl_socket_recv", "qnl_socket_send", "qnl_file_wifi_route_v1",
                             "qnl_file_wifi_prepare_v1", "qnl_file_wifi_accept_v1", "qnl_file_wifi_socket_v1",
                             "qnl_file_wifi_connect_v1", "qnl_file_wifi_connected_v1"})
        EXPECT_NE(platform::ownExport(name), nullptr) << name;
}

TEST(SocketExports, AcceptReportsNothingPendingAsWouldBlockThenAccepts)
{
    Exports exports;
    std::uint16_t port = 0;
    auto listener = loopbackListener(&port);
    setNonBlocking(listener.get());
    EXPECT_EQ(exports.accept(listener.get()), -10035);

    auto client = connectTo(port);
    Fd accepted;
    for (int i = 0; i < 1000 && accepted.get() < 0; ++i) {
        const auto result = exports.accept(listener.get());
        if (result >= 0)
            accepted.reset(static_cast<int>(result));
        else
            ASSERT_EQ(result, -10035);
    }
    ASSERT_GE(accepted.get(), 0);
    EXPECT_LT(exports.accept(-1), 0);
}

TEST(SocketExports, ReceiveGivesDataWouldBlockOrderlyCloseAndReset)
{
    Exports exports;
    std::uint16_t port = 0;
    auto listener = loopbackListener(&port);
    auto client = connectTo(port);
    Fd server(static_cast<int>(exports.accept(listener.get())));
    ASSERT_GE(server.get(), 0);
    setNonBlocking(server.get());

    char buffer[64];
    EXPECT_EQ(exports.recv(server.get(), buffer, sizeof buffer), -10035);
    EXPECT_EQ(exports.send(client.get(), "hello", 5), 5);
    int got = -10035;
    for (int i = 0; i < 1000 && got == -10035; ++i)
        got = exports.recv(server.get(), buffer, sizeof buffer);
    ASSERT_EQ(got, 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    // Orderly close: 0.
    client.reset();
    got = -10035;
    for (int i = 0; i < 1000 && got == -10035; ++i)
        got = exports.recv(server.get(), buffer, sizeof buffer);
    EXPECT_EQ(got, 0);

    // Reset: minus the reset error.
    auto second = connectTo(port);
    Fd secondServer(static_cast<int>(exports.accept(listener.get())));
    ASSERT_GE(secondServer.get(), 0);
    linger abort{1, 0};
    ASSERT_EQ(::setsockopt(second.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    second.reset();
    EXPECT_EQ(exports.recv(secondServer.get(), buffer, sizeof buffer), -10054);
}

TEST(SocketExports, SendToAClosedPeerFailsWithoutASignal)
{
    Exports exports;
    std::uint16_t port = 0;
    auto listener = loopbackListener(&port);
    auto client = connectTo(port);
    Fd server(static_cast<int>(exports.accept(listener.get())));
    ASSERT_GE(server.get(), 0);
    linger abort{1, 0};
    ASSERT_EQ(::setsockopt(server.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    server.reset();
    // Without MSG_NOSIGNAL the second send would raise SIGPIPE and end the test program.
    std::int32_t result = 0;
    for (int i = 0; i < 5; ++i)
        result = exports.send(client.get(), "x", 1);
    EXPECT_LT(result, 0);
    EXPECT_TRUE(result == -10054 || result == -10058) << result;
}

TEST(SocketExports, NegativeLengthsAreRefusedBeforeTheSystemSeesThem)
{
    Exports exports;
    std::uint16_t port = 0;
    auto listener = loopbackListener(&port);
    auto client = connectTo(port);
    char buffer[4];
    EXPECT_EQ(exports.recv(client.get(), buffer, -1), -10014);
    EXPECT_EQ(exports.send(client.get(), buffer, -1), -10014);
}

TEST(SocketExports, WifiAcceptOnARealUnpreparedListenerIsDeniedAndLeavesTheConnectionWaiting)
{
    FakeNetworkInformation network;
    host::ScopedSocketExportSystem scope(nullptr, &network);
    std::uint16_t port = 0;
    auto listener = loopbackListener(&port);
    auto client = connectTo(port);
    EXPECT_EQ(qnl_file_wifi_accept_v1(listener.get(), "192.168.1.10", "192.168.1.20", FakeNetworkInformation::kWifiLuid,
                                      FakeNetworkInformation::kWifiIndex),
              -10013);
    Exports exports;
    Fd accepted(static_cast<int>(exports.accept(listener.get())));
    EXPECT_GE(accepted.get(), 0) << "the waiting connection was taken";
}

TEST(SocketExports, WifiPrepareRefusesRealUdpIpv6AndBoundSockets)
{
    FakeNetworkInformation network;
    host::ScopedSocketExportSystem scope(nullptr, &network);
    const auto luid = FakeNetworkInformation::kWifiLuid;
    const auto index = FakeNetworkInformation::kWifiIndex;

    Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(qnl_file_wifi_prepare_v1(udp.get(), "192.168.1.10", "192.168.1.20", luid, index), 0);
    Fd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (v6.get() >= 0) {
        EXPECT_EQ(qnl_file_wifi_prepare_v1(v6.get(), "192.168.1.10", "192.168.1.20", luid, index), 0);
    }
    std::uint16_t port = 0;
    auto bound = loopbackListener(&port);
    EXPECT_EQ(qnl_file_wifi_prepare_v1(bound.get(), "192.168.1.10", "192.168.1.20", luid, index), 0);
}

} // namespace
} // namespace quenlo::test
