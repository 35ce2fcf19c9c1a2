// The RFCOMM server on its worker thread: start, the one-server rule, stop and its retry, the
// reports of the bridge, against a scripted radio and socket world; and the real "no radio" path
// of this machine.
#include "lan/bluetooth/windows_bluetooth_server.h"

#include "core/errors.h"
#include "fakes/fake_bluetooth_radio.h"
#include "fakes/fake_socket_api.h"
#include "lan/bluetooth/windows_bluetooth_radio.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <QTcpServer>

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using lan::BluetoothHostPort;
using lan::BluetoothWorkerPorts;
using lan::WindowsBluetoothServer;

template <typename T>
std::string failureOf(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    try {
        runTask(std::move(task), limit);
    } catch (const QuenloError& e) {
        return e.code();
    }
    return "no failure";
}

class BluetoothServer : public ::testing::Test {
protected:
    std::shared_ptr<FakeSocketWorld> world = FakeSocketWorld::create();
    std::shared_ptr<FakeRadioState> radio = std::make_shared<FakeRadioState>();
    QTcpServer listener; // stands in for the phone listener's TLS port
    // Counted by the servers' change callbacks. A member, not a local of the test body: a server
    // still running when the body returns is stopped in TearDown, and its "stopped" change must
    // land in memory that is still alive.
    int changes = 0;

    void SetUp() override { ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0)); }

    void TearDown() override
    {
        radio->openGate();
        {
            std::lock_guard lock(radio->mutex);
            radio->removalsToRefuse = 0;
        }
        if (WindowsBluetoothServer::current())
            runTask(WindowsBluetoothServer::stopCurrent());
        EXPECT_EQ(WindowsBluetoothServer::current(), nullptr);
    }

    BluetoothWorkerPorts ports()
    {
        auto world = this->world;
        auto radio = this->radio;
        return {[world] { return world->open(); }, [radio] { return std::make_unique<FakeBluetoothRadio>(radio); }};
    }

    std::shared_ptr<WindowsBluetoothServer> start()
    {
        return runTask(WindowsBluetoothServer::start(listener.serverPort(), ports()));
    }
};

TEST_F(BluetoothServer, StartsOnTheFirstRadioWithTheServiceRecordAndStops)
{
    auto server = start();
    EXPECT_TRUE(server->running());
    EXPECT_EQ(server->address(), "12:34:56:78:90:AB");
    EXPECT_EQ(WindowsBluetoothServer::current(), server);
    {
        std::lock_guard lock(radio->mutex);
        EXPECT_EQ(radio->registered, 1);
        EXPECT_EQ(radio->lastChannel, 5u);
        EXPECT_EQ(radio->lastServiceClass, "51f05b94-f5e2-43dc-9a1a-ef9b86352291");
        EXPECT_EQ(radio->lastName, "Quenlo RFCOMM");
    }
    EXPECT_EQ(world->openSocketCount(), 1u);

    runTask(server->stop());
    EXPECT_TRUE(server->closed());
    EXPECT_FALSE(server->running());
    EXPECT_EQ(WindowsBluetoothServer::current(), nullptr);
    std::lock_guard lock(radio->mutex);
    EXPECT_EQ(radio->registered, 0);
    EXPECT_EQ(world->openSocketCount(), 0u);
    EXPECT_EQ(world->cleanups, 1);
}

TEST_F(BluetoothServer, BridgesAPhoneToTheListener)
{
    auto server = start();
    auto phone = world->connectPhone();
    ASSERT_TRUE(pumpUntil([&] { return listener.hasPendingConnections(); }));
    auto* socket = listener.nextPendingConnection();
    phone->send("hi");
    ASSERT_TRUE(pumpUntil([&] { return socket->bytesAvailable() >= 2; }));
    EXPECT_EQ(socket->readAll(), "hi");
    socket->write("yo");
    EXPECT_TRUE(pumpUntil([&] { return phone->received() == "yo"; }));
    delete socket;
}

TEST_F(BluetoothServer, ASecondServerIsRefusedWhileOneExistsButTheStarterReplacesIt)
{
    auto first = start();
    EXPECT_EQ(failureOf(WindowsBluetoothServer::start(listener.serverPort(), ports())), "bluetooth_server_busy");
    EXPECT_TRUE(first->running());

    auto second = runTask(lan::startWindowsBluetoothHost(listener.serverPort(), ports()));
    EXPECT_TRUE(first->closed());
    EXPECT_TRUE(second->running());
    EXPECT_EQ(WindowsBluetoothServer::current().get(), second.get());
    std::lock_guard lock(radio->mutex);
    EXPECT_EQ(radio->registered, 1);
    EXPECT_EQ(radio->registrations, 2);
}

TEST_F(BluetoothServer, AWorkerThatCannotStartIsReportedAsUnavailable)
{
    struct Case {
        const char* name;
        std::function<void(FakeRadioState&, FakeSocketWorld&)> change;
    };
    const std::vector<Case> cases = {
        {"no radio", [](auto& r, auto&) { r.answer = {platform::RadioAddressQuery::Result::noRadio, 0}; }},
        {"radio unreadable", [](auto& r, auto&) { r.answer = {platform::RadioAddressQuery::Result::unreadable, 0}; }},
        {"radio address 0", [](auto& r, auto&) { r.answer = {platform::RadioAddressQuery::Result::found, 0}; }},
        {"radio address above 48 bits",
         [](auto& r, auto&) { r.answer = {platform::RadioAddressQuery::Result::found, 1ULL << 48}; }},
        {"record refused", [](auto& r, auto&) { r.refuseRegistration = true; }},
        {"RFCOMM listener refused", [](auto&, auto& w) { w.listenFails = true; }},
        {"channel outside 1 to 30", [](auto&, auto& w) { w.rfcommChannel = 31; }},
        {"socket library unavailable", [](auto&, auto& w) { w.startupAnswer = 10091; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world = FakeSocketWorld::create();
        radio = std::make_shared<FakeRadioState>();
        c.change(*radio, *world);
        EXPECT_EQ(failureOf(WindowsBluetoothServer::start(listener.serverPort(), ports())),
                  "bluetooth_server_unavailable");
        EXPECT_EQ(WindowsBluetoothServer::current(), nullptr);
        EXPECT_EQ(world->openSocketCount(), 0u) << "the worker left a socket open";
        std::lock_guard lock(radio->mutex);
        EXPECT_EQ(radio->registered, 0);
    }
}

TEST_F(BluetoothServer, RefusesATlsPortOutsideTheRange)
{
    EXPECT_EQ(failureOf(WindowsBluetoothServer::start(0, ports())), "tls_port");
    EXPECT_EQ(failureOf(WindowsBluetoothServer::start(65536, ports())), "tls_port");
    EXPECT_EQ(WindowsBluetoothServer::current(), nullptr);
}

TEST_F(BluetoothServer, AFailedRecordRemovalFailsTheStopAndASecondStopRetries)
{
    auto server = start();
    {
        std::lock_guard lock(radio->mutex);
        radio->removalsToRefuse = 1;
    }
    EXPECT_EQ(failureOf(server->stop()), "bluetooth_cleanup_failed");
    EXPECT_FALSE(server->running());
    EXPECT_FALSE(server->closed());
    EXPECT_EQ(WindowsBluetoothServer::current(), server);
    // The bridge already stopped: a phone gets nowhere meanwhile.
    auto phone = world->connectPhone();
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(world->incoming.size(), 1u);

    runTask(server->stop());
    EXPECT_TRUE(server->closed());
    EXPECT_EQ(WindowsBluetoothServer::current(), nullptr);
    std::lock_guard lock(radio->mutex);
    EXPECT_EQ(radio->removalAttempts, 2);
    EXPECT_EQ(radio->registered, 0);
}

TEST_F(BluetoothServer, ConcurrentStopsShareOneAndAClosedServerStopsAtOnce)
{
    auto server = start();
    auto both = [](std::shared_ptr<WindowsBluetoothServer> s) -> QCoro::Task<void> {
        auto a = s->stop();
        auto b = s->stop();
        co_await std::move(a);
        co_await std::move(b);
    };
    runTask(both(server));
    EXPECT_TRUE(server->closed());
    {
        std::lock_guard lock(radio->mutex);
        EXPECT_EQ(radio->removalAttempts, 1);
    }
    runTask(server->stop());
    std::lock_guard lock(radio->mutex);
    EXPECT_EQ(radio->removalAttempts, 1);
}

TEST_F(BluetoothServer, ReportsTransportErrorsAndEveryMessageToTheChangeCallback)
{
    // Nothing listens on the TLS port: a phone's loopback connection is refused.
    const auto closedPort = listener.serverPort();
    listener.close();
    auto server = runTask(WindowsBluetoothServer::start(closedPort, ports()));
    server->setChangeCallback([this] { ++changes; });
    world->connectPhone();
    ASSERT_TRUE(pumpUntil([&] { return server->lastTransportError().has_value(); }));
    EXPECT_EQ(server->lastTransportError(), "loopback_connect_failed");
    EXPECT_GE(changes, 1);
    EXPECT_TRUE(server->running()) << "one failed connection does not end the server";
}

TEST_F(BluetoothServer, AFailingListenerEndsTheServer)
{
    auto server = start();
    server->setChangeCallback([this] { ++changes; });
    {
        std::lock_guard lock(world->mutex());
        world->acceptError = 10050;
    }
    ASSERT_TRUE(pumpUntil([&] { return server->closed(); }));
    EXPECT_EQ(server->lastTransportError(), "socket_accept_failed:10050");
    EXPECT_FALSE(server->running());
    EXPECT_EQ(WindowsBluetoothServer::current(), nullptr);
    EXPECT_EQ(changes, 2); // transport_error, stopped
    std::lock_guard lock(radio->mutex);
    EXPECT_EQ(radio->registered, 0);
}

TEST_F(BluetoothServer, AWorkerSilentForEightSecondsFailsTheStartAfterBeingAskedToStop)
{
    {
        std::lock_guard lock(radio->mutex);
        radio->gateClosed = true;
    }
    FakeClock clock;
    std::string failure;
    try {
        runTask(WindowsBluetoothServer::start(listener.serverPort(), ports(), clock), clock);
    } catch (const QuenloError& e) {
        failure = e.code();
    }
    EXPECT_EQ(failure, "bluetooth_server_timeout");
    auto server = WindowsBluetoothServer::current();
    ASSERT_NE(server, nullptr);
    EXPECT_FALSE(server->running());
    // The worker goes on once the radio answers and then stops (now or through the clean-up).
    radio->openGate();
    if (!pumpUntil([&] { return WindowsBluetoothServer::current() == nullptr; }, std::chrono::seconds(2)))
        runTask(WindowsBluetoothServer::stopCurrent());
    EXPECT_TRUE(server->closed());
    std::lock_guard lock(radio->mutex);
    EXPECT_EQ(radio->registered, 0);
}

TEST(BluetoothServerOnThisMachine, WithoutARadioTheServerIsUnavailable)
{
    if (platform::openBluetoothRadio()->firstRadio().result == platform::RadioAddressQuery::Result::found)
        GTEST_SKIP() << "this machine has a Bluetooth radio";
    EXPECT_EQ(failureOf(lan::startWindowsBluetoothHost(41435)), "bluetooth_server_unavailable");
    EXPECT_EQ(WindowsBluetoothServer::current(), nullptr);
}

TEST(BluetoothRadio, AddressTextIsTwelveUpperCaseDigitsInPairs)
{
    EXPECT_EQ(lan::bluetoothAddressText(0x1234567890AB), "12:34:56:78:90:AB");
    EXPECT_EQ(lan::bluetoothAddressText(0xABC), "00:00:00:00:0A:BC");
    EXPECT_EQ(lan::bluetoothAddressText((1ULL << 48) - 1), "FF:FF:FF:FF:FF:FF");
}

TEST(BluetoothRadio, TheRecordTakesChannelsOneToThirtyAndCanBeRemovedAgainAfterARefusal)
{
    auto state = std::make_shared<FakeRadioState>();
    FakeBluetoothRadio radio(state);
    for (std::uint32_t channel : {0u, 31u}) {
        try {
            lan::WindowsBluetoothAdvertisement record(radio, 0x1234567890AB, channel);
            ADD_FAILURE() << "channel " << channel << " accepted";
        } catch (const FormatError& e) {
            EXPECT_EQ(e.code(), "invalid_bluetooth_advertisement");
        }
    }
    EXPECT_THROW(lan::WindowsBluetoothAdvertisement(radio, 0, 5), FormatError);
    EXPECT_EQ(state->registrations, 0);

    lan::WindowsBluetoothAdvertisement record(radio, 0x1234567890AB, 30);
    state->removalsToRefuse = 1;
    try {
        record.close();
        ADD_FAILURE() << "refused removal not reported";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), "bluetooth_unregister_failed");
    }
    EXPECT_FALSE(record.closed());
    record.close();
    EXPECT_TRUE(record.closed());
    record.close();
    EXPECT_EQ(state->removalAttempts, 2);
}

} // namespace
} // namespace quenlo::test
