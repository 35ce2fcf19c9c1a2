// The Wi-Fi file socket end to end on this system's network stack: two network namespaces made
// for the test (a "desktop" and a "phone") joined by a veth pair, the desktop end declared Wi-Fi by
// configuration. The socket binding prepares a listener through the exports, accepts the phone's
// connection and sends over the pinned socket. Needs root and iproute2; skipped otherwise. Only
// addresses inside these namespaces are used; both are removed afterwards.
#include "lan/sockets/windows_socket_api.h"

#include "core/errors.h"
#include "socket_exports.h"
#include "support/wifi_namespaces.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quenlo::test {
namespace {

using lan::SocketLease;
using lan::WindowsSocketApi;

constexpr const char* kDeskAddress = WifiNamespaces::kDeskAddress;
constexpr const char* kPhoneAddress = WifiNamespaces::kPhoneAddress;
constexpr const char* kStrangerAddress = WifiNamespaces::kStrangerAddress;

// The shared namespaces (tests/support), with this thread inside the desktop's for the test, so
// the socket binding's listeners and the route export see the desktop's interfaces.
class WifiNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_ = std::make_unique<WifiNamespaces>();
        if (!net_->skipReason().empty())
            GTEST_SKIP() << net_->skipReason();
        desk_ = std::make_unique<InNetworkNamespace>(net_->desk());
        ASSERT_TRUE(desk_->entered());
    }

    void TearDown() override
    {
        desk_.reset();
        net_.reset();
    }

    static bool waitFor(const std::function<bool()>& done)
    {
        for (int i = 0; i < 500; ++i) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // A TCP socket of the phone namespace bound to `from`, connecting to the desktop's port.
    int phoneConnect(const char* from, std::uint16_t port) const { return net_->phoneConnect(from, port); }

    std::string deskLink() const { return net_->deskLink(); }

    static std::string receiveAll(int fd, std::size_t wanted)
    {
        std::string got;
        waitFor([&] {
            char buffer[256];
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0)
                got.append(buffer, static_cast<std::size_t>(n));
            return got.size() >= wanted;
        });
        return got;
    }

    static SocketLease acceptWithin(WindowsSocketApi& api, const SocketLease& listener)
    {
        SocketLease accepted;
        waitFor([&] {
            accepted = api.acceptFileWifi(listener);
            return accepted != nullptr;
        });
        return accepted;
    }

    std::unique_ptr<WifiNamespaces> net_;
    std::unique_ptr<InNetworkNamespace> desk_;
};

TEST_F(WifiNamespace, PreparesAcceptsAndSendsOverThePinnedSocket)
{
    std::uint64_t luid = 0;
    std::uint32_t index = 0;
    std::int32_t prefix = 0;
    ASSERT_EQ(qnl_file_wifi_route_v1(kDeskAddress, kPhoneAddress, &luid, &index, &prefix), 1);
    EXPECT_EQ(index, ::if_nametoindex(deskLink().c_str()));
    EXPECT_EQ(prefix, 24);
    EXPECT_NE(luid, 0u);
    EXPECT_EQ(qnl_file_wifi_route_v1(kDeskAddress, "10.213.9.255", &luid, &index, &prefix), 0);
    ASSERT_EQ(qnl_file_wifi_route_v1(kDeskAddress, kPhoneAddress, &luid, &index, &prefix), 1);

    // The owner's statement, as a file transfer makes it: the route is still the one it chose.
    auto liveRoute = [luid, index]() {
        std::uint64_t l = 0;
        std::uint32_t i = 0;
        std::int32_t p = 0;
        return qnl_file_wifi_route_v1(kDeskAddress, kPhoneAddress, &l, &i, &p) == 1 && l == luid && i == index;
    };
    WindowsSocketApi api(65536);
    auto [port, listener] = api.listenFileWifi(liveRoute, index, kDeskAddress, luid, kPhoneAddress);
    EXPECT_NE(port, 0);
    EXPECT_TRUE(api.isFileListener(listener));
    EXPECT_EQ(api.acceptFileWifi(listener), nullptr);

    const int phone = phoneConnect(kPhoneAddress, port);
    ASSERT_GE(phone, 0);
    auto accepted = acceptWithin(api, listener);
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(api.isFileSocket(accepted));
    EXPECT_EQ(qnl_file_wifi_socket_v1(accepted->handle(), kDeskAddress, kPhoneAddress, index, 0), 1);

    const QByteArray greeting("file bytes over the pinned socket");
    EXPECT_EQ(api.write(accepted, greeting, 0), greeting.size());
    EXPECT_EQ(receiveAll(phone, greeting.size()), greeting.toStdString());
    ASSERT_EQ(::send(phone, "ack", 3, MSG_NOSIGNAL), 3);
    std::optional<QByteArray> answer;
    waitFor([&] {
        answer = api.read(accepted);
        return answer.has_value();
    });
    EXPECT_EQ(answer.value_or("nothing"), "ack");

    // The interface goes down: the route check fails and the socket is closed.
    ASSERT_TRUE(net_->linkDown());
    EXPECT_FALSE(api.isFileSocket(accepted));
    EXPECT_FALSE(api.owns(accepted));
    ::close(phone);
}

TEST_F(WifiNamespace, AConnectionFromAnotherAddressIsRefusedAndTheListenerStays)
{
    std::uint64_t luid = 0;
    std::uint32_t index = 0;
    std::int32_t prefix = 0;
    ASSERT_EQ(qnl_file_wifi_route_v1(kDeskAddress, kPhoneAddress, &luid, &index, &prefix), 1);
    WindowsSocketApi api(65536);
    auto [port, listener] = api.listenFileWifi([] { return true; }, index, kDeskAddress, luid, kPhoneAddress);

    const int stranger = phoneConnect(kStrangerAddress, port);
    ASSERT_GE(stranger, 0);
    std::string failure;
    waitFor([&, &listener = listener] {
        try {
            return api.acceptFileWifi(listener) != nullptr;
        } catch (const StateError& e) {
            failure = e.code();
            return true;
        }
    });
    EXPECT_EQ(failure, "file_socket_accept_failed");
    EXPECT_TRUE(api.owns(listener));
    EXPECT_TRUE(api.isFileListener(listener));
    // The host program closed the stranger's connection.
    char byte = 0;
    EXPECT_TRUE(waitFor([&] { return ::recv(stranger, &byte, 1, 0) == 0 || errno == ECONNRESET; }));
    ::close(stranger);

    const int phone = phoneConnect(kPhoneAddress, port);
    ASSERT_GE(phone, 0);
    EXPECT_NE(acceptWithin(api, listener), nullptr);
    ::close(phone);
}

TEST_F(WifiNamespace, TheRouteProbeRefusesAnUndeclaredAdapterAndAGatewayRoute)
{
    std::uint64_t luid = 0;
    std::uint32_t index = 0;
    std::int32_t prefix = 0;
    // Part of the subnet reached through a gateway: not a direct route.
    ASSERT_EQ(runIp({QStringLiteral("-n"), QString::fromStdString(net_->desk()), QStringLiteral("route"),
                     QStringLiteral("add"), QStringLiteral("10.213.9.128/25"), QStringLiteral("via"),
                     QString::fromLatin1(kPhoneAddress)}),
              0);
    EXPECT_EQ(qnl_file_wifi_route_v1(kDeskAddress, "10.213.9.200", &luid, &index, &prefix), 0);
    EXPECT_EQ(qnl_file_wifi_route_v1(kDeskAddress, kPhoneAddress, &luid, &index, &prefix), 1);
    // Without the declaration the veth is an Ethernet adapter.
    qunsetenv(platform::kDeclaredWifiInterfacesVariable);
    EXPECT_EQ(qnl_file_wifi_route_v1(kDeskAddress, kPhoneAddress, &luid, &index, &prefix), 0);
    EXPECT_EQ(luid, 0u);
}

TEST(RfcommOnThisMachine, TheRealSocketLibraryHasNoRfcommWithoutBluetooth)
{
    if (::socket(AF_BLUETOOTH, SOCK_STREAM, 3) >= 0)
        GTEST_SKIP() << "this machine has Bluetooth sockets";
    WindowsSocketApi api;
    try {
        api.listenRfcomm(0x1234567890AB);
        ADD_FAILURE() << "an RFCOMM listener without Bluetooth";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), "socket_unavailable");
    }
    EXPECT_EQ(api.openSockets(), 0u);
}

} // namespace
} // namespace quenlo::test
