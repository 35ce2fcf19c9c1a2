// The real worker end to end on this system's network stack: its own thread, the host program's
// route and pinned-socket exports, a veth pair between two namespaces made for the test with the
// desktop end declared Wi-Fi, and a TCP server on the desktop namespace's loopback standing in for
// the transfer's TLS listener. Needs root and iproute2; skipped otherwise.
#include "files/file_worker.h"

#include "file_test_support.h"
#include "support/run_task.h"
#include "support/wifi_namespaces.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace quenlo::files {
namespace {

using namespace quenlo::files::test;
using quenlo::test::InNetworkNamespace;
using quenlo::test::WifiNamespaces;

std::string receiveSome(int fd, std::size_t wanted)
{
    std::string got;
    quenlo::test::pumpUntil([&] {
        char buffer[256];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            got.append(buffer, static_cast<std::size_t>(n));
        return got.size() >= wanted;
    }, std::chrono::seconds(10));
    return got;
}

TEST(FileWorkerOverVeth, PipesThePhoneOnlyAndStopsWhenTheWifiLinkGoesDown)
{
    WifiNamespaces net;
    if (!net.skipReason().empty())
        GTEST_SKIP() << net.skipReason();
    // Everything made from here on (the listener, the worker's thread and sockets) is the desktop's.
    InNetworkNamespace desk(net.desk());
    ASSERT_TRUE(desk.entered());
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    QPointer<QTcpSocket> loopback;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] { loopback = listener.nextPendingConnection(); });

    SwitchableBinding binding;
    auto worker = std::make_shared<WindowsFileWorker>(binding.binding);
    const auto port = quenlo::test::runTask(
        worker->open(WifiNamespaces::kDeskAddress, WifiNamespaces::kPhoneAddress, listener.serverPort()));
    ASSERT_TRUE(port) << "the worker did not listen on the Wi-Fi address";

    // Another host on the Wi-Fi connects first: refused by the host program, the transfer stays.
    const int stranger = net.phoneConnect(WifiNamespaces::kStrangerAddress, *port);
    ASSERT_GE(stranger, 0);
    quenlo::test::pumpFor(std::chrono::milliseconds(400));
    EXPECT_FALSE(worker->closing());
    EXPECT_TRUE(loopback.isNull());
    ::close(stranger);

    const int phone = net.phoneConnect(WifiNamespaces::kPhoneAddress, *port);
    ASSERT_GE(phone, 0);
    ASSERT_TRUE(quenlo::test::pumpUntil([&] { return !loopback.isNull(); }));
    ASSERT_EQ(::send(phone, "hello desk", 10, MSG_NOSIGNAL), 10);
    QByteArray atListener;
    ASSERT_TRUE(quenlo::test::pumpUntil([&] {
        atListener += loopback->readAll();
        return atListener.size() >= 10;
    }));
    EXPECT_EQ(atListener, "hello desk");
    loopback->write("hello phone");
    EXPECT_EQ(receiveSome(phone, 11), "hello phone");

    // Renewed, it outlives the 750 ms liveness many times over.
    quenlo::test::pumpFor(std::chrono::milliseconds(1500));
    EXPECT_FALSE(worker->closing());

    // The Wi-Fi link goes down: the route is lost, the worker stops and the UI side closes.
    ASSERT_TRUE(net.linkDown());
    ASSERT_TRUE(quenlo::test::pumpUntil([&] { return worker->closing() || worker->closed(); }));
    EXPECT_TRUE(quenlo::test::pumpUntil([&] {
        return loopback.isNull() || loopback->state() != QAbstractSocket::ConnectedState;
    })) << "the loopback side of the tunnel is closed";
    EXPECT_TRUE(quenlo::test::runTask(worker->close()));
    EXPECT_TRUE(binding.binding->invalidated());
    ::close(phone);
}

} // namespace
} // namespace quenlo::files
