// The session host's life without a paired phone: construction checks, start and stop (single
// flight, retry after a failed clean-up), the listener's limits on raw TLS connections, the hello
// deadline, discovery beside the listener, the owner's verification window and relay tunnels.
#include "core/crypto.h"
#include "core/random_id.h"
#include "lan/discovery/lan_discovery.h"
#include "support/lan_host_harness.h"
#include "support/run_task.h"
#include "support/test_tls.h"

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QSslSocket>
#include <QTcpServer>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using lan::LanHost;

std::unique_ptr<QSslSocket> connectTls(quint16 port, const std::string& pin)
{
    auto socket = std::make_unique<QSslSocket>();
    socket->setSslConfiguration(clientTlsConfiguration(&sharedClientIdentity()));
    pinPeerCertificate(*socket, pin);
    socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    return socket;
}

// Whether the host ended the connection (the socket left the connected state).
bool endedByHost(QSslSocket& socket)
{
    return socket.state() == QAbstractSocket::UnconnectedState;
}

template <typename F>
std::string codeOf(F&& action)
{
    try {
        action();
    } catch (const QuenloError& error) {
        return error.code();
    } catch (const std::invalid_argument& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("other:") + error.what();
    }
    return "none";
}

TEST(LanHostConstruction, RefusesAForeignTrustStoreAndGuestsWithoutControllers)
{
    LanHostHarness h;
    auto make = [&](lan::TrustedDeviceStore store, bool allowGuests, input::GamepadOutput* gamepad) {
        lan::LanHostOptions options;
        options.listenPort = 0;
        options.clock = &h.clock;
        LanHost host(h.api, *h.owner, h.identity, std::move(store), *h.sink, gamepad, allowGuests, "PC", std::nullopt,
                     std::nullopt, h.diagnostics, lan::LanHostCallbacks{}, options);
    };
    const std::string other = h.accounts.addAccount("other@example.com", "password-other-1", true);
    EXPECT_EQ(codeOf([&] {
                  make(lan::TrustedDeviceStore(h.vault, h.lookup, h.identity, lan::DeviceTrustRole::host, other, h.clock),
                       false, nullptr);
              }),
              "offline_store_scope_mismatch");
    EXPECT_EQ(codeOf([&] {
                  make(lan::TrustedDeviceStore(h.vault, h.lookup, h.identity, lan::DeviceTrustRole::phone, h.ownerUid,
                                               h.clock),
                       false, nullptr);
              }),
              "offline_store_scope_mismatch");
    const auto otherIdentity = lan::HostIdentity::fromStoredPem(
        sharedServerIdentity().certificatePem.toStdString(), sharedServerIdentity().privateKeyPem.toStdString());
    EXPECT_EQ(codeOf([&] {
                  make(lan::TrustedDeviceStore(h.vault, h.lookup, otherIdentity, lan::DeviceTrustRole::host,
                                               h.ownerUid, h.clock),
                       false, nullptr);
              }),
              "offline_store_scope_mismatch");
    EXPECT_EQ(codeOf([&] { make(*h.trust, true, nullptr); }), "guest_gamepad_output_required");
    EXPECT_EQ(codeOf([&] { make(*h.trust, false, nullptr); }), "none");
}

TEST(LanHostLifecycle, StartStopAndNoRestart)
{
    LanHostHarness h;
    h.makeHost();
    EXPECT_EQ(h.host->port(), 0);
    EXPECT_FALSE(h.host->listening());
    EXPECT_EQ(h.host->invite().code().size(), 9u);
    h.start();
    ASSERT_TRUE(h.host->listening());
    EXPECT_NE(h.host->port(), 0);
    EXPECT_EQ(h.accounts.callsOf("lookup").size(), 1u) << "the owner's token was checked";

    // The first stop finishes at once here; a later call gets its finished result. (Two stops while
    // the first is still running: LanHostStop in the media tests.)
    auto first = h.host->stop();
    auto second = h.host->stop();
    EXPECT_NO_THROW(runTask(std::move(first)));
    EXPECT_NO_THROW(runTask(std::move(second)));
    EXPECT_EQ(h.stop(), "");
    EXPECT_FALSE(h.host->listening());
    EXPECT_EQ(h.host->port(), 0);
    EXPECT_EQ(codeOf([&] { runTask(h.host->start()); }), "Host already started/stopped");
}

TEST(LanHostLifecycle, OwnerChecksAtStart)
{
    {
        LanHostHarness h;
        h.accounts.account(h.ownerUid)->verified = false;
        h.makeHost();
        EXPECT_EQ(codeOf([&] { runTask(h.host->start()); }), "owner_auth_required");
        EXPECT_FALSE(h.host->listening());
    }
    {
        LanHostHarness h;
        h.makeHost();
        auth::OfflineAccountIdentity stale{h.ownerUid, h.ownerEmail, h.clock.wallMillis() - 1};
        EXPECT_EQ(codeOf([&] { runTask(h.host->start(stale)); }), "offline_owner_required");
        auth::OfflineAccountIdentity other{"someone-else", h.ownerEmail, h.clock.wallMillis() + 60'000};
        EXPECT_EQ(codeOf([&] { runTask(h.host->start(other)); }), "offline_owner_required");
        EXPECT_TRUE(h.accounts.callsOf("lookup").empty()) << "an offline start asks no service";
    }
}

TEST(LanHostLifecycle, OfflineOwnerExpiryStopsTheHost)
{
    LanHostHarness h;
    h.makeHost();
    h.start(auth::OfflineAccountIdentity{h.ownerUid, h.ownerEmail, h.clock.wallMillis() + 5'000});
    ASSERT_TRUE(h.host->listening());
    EXPECT_TRUE(h.host->offlineOwner().has_value());
    h.advance(4'900'000, 100'000);
    EXPECT_TRUE(h.host->listening());
    h.advance(200'000);
    EXPECT_TRUE(h.waitFor([&] { return !h.host->listening(); }));
    EXPECT_EQ(h.host->lastError(), "reauth_required");
}

QCoro::Task<auth::AccountSession> failingOwnerAccount(std::string code)
{
    throw auth::AuthFailure(code);
    co_return auth::AccountSession("", "", "", false, std::nullopt, {});
}

// An idle online listener (no phone, so no lease renewal) checks its owner again from 300 s before
// the owner's window ends, through the workspace's account and a lookup: verified, it keeps
// listening; refused, it stops with "reauth_required"; unreachable, it tries every 30 s and stops
// only when the window has passed.
TEST(LanHostLifecycle, IdleOnlineListenerChecksItsOwnerAgain)
{
    struct Case {
        std::string name;
        // The workspace's answer for the n-th check (0-based); nothing gives the owner's account.
        std::function<std::optional<std::string>(int)> failure;
        std::int64_t stopsAfterSeconds; // 0: still listening at 3600 s
    };
    const Case cases[] = {
        {"verified", [](int) { return std::nullopt; }, 0},
        {"refused", [](int) { return std::optional<std::string>("USER_DISABLED"); }, 1500},
        {"unreachable", [](int) { return std::optional<std::string>("network_error"); }, 1800},
        {"unreachable twice, then verified",
         [](int n) { return n < 2 ? std::optional<std::string>("network_error") : std::nullopt; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LanHostHarness h;
        std::vector<std::int64_t> checkedAt;
        h.connectionAccount = [&]() -> QCoro::Task<auth::AccountSession> {
            checkedAt.push_back(h.host->accountClockReading() / kMicrosPerSecond);
            if (auto code = c.failure(static_cast<int>(checkedAt.size()) - 1))
                return failingOwnerAccount(*code);
            return [](LanHostHarness& harness) -> QCoro::Task<auth::AccountSession> {
                co_return auth::AccountSession(harness.ownerUid, harness.ownerEmail,
                                               harness.accounts.issueIdToken(harness.ownerUid), true, std::nullopt,
                                               std::vector<std::string>{"password"});
            }(h);
        };
        h.makeHost();
        h.start();
        const auto lookupsAtStart = h.accounts.callsOf("lookup").size();

        h.advance(1499LL * kMicrosPerSecond, kMicrosPerSecond);
        EXPECT_TRUE(checkedAt.empty()) << "no check before 300 s are left";
        std::int64_t stoppedAt = 0;
        std::size_t checksSeen = 0;
        for (std::int64_t second = 1499; second < 3600 && !stoppedAt; ++second) {
            const auto lookupsBefore = h.accounts.callsOf("lookup").size();
            h.advance(kMicrosPerSecond, kMicrosPerSecond);
            if (checkedAt.size() != checksSeen) {
                // A check that goes to the service: let its lookup answer in real time before the
                // virtual clock runs on.
                checksSeen = checkedAt.size();
                if (!c.failure(static_cast<int>(checksSeen) - 1)) {
                    EXPECT_TRUE(h.waitFor([&] { return h.accounts.callsOf("lookup").size() > lookupsBefore; }, 5000));
                    pumpFor(std::chrono::milliseconds(300));
                }
            }
            if (!h.host->listening())
                stoppedAt = second + 1;
        }
        if (c.stopsAfterSeconds == 0) {
            EXPECT_EQ(stoppedAt, 0) << "stopped at " << stoppedAt << " s";
            EXPECT_TRUE(h.host->listening());
            EXPECT_FALSE(h.host->lastError());
            ASSERT_GE(checkedAt.size(), 2u) << "checked again in the second window";
            EXPECT_EQ(checkedAt.front(), 1500);
            EXPECT_GT(h.accounts.callsOf("lookup").size(), lookupsAtStart) << "each verified check asks the service";
        } else {
            EXPECT_GE(stoppedAt, c.stopsAfterSeconds);
            EXPECT_LE(stoppedAt, c.stopsAfterSeconds + 1);
            EXPECT_EQ(h.host->lastError(), "reauth_required");
        }
        if (c.name == "unreachable") {
            // 1500, 1530, ... 1770: every 30 s until the window ends.
            ASSERT_EQ(checkedAt.size(), 10u);
            for (std::size_t i = 0; i < checkedAt.size(); ++i)
                EXPECT_EQ(checkedAt[i], 1500 + 30 * static_cast<std::int64_t>(i));
        }
        if (c.name == "unreachable twice, then verified") {
            ASSERT_GE(checkedAt.size(), 3u);
            EXPECT_EQ(checkedAt[2], 1560);
        }
    }
}

// A host started with the offline owner asks nothing and stops when the offline owner expires.
TEST(LanHostLifecycle, OfflineStartedHostDoesNotCheckItsOwner)
{
    LanHostHarness h;
    int checks = 0;
    h.connectionAccount = [&]() -> QCoro::Task<auth::AccountSession> {
        ++checks;
        return failingOwnerAccount("network_error");
    };
    h.makeHost();
    h.start(auth::OfflineAccountIdentity{h.ownerUid, h.ownerEmail, h.clock.wallMillis() + 1700'000});
    h.advance(1699LL * kMicrosPerSecond, kMicrosPerSecond);
    EXPECT_TRUE(h.host->listening());
    h.advance(2LL * kMicrosPerSecond, kMicrosPerSecond);
    EXPECT_TRUE(h.waitFor([&] { return !h.host->listening(); }));
    EXPECT_EQ(h.host->lastError(), "reauth_required");
    EXPECT_EQ(checks, 0);
    EXPECT_TRUE(h.accounts.callsOf("lookup").empty());
}

TEST(LanHostListener, NinthConnectionIsDroppedAndAcceptedOnceOneLeaves)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    std::vector<std::unique_ptr<QSslSocket>> sockets;
    for (int i = 0; i < 8; ++i)
        sockets.push_back(connectTls(h.host->port(), h.identity.fingerprint()));
    ASSERT_TRUE(h.waitFor([&] { return h.diagnostics.events().size() >= 8; }));
    ASSERT_TRUE(h.waitFor([&] {
        return std::all_of(sockets.begin(), sockets.end(), [](auto& s) { return s->isEncrypted(); });
    }));
    const auto reached = [&] {
        return std::count_if(h.diagnostics.events().begin(), h.diagnostics.events().end(),
                             [](const auto& e) { return e.code == "transportReached"; });
    };
    EXPECT_EQ(reached(), 8);

    auto ninth = connectTls(h.host->port(), h.identity.fingerprint());
    EXPECT_TRUE(h.waitFor([&] { return endedByHost(*ninth); }));
    EXPECT_EQ(reached(), 8) << "the ninth connection never became a line";

    sockets.front()->abort();
    sockets.erase(sockets.begin());
    pumpFor(std::chrono::milliseconds(100));
    auto again = connectTls(h.host->port(), h.identity.fingerprint());
    EXPECT_TRUE(h.waitFor([&] { return reached() == 9; }));
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(endedByHost(*again));
}

TEST(LanHostListener, PublicAndIpv6PeersAreDestroyed)
{
    for (const QString& seen : {QStringLiteral("8.8.8.8"), QStringLiteral("fd00::5"), QStringLiteral("::ffff:10.0.0.5"),
                                QStringLiteral("172.32.0.1")}) {
        LanHostHarness h;
        LanHostHarness::Options options;
        options.addressMap = [seen](const QHostAddress& address, bool peer) {
            return peer ? QHostAddress(seen) : address;
        };
        h.makeHost(options);
        h.start();
        auto socket = connectTls(h.host->port(), h.identity.fingerprint());
        EXPECT_TRUE(h.waitFor([&] { return endedByHost(*socket); })) << seen.toStdString();
        EXPECT_TRUE(h.diagnostics.events().empty()) << seen.toStdString();
    }
}

TEST(LanHostListener, SilentPhoneIsDisconnectedAfterEightSeconds)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    auto socket = connectTls(h.host->port(), h.identity.fingerprint());
    ASSERT_TRUE(h.waitFor([&] { return socket->isEncrypted() && !h.diagnostics.events().empty(); }));
    h.advance(7'900'000, 500'000);
    pumpFor(std::chrono::milliseconds(30));
    EXPECT_FALSE(endedByHost(*socket));
    h.advance(200'000);
    EXPECT_TRUE(h.waitFor([&] { return endedByHost(*socket); }));
}

TEST(LanHostListener, RelayTunnelFromLoopbackIsAcceptedOthersAreDestroyed)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    auto pair = makeTlsPair();
    QPointer<QSslSocket> server = pair.server.get();
    h.host->acceptTunnel(pair.server.release());
    EXPECT_TRUE(h.waitFor([&] { return !h.diagnostics.events().empty(); }));
    EXPECT_EQ(h.diagnostics.events().back().code, "transportReached");
    EXPECT_FALSE(endedByHost(*pair.client));

    // A tunnel socket that does not come from loopback is never a line; a disconnected socket has
    // no loopback peer address either.
    auto unconnected = new QSslSocket();
    QPointer<QSslSocket> watched = unconnected;
    const auto events = h.diagnostics.events().size();
    h.host->acceptTunnel(unconnected);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watched.isNull());
    EXPECT_EQ(h.diagnostics.events().size(), events);
}

TEST(LanHostDiscovery, AnsweredWhileTheHostRuns)
{
    LanHostHarness h;
    LanHostHarness::Options options;
    options.discoveryPort = 0;
    h.makeHost(options);
    h.start();
    ASSERT_NE(h.host->discoveryPort(), 0);
    EXPECT_FALSE(h.host->discoveryNotice().has_value());

    QUdpSocket phone;
    ASSERT_TRUE(phone.bind(QHostAddress::LocalHost, 0));
    const std::string nonce = randomId();
    const Json probe = {{"v", 1},
                        {"kind", "quenlo_probe"},
                        {"scope", lanDiscoveryScope(h.api.persistenceKey(), h.ownerUid)},
                        {"nonce", nonce}};
    phone.writeDatagram(QByteArray::fromStdString(dumpJson(probe)), QHostAddress::LocalHost, h.host->discoveryPort());
    ASSERT_TRUE(h.waitFor([&] { return phone.hasPendingDatagrams(); }, 5000));
    const QNetworkDatagram answer = phone.receiveDatagram();
    const Json body = parseJsonStrict(answer.data().toStdString());
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "kind", "scope", "nonce", "name", "pin", "port", "hostId"}));
    EXPECT_EQ(body.value("port", 0), h.host->port());
    EXPECT_EQ(body.value("pin", std::string()), h.identity.fingerprint());
    EXPECT_EQ(body.value("name", std::string()), "Test PC");
    EXPECT_EQ(body.value("nonce", std::string()), nonce);

    EXPECT_EQ(h.stop(), "");
    EXPECT_EQ(h.host->discoveryPort(), 0) << "the responder closes with the host";
}

TEST(LanHostDiscovery, ATakenPortLeavesTheListenerRunningWithANotice)
{
    QUdpSocket squatter;
    ASSERT_TRUE(squatter.bind(QHostAddress::AnyIPv4, 0));
    LanHostHarness h;
    LanHostHarness::Options options;
    options.discoveryPort = squatter.localPort();
    h.makeHost(options);
    h.start();
    EXPECT_TRUE(h.host->listening());
    EXPECT_EQ(h.host->discoveryNotice(), std::string(lan::kDiscoveryNotice));
}

} // namespace
} // namespace quenlo::test
