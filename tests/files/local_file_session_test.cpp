#include "core/errors.h"
#include "file_test_support.h"
#include "files/local_file_session.h"
#include "lan/identity/host_identity.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace quenlo::files {
namespace {

using namespace quenlo::files::test;
using quenlo::test::FakeClock;
using quenlo::test::runTask;

// A route probe the test scripts: it answers `route` and remembers it as current for 499,999 µs.
class ScriptedProbe final : public LocalWifiRouteProbe {
public:
    explicit ScriptedProbe(Clock& clock) : clock_(clock) {}
    QCoro::Task<std::optional<LocalWifiRoute>> probe(std::string, std::string) override
    {
        ++probes;
        if (invalidated)
            co_return std::nullopt;
        if (route) {
            current_ = route;
            at_ = clock_.nowMicros();
        }
        std::optional<LocalWifiRoute> answer = route; // co_return would move from the member
        co_return answer;
    }
    std::optional<LocalWifiRoute> current() override
    {
        if (invalidated || !current_ || clock_.nowMicros() - at_ >= 500'000)
            return std::nullopt;
        return current_;
    }
    void invalidate() override { invalidated = true; }

    std::optional<LocalWifiRoute> route =
        LocalWifiRoute{"192.168.1.2", "192.168.1.3", "windows:7:12", 24};
    int probes = 0;
    bool invalidated = false;

private:
    Clock& clock_;
    std::optional<LocalWifiRoute> current_;
    std::int64_t at_ = 0;
};

struct SessionFixture : ::testing::Test {
    FakeClock clock;
    std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>(clock);
    bool pair = true;
    std::vector<LocalFileStopReason> stops;
    bool stopAnswer = true;
    std::shared_ptr<LocalFileSession> session = std::make_shared<LocalFileSession>(
        kSession, randomId(), std::string(64, 'e'), "192.168.1.2", "192.168.1.3", probe, [this] { return pair; },
        [this](LocalFileStopReason r) -> QCoro::Task<bool> {
            stops.push_back(r);
            co_return stopAnswer;
        },
        clock);
};

TEST_F(SessionFixture, StartsOnAStableRouteAndStopsWhenItChanges)
{
    ASSERT_TRUE(runTask(session->start().wait(), clock));
    ASSERT_TRUE(session->admission());
    auto binding = session->admission()->binding();
    EXPECT_TRUE(binding->eligible());
    clock.advance(kRouteRefreshMicros);
    EXPECT_TRUE(binding->eligible()) << "re-probed within half a second; probes " << probe->probes << " stops " << stops.size() << " reason " << (stops.empty() ? -1 : int(stops[0])) << " at " << clock.nowMicros();
    probe->route->prefixLength = 23; // same addresses, another route
    clock.advance(kRouteRefreshMicros);
    // The stop runs through a few turns of the loop: waited for, not given a fixed moment.
    EXPECT_TRUE(quenlo::test::pumpUntil([&] { return session->stopped(); })) << "routeLost within one refresh";
    EXPECT_EQ(stops, std::vector<LocalFileStopReason>{LocalFileStopReason::routeLost});
    EXPECT_FALSE(binding->eligible());
    EXPECT_TRUE(probe->invalidated);
}

TEST_F(SessionFixture, PairEndStopsWithPairLostAndTheFirstReasonWins)
{
    ASSERT_TRUE(runTask(session->start().wait(), clock));
    pair = false;
    EXPECT_FALSE(session->admission()->binding()->eligible());
    ASSERT_TRUE(quenlo::test::pumpUntil([&] { return !stops.empty(); })) << "the pair's end was never reported";
    EXPECT_TRUE(runTask(session->close(LocalFileStopReason::cancelled).wait(), clock));
    EXPECT_EQ(stops, std::vector<LocalFileStopReason>{LocalFileStopReason::pairLost});
    EXPECT_EQ(session->reason(), LocalFileStopReason::pairLost);
}

TEST_F(SessionFixture, AFalseStopIsRetriedWithTheFirstReason)
{
    ASSERT_TRUE(runTask(session->start().wait(), clock));
    stopAnswer = false;
    EXPECT_FALSE(runTask(session->close(LocalFileStopReason::routeLost).wait(), clock));
    stopAnswer = true;
    EXPECT_TRUE(runTask(session->close(LocalFileStopReason::cancelled).wait(), clock));
    EXPECT_EQ(stops, (std::vector<LocalFileStopReason>{LocalFileStopReason::routeLost, LocalFileStopReason::routeLost}));
    EXPECT_TRUE(runTask(session->close().wait(), clock)) << "cleaned: true at once";
    EXPECT_EQ(stops.size(), 2u);
}

TEST_F(SessionFixture, NoRouteNoStart)
{
    probe->route.reset();
    EXPECT_FALSE(runTask(session->start().wait(), clock));
    EXPECT_EQ(stops, std::vector<LocalFileStopReason>{LocalFileStopReason::routeLost});
    EXPECT_FALSE(session->admission());
}

// The check that admits a phone to file transfer: only a phone whose verified trust names this
// account scope and owner, whose proof is not in the future, whose certificate is still valid, that
// verified this computer's certificate while that certificate is valid, and that the session host
// still counts as the same phone.
struct PairIdentityFixture : ::testing::Test {
    static const lan::HostIdentity& host()
    {
        static const lan::HostIdentity identity = lan::HostIdentity::generateAt(kStart);
        return identity;
    }
    static constexpr std::int64_t kStart = 1'800'000'000'000;
    static constexpr std::int64_t kHour = 3'600'000;
    inline static const std::string kScope = "quenlo.auth.v1.scope";
    inline static const std::string kOwner = "owner-uid";
    FakeClock clock{kStart};
    bool samePhone = true;

    lan::VerifiedDevicePeer phone(std::string scope = kScope, std::string uid = kOwner,
                                  std::string hostFingerprint = host().fingerprint(),
                                  std::int64_t verifiedAt = kStart - kHour, std::int64_t expires = kStart + kHour)
    {
        return lan::VerifiedDevicePeer{
            lan::DeviceTrustContext(hostFingerprint, std::string(64, 'a'), std::move(scope), std::move(uid)),
            lan::DeviceTrustRole::phone, verifiedAt, expires};
    }
    std::shared_ptr<FilePairIdentity> make(lan::VerifiedDevicePeer peer, const lan::HostIdentity& identity = host())
    {
        return FilePairIdentity::make([this] { return samePhone; }, kScope, std::move(peer), identity, kOwner,
                                      clock);
    }
};

TEST_F(PairIdentityFixture, OnlyAPhoneOfThisAccountInItsPairWindowIsAdmitted)
{
    struct Case {
        const char* what;
        std::function<lan::VerifiedDevicePeer(PairIdentityFixture&)> peer;
        std::int64_t wall;
        bool samePhone;
        bool admitted;
    };
    const Case cases[] = {
        {"this account's phone", [](auto& f) { return f.phone(); }, kStart, true, true},
        {"a phone of another account", [](auto& f) { return f.phone(kScope, "other-uid"); }, kStart, true, false},
        {"a phone of another project scope", [](auto& f) { return f.phone("quenlo.auth.v1.other"); }, kStart, true,
         false},
        {"a phone that verified another host certificate",
         [](auto& f) { return f.phone(kScope, kOwner, std::string(64, 'b')); }, kStart, true, false},
        {"a proof dated after now", [](auto& f) { return f.phone(kScope, kOwner, host().fingerprint(), kStart + 1); },
         kStart, true, false},
        {"the proof's own moment", [](auto& f) { return f.phone(kScope, kOwner, host().fingerprint(), kStart); },
         kStart, true, true},
        {"a phone certificate that ended",
         [](auto& f) { return f.phone(kScope, kOwner, host().fingerprint(), kStart - kHour, kStart); }, kStart, true,
         false},
        {"the host certificate not valid yet", [](auto& f) { return f.phone(kScope, kOwner, host().fingerprint(), 0); },
         host().validFrom() - 1, true, false},
        {"the host certificate ended",
         [](auto& f) {
             return f.phone(kScope, kOwner, host().fingerprint(), kStart - kHour, host().validUntil() + kHour);
         },
         host().validUntil(), true, false},
        {"the session host no longer counts it as the same phone", [](auto& f) { return f.phone(); }, kStart, false,
         false},
    };
    for (const auto& c : cases) {
        clock.setWall(c.wall);
        samePhone = c.samePhone;
        auto pair = make(c.peer(*this));
        EXPECT_EQ(pair != nullptr, c.admitted) << c.what;
        if (pair) {
            EXPECT_TRUE(pair->current()) << c.what;
        }
    }
}

TEST_F(PairIdentityFixture, ThePhoneCertificateEndingMidTransferStopsTheSessionWithPairLostForGood)
{
    auto pair = make(phone(kScope, kOwner, host().fingerprint(), kStart - kHour, kStart + 10'000));
    ASSERT_TRUE(pair);
    auto probe = std::make_shared<ScriptedProbe>(clock);
    std::vector<LocalFileStopReason> stops;
    auto session = pair->createSession(randomId(), "192.168.1.2", "192.168.1.3", probe, kSession,
                                       [&stops](LocalFileStopReason r) -> QCoro::Task<bool> {
                                           stops.push_back(r);
                                           co_return true;
                                       });
    ASSERT_TRUE(runTask(session->start().wait(), clock));
    auto binding = session->admission()->binding();
    EXPECT_TRUE(binding->eligible());

    clock.setWall(kStart + 10'000); // the certificate's end: the next check fails
    clock.advance(kRouteRefreshMicros);
    EXPECT_TRUE(quenlo::test::pumpUntil([&] { return session->stopped(); })) << "pairLost at the next check";
    EXPECT_EQ(stops, std::vector<LocalFileStopReason>{LocalFileStopReason::pairLost});
    EXPECT_FALSE(binding->eligible());

    clock.setWall(kStart); // the clock set back: the latch holds
    EXPECT_FALSE(pair->current());
    EXPECT_THROW(pair->createSession(randomId(), "192.168.1.2", "192.168.1.3", probe, kSession, {}), StateError);
}

} // namespace
} // namespace quenlo::files
