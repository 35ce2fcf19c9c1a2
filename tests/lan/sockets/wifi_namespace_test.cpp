// The Wi-Fi file socket end to end on this system's network stack: two network namespaces made
// for the test (a "desktop" and a "phone") joined by a veth pair, the desktop end declared Wi-Fi by
// configuration. The socket binding prepares a listener through the exports, accepts the phone's
// connection and sends over the pinned socket. Needs root and iproute2; skipped otherwise. Only
// addresses inside these namespaces are used; both are removed afterwards.
#include "lan/sockets/windows_socket_api.h"

#include "core/errors.h"
#include "socket_exports.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace quenlo::test {
namespace {

using lan::SocketLease;
using lan::WindowsSocketApi;

const std::string kSuffix = std::to_string(::getpid());
const std::string kDesk = "qnl-desk-" + kSuffix;
const std::string kPhone = "qnl-phone-" + kSuffix;
const std::string kDeskLink = "qnd" + kSuffix;
const std::string kPhoneLink = "qnp" + kSuffix;
constexpr const char* kDeskAddress = "10.213.7.1";
constexpr const char* kPhoneAddress = "10.213.7.2";
constexpr const char* kStrangerAddress = "10.213.7.3";

int ip(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("ip"), arguments);
    if (!process.waitForFinished(10000))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

int ip(std::initializer_list<std::string> arguments)
{
    QStringList list;
    for (const auto& a : arguments)
        list << QString::fromStdString(a);
    return ip(list);
}

// Puts the calling thread into a named namespace until destroyed.
class InNamespace {
public:
    explicit InNamespace(const std::string& name)
    {
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            ::close(target);
    }
    ~InNamespace()
    {
        if (entered_)
            ::setns(original_, CLONE_NEWNET);
        if (original_ >= 0)
            ::close(original_);
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    bool entered() const { return entered_; }

private:
    int original_ = -1;
    bool entered_ = false;
};

class WifiNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        if (ip({"-V"}) != 0)
            GTEST_SKIP() << "iproute2 (ip) is not available";
        if (ip({"netns", "add", kDesk}) != 0)
            GTEST_SKIP() << "cannot create a network namespace here";
        created_ = true;
        const bool ok = ip({"netns", "add", kPhone}) == 0
            && ip({"link", "add", kDeskLink, "netns", kDesk, "type", "veth", "peer", "name", kPhoneLink, "netns", kPhone})
                == 0
            && ip({"-n", kDesk, "addr", "add", std::string(kDeskAddress) + "/24", "dev", kDeskLink}) == 0
            && ip({"-n", kPhone, "addr", "add", std::string(kPhoneAddress) + "/24", "dev", kPhoneLink}) == 0
            && ip({"-n", kPhone, "addr", "add", std::string(kStrangerAddress) + "/24", "dev", kPhoneLink}) == 0
            && ip({"-n", kDesk, "link", "set", kDeskLink, "up"}) == 0
            && ip({"-n", kPhone, "link", "set", kPhoneLink, "up"}) == 0;
        if (!ok)
            GTEST_SKIP() << "cannot build the veth pair between the namespaces";
        previous_ = qgetenv(platform::kDeclaredWifiInterfacesVariable);
        hadPrevious_ = qEnvironmentVariableIsSet(platform::kDeclaredWifiInterfacesVariable);
        qputenv(platform::kDeclaredWifiInterfacesVariable, QByteArray::fromStdString(kDeskLink));
        desk_ = std::make_unique<InNamespace>(kDesk);
        ASSERT_TRUE(desk_->entered());
        // Duplicate-address detection and the carrier need a moment after the link comes up.
        ASSERT_TRUE(waitFor([] {
            std::uint64_t luid = 0;
            std::uint32_t index = 0;
            std::int32_t prefix = 0;
            return qnl_file_wifi_route_v1(kDeskAddress, kPhoneAddress, &luid, &index, &prefix) == 1;
        })) << "the declared Wi-Fi route did not come up";
    }

    void TearDown() override
    {
        desk_.reset();
        if (hadPrevious_)
            qputenv(platform::kDeclaredWifiInterfacesVariable, previous_);
        else
            qunsetenv(platform::kDeclaredWifiInterfacesVariable);
        if (created_) {
            ip({"netns", "del", kPhone});
            ip({"netns", "del", kDesk});
        }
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
    static int phoneConnect(const char* from, std::uint16_t port)
    {
        int fd = -1;
        {
            InNamespace phone(kPhone);
            if (!phone.entered())
                return -1;
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, kDeskAddress, &remote.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return -1;
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, 5000) != 1)
            return -1;
        return fd;
    }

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

    bool created_ = false;
    bool hadPrevious_ = false;
    QByteArray previous_;
    std::unique_ptr<InNamespace> desk_;
};

TEST_F(WifiNamespace, PreparesAcceptsAndSendsOverThePinnedSocket)
{
    std::uint64_t luid = 0;
    std::uint32_t index = 0;
    std::int32_t prefix = 0;
    ASSERT_EQ(qnl_file_wifi_route_v1(kDeskAddress, kPhoneAddress, &luid, &index, &prefix), 1);
    EXPECT_EQ(index, ::if_nametoindex(kDeskLink.c_str()));
    EXPECT_EQ(prefix, 24);
    EXPECT_NE(luid, 0u);
    EXPECT_EQ(qnl_file_wifi_route_v1(kDeskAddress, "10.213.7.255", &luid, &index, &prefix), 0);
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
    ASSERT_EQ(ip({"-n", kDesk, "link", "set", kDeskLink, "down"}), 0);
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
    waitFor([&] {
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
    ASSERT_EQ(ip({"-n", kDesk, "route", "add", "10.213.7.128/25", "via", kPhoneAddress}), 0);
    EXPECT_EQ(qnl_file_wifi_route_v1(kDeskAddress, "10.213.7.200", &luid, &index, &prefix), 0);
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
