// The whole relay road with the real session host: the host publishes a relay invitation in a room
// of the test relay, a simulated phone joins that room, runs TLS pinned to the host's fingerprint
// through the tunnel, pairs with the code and the desktop user's approval, and drives the mouse;
// the relay's account renewals are answered; the room's end ends the phone's session on the host.
#include "core/crypto.h"
#include "core/random_id.h"
#include "fakes/fake_relay.h"
#include "fakes/relay_test_certs.h"
#include "lan/session/lan_host_relay.h"
#include "lan/relay/relay_connector.h"
#include "lan/relay/relay_pairing.h"
#include "lan/identity/x509_utility.h"
#include "support/host_phone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace quenlo::test {
namespace {

using phonesim::PhoneSim;

enum class Transport { wssV1, wssV2, tls };

std::string transportName(const ::testing::TestParamInfo<Transport>& info)
{
    switch (info.param) {
    case Transport::wssV1:
        return "WebSocketV1";
    case Transport::wssV2:
        return "WebSocketV2";
    case Transport::tls:
        return "Tls";
    }
    return "unknown";
}

// The session host with a relay invitation around it, as the workspace sets them up after a start.
class RelayRoad {
public:
    explicit RelayRoad(Transport transport)
    {
        h.makeHost();
        h.start();
        const QString endpoint = transport == Transport::tls     ? relay.tlsEndpoint()
                                 : transport == Transport::wssV1 ? relay.wssEndpoint(QStringLiteral("/relay"))
                                                                 : relay.wssEndpoint(QStringLiteral("/relay/v2"));
        lan::RelayConnectorOptions options;
        options.tls = ca.clientConfiguration();
        // The workspace's account provider: a fresh session of the signed-in owner.
        connector = std::make_unique<lan::RelayConnector>(
            endpoint.toStdString(),
            [this]() -> QCoro::Task<auth::AccountSession> {
                providerCalls += 1;
                lastProvidedToken = h.accounts.issueIdToken(h.ownerUid);
                co_return auth::AccountSession(h.ownerUid, h.ownerEmail, lastProvidedToken, true, std::nullopt, {});
            },
            h.clock, options);
        view = std::make_unique<lan::LanHostRelayHost>(*h.host);
        invitation = lan::HostRelaySession::create(*view, *connector, [this]() {
            changedCalls += 1;
            invitation->sync();
        });
    }

    ~RelayRoad()
    {
        invitation->dispose();
        pumpFor(std::chrono::milliseconds(20));
    }

    // Publishes for the owner and returns the offered QR payload.
    std::optional<lan::RelayPairing> publish()
    {
        runTask(invitation->publish(*h.owner));
        return invitation->ticket();
    }

    // A phone of the owner's account that reaches the host through the ticket's room.
    std::unique_ptr<PhoneSim> phoneFor(const lan::RelayPairing& ticket, int identity = 0)
    {
        auto options = makePhone(h, h.ownerPhone(), identity)->options();
        options.port = relay.phonePort();
        options.relayRoom = ticket.roomId();
        options.hostFingerprint = ticket.fingerprint();
        return std::make_unique<PhoneSim>(options);
    }

    // A phone brought through the ticket's room and paired with its code; nothing when no welcome
    // came (a test failure is recorded).
    std::unique_ptr<PhoneSim> pairedThrough(const lan::RelayPairing& ticket)
    {
        auto phone = phoneFor(ticket);
        connectPhone(*phone);
        phonesim::HelloOptions hello;
        hello.code = ticket.code();
        if (!pairPhone(h, *phone, hello)) {
            ADD_FAILURE() << "no welcome through the relay: " << phone->lastError();
            return nullptr;
        }
        return phone;
    }

    LanHostHarness h;
    RelayTestCa ca;
    FakeRelay relay{ca};
    std::unique_ptr<lan::RelayConnector> connector;
    std::unique_ptr<lan::LanHostRelayHost> view;
    std::shared_ptr<lan::HostRelaySession> invitation;
    int changedCalls = 0;
    int providerCalls = 0;
    std::string lastProvidedToken;
};

bool logged(const LanHostHarness& h, const std::string& entry)
{
    const auto log = h.port.log();
    return std::find(log.begin(), log.end(), entry) != log.end();
}

class RelayEndToEnd : public ::testing::TestWithParam<Transport> {};

TEST_P(RelayEndToEnd, PhonePairsThroughTheRoomDrivesTheMouseAndLeavesWithTheRoom)
{
    RelayRoad road(GetParam());
    auto& h = road.h;

    const auto ticket = road.publish();
    ASSERT_TRUE(ticket) << road.invitation->notice().value_or("no notice");
    EXPECT_FALSE(road.invitation->notice());
    EXPECT_EQ(ticket->code(), h.host->invite().code()) << "the invitation is tied to the host's current code";
    EXPECT_EQ(ticket->fingerprint(), h.identity.fingerprint());
    EXPECT_EQ(ticket->encode(), "quenlo://relay?v=1&room=" + ticket->roomId() + "&fp=" + h.identity.fingerprint() +
                                    "&code=" + ticket->code());
    auto room = road.relay.room(ticket->roomId());
    ASSERT_TRUE(room);
    EXPECT_EQ(room->version, GetParam() == Transport::wssV2 ? 2 : 1);
    EXPECT_EQ(room->overTls, GetParam() == Transport::tls);

    // The phone reaches the host through the room; its TLS is pinned to the host's certificate.
    auto phone = road.phoneFor(*ticket);
    connectPhone(*phone);
    const auto presented = lan::x509::pemCertificateDer(phone->hostCertificatePem());
    ASSERT_TRUE(presented);
    EXPECT_EQ(certificateFingerprint(*presented), h.identity.fingerprint());
    ASSERT_TRUE(h.waitFor([&] { return road.invitation->tunnelCount() == 1; }));
    EXPECT_FALSE(road.invitation->ticket()) << "the invitation is used up";
    EXPECT_FALSE(road.invitation->hasPendingRoom());

    phonesim::HelloOptions hello;
    hello.code = ticket->code();
    const auto welcome = pairPhone(h, *phone, hello);
    ASSERT_TRUE(welcome) << phone->lastError();
    ASSERT_EQ(h.approvalRequests.size(), 1u);
    EXPECT_EQ(h.approvalRequests.front().phrase, phone->phrase());
    EXPECT_EQ(phone->hostProofValid(), true);
    // A relay line is never a local-network line: no file control.
    EXPECT_FALSE(welcome->contains("fileControl"));
    ASSERT_EQ(h.host->phones().size(), 1u);
    EXPECT_EQ(h.host->phones()[0].id, phone->sessionId());

    phone->activate("mouse");
    ASSERT_TRUE(nextLine(*phone, "activated"));
    phone->mouseDelta(7, -4);
    phone->button("right", true);
    phone->button("right", false);
    const auto beat = phone->heartbeat();
    const auto answer = nextLine(*phone, "heartbeat");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["seq"], beat);
    EXPECT_TRUE(logged(h, "move 7,-4"));
    EXPECT_TRUE(logged(h, "right down"));
    EXPECT_TRUE(logged(h, "right up"));
    EXPECT_GT(room->tunnelBytesFromHost, 0);

    // The relay ends the room: the phone's session on the host ends with it.
    road.relay.closeRoom(ticket->roomId());
    EXPECT_TRUE(h.waitFor([&] { return h.host->phones().empty(); }));
    EXPECT_TRUE(h.waitFor([&] { return road.invitation->tunnelCount() == 0; }));
    EXPECT_TRUE(lineClosed(*phone));
    EXPECT_FALSE(h.host->guard().inputOwner());
    EXPECT_TRUE(h.host->listening()) << "one room's end does not touch the listener";
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayEndToEnd,
                         ::testing::Values(Transport::wssV1, Transport::wssV2, Transport::tls), transportName);

TEST(RelayEndToEndV2, RenewalsAreAnsweredWithTheOwnersFreshAccountWhileThePhoneKeepsControl)
{
    RelayRoad road(Transport::wssV2);
    auto& h = road.h;
    const std::string renewalEpoch = randomId();
    road.relay.behaviour.renewalEpoch = renewalEpoch;

    const auto ticket = road.publish();
    ASSERT_TRUE(ticket);
    auto phone = road.pairedThrough(*ticket);
    ASSERT_TRUE(phone);
    phone->activate("mouse");
    ASSERT_TRUE(nextLine(*phone, "activated"));

    auto room = road.relay.room(ticket->roomId());
    ASSERT_TRUE(room);
    const std::size_t before = room->controls.size();
    const Json challenge = road.relay.challenge(ticket->roomId(), randomId());
    ASSERT_TRUE(h.waitFor([&] { return room->controls.size() > before; }));
    EXPECT_EQ(road.providerCalls, 1);
    const Json expected = lan::AccountRenewalExchange::response(challenge, renewalEpoch, ticket->roomId(),
                                                                 road.lastProvidedToken);
    EXPECT_TRUE(room->controls.back() == expected) << "the answer is the owner's fresh token for this room";
    road.relay.sendRenewResult(ticket->roomId(), challenge["nonce"].get<std::string>(), true);

    // The tunnel carries on: frames still reach the desktop.
    phone->mouseDelta(3, 2);
    phone->heartbeat();
    ASSERT_TRUE(nextLine(*phone, "heartbeat"));
    EXPECT_TRUE(logged(h, "move 3,2"));
    EXPECT_EQ(h.host->phones().size(), 1u);
    EXPECT_FALSE(phone->closed());
}

TEST(RelayEndToEndV2, DisposingTheInvitationEndsTheRelayedPhonesSession)
{
    RelayRoad road(Transport::wssV2);
    auto& h = road.h;
    const auto ticket = road.publish();
    ASSERT_TRUE(ticket);
    auto phone = road.pairedThrough(*ticket);
    ASSERT_TRUE(phone);
    ASSERT_EQ(h.host->phones().size(), 1u);

    road.invitation->dispose();
    EXPECT_TRUE(h.waitFor([&] { return h.host->phones().empty(); }));
    EXPECT_TRUE(lineClosed(*phone));
    EXPECT_TRUE(road.relay.room(ticket->roomId()) &&
                h.waitFor([&] { return road.relay.room(ticket->roomId())->closed; }));
}

TEST(RelayEndToEndV1, APhoneOfTheWrongRoomOrPinGetsNoSession)
{
    RelayRoad road(Transport::wssV1);
    auto& h = road.h;
    const auto ticket = road.publish();
    ASSERT_TRUE(ticket);

    // The relay refuses a join for a room nobody opened.
    lan::RelayPairing elsewhere(ticket->code(), ticket->fingerprint(), randomId());
    auto lost = road.phoneFor(elsewhere);
    EXPECT_THROW(runTask(lost->connect(5000)), phonesim::PhoneSimError);
    EXPECT_TRUE(road.invitation->ticket()) << "the invitation still waits for its phone";

    // A phone pinned to another certificate refuses the host and never says hello.
    lan::RelayPairing wrongPin(ticket->code(), std::string(64, 'e'), ticket->roomId());
    auto wary = road.phoneFor(wrongPin);
    try {
        runTask(wary->connect(5000));
        ADD_FAILURE() << "connected despite the pin";
    } catch (const phonesim::PhoneSimError& error) {
        EXPECT_EQ(error.code(), "pin_mismatch");
    }
    EXPECT_TRUE(h.waitFor([&] { return road.invitation->tunnelCount() == 0; }));
    EXPECT_TRUE(h.host->phones().empty());
    EXPECT_TRUE(h.approvalRequests.empty());
}

} // namespace
} // namespace quenlo::test
