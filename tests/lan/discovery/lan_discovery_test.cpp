#include "core/crypto.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/random_id.h"
#include "lan/identity/host_identity.h"
#include "lan/discovery/lan_discovery.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace quenlo {
namespace {

const std::string kFingerprint(64, 'a');

std::string scopeOf(const std::string& uid)
{
    return lanDiscoveryScope("quenlo.auth.v1." + std::string(64, 'b'), uid);
}

class DiscoveryTest : public ::testing::Test {
protected:
    void startHost(std::optional<std::string> hostId = std::nullopt)
    {
        LanDiscoveryHost::Options options;
        options.fingerprint = "AA:" + std::string(62, 'a');
        options.hostId = std::move(hostId);
        options.name = "Masaüstü";
        options.scope = scopeOf("owner-uid");
        options.tlsPort = 41435;
        options.bindPort = 0;
        host = LanDiscoveryHost::start(options, clock);
        ASSERT_TRUE(phone.bind(QHostAddress(QHostAddress::LocalHost), 0));
    }

    Json probe(const std::string& nonce, const std::string& scope = "")
    {
        Json p = Json::object();
        p["v"] = 1;
        p["kind"] = "quenlo_probe";
        p["scope"] = scope.empty() ? scopeOf("owner-uid") : scope;
        p["nonce"] = nonce;
        return p;
    }

    void send(const QByteArray& bytes)
    {
        phone.writeDatagram(bytes, QHostAddress(QHostAddress::LocalHost), host->boundPort());
    }
    void send(const Json& value) { send(QByteArray::fromStdString(dumpJson(value))); }

    // Collects answers until `count` arrived or a short real-time limit passed.
    std::vector<Json> answers(std::size_t count)
    {
        std::vector<Json> out;
        test::pumpUntil(
            [&] {
                while (phone.hasPendingDatagrams())
                    out.push_back(parseJsonStrict(phone.receiveDatagram().data().toStdString()));
                return out.size() >= count;
            },
            std::chrono::seconds(5));
        return out;
    }

    // Sends a fresh valid probe as a sentinel and collects every answer up to and including its
    // own: loopback keeps datagram order, so everything sent before it has been handled by then.
    std::vector<Json> answersBeforeSentinel()
    {
        const auto sentinel = randomId();
        send(probe(sentinel));
        std::vector<Json> out;
        bool seen = false;
        test::pumpUntil(
            [&] {
                while (phone.hasPendingDatagrams()) {
                    auto answer = parseJsonStrict(phone.receiveDatagram().data().toStdString());
                    if (answer["nonce"] == sentinel)
                        seen = true;
                    else
                        out.push_back(answer);
                }
                return seen;
            },
            std::chrono::seconds(5));
        EXPECT_TRUE(seen) << "sentinel probe was not answered";
        return out;
    }

    test::FakeClock clock;
    std::unique_ptr<LanDiscoveryHost> host;
    QUdpSocket phone;
};

TEST(LanDiscoveryScope, HashesTheLabelledArray)
{
    const std::string project = "quenlo.auth.v1.x";
    // Standard JSON escaping leaves DEL as it is.
    const std::string expected =
        sha256Hex(QByteArray::fromStdString(std::string("[\"") + kLanDiscoveryLabel + "\",1,\"quenlo.auth.v1.x\",\"u\x7f\"]"));
    EXPECT_EQ(lanDiscoveryScope(project, "u\x7f"), expected); // DEL is allowed in the scope inputs
    EXPECT_NE(lanDiscoveryScope(project, "u1"), lanDiscoveryScope(project, "u2"));
}

TEST(LanDiscoveryScope, RefusesBadInputs)
{
    for (const auto& [project, uid] : std::vector<std::pair<std::string, std::string>>{
             {"p", ""}, {"p", std::string(257, 'u')}, {"a\tb", "u"}, {"", "u"}}) {
        try {
            lanDiscoveryScope(project, uid);
            ADD_FAILURE() << "accepted " << project;
        } catch (const FormatError& e) {
            EXPECT_EQ(e.code(), "invalid_discovery_scope");
        }
    }
    EXPECT_NO_THROW(lanDiscoveryScope("p", std::string(256, 'u')));
}

TEST(LanDiscoveredComputerTest, ChecksInOrder)
{
    struct Case {
        const char* address;
        int port;
        std::string name;
        std::string fingerprint;
        std::optional<std::string> hostId;
        const char* code;
    } cases[] = {
        {"8.8.8.8", 0, "", "bad", std::nullopt, "invalid_discovery_name"},
        {"8.8.8.8", 0, "pc\x7f", kFingerprint, std::nullopt, "invalid_discovery_name"},
        {"8.8.8.8", 0, std::string(65, 'n'), kFingerprint, std::nullopt, "invalid_discovery_name"},
        {"8.8.8.8", 0, "pc", "bad", std::nullopt, "invalid_fingerprint"},
        {"8.8.8.8", 1, "pc", kFingerprint, std::nullopt, "invalid_discovery_endpoint"},
        {"192.168.1.2", 65536, "pc", kFingerprint, std::nullopt, "invalid_discovery_endpoint"},
        {"192.168.1.2", 1, "pc", kFingerprint, std::string(48, 'A'), "invalid_discovery_endpoint"},
        {"172.32.0.1", 1, "pc", kFingerprint, std::nullopt, "invalid_discovery_endpoint"},
    };
    for (const auto& c : cases) {
        try {
            LanDiscoveredComputer(QHostAddress(QString::fromLatin1(c.address)), c.port, c.name, c.fingerprint, c.hostId);
            ADD_FAILURE() << "accepted " << c.address << " " << c.name;
        } catch (const FormatError& e) {
            EXPECT_EQ(e.code(), c.code) << c.address << " " << c.name;
        }
    }
    LanDiscoveredComputer ok(QHostAddress("172.31.255.1"), 65535, std::string(64, 'n'), "AB CD" + std::string(60, 'e'),
                             std::string(48, 'f'));
    EXPECT_EQ(ok.fingerprint(), "abcd" + std::string(60, 'e'));
}

TEST_F(DiscoveryTest, AnswersAValidProbeWithKeysInOrder)
{
    startHost();
    const auto nonce = randomId();
    send(probe(nonce));
    auto got = answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(dumpJson(got[0]), "{\"v\":1,\"kind\":\"quenlo_host\",\"scope\":\"" + scopeOf("owner-uid") + "\",\"nonce\":\"" +
                                    nonce + "\",\"name\":\"Masaüstü\",\"pin\":\"" + std::string(64, 'a') +
                                    "\",\"port\":41435,\"hostId\":null}");
}

TEST_F(DiscoveryTest, AnnouncesTheHostId)
{
    const auto hostId = randomId();
    startHost(hostId);
    send(probe(randomId()));
    auto got = answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["hostId"], hostId);
}

TEST_F(DiscoveryTest, IgnoresMalformedProbesAndKeepsRunning)
{
    startHost();
    std::vector<QByteArray> bad;
    auto withKey = [&](auto mutate) {
        Json p = probe(randomId());
        mutate(p);
        bad.push_back(QByteArray::fromStdString(dumpJson(p)));
    };
    withKey([](Json& p) { p["extra"] = 1; });
    withKey([](Json& p) { p["v"] = "1"; });
    withKey([](Json& p) { p["v"] = 1.0; });
    withKey([](Json& p) { p["nonce"] = std::string(48, 'A'); });
    withKey([](Json& p) { p["nonce"] = std::string(47, 'a'); });
    withKey([](Json& p) { p["kind"] = "quenlo_host"; });
    withKey([&](Json& p) { p["scope"] = scopeOf("someone-else"); });
    bad.push_back(QByteArray());
    bad.push_back(QByteArray("\xff\xfe{}", 4));
    bad.push_back(QByteArray("[1,2]"));
    // 1025 bytes: a valid probe padded with white space.
    QByteArray big = QByteArray::fromStdString(dumpJson(probe(randomId())));
    big.append(QByteArray(1025 - big.size(), ' '));
    bad.push_back(big);
    for (const auto& b : bad)
        send(b);

    // Exactly 1024 bytes is still decoded.
    const auto nonce = randomId();
    QByteArray edge = QByteArray::fromStdString(dumpJson(probe(nonce)));
    edge.append(QByteArray(1024 - edge.size(), ' '));
    send(edge);
    auto got = answers(1);
    test::pumpFor(std::chrono::milliseconds(50));
    while (phone.hasPendingDatagrams())
        got.push_back(parseJsonStrict(phone.receiveDatagram().data().toStdString()));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["nonce"], nonce);
    EXPECT_FALSE(host->isClosed());
}

TEST_F(DiscoveryTest, AnswersAtMostTwentyPerSecond)
{
    startHost();
    for (int i = 0; i < 25; ++i)
        send(probe(randomId()));
    ASSERT_TRUE(test::pumpUntil([&] { return host->datagramsRead() == 25; }));
    clock.advance(kDiscoveryWindowMicros - 1);
    send(probe(randomId())); // still inside the first window: withheld
    ASSERT_TRUE(test::pumpUntil([&] { return host->datagramsRead() == 26; }));
    clock.advance(1);
    // The sentinel opens a new window; of the 26 probes before it only 20 were answered.
    EXPECT_EQ(answersBeforeSentinel().size(), 20u);
}

TEST_F(DiscoveryTest, HandlesMoreThanOneStepOfQueuedProbes)
{
    startHost();
    // 40 probes wait at once; the host reads 32 per step and must carry on with the rest without
    // a new arrival. Dropped-for-scope probes do not count against the rate, so the eight valid
    // ones at the end must all be answered.
    for (int i = 0; i < 32; ++i)
        send(probe(randomId(), scopeOf("other")));
    for (int i = 0; i < 8; ++i)
        send(probe(randomId()));
    EXPECT_EQ(answersBeforeSentinel().size(), 8u);
}

TEST_F(DiscoveryTest, CloseIsIdempotentAndPortConflictFails)
{
    startHost();
    LanDiscoveryHost::Options options;
    options.fingerprint = kFingerprint;
    options.name = "pc";
    options.scope = scopeOf("owner-uid");
    options.tlsPort = 1;
    options.bindPort = host->boundPort();
    try {
        LanDiscoveryHost::start(options, clock);
        ADD_FAILURE() << "second bind on a taken port succeeded";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), "discovery_bind_failed");
    }
    host->close();
    host->close();
    EXPECT_TRUE(host->isClosed());

    options.scope = "ABC";
    EXPECT_THROW(LanDiscoveryHost::start(options, clock), FormatError);
}

} // namespace
} // namespace quenlo
