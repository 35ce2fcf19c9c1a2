// The simulator's TLS and device-trust side, checked against the application's own computer-side
// trust code (HostDeviceHandshake) over real TLS on loopback.
#include "fake_host.h"
#include "phone_sim.h"

#include "core/crypto.h"
#include "core/random_id.h"
#include "lan/identity/device_trust.h"
#include "support/run_task.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quenlo::phonesim::test {
namespace {

using quenlo::test::runTask;

const std::string kScope = "quenlo.auth.v1.scope-of-the-test";
const std::string kUid = "phone-account-uid";

PhoneSimOptions trustOptionsFor(const FakeHost& host, int identityIndex = 0)
{
    PhoneSimOptions options;
    options.port = host.port();
    options.hostFingerprint = host.fingerprint();
    options.identity = PhoneIdentity::shared(identityIndex);
    options.token = "phone-token";
    options.uid = kUid;
    options.scope = kScope;
    return options;
}

// The computer's side of one exchange: the handshake built from the phone's offer and its
// challenge sent on the line.
struct HostExchange {
    std::optional<lan::HostDeviceHandshake> handshake;
    std::string failure;
};

HostExchange challengeFrom(FakeHost::Connection& line, const Json& offer, const std::string& uid = kUid)
{
    HostExchange exchange;
    try {
        exchange.handshake.emplace(fakeHostIdentity(), offer, kScope, uid, systemClock());
        line.send(exchange.handshake->challenge());
    } catch (const FormatError& error) {
        exchange.failure = error.code();
    }
    return exchange;
}

TEST(PhoneSimTls, PinsTheComputerAndPresentsItsOwnCertificate)
{
    FakeHost host;
    PhoneSim phone(trustOptionsFor(host));
    runTask(phone.connect());
    auto& line = host.connection();
    ASSERT_TRUE(phone.connected());
    ASSERT_FALSE(line.peerCertificate.isNull());
    EXPECT_EQ(certificateFingerprint(line.peerCertificate.toDer()), phone.identity().fingerprint());
    const QSslCertificate seen(QByteArray::fromStdString(phone.hostCertificatePem()));
    EXPECT_EQ(certificateFingerprint(seen.toDer()), host.fingerprint());
}

TEST(PhoneSimTls, RefusesAComputerWhoseFingerprintIsNotThePin)
{
    FakeHost host;
    auto options = trustOptionsFor(host);
    options.hostFingerprint = std::string(64, 'a');
    PhoneSim phone(options);
    try {
        runTask(phone.connect());
        FAIL() << "connected to an unpinned computer";
    } catch (const PhoneSimError& error) {
        EXPECT_EQ(error.code(), "pin_mismatch");
    }
    EXPECT_FALSE(phone.connected());
}

TEST(PhoneSimTls, CanStayWithoutAClientCertificate)
{
    FakeHost host;
    auto options = trustOptionsFor(host);
    options.presentCertificate = false;
    PhoneSim phone(options);
    runTask(phone.connect());
    auto& line = host.connection();
    phone.sendJson({{"kind", "hello"}});
    ASSERT_TRUE(line.waitLines(1));
    EXPECT_TRUE(line.peerCertificate.isNull());
}

TEST(PhoneSimTrust, OnlineProofVerifiesWithTheComputersHandshake)
{
    FakeHost host;
    PhoneSim phone(trustOptionsFor(host));
    runTask(phone.connect());
    auto& line = host.connection();

    phone.sendHello({.code = "123456789"});
    const Json hello = line.waitLine(0);
    ASSERT_EQ(hello.value("kind", ""), "hello");
    EXPECT_EQ(hello.value("code", ""), "123456789");
    EXPECT_EQ(hello.value("deviceId", ""), phone.deviceId());
    EXPECT_TRUE(isRandomId(phone.deviceId()));
    ASSERT_TRUE(hello.contains("deviceTrust"));
    EXPECT_EQ(hello["deviceTrust"].value("certificate", ""), phone.identity().certificatePem());

    auto exchange = challengeFrom(line, hello["deviceTrust"]);
    ASSERT_TRUE(exchange.handshake) << exchange.failure;
    const Json proof = line.waitLine(1);
    ASSERT_EQ(proof.value("kind", ""), "device_proof");
    EXPECT_EQ(proof.size(), 2u);
    auto verified = exchange.handshake->verify(proof);
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->context.phoneFingerprint(), phone.identity().fingerprint());
    EXPECT_EQ(phone.hostProofValid(), std::optional<bool>(true));
    EXPECT_EQ(phone.proofsSent(), 1);
}

TEST(PhoneSimTrust, EveryProofFaultFailsTheComputersCheck)
{
    const std::vector<std::pair<ProofFault, const char*>> faults = {
        {ProofFault::wrongRole, "wrongRole"},           {ProofFault::ownNonce, "ownNonce"},
        {ProofFault::wrongKey, "wrongKey"},             {ProofFault::corruptSignature, "corruptSignature"},
        {ProofFault::unpadded, "unpadded"},             {ProofFault::shortSignature, "shortSignature"},
        {ProofFault::longSignature, "longSignature"},   {ProofFault::wrongScope, "wrongScope"},
        {ProofFault::wrongUid, "wrongUid"},             {ProofFault::extraKey, "extraKey"},
        {ProofFault::missingSignature, "missingSignature"},
    };
    FakeHost host;
    for (std::size_t i = 0; i < faults.size(); ++i) {
        SCOPED_TRACE(faults[i].second);
        PhoneSim phone(trustOptionsFor(host));
        phone.setProofFault(faults[i].first);
        runTask(phone.connect());
        auto& line = host.connection(i);
        phone.sendHello({.code = "123456789"});
        auto exchange = challengeFrom(line, line.waitLine(0)["deviceTrust"]);
        ASSERT_TRUE(exchange.handshake) << exchange.failure;
        const Json proof = line.waitLine(1);
        ASSERT_EQ(proof.value("kind", ""), "device_proof");
        EXPECT_FALSE(exchange.handshake->verify(proof));
    }
}

TEST(PhoneSimTrust, OfferFaultsMeetTheComputersRefusals)
{
    const std::vector<std::pair<OfferFault, std::string>> faults = {
        {OfferFault::extraKey, "invalid_device_offer"},
        {OfferFault::version2, "invalid_device_offer"},
        {OfferFault::emptyCertificate, "invalid_device_certificate"},
        {OfferFault::oversizedCertificate, "invalid_device_certificate"},
        {OfferFault::upperCaseNonce, "invalid_device_nonce"},
        {OfferFault::hostCertificate, "distinct_device_keys_required"},
    };
    FakeHost host;
    PhoneSim phone(trustOptionsFor(host));
    runTask(phone.connect());
    auto& line = host.connection();
    for (std::size_t i = 0; i < faults.size(); ++i) {
        SCOPED_TRACE(faults[i].second);
        phone.sendHello({.code = "123456789", .offerFault = faults[i].first});
        auto exchange = challengeFrom(line, line.waitLine(i)["deviceTrust"]);
        EXPECT_FALSE(exchange.handshake);
        EXPECT_EQ(exchange.failure, faults[i].second);
    }
}

TEST(PhoneSimTrust, AForeignCertificateCannotBeProved)
{
    FakeHost host;
    PhoneSim phone(trustOptionsFor(host));
    runTask(phone.connect());
    auto& line = host.connection();
    phone.sendHello({.code = "123456789", .offerFault = OfferFault::foreignCertificate});
    const Json offer = line.waitLine(0)["deviceTrust"];
    EXPECT_NE(offer.value("certificate", ""), phone.identity().certificatePem());
    auto exchange = challengeFrom(line, offer);
    ASSERT_TRUE(exchange.handshake) << exchange.failure;
    EXPECT_FALSE(exchange.handshake->verify(line.waitLine(1)));
}

TEST(PhoneSimTrust, OfflineProofCarriesTheModesAndVerifiesWithoutThem)
{
    FakeHost host;
    PhoneSim phone(trustOptionsFor(host));
    runTask(phone.connect());
    auto& line = host.connection();
    phone.sendOfflineHello({.name = "Offline Phone", .offlineModes = Json::array({"mouse"})});
    const Json hello = line.waitLine(0);
    EXPECT_EQ(hello.value("kind", ""), "offline_hello");
    EXPECT_EQ(hello.size(), 6u);
    EXPECT_EQ(hello.value("uid", ""), kUid);
    EXPECT_EQ(hello.value("name", ""), "Offline Phone");

    auto exchange = challengeFrom(line, hello["deviceTrust"]);
    ASSERT_TRUE(exchange.handshake) << exchange.failure;
    Json proof = line.waitLine(1);
    ASSERT_EQ(proof.size(), 3u);
    EXPECT_EQ(proof["offlineModes"], Json::array({"mouse"}));
    proof.erase("offlineModes");
    EXPECT_TRUE(exchange.handshake->verify(proof));
}

TEST(PhoneSimTrust, RefusesToProveItselfToAComputerThatCannot)
{
    FakeHost host;
    PhoneSim phone(trustOptionsFor(host));
    runTask(phone.connect());
    auto& line = host.connection();
    phone.sendHello({.code = "123456789"});
    // A challenge for another uid: the computer's signature does not cover the phone's terms.
    lan::HostDeviceHandshake other(fakeHostIdentity(), line.waitLine(0)["deviceTrust"], kScope, "someone-else",
                                   systemClock());
    line.send(other.challenge());
    EXPECT_TRUE(runTask(phone.waitClosed()));
    EXPECT_EQ(phone.lastError(), "host_proof_invalid");
    EXPECT_EQ(phone.hostProofValid(), std::optional<bool>(false));
    EXPECT_EQ(phone.proofsSent(), 0);
    EXPECT_TRUE(line.waitEnded());
    EXPECT_EQ(line.lines.size(), 1u);
}

TEST(PhoneSimTrust, RecheckIsAnsweredWithAReproofOfTheSameDevice)
{
    FakeHost host;
    PhoneSim phone(trustOptionsFor(host));
    runTask(phone.connect());
    auto& line = host.connection();
    phone.sendHello({.code = "123456789"});
    auto first = challengeFrom(line, line.waitLine(0)["deviceTrust"]);
    ASSERT_TRUE(first.handshake->verify(line.waitLine(1)));
    line.send(welcomeLine(randomId(), randomId()));
    ASSERT_TRUE(runTask(phone.next("welcome")));

    phone.sendDeviceRecheck();
    const Json recheck = line.waitLine(2);
    ASSERT_EQ(recheck.value("kind", ""), "device_recheck");
    lan::HostDeviceHandshake again(fakeHostIdentity(), recheck["offer"], kScope, kUid, systemClock());
    EXPECT_EQ(again.context().phoneFingerprint(), first.handshake->context().phoneFingerprint());
    Json challenge = again.challenge();
    challenge["kind"] = "device_rechallenge";
    line.send(challenge);
    Json reproof = line.waitLine(3);
    ASSERT_EQ(reproof.value("kind", ""), "device_reproof");
    reproof["kind"] = "device_proof";
    EXPECT_TRUE(again.verify(reproof));
}

TEST(PhoneSimTrust, SilentProofSendsNothing)
{
    FakeHost host;
    PhoneSim phone(trustOptionsFor(host));
    phone.setProofFault(ProofFault::silent);
    runTask(phone.connect());
    auto& line = host.connection();
    phone.sendHello({.code = "123456789"});
    auto exchange = challengeFrom(line, line.waitLine(0)["deviceTrust"]);
    ASSERT_TRUE(exchange.handshake);
    ASSERT_TRUE(runTask(phone.next("device_challenge")));
    // The next line the computer sees is what the phone sends after the challenge, not a proof.
    phone.sendJson({{"kind", "marker"}});
    EXPECT_EQ(line.waitLine(1).value("kind", ""), "marker");
}

TEST(PhoneSimIdentity, StoredIdentityIsReusedAndItsKeyIsPrivate)
{
    QTemporaryDir dir;
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    auto first = PhoneIdentity::loadOrCreate(dir.path().toStdString(), now);
    auto second = PhoneIdentity::loadOrCreate(dir.path().toStdString(), now);
    EXPECT_EQ(first->fingerprint(), second->fingerprint());
    const QFileInfo key(QDir(dir.path()).filePath("phone-key.pem"));
    EXPECT_EQ(key.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                                   QFileDevice::WriteOther),
              QFileDevice::Permissions());
    // Past the certificate's end a new identity replaces it.
    auto later = PhoneIdentity::loadOrCreate(dir.path().toStdString(), first->notAfter() + 1);
    EXPECT_NE(later->fingerprint(), first->fingerprint());
}

TEST(PhoneSimIdentity, ReissuedCertificateKeepsTheKey)
{
    auto identity = PhoneIdentity::shared(0);
    auto expired = identity->reissued(1'000'000'000'000, 1'000'000'100'000);
    EXPECT_NE(expired->fingerprint(), identity->fingerprint());
    EXPECT_EQ(expired->notAfter(), 1'000'000'100'000);
    EXPECT_EQ(expired->signBase64("same bytes"), identity->signBase64("same bytes"));
}

} // namespace
} // namespace quenlo::phonesim::test
