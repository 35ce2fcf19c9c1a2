// A phone over Bluetooth, end to end: the invitation starts the RFCOMM server for the real session
// host, the phone simulator's TLS connection travels through a fake RFCOMM link, the byte bridge
// and loopback into the host, and the phone pairs with the code of the Bluetooth ticket.
#include "lan/bluetooth/host_bluetooth_session.h"
#include "lan/session/lan_host_bluetooth.h"
#include "lan/bluetooth/windows_bluetooth_server.h"

#include "fakes/fake_bluetooth_radio.h"
#include "fakes/fake_socket_api.h"
#include "phone_sim.h"
#include "rfcomm_relay.h"
#include "support/host_phone.h"
#include "support/lan_host_harness.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using lan::HostBluetoothSession;
using lan::WindowsBluetoothServer;

class BluetoothEndToEnd : public ::testing::Test {
protected:
    LanHostHarness h;
    std::shared_ptr<FakeSocketWorld> world = FakeSocketWorld::create();
    std::shared_ptr<FakeRadioState> radio = std::make_shared<FakeRadioState>();
    std::shared_ptr<lan::LanHostBluetoothListener> view;
    std::shared_ptr<HostBluetoothSession> invitation;
    int changes = 0;

    void SetUp() override
    {
        h.makeHost();
        h.start();
        view = std::make_shared<lan::LanHostBluetoothListener>(*h.host);
        auto world = this->world;
        auto radio = this->radio;
        invitation = HostBluetoothSession::create(view, [this] { ++changes; }, [world, radio](int port) {
            return lan::startWindowsBluetoothHost(
                port,
                {[world] { return world->open(); }, [radio] { return std::make_unique<FakeBluetoothRadio>(radio); }});
        });
    }

    void TearDown() override
    {
        if (invitation)
            runTask(invitation->dispose());
        if (WindowsBluetoothServer::current())
            runTask(WindowsBluetoothServer::stopCurrent());
        view->detach();
        h.stop();
    }

    // The phone simulator, dialling the fake RFCOMM link instead of the host's port.
    std::unique_ptr<phonesim::PhoneSim> phoneOverRfcomm(const RfcommRelay& relay)
    {
        auto options = makePhone(h, h.ownerPhone())->options();
        options.port = relay.port();
        return std::make_unique<phonesim::PhoneSim>(options);
    }
};

TEST_F(BluetoothEndToEnd, APhoneOverRfcommCompletesTlsAndPairsWithTheSessionHost)
{
    runTask(invitation->start(*h.owner));
    const auto ticket = invitation->ticket();
    ASSERT_TRUE(ticket.has_value()) << invitation->message().value_or("no message");
    EXPECT_EQ(ticket->address(), "12:34:56:78:90:AB");
    EXPECT_EQ(ticket->fingerprint(), h.identity.fingerprint());
    EXPECT_TRUE(ticket->code() == h.host->invite().code());

    auto link = world->connectPhone();
    RfcommRelay relay(link);
    auto phone = phoneOverRfcomm(relay);
    runTask(phone->connect());
    phonesim::HelloOptions hello;
    hello.code = ticket->code();
    phone->sendHello(hello);
    const auto welcome = runTask(phone->next("welcome", 10000));
    ASSERT_TRUE(welcome) << phone->lastError();
    EXPECT_EQ(phone->hostProofValid(), true);
    // A Bluetooth line reaches the host from loopback: no file control.
    EXPECT_FALSE(welcome->contains("fileControl") && !(*welcome)["fileControl"].is_null());
    EXPECT_EQ(h.host->phones().size(), 1u);
    EXPECT_TRUE(h.host->invite().used());

    // Frames go the same way.
    const auto before = h.port.attempts.size();
    phone->activate("mouse");
    phone->mouseDelta(5, -3);
    EXPECT_TRUE(h.waitFor([&] { return h.port.attempts.size() > before; }));

    // The invitation ends: the server stops, the RFCOMM link and the phone's line close.
    runTask(invitation->dispose());
    EXPECT_FALSE(invitation->cleanupPending());
    EXPECT_EQ(WindowsBluetoothServer::current(), nullptr);
    EXPECT_TRUE(link->closedByComputer());
    EXPECT_TRUE(runTask(phone->waitClosed(10000)));
    EXPECT_TRUE(h.waitFor([&] { return h.host->phones().empty(); }));
    std::lock_guard lock(radio->mutex);
    EXPECT_EQ(radio->registered, 0);
}

TEST_F(BluetoothEndToEnd, TheCodeOfAReplacedTicketNoLongerPairs)
{
    runTask(invitation->start(*h.owner));
    const auto first = invitation->ticket();
    ASSERT_TRUE(first.has_value());
    runTask(invitation->start(*h.owner));
    const auto second = invitation->ticket();
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(first->code() == second->code());

    auto link = world->connectPhone();
    RfcommRelay relay(link);
    auto phone = phoneOverRfcomm(relay);
    runTask(phone->connect());
    phonesim::HelloOptions hello;
    hello.code = first->code();
    phone->sendHello(hello);
    EXPECT_TRUE(runTask(phone->waitClosed(10000))) << "a used-up code paired";
    EXPECT_TRUE(h.host->phones().empty());
}

TEST_F(BluetoothEndToEnd, TheInvitationEndsWhenTheHostStops)
{
    runTask(invitation->start(*h.owner));
    ASSERT_TRUE(invitation->ticket().has_value());
    EXPECT_EQ(h.stop(), "");
    EXPECT_FALSE(invitation->ticket().has_value());
    invitation->sync();
    EXPECT_TRUE(invitation->disposed());
    EXPECT_TRUE(pumpUntil([] { return WindowsBluetoothServer::current() == nullptr; }));
    EXPECT_TRUE(pumpUntil([&] { return !invitation->cleanupPending(); }));
}

} // namespace
} // namespace quenlo::test
