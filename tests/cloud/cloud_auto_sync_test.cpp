// Automatic sync on the virtual clock: when runs start after successes, failures of each kind and
// local changes; a run overtaken by disable reports nothing; canRun holding runs back. And the
// stored on/off choice.
#include "cloud/cloud_auto_sync.h"
#include "cloud/cloud_types.h"
#include "core/errors.h"
#include "core/storage/storage_keys.h"
#include "core/shared_result.h"
#include "fakes/fake_encrypted_store.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include "quenlo/platform/sealed_file_store.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <utility>

namespace quenlo::test {
namespace {

using cloud::CloudAutoState;
using cloud::CloudAutoSync;
using cloud::CloudFailure;
using cloud::CloudFailureCode;

// What one run gives: a result, a failure, or nothing until the test settles it.
struct Outcome {
    enum Kind { current, conflict, fails, other, held } kind = current;
    CloudFailureCode code = CloudFailureCode::network;
};
const Outcome kOk{Outcome::current};
const Outcome kConflict{Outcome::conflict};
const Outcome kHeld{Outcome::held};
Outcome failing(CloudFailureCode code) { return {Outcome::fails, code}; }
const Outcome kNetwork = failing(CloudFailureCode::network);
const Outcome kOtherError{Outcome::other};

class AutoSyncTest : public ::testing::Test {
protected:
    FakeClock clock;
    const std::int64_t origin = clock.nowMicros();
    std::deque<Outcome> outcomes;
    bool canRun = true;
    std::optional<SharedResult<bool>> pending;
    std::vector<std::int64_t> starts;                          // seconds
    std::vector<std::pair<std::int64_t, std::string>> states;  // seconds, state
    std::unique_ptr<CloudAutoSync> sync = std::make_unique<CloudAutoSync>(
        [this]() { return canRun; },
        [this](CloudAutoState s) { states.emplace_back(seconds(), std::string(cloud::cloudAutoStateName(s))); },
        [this]() { return run(); }, clock);

    std::int64_t seconds() const { return (clock.nowMicros() - origin) / kMicrosPerSecond; }

    QCoro::Task<bool> run()
    {
        starts.push_back(seconds());
        const Outcome outcome = outcomes.empty() ? kOk : outcomes.front();
        if (!outcomes.empty())
            outcomes.pop_front();
        switch (outcome.kind) {
        case Outcome::current: co_return false;
        case Outcome::conflict: co_return true;
        case Outcome::fails: throw CloudFailure(outcome.code);
        case Outcome::other: throw StateError("secure_store_io_failed");
        case Outcome::held: break;
        }
        SharedResult<bool> result;
        pending = result;
        co_return co_await result;
    }

    // Moves the clock to the given second, firing every timer on the way.
    void until(std::int64_t second) { clock.advance(origin + second * kMicrosPerSecond - clock.nowMicros()); }

    std::vector<std::string> stateNames() const
    {
        std::vector<std::string> names;
        for (const auto& [at, name] : states)
            names.push_back(name);
        return names;
    }
};

TEST_F(AutoSyncTest, RunsStartAfterTheDelayOfTheLastOutcome)
{
    using Code = CloudFailureCode;
    struct Case {
        const char* name;
        std::vector<Outcome> outcomes;
        std::vector<std::int64_t> starts;
    } cases[] = {
        {"successes every five minutes", {kOk, kOk, kConflict, kOk}, {2, 302, 602, 902, 1202}},
        {"six network failures then a success resets the back-off",
         {kNetwork, kNetwork, kNetwork, kNetwork, kNetwork, kNetwork, kOk, kNetwork},
         {2, 32, 92, 212, 452, 932, 1412, 1712, 1742}},
        {"quota counts in the row", {kNetwork, kNetwork, failing(Code::quota), kNetwork}, {2, 32, 92, 3692, 3932}},
        {"refused by the service", {failing(Code::denied), failing(Code::authentication), failing(Code::invalidData)},
         {2, 902, 1802, 2702}},
        {"any other failure backs off", {kOtherError, failing(Code::conflict), failing(Code::closed)}, {2, 32, 92, 212}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock.advance(0);
        starts.clear();
        states.clear();
        sync = std::make_unique<CloudAutoSync>(
            [this]() { return canRun; },
            [this](CloudAutoState s) { states.emplace_back(seconds(), std::string(cloud::cloudAutoStateName(s))); },
            [this]() { return run(); }, clock);
        const std::int64_t begin = seconds();
        outcomes.assign(c.outcomes.begin(), c.outcomes.end());
        sync->enable();
        until(begin + c.starts.back());
        std::vector<std::int64_t> relative;
        for (auto s : starts)
            relative.push_back(s - begin);
        EXPECT_EQ(relative, c.starts);
        sync->disable();
    }
}

TEST_F(AutoSyncTest, ReportsEachOutcomeAsItsState)
{
    outcomes = {kOk, kConflict, kNetwork, failing(CloudFailureCode::quota), failing(CloudFailureCode::denied)};
    sync->enable();
    until(2 + 300 + 300 + 30 + 3600);
    EXPECT_EQ(stateNames(), (std::vector<std::string>{"waiting", "running", "current", "running", "conflict", "running",
                                                      "retry", "running", "retry", "running", "failed"}));
    EXPECT_EQ(sync->failures(), 3);
}

TEST_F(AutoSyncTest, AChangeDuringARunStartsTheNextAtTheLaterOfEndPlusTwoAndStartPlusThirty)
{
    outcomes = {kHeld, kHeld};
    sync->enable();
    // Run from 2 to 12, changed at 10: the next starts at 32 (2 + 30), not at 14.
    until(2);
    ASSERT_TRUE(pending.has_value());
    until(10);
    sync->changed();
    until(12);
    std::exchange(pending, std::nullopt)->resolve(false);
    until(31);
    EXPECT_EQ(starts, std::vector<std::int64_t>{2});
    until(32);
    EXPECT_EQ(starts, (std::vector<std::int64_t>{2, 32}));
    // Run from 32 to 100, changed at 40: the next starts at 102 (100 + 2), not at 62 or 400.
    ASSERT_TRUE(pending.has_value());
    until(40);
    sync->changed();
    until(100);
    EXPECT_EQ(starts.size(), 2u); // ticks meanwhile only looked again
    std::exchange(pending, std::nullopt)->resolve(false);
    until(101);
    EXPECT_EQ(starts.size(), 2u);
    until(102);
    EXPECT_EQ(starts, (std::vector<std::int64_t>{2, 32, 102}));
    // Without a change the next run waits the usual five minutes.
    until(401);
    EXPECT_EQ(starts.size(), 3u);
    until(402);
    EXPECT_EQ(starts.size(), 4u);
}

TEST_F(AutoSyncTest, DisableDuringARunReportsNothingAfterOff)
{
    outcomes = {kHeld};
    sync->enable();
    until(2);
    ASSERT_TRUE(pending.has_value());
    until(5);
    sync->disable();
    pending->resolve(true);
    pending.reset();
    EXPECT_EQ(stateNames(), (std::vector<std::string>{"waiting", "running", "off"}));
    EXPECT_EQ(clock.pendingTimers(), 0u);
    until(10'000);
    EXPECT_EQ(starts.size(), 1u);

    // A failed run overtaken the same way counts nothing either.
    sync->enable(); // at 10,000: two seconds
    outcomes = {kHeld};
    until(10'002);
    ASSERT_TRUE(pending.has_value());
    sync->disable();
    pending->reject(std::make_exception_ptr(CloudFailure(CloudFailureCode::network)));
    pending.reset();
    EXPECT_EQ(sync->failures(), 0);

    // Enabled again right after a start: the thirty-second spacing holds the run back.
    sync->enable();
    EXPECT_EQ(states.back().second, "waiting");
    until(10'031);
    EXPECT_EQ(starts.back(), 10'002);
    until(10'032);
    EXPECT_EQ(starts.back(), 10'032);
}

TEST_F(AutoSyncTest, FailuresAndTheirWaitSurviveDisableAndEnable)
{
    outcomes = {kNetwork, kNetwork, kOk};
    sync->enable();
    until(32); // two failures: the next run waits 60 s
    EXPECT_EQ(sync->failures(), 2);
    sync->disable();
    sync->enable();
    until(91);
    EXPECT_EQ(starts.back(), 32);
    until(92);
    EXPECT_EQ(starts.back(), 92);
    EXPECT_EQ(sync->failures(), 0);
}

TEST_F(AutoSyncTest, CanRunFalseLooksAgainEveryTenSecondsWithoutAState)
{
    canRun = false;
    sync->enable();
    until(41);
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(stateNames(), std::vector<std::string>{"waiting"});
    canRun = true;
    until(100);
    EXPECT_EQ(starts, std::vector<std::int64_t>{42});
    // resume in the foreground: a run two seconds later, at least thirty after the last start
    sync->resume();
    until(200);
    EXPECT_EQ(starts, (std::vector<std::int64_t>{42, 102}));
}

TEST_F(AutoSyncTest, CloseIsFinalAndADestroyedSyncReportsNothing)
{
    sync->close();
    EXPECT_EQ(stateNames(), std::vector<std::string>{"off"});
    sync->enable();
    sync->changed();
    sync->resume();
    until(1000);
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(stateNames(), std::vector<std::string>{"off"});

    states.clear();
    outcomes = {kHeld};
    auto other = std::make_unique<CloudAutoSync>(
        [] { return true; },
        [this](CloudAutoState s) { states.emplace_back(seconds(), std::string(cloud::cloudAutoStateName(s))); },
        [this]() { return run(); }, clock);
    other->enable();
    until(1002);
    ASSERT_TRUE(pending.has_value());
    other.reset();
    const auto reported = states.size();
    pending->resolve(false);
    EXPECT_EQ(states.size(), reported);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(CloudAutoPreferences, StoredChoiceAndRefusedRecords)
{
    QTemporaryDir dir;
    PortEncryptedStore store(std::make_unique<platform::SealedFileStore>(
        platform::SealedFileStoreOptions{dir.filePath("store").toStdString(), {}, nullptr}));
    const std::string scope = accountScopeString("test-web-api-key");
    cloud::CloudAutoPreferences profile(store, scope, "uid-ada");
    cloud::CloudAutoPreferences usage(store, scope, "uid-ada", true);
    EXPECT_EQ(profile.key(), accountStorageKey(scope, "cloudAuto", "uid-ada"));
    EXPECT_EQ(usage.key(), accountStorageKey(scope, "cloudUsageAuto", "uid-ada"));
    EXPECT_FALSE(runTask(profile.load()));
    runTask(profile.save(true));
    EXPECT_EQ(runTask(store.read(profile.key())), R"({"v":1,"enabled":true})");
    EXPECT_TRUE(runTask(profile.load()));
    EXPECT_FALSE(runTask(usage.load()));
    runTask(profile.save(false));
    EXPECT_FALSE(runTask(profile.load()));

    struct Case {
        std::string text;
        std::string code;
    } cases[] = {
        {R"({"v":1,"enabled":"yes"})", "invalid_cloud_preference"},
        {R"({"v":2,"enabled":true})", "invalid_cloud_preference"},
        {R"({"v":1,"enabled":true,"x":0})", "invalid_cloud_preference"},
        {R"({"v":1})", "invalid_cloud_preference"},
        {R"([true])", "invalid_cloud_preference"},
        {R"({"v":1,"enabled":true}                                            )", "invalid_cloud_preference"},
        {"yes", "invalid_json"},
    };
    for (const auto& c : cases) {
        runTask(store.write(usage.key(), c.text));
        std::string code = "none";
        try {
            runTask(usage.load());
        } catch (const FormatError& e) {
            code = e.code();
        }
        EXPECT_EQ(code, c.code) << c.text;
        EXPECT_EQ(runTask(store.read(usage.key())), c.text); // nothing changed
    }
}

} // namespace
} // namespace quenlo::test
