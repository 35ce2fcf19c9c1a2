// The socket binding's table, leases and checks against a scripted socket library.
#include "lan/sockets/windows_socket_api.h"

#include "core/errors.h"
#include "fakes/fake_socket_api.h"

#include <gtest/gtest.h>

#include <functional>

namespace quenlo::test {
namespace {

using lan::SocketLease;
using lan::WindowsSocketApi;

template <typename Error = QuenloError>
std::string failure(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Error& e) {
        return e.code();
    }
    return "no failure";
}

class SocketBinding : public ::testing::Test {
protected:
    std::shared_ptr<FakeSocketWorld> world = FakeSocketWorld::create();
    std::unique_ptr<WindowsSocketApi> api = std::make_unique<WindowsSocketApi>(world->open());

    SocketLease listener()
    {
        return api->listenRfcomm(0x1234567890AB).second;
    }

    // An accepted connection with its phone end.
    std::pair<SocketLease, std::shared_ptr<FakeRfcommPeer>> connection(const SocketLease& from)
    {
        auto phone = world->connectPhone();
        auto lease = api->accept(from);
        EXPECT_NE(lease, nullptr);
        return {lease, phone};
    }
};

TEST(SocketBindingConstruction, TakesBufferSizesFrom4096To65536)
{
    struct Case {
        std::optional<int> size;
        const char* expected;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "no failure"},
                                           {4096, "no failure"},
                                           {65536, "no failure"},
                                           {4095, "socket_buffer_size"},
                                           {65537, "socket_buffer_size"},
                                           {0, "socket_buffer_size"}}) {
        auto world = FakeSocketWorld::create();
        EXPECT_EQ(failure<FormatError>([&] { WindowsSocketApi api(world->open(), c.size); }), c.expected);
        if (std::string(c.expected) != "no failure") {
            EXPECT_EQ(world->startups, 0) << "the library was started for a refused size";
        }
    }
    auto world = FakeSocketWorld::create();
    EXPECT_EQ(WindowsSocketApi(world->open()).bufferSize(), 4096);
}

TEST(SocketBindingConstruction, FailsWhenTheLibraryCannotStart)
{
    auto world = FakeSocketWorld::create();
    world->startupAnswer = 10091;
    EXPECT_EQ(failure<StateError>([&] { WindowsSocketApi api(world->open()); }), "winsock_unavailable");
    EXPECT_EQ(failure<StateError>([&] { WindowsSocketApi api(nullptr); }), "winsock_unavailable");
}

TEST_F(SocketBinding, CloseReleasesEverySocketAndTheLibraryOnce)
{
    auto rfcomm = listener();
    auto [a, phoneA] = connection(rfcomm);
    auto [b, phoneB] = connection(rfcomm);
    ASSERT_EQ(world->openSocketCount(), 3u);
    api->close();
    api->close();
    EXPECT_EQ(world->openSocketCount(), 0u);
    EXPECT_EQ(world->cleanups, 1);
    EXPECT_TRUE(phoneA->closedByComputer());
    EXPECT_EQ(failure([&, &a = a] { api->read(a); }), "socket_not_owned");
    EXPECT_EQ(failure([&] { api->listenRfcomm(1); }), "winsock_closed");
}

TEST_F(SocketBinding, RfcommListenerIsBoundToTheRadioOnAnyChannelAndNonBlocking)
{
    auto [channel, lease] = api->listenRfcomm(0x1234567890AB);
    EXPECT_EQ(channel, 5u);
    std::lock_guard lock(world->mutex());
    const auto& socket = world->sockets.at(lease->handle());
    EXPECT_EQ(socket.family, 32);
    EXPECT_EQ(socket.protocol, 3);
    EXPECT_TRUE(socket.listening);
    EXPECT_EQ(socket.backlog, 8);
    EXPECT_TRUE(socket.nonBlocking);
    const std::vector<std::pair<int, int>> options{{3, static_cast<int>(0x80000001)}, {3, 2}};
    EXPECT_EQ(socket.options, options);
    const std::vector<std::uint8_t> expected{32, 0, 0xAB, 0x90, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0,
                                             0,  0, 0,    0,    0,    0,    0,    0,    0,    0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(socket.boundAddress, expected);
}

TEST_F(SocketBinding, RfcommListenerRefusesRadioAddressesOutsideFortyEightBitsBeforeMakingASocket)
{
    EXPECT_EQ(failure<FormatError>([&] { api->listenRfcomm(0); }), "radio_address");
    EXPECT_EQ(failure<FormatError>([&] { api->listenRfcomm(1ULL << 48); }), "radio_address");
    EXPECT_EQ(world->sockets.size(), 0u);
    EXPECT_EQ(api->listenRfcomm((1ULL << 48) - 1).first, 5u);
}

TEST_F(SocketBinding, RfcommListenerFailuresCloseTheSocket)
{
    struct Case {
        const char* name;
        std::function<void(FakeSocketWorld&)> change;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"authentication option", [](auto& w) { w.failingOptions.insert({3, static_cast<int>(0x80000001)}); },
         "rfcomm_listen_failed"},
        {"encryption option", [](auto& w) { w.failingOptions.insert({3, 2}); }, "rfcomm_listen_failed"},
        {"bind", [](auto& w) { w.bindFails = true; }, "rfcomm_listen_failed"},
        {"listen", [](auto& w) { w.listenFails = true; }, "rfcomm_listen_failed"},
        {"name query", [](auto& w) { w.getNameFails = true; }, "rfcomm_listen_failed"},
        {"non-blocking mode", [](auto& w) { w.ioctlFails = true; }, "socket_mode_failed"},
        {"setsockopt missing", [](auto& w) { w.missing.insert("setsockopt"); }, "socket_function_missing:setsockopt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto world = FakeSocketWorld::create();
        WindowsSocketApi api(world->open());
        c.change(*world);
        EXPECT_EQ(failure<StateError>([&] { api.listenRfcomm(0x1234567890AB); }), c.expected);
        EXPECT_EQ(world->openSocketCount(), 0u);
        EXPECT_EQ(world->closedHandles.size(), 1u);
        EXPECT_EQ(api.openSockets(), 0u);
    }
    world->socketFails = true;
    EXPECT_EQ(failure<StateError>([&] { api->listenRfcomm(1); }), "socket_unavailable");
}

TEST_F(SocketBinding, AcceptGivesNothingThenANonBlockingConnection)
{
    auto rfcomm = listener();
    EXPECT_EQ(api->accept(rfcomm), nullptr);
    auto [lease, phone] = connection(rfcomm);
    std::lock_guard lock(world->mutex());
    EXPECT_TRUE(world->sockets.at(lease->handle()).nonBlocking);
}

TEST_F(SocketBinding, AcceptFailuresCarryTheWinsockNumber)
{
    auto rfcomm = listener();
    world->acceptError = 10054;
    EXPECT_EQ(failure<StateError>([&] { api->accept(rfcomm); }), "socket_accept_failed:10054");
    world->connectPhone();
    world->ioctlFails = true;
    EXPECT_EQ(failure<StateError>([&] { api->accept(rfcomm); }), "socket_mode_failed");
    EXPECT_EQ(api->openSockets(), 1u) << "the accepted socket stayed open";
}

TEST_F(SocketBinding, ReadGivesBytesUpToTheBufferAnEmptyArrayOnCloseAndNothingWhenIdle)
{
    auto rfcomm = listener();
    auto [lease, phone] = connection(rfcomm);
    EXPECT_FALSE(api->read(lease).has_value());
    phone->send(QByteArray(5000, 'x'));
    auto first = api->read(lease);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), 4096);
    EXPECT_EQ(api->read(lease)->size(), 904);
    phone->close();
    auto closed = api->read(lease);
    ASSERT_TRUE(closed.has_value()) << "a closed peer must not look like an idle one";
    EXPECT_TRUE(closed->isEmpty());
    phone->failReads(10054);
    EXPECT_EQ(failure<StateError>([&, &lease = lease] { api->read(lease); }), "socket_read_failed:10054");
}

TEST_F(SocketBinding, WriteSendsFromTheOffsetAtMostOneBufferAndReportsWhatWasTaken)
{
    auto rfcomm = listener();
    auto [lease, phone] = connection(rfcomm);
    const QByteArray bytes(5000, 'y');
    EXPECT_EQ(api->write(lease, bytes, 0), 4096);
    EXPECT_EQ(api->write(lease, bytes, 4096), 904);
    EXPECT_EQ(phone->takeReceived(), bytes);

    phone->setWriteLimit(10);
    EXPECT_EQ(api->write(lease, "abcdefghijklmnop", 3), 10);
    EXPECT_EQ(phone->takeReceived(), "defghijklm");
    phone->setWriteLimit(0);
    EXPECT_EQ(api->write(lease, "abc", 0), 0);
    phone->setWriteLimit(-1);
    phone->failWrites(10053);
    EXPECT_EQ(failure<StateError>([&, &lease = lease] { api->write(lease, "abc", 0); }), "socket_write_failed:10053");
}

TEST_F(SocketBinding, WriteAtTheEndMakesNoCallAndAnOffsetOutsideFails)
{
    auto rfcomm = listener();
    auto [lease, phone] = connection(rfcomm);
    const int sendsBefore = world->sends;
    EXPECT_EQ(api->write(lease, "abc", 3), 0);
    EXPECT_EQ(api->write(lease, QByteArray(), 0), 0);
    EXPECT_EQ(world->sends, sendsBefore);
    EXPECT_EQ(failure<FormatError>([&, &lease = lease] { api->write(lease, "abc", -1); }), "offset");
    EXPECT_EQ(failure<FormatError>([&, &lease = lease] { api->write(lease, "abc", 4); }), "offset");
    EXPECT_EQ(world->sends, sendsBefore);
}

TEST_F(SocketBinding, AStaleLeaseIsRefusedAfterItsHandleNumberWasReused)
{
    auto rfcomm = listener();
    auto [old, oldPhone] = connection(rfcomm);
    const auto number = old->handle();
    api->closeSocket(old);
    EXPECT_TRUE(oldPhone->closedByComputer());
    auto [fresh, freshPhone] = connection(rfcomm);
    ASSERT_EQ(fresh->handle(), number) << "the fake reuses the lowest free number";
    freshPhone->send("hello");

    EXPECT_EQ(failure<StateError>([&, &old = old] { api->read(old); }), "socket_not_owned");
    EXPECT_EQ(failure<StateError>([&, &old = old] { api->write(old, "x", 0); }), "socket_not_owned");
    EXPECT_EQ(failure<StateError>([&, &old = old] { api->accept(old); }), "socket_not_owned");
    // Closing the stale lease leaves the new socket of the same number alone.
    api->closeSocket(old);
    EXPECT_FALSE(freshPhone->closedByComputer());
    EXPECT_EQ(api->read(fresh).value_or("nothing"), "hello");
}

TEST_F(SocketBinding, ALeaseOfAnotherInstanceIsNotOwned)
{
    auto other = std::make_unique<WindowsSocketApi>(world->open());
    auto otherListener = other->listenRfcomm(1).second;
    auto mine = listener();
    ASSERT_NE(mine->handle(), otherListener->handle());
    EXPECT_EQ(failure<StateError>([&] { api->accept(otherListener); }), "socket_not_owned");
    api->closeSocket(otherListener);
    EXPECT_TRUE(other->owns(otherListener));
    EXPECT_EQ(world->openSocketCount(), 2u);
    // Even a lease whose number this instance also uses: the table holds another object.
    auto lookalike = std::make_shared<const lan::WindowsSocketLease>(mine->handle());
    EXPECT_EQ(failure<StateError>([&] { api->accept(lookalike); }), "socket_not_owned");
}

class FileSockets : public SocketBinding {
protected:
    bool allowed = true;
    WindowsSocketApi::Eligibility eligible = [this] { return allowed; };

    SocketLease fileListener()
    {
        auto [port, lease] = api->listenFileWifi(eligible, 7, "192.168.1.10", 0x47000007000000ULL, "192.168.1.20");
        EXPECT_EQ(port, 0xABCD);
        return lease;
    }
};

TEST_F(FileSockets, ListenRefusesEndpointsOutsideTheRangesBeforeMakingASocket)
{
    struct Case {
        const char* local;
        const char* peer;
        std::uint32_t index;
        std::uint64_t luid;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"10.0.0.5", "10.0.0.5", 7, 1, "file_socket_endpoint"},
        {"010.0.0.5", "10.0.0.6", 7, 1, "file_socket_endpoint"},
        {"172.15.0.1", "172.16.0.2", 7, 1, "file_socket_endpoint"},
        {"172.16.0.2", "172.32.0.1", 7, 1, "file_socket_endpoint"},
        {"100.64.0.1", "10.0.0.6", 7, 1, "file_socket_endpoint"},
        {"10.0.0.5", "10.0.0.6", 0, 1, "file_socket_endpoint"},
        {"10.0.0.5", "10.0.0.6", 16777216, 1, "file_socket_endpoint"},
        {"10.0.0.5", "10.0.0.6", 7, 0, "file_socket_endpoint"},
        {"172.16.0.1", "172.31.255.254", 16777215, 1, "no failure"},
        {"169.254.1.2", "169.254.1.3", 1, 1, "no failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.local) + " " + c.peer);
        const auto before = world->sockets.size();
        EXPECT_EQ(failure([&] { api->listenFileWifi(eligible, c.index, c.local, c.luid, c.peer); }), c.expected);
        if (std::string(c.expected) != "no failure") {
            EXPECT_EQ(world->sockets.size(), before);
        }
    }
}

TEST_F(FileSockets, ListenNeedsTheOwnersYesAndAPreparedSocket)
{
    allowed = false;
    EXPECT_EQ(failure<StateError>([&] { fileListener(); }), "file_socket_scope_lost");
    EXPECT_EQ(world->sockets.size(), 0u);
    allowed = true;
    world->fileWifiPrepareAnswer = 0;
    EXPECT_EQ(failure<StateError>([&] { fileListener(); }), "file_socket_listen_failed");
    EXPECT_EQ(world->openSocketCount(), 0u);
    world->fileWifiPrepareAnswer = 1;
    world->listenFails = true;
    EXPECT_EQ(failure<StateError>([&] { fileListener(); }), "file_socket_listen_failed");
    EXPECT_EQ(world->openSocketCount(), 0u);
    world->listenFails = false;
    auto lease = fileListener();
    std::lock_guard lock(world->mutex());
    const auto& socket = world->sockets.at(lease->handle());
    EXPECT_TRUE(socket.fileWifiPrepared);
    EXPECT_EQ(socket.backlog, 2);
    EXPECT_TRUE(socket.nonBlocking);
}

TEST_F(FileSockets, AListenerStaysAFileListenerWhileTheOwnerSaysYes)
{
    auto lease = fileListener();
    EXPECT_TRUE(api->isFileListener(lease));
    EXPECT_FALSE(api->isFileSocket(lease));
    allowed = false;
    EXPECT_FALSE(api->isFileListener(lease));
    EXPECT_FALSE(api->isFileListener(listener()));
}

TEST_F(FileSockets, PlainAcceptOnAFileListenerIsRefusedWithoutTouchingIt)
{
    auto lease = fileListener();
    world->fileWifiAccepts.push_back(FakeSocketWorld::kNewConnection);
    EXPECT_EQ(failure<StateError>([&] { api->accept(lease); }), "file_accept_required");
    EXPECT_EQ(world->accepts, 0);
    EXPECT_EQ(world->fileWifiAccepts.size(), 1u);
    EXPECT_EQ(failure<StateError>([&] { api->acceptFileWifi(listener()); }), "file_listener_not_owned");
}

TEST_F(FileSockets, AcceptFromAnotherAddressFailsAndKeepsTheListener)
{
    auto lease = fileListener();
    EXPECT_EQ(api->acceptFileWifi(lease), nullptr);
    world->fileWifiAccepts.push_back(-10013);
    EXPECT_EQ(failure<StateError>([&] { api->acceptFileWifi(lease); }), "file_socket_accept_failed");
    EXPECT_TRUE(api->owns(lease));
    EXPECT_TRUE(api->isFileListener(lease));
    world->fileWifiAccepts.push_back(FakeSocketWorld::kNewConnection);
    auto accepted = api->acceptFileWifi(lease);
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(api->isFileSocket(accepted));
}

TEST_F(FileSockets, ReadAndWriteRecheckThePinAndCloseASocketThatLostIt)
{
    auto lease = fileListener();
    world->fileWifiAccepts.push_back(FakeSocketWorld::kNewConnection);
    auto accepted = api->acceptFileWifi(lease);
    ASSERT_NE(accepted, nullptr);
    const int checks = world->fileWifiSocketChecks;
    EXPECT_FALSE(api->read(accepted).has_value());
    EXPECT_EQ(api->write(accepted, "abc", 0), 3);
    EXPECT_EQ(world->fileWifiSocketChecks, checks + 2);

    world->fileWifiSocketAnswer = 0;
    EXPECT_EQ(failure<StateError>([&] { api->read(accepted); }), "file_socket_binding_lost");
    EXPECT_FALSE(api->owns(accepted));
    EXPECT_EQ(failure<StateError>([&] { api->write(accepted, "abc", 0); }), "socket_not_owned");
    EXPECT_TRUE(api->owns(lease)) << "the listener is the caller's to close";
}

TEST_F(FileSockets, AFileSocketWhoseRouteWentAwayIsClosedByTheCheck)
{
    auto lease = fileListener();
    world->fileWifiAccepts.push_back(FakeSocketWorld::kNewConnection);
    auto accepted = api->acceptFileWifi(lease);
    ASSERT_NE(accepted, nullptr);
    allowed = false;
    EXPECT_FALSE(api->isFileSocket(accepted));
    EXPECT_FALSE(api->owns(accepted));
    EXPECT_EQ(world->openSocketCount(), 1u);
}

TEST_F(FileSockets, AMissingPinCheckCountsAsALostPin)
{
    auto lease = fileListener();
    world->fileWifiAccepts.push_back(FakeSocketWorld::kNewConnection);
    auto accepted = api->acceptFileWifi(lease);
    world->missing.insert("qnl_file_wifi_socket_v1");
    EXPECT_EQ(failure<StateError>([&] { api->read(accepted); }), "file_socket_binding_lost");
}

TEST_F(FileSockets, AcceptOnAListenerThatLostItsRouteClosesIt)
{
    auto lease = fileListener();
    allowed = false;
    EXPECT_EQ(failure<StateError>([&] { api->acceptFileWifi(lease); }), "file_socket_scope_lost");
    EXPECT_FALSE(api->owns(lease));
    EXPECT_EQ(world->openSocketCount(), 0u);
}

TEST_F(FileSockets, AnOwnerCallbackThatThrowsCountsAsNo)
{
    WindowsSocketApi::Eligibility throwing = []() -> bool { throw std::runtime_error("gone"); };
    EXPECT_EQ(failure<StateError>([&] { api->listenFileWifi(throwing, 7, "10.0.0.5", 1, "10.0.0.6"); }),
              "file_socket_scope_lost");
}

} // namespace
} // namespace quenlo::test
