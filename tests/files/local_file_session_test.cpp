#include "file_test_support.h"
#include "files/local_file_session.h"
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
    quenlo::test::pumpFor(std::chrono::milliseconds(10));
    EXPECT_TRUE(session->stopped()) << "routeLost within one refresh";
    EXPECT_EQ(stops, std::vector<LocalFileStopReason>{LocalFileStopReason::routeLost});
    EXPECT_FALSE(binding->eligible());
    EXPECT_TRUE(probe->invalidated);
}

TEST_F(SessionFixture, PairEndStopsWithPairLostAndTheFirstReasonWins)
{
    ASSERT_TRUE(runTask(session->start().wait(), clock));
    pair = false;
    EXPECT_FALSE(session->admission()->binding()->eligible());
    quenlo::test::pumpFor(std::chrono::milliseconds(10));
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

} // namespace
} // namespace quenlo::files
