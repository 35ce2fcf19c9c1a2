// The simulated phone's usage as the account statistics read it: what it counts (a held key once,
// clicks by button, control time by mode and day, game-controller starts), that its record is one
// the computer accepts, and its publication under the account's usage epoch against the local
// development services, including a reset of the account's counts.
#include "account_store.h"
#include "dev_service_set.h"
#include "phone_usage.h"

#include "cloud/usage_stats.h"
#include "support/run_task.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quenlo::phonesim::test {
namespace {

using quenlo::test::runTask;

struct FakeTime {
    std::int64_t millis = 1'000;
    cloud::UsageDate date{2025, 3, 7};
};

PhoneUsage usageOn(FakeTime& time)
{
    return PhoneUsage([&time]() { return time.millis; }, [&time]() { return time.date; });
}

TEST(PhoneUsage, CountsWhatTheStatisticsShowAndWritesARecordTheComputerReads)
{
    FakeTime time;
    PhoneUsage usage = usageOn(time);
    usage.controlStarted("mouse");
    usage.buttonDown("left");
    usage.buttonDown("right");
    usage.buttonDown("left");
    usage.buttonDown("Left"); // not a button: not counted
    time.millis += 1'500;
    usage.controlStarted("keyboard");
    usage.keyDown("Enter");
    usage.keyUp("Enter");
    usage.keyDown("A");
    usage.keyDown("A"); // held: once
    usage.keyUp("A");
    time.millis += 2'000;
    // A new day: the rest of the time and the game-controller start go under it.
    time.date = {2025, 3, 8};
    usage.controlStarted("gamepad");
    time.millis += 500;
    usage.controlEnded();
    time.millis += 10'000; // out of control: not counted

    const cloud::UsageStats stats = cloud::UsageStats::decode(usage.record());
    EXPECT_EQ(stats.totals(), (cloud::UsageCounts{3, 2, 1'500, 2'000, 500}));
    EXPECT_EQ(stats.buttons["left"], 2);
    EXPECT_EQ(stats.buttons["right"], 1);
    EXPECT_EQ(stats.unclassifiedMouse(), 0);
    EXPECT_EQ(stats.gamepadStarts, 1);
    EXPECT_EQ(stats.period(cloud::UsagePeriod::today, {2025, 3, 7}), (cloud::UsageCounts{3, 2, 1'500, 0, 0}));
    // The keyboard time ended when the gamepad started, on the new day.
    EXPECT_EQ(stats.period(cloud::UsagePeriod::today, {2025, 3, 8}), (cloud::UsageCounts{0, 0, 0, 2'000, 500}));
    EXPECT_EQ(PhoneUsage::cloudDeviceId(std::string(48, 'a')).size(), 64u);
}

TEST(PhoneUsage, PublishesUnderTheAccountsEpochAndStartsAgainAfterAReset)
{
    QTemporaryDir home;
    devsvc::DevServiceSet services(home.filePath(QStringLiteral("dev-services")), [](const std::string&) {});
    services.accounts().addAccount("phone@example.com", "usage-password-123", true);
    const auto signedIn = signedInStore(services.settingsFile(), "phone@example.com", "usage-password-123");
    ASSERT_TRUE(signedIn);
    cloud::FirestoreStore& store = *signedIn;
    const std::string device = PhoneUsage::cloudDeviceId(std::string(48, 'b'));

    FakeTime time;
    PhoneUsage usage = usageOn(time);
    usage.buttonDown("left");
    usage.keyDown("Space");
    // A new account has no usage epoch: the phone's first publication starts one.
    const PhoneUsage::Published first = runTask(usage.publish(store, device));
    EXPECT_TRUE(first.startedEpoch);
    cloud::CloudUsageResult read = runTask(cloud::readCloudUsage(store));
    EXPECT_EQ(read.devices, 1);
    EXPECT_EQ(read.stats.totals(), (cloud::UsageCounts{1, 1, 0, 0, 0}));

    // The same phone in a later run carries on its counts of the same epoch.
    PhoneUsage nextRun = usageOn(time);
    nextRun.buttonDown("middle");
    const PhoneUsage::Published carried = runTask(nextRun.publish(store, device));
    EXPECT_FALSE(carried.startedEpoch);
    EXPECT_FALSE(carried.countsCleared);
    read = runTask(cloud::readCloudUsage(store));
    EXPECT_EQ(read.devices, 1);
    EXPECT_EQ(read.stats.totals(), (cloud::UsageCounts{2, 1, 0, 0, 0}));
    EXPECT_EQ(read.stats.buttons["middle"], 1);

    // A reset on the computer: the phone drops its earlier counts at its next publication.
    read = runTask(cloud::resetCloudUsage(store));
    EXPECT_EQ(read.devices, 0);
    nextRun.keyDown("Tab");
    const PhoneUsage::Published afterReset = runTask(nextRun.publish(store, device));
    EXPECT_TRUE(afterReset.countsCleared);
    read = runTask(cloud::readCloudUsage(store));
    EXPECT_EQ(read.devices, 1);
    EXPECT_EQ(read.stats.totals(), (cloud::UsageCounts{0, 0, 0, 0, 0}));
    nextRun.keyDown("Escape");
    runTask(nextRun.publish(store, device));
    read = runTask(cloud::readCloudUsage(store));
    EXPECT_EQ(read.stats.totals(), (cloud::UsageCounts{0, 1, 0, 0, 0}));
    store.close();
}

} // namespace
} // namespace quenlo::phonesim::test
