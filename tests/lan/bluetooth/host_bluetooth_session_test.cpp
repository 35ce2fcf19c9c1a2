// The Bluetooth invitation over a described listener and scripted servers, and the QR payload.
#include "lan/bluetooth/host_bluetooth_session.h"

#include "core/errors.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using lan::BluetoothHostPort;
using lan::BluetoothPairing;
using lan::HostBluetoothSession;

const std::string kFingerprint(64, 'a');

struct FakeListener final : lan::BluetoothInvitationListener {
    bool isListening = true;
    int port = 41435;
    std::string owner = "owner-uid";
    bool offline = false;
    bool available = true;
    std::string code = "123456789";
    int renewals = 0;

    bool listening() const override { return isListening; }
    int tlsPort() const override { return port; }
    std::string ownerUid() const override { return owner; }
    bool hasOfflineOwner() const override { return offline; }
    bool inviteAvailable() const override { return available; }
    std::string inviteCode() const override { return code; }
    std::string hostFingerprint() const override { return kFingerprint; }
    void renewInvite() override
    {
        ++renewals;
        code = std::to_string(100000000 + renewals);
    }
};

struct FakeServer final : BluetoothHostPort {
    bool isRunning = true;
    std::optional<std::string> radioAddress = "12:34:56:78:90:ab";
    std::optional<std::string> transportError;
    std::function<void()> change;
    int stopFailures = 0;
    int stops = 0;
    std::optional<SharedResult<void>> stopGate;

    bool running() const override { return isRunning; }
    std::optional<std::string> address() const override { return radioAddress; }
    std::optional<std::string> lastTransportError() const override { return transportError; }
    void setChangeCallback(std::function<void()> callback) override { change = std::move(callback); }
    QCoro::Task<void> stop() override
    {
        ++stops;
        if (stopGate) {
            const auto gate = *stopGate;
            co_await gate;
        }
        if (stopFailures > 0) {
            --stopFailures;
            throw StateError("bluetooth_cleanup_failed");
        }
        isRunning = false;
    }
};

auth::AccountSession account(const std::string& uid, bool verified)
{
    return auth::AccountSession(uid, "user@example.com", "id-token", verified, std::nullopt, {});
}

class BluetoothInvitation : public ::testing::Test {
protected:
    std::shared_ptr<FakeListener> listener = std::make_shared<FakeListener>();
    std::vector<std::shared_ptr<FakeServer>> servers;
    std::vector<int> requestedPorts;
    bool factoryFails = false;
    std::optional<SharedResult<void>> factoryGate;
    int changes = 0;
    std::shared_ptr<HostBluetoothSession> invitation = HostBluetoothSession::create(
        listener, [this] { ++changes; },
        [this](int port) -> QCoro::Task<std::shared_ptr<BluetoothHostPort>> { return makeServer(port); });

    QCoro::Task<std::shared_ptr<BluetoothHostPort>> makeServer(int port)
    {
        requestedPorts.push_back(port);
        if (factoryGate) {
            const auto gate = *factoryGate;
            co_await gate;
        }
        if (factoryFails)
            throw StateError("bluetooth_server_unavailable");
        auto server = std::make_shared<FakeServer>();
        servers.push_back(server);
        co_return server;
    }

    void startAs(const std::string& uid = "owner-uid", bool verified = true)
    {
        runTask(invitation->start(account(uid, verified)));
    }
};

TEST_F(BluetoothInvitation, StartsTheServerForTheListenersPortAndOffersATicket)
{
    startAs();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(requestedPorts, std::vector<int>{41435});
    EXPECT_EQ(listener->renewals, 1);
    EXPECT_FALSE(invitation->starting());
    EXPECT_FALSE(invitation->message().has_value());
    EXPECT_GE(changes, 2); // starting, finished
    auto ticket = invitation->ticket();
    ASSERT_TRUE(ticket.has_value());
    EXPECT_EQ(ticket->address(), "12:34:56:78:90:AB");
    EXPECT_TRUE(ticket->code() == listener->code);
    EXPECT_EQ(ticket->fingerprint(), kFingerprint);
}

TEST_F(BluetoothInvitation, RefusesAnAccountTheListenerDoesNotBelongTo)
{
    struct Case {
        const char* name;
        std::string uid;
        bool verified;
        bool offline;
        bool starts;
    };
    for (const auto& c : std::vector<Case>{{"unverified, listener online", "owner-uid", false, false, false},
                                           {"verified, other uid", "someone-else", true, false, false},
                                           {"unverified, listener offline", "owner-uid", false, true, true},
                                           {"other uid, listener offline", "someone-else", false, true, false}}) {
        SCOPED_TRACE(c.name);
        servers.clear();
        listener->offline = c.offline;
        invitation = HostBluetoothSession::create(listener, [this] { ++changes; },
                                                  [this](int port) { return makeServer(port); });
        startAs(c.uid, c.verified);
        EXPECT_EQ(servers.size(), c.starts ? 1u : 0u);
        if (!c.starts) {
            EXPECT_EQ(invitation->message(), lan::kBluetoothAccountMismatchText);
        } else {
            EXPECT_FALSE(invitation->message().has_value());
        }
    }
}

TEST_F(BluetoothInvitation, DoesNothingWhileTheListenerIsDown)
{
    listener->isListening = false;
    startAs();
    EXPECT_TRUE(servers.empty());
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(invitation->ticket().has_value());
}

TEST_F(BluetoothInvitation, ARunningServerStaysAndOnlyTheCodeIsRenewed)
{
    startAs();
    const std::string firstCode = listener->code;
    startAs();
    EXPECT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]->stops, 0);
    EXPECT_EQ(listener->renewals, 2);
    EXPECT_FALSE(invitation->ticket()->code() == firstCode);
}

TEST_F(BluetoothInvitation, AServerThatDiedIsReplaced)
{
    startAs();
    servers[0]->isRunning = false;
    EXPECT_FALSE(invitation->ticket().has_value());
    startAs();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0]->stops, 1);
    EXPECT_TRUE(invitation->ticket().has_value());
}

TEST_F(BluetoothInvitation, AFailedStartSetsTheOpenText)
{
    factoryFails = true;
    startAs();
    EXPECT_EQ(invitation->message(), lan::kBluetoothOpenFailedText);
    EXPECT_EQ(listener->renewals, 0);
    EXPECT_FALSE(invitation->starting());
    EXPECT_FALSE(invitation->ticket().has_value());
}

TEST_F(BluetoothInvitation, DisposeDuringAStartStopsTheNewServerWithoutRenewingTheCode)
{
    factoryGate = SharedResult<void>();
    auto starting = invitation->start(account("owner-uid", true));
    ASSERT_TRUE(pumpUntil([&] { return requestedPorts.size() == 1; }));
    EXPECT_TRUE(invitation->starting());
    const int changesBefore = changes;
    auto disposing = invitation->dispose();
    EXPECT_TRUE(invitation->cleanupPending()) << "disposed while a start was under way";
    factoryGate->resolve();
    runTask(std::move(starting));
    runTask(std::move(disposing));
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]->stops, 1);
    EXPECT_EQ(listener->renewals, 0);
    EXPECT_FALSE(invitation->cleanupPending());
    EXPECT_EQ(changes, changesBefore) << "no notification after dispose";
    // Disposed for good.
    startAs();
    EXPECT_EQ(servers.size(), 1u);
}

TEST_F(BluetoothInvitation, AFailedStopShowsTheCleanupTextUntilALaterStopSucceeds)
{
    startAs();
    servers[0]->isRunning = false; // died; the next start must first stop it
    servers[0]->stopFailures = 1;
    startAs();
    EXPECT_EQ(invitation->message(), lan::kBluetoothCleanupFailedText);
    EXPECT_TRUE(invitation->stopError());
    EXPECT_TRUE(invitation->cleanupPending());
    EXPECT_FALSE(invitation->ticket().has_value());
    EXPECT_EQ(servers.size(), 1u) << "no new server while the old one could not be stopped";

    startAs();
    EXPECT_FALSE(invitation->stopError());
    EXPECT_FALSE(invitation->message().has_value());
    EXPECT_EQ(servers.size(), 2u);
    EXPECT_TRUE(invitation->ticket().has_value());
}

TEST_F(BluetoothInvitation, AFailedStopAtDisposeCanBeRetried)
{
    startAs();
    servers[0]->stopFailures = 1;
    runTask(invitation->dispose());
    EXPECT_TRUE(invitation->cleanupPending());
    runTask(invitation->dispose());
    EXPECT_FALSE(invitation->cleanupPending());
    EXPECT_EQ(servers[0]->stops, 2);
}

TEST_F(BluetoothInvitation, AStopUnderWayHidesTheTicketAndIsShared)
{
    startAs();
    servers[0]->stopGate = SharedResult<void>();
    auto first = invitation->dispose();
    auto second = invitation->dispose();
    EXPECT_TRUE(invitation->stopping());
    EXPECT_TRUE(invitation->cleanupPending());
    servers[0]->stopGate->resolve();
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_EQ(servers[0]->stops, 1);
    EXPECT_FALSE(invitation->cleanupPending());
}

TEST_F(BluetoothInvitation, ATransportErrorOfTheServerSetsTheReconnectText)
{
    startAs();
    const int before = changes;
    servers[0]->transportError = "loopback_connect_failed";
    servers[0]->change();
    EXPECT_EQ(invitation->message(), lan::kBluetoothTransportFailedText);
    EXPECT_EQ(changes, before + 1);
}

TEST_F(BluetoothInvitation, TheTicketNeedsAnAvailableInviteAndAKnownAddress)
{
    startAs();
    EXPECT_TRUE(invitation->ticket().has_value());
    listener->available = false;
    EXPECT_FALSE(invitation->ticket().has_value());
    listener->available = true;
    servers[0]->radioAddress.reset();
    EXPECT_FALSE(invitation->ticket().has_value());
    servers[0]->radioAddress = "00:00:00:00:00:00"; // refused by the payload: no ticket, no failure
    EXPECT_FALSE(invitation->ticket().has_value());
}

TEST_F(BluetoothInvitation, SyncEndsTheInvitationWhenTheListenerStopped)
{
    startAs();
    invitation->sync();
    EXPECT_FALSE(invitation->disposed());
    listener->isListening = false;
    invitation->sync();
    EXPECT_TRUE(invitation->disposed());
    EXPECT_TRUE(pumpUntil([&] { return servers[0]->stops == 1 && !invitation->cleanupPending(); }));
}

TEST(BluetoothPairingPayload, NormalisesAddressAndCodeAndRefusesBadOnes)
{
    struct Case {
        const char* address;
        const char* code;
        const char* expected; // the address kept, or the failure
    };
    for (const auto& c : std::vector<Case>{{"12:34:56:78:90:ab", "123456789", "12:34:56:78:90:AB"},
                                           {"12:34:56:78:90:AB", "123 456 789", "12:34:56:78:90:AB"},
                                           {"12:34:56:78:90:AB", "123-456-789", "12:34:56:78:90:AB"},
                                           {"12:34:56:78:90:AB", " 12\t3-45 6789\n", "12:34:56:78:90:AB"},
                                           {"00:00:00:00:00:00", "123456789", "invalid_bluetooth_pairing"},
                                           {"ff:ff:ff:ff:ff:ff", "123456789", "invalid_bluetooth_pairing"},
                                           {"12:34:56:78:90", "123456789", "invalid_bluetooth_pairing"},
                                           {"12-34-56-78-90-AB", "123456789", "invalid_bluetooth_pairing"},
                                           {"12:34:56:78:90:AG", "123456789", "invalid_bluetooth_pairing"},
                                           {"12:34:56:78:90:AB", "12345678", "invalid_bluetooth_pairing"},
                                           {"12:34:56:78:90:AB", "1234567890", "invalid_bluetooth_pairing"},
                                           {"12:34:56:78:90:AB", "12345678x", "invalid_bluetooth_pairing"}}) {
        SCOPED_TRACE(std::string(c.address) + " / code case");
        std::string outcome;
        try {
            outcome = BluetoothPairing(c.address, c.code, kFingerprint).address();
        } catch (const FormatError& e) {
            outcome = e.code();
        }
        EXPECT_EQ(outcome, c.expected);
    }
    EXPECT_TRUE(BluetoothPairing("12:34:56:78:90:AB", "123-456-789", kFingerprint).code() == "123456789");
}

TEST(BluetoothPairingPayload, NormalisesTheFingerprint)
{
    std::string spaced;
    std::string plain;
    for (int i = 0; i < 32; ++i) {
        spaced += (i == 0 ? "" : (i % 2 ? ":" : " ")) + std::string("AB");
        plain += "ab";
    }
    EXPECT_EQ(BluetoothPairing("12:34:56:78:90:AB", "123456789", spaced).fingerprint(), plain);
    try {
        BluetoothPairing("12:34:56:78:90:AB", "123456789", "not a fingerprint");
        ADD_FAILURE() << "bad fingerprint accepted";
    } catch (const FormatError& e) {
        EXPECT_EQ(e.code(), "invalid_fingerprint");
    }
}

TEST(BluetoothPairingPayload, TheQrTextCarriesTheQueryInOrderWithEncodedColons)
{
    const BluetoothPairing pairing("12:34:56:78:90:ab", "123 456 789", kFingerprint);
    const std::string qr = pairing.qr();
    EXPECT_EQ(qr.rfind("quenlo://bluetooth?", 0), 0u);
    EXPECT_TRUE(qr == "quenlo://bluetooth?v=1&address=12%3A34%3A56%3A78%3A90%3AAB&fp=" + kFingerprint
                    + "&code=123456789");
    EXPECT_EQ(lan::uriQueryComponent("a-b.c_d~e f/g:é"), "a-b.c_d~e%20f%2Fg%3A%C3%A9");
}

} // namespace
} // namespace quenlo::test
