// Leases of the four controllers, failure latching and force feedback through the output, over
// the recording fake driver.
#include "bridge_exports.h"
#include "feedback_effects.h"
#include "input/gamepad_output.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using input::GamepadLeasePtr;
using input::GamepadOutput;
using input::GamepadOutputFailure;
using input::GamepadReport;
using input::NativeVJoyApi;
using input::VJoyPort;

class OutputFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        output = std::make_unique<GamepadOutput>(VJoyPort(NativeVJoyApi(driver, scripted.resolver())));
    }

    std::vector<int> slotsOf() const
    {
        std::vector<int> slots;
        for (const auto& lease : output->leases())
            slots.push_back(lease->slot());
        return slots;
    }

    std::int32_t status(std::uint32_t id) { return driver->device(id).status; }

    std::shared_ptr<FakeVJoyDriver> driver = std::make_shared<FakeVJoyDriver>();
    ScriptedBridge scripted;
    std::unique_ptr<GamepadOutput> output;
    const std::string ownerA = std::string(48, 'a');
    const std::string ownerB = std::string(48, 'b');
    const std::string ownerC = std::string(48, 'c');
};

TEST_F(OutputFixture, LowestFreeSlotPerOwner)
{
    auto a = output->acquire(ownerA);
    auto b = output->acquire(ownerB);
    EXPECT_EQ(a->slot(), 0);
    EXPECT_EQ(b->slot(), 1);
    EXPECT_EQ(a->owner(), ownerA);
    EXPECT_EQ(status(1), platform::kVJoyOwned);
    EXPECT_EQ(driver->device(1).hatValue, 0xFFFFFFFFu) << "a new lease starts neutral";
    EXPECT_EQ(driver->device(1).axisValues.at(0x30), 16384);

    const int acquires = driver->acquireCalls;
    EXPECT_EQ(output->acquire(ownerA), a) << "the same object again";
    EXPECT_EQ(driver->acquireCalls, acquires) << "and no second attach";

    EXPECT_TRUE(output->release(a));
    EXPECT_EQ(status(1), platform::kVJoyFree);
    auto c = output->acquire(ownerC);
    EXPECT_EQ(c->slot(), 0) << "the lowest free slot, not slot 2";
    EXPECT_EQ(slotsOf(), (std::vector<int>{1, 0})) << "leases keep the order they were made in";
}

TEST_F(OutputFixture, OwnerAndCapacityErrorsLeaveTheOutputAsItWas)
{
    for (char owner : {'1', '2', '3', '4'})
        output->acquire(std::string(10, owner));
    EXPECT_EQ(codeOf<StateError>([&] { output->acquire(ownerA); }), "gamepad_capacity");
    EXPECT_EQ(codeOf<FormatError>([&] { output->acquire(std::string(129, 'x')); }), "invalid_owner");
    EXPECT_EQ(codeOf<FormatError>([&] { output->acquire(""); }), "invalid_owner");
    EXPECT_EQ(codeOf<FormatError>([&] { output->acquire("\xff\xfe"); }), "invalid_owner");
    EXPECT_FALSE(output->failed());
    EXPECT_EQ(slotsOf(), (std::vector<int>{0, 1, 2, 3}));

    output->releaseAll();
    EXPECT_TRUE(output->leases().empty());
    // 128 UTF-16 units is the longest owner; a character above U+FFFF counts two.
    EXPECT_NO_THROW(output->acquire(std::string(128, 'x')));
    std::string wide;
    for (int i = 0; i < 64; ++i)
        wide += "\xF0\x9F\x8E\xAE"; // U+1F3AE, two units each
    EXPECT_NO_THROW(output->acquire(wide));
    EXPECT_EQ(codeOf<FormatError>([&] { output->acquire(wide + "x"); }), "invalid_owner");
}

TEST_F(OutputFixture, StaleLeaseWritesNothing)
{
    auto a = output->acquire(ownerA);
    ASSERT_TRUE(output->release(a));
    auto b = output->acquire(ownerB);
    ASSERT_EQ(b->slot(), a->slot());
    auto copy = std::make_shared<const input::GamepadLease>(*b);

    const auto writes = driver->writes.size();
    EXPECT_FALSE(output->write(a, GamepadReport(1, 1, 1, 1, 1, 1, 0xFFFF)));
    EXPECT_FALSE(output->write(copy, GamepadReport(1, 1, 1, 1, 1, 1, 0xFFFF))) << "equal fields are not the lease";
    EXPECT_FALSE(output->write(nullptr, GamepadReport()));
    EXPECT_EQ(driver->writes.size(), writes);
    EXPECT_FALSE(output->release(a));
    EXPECT_EQ(status(1), platform::kVJoyOwned) << "b still holds the controller";

    EXPECT_TRUE(output->write(b, GamepadReport(-1, 0, 0, 0, 0, 0, input::kPadA)));
    EXPECT_EQ(driver->device(1).axisValues.at(0x30), 0);
    EXPECT_TRUE(driver->device(1).buttonValues.at(1));
}

TEST_F(OutputFixture, RefusedWriteCleansEveryLeaseAndLatchesFailed)
{
    auto a = output->acquire(ownerA);
    auto b = output->acquire(ownerB);
    output->write(b, GamepadReport(1, 1, 1, 1, 1, 1, 0xFFFF));
    driver->refuseWriteNumber = driver->writeCalls; // the next write only
    EXPECT_THROW(output->write(a, GamepadReport(0.5, 0, 0, 0, 0, 0, 0)), GamepadOutputFailure);
    EXPECT_TRUE(output->failed());
    EXPECT_TRUE(output->leases().empty());
    EXPECT_EQ(status(1), platform::kVJoyFree);
    EXPECT_EQ(status(2), platform::kVJoyFree);
    EXPECT_EQ(driver->device(2).hatValue, 0xFFFFFFFFu) << "b was set neutral before it was let go";
    EXPECT_EQ(driver->device(2).axisValues.at(0x32), 0);

    EXPECT_THROW(output->acquire(ownerC), GamepadOutputFailure);
    EXPECT_FALSE(output->write(a, GamepadReport())) << "a cleaned lease is no longer current";
    EXPECT_FALSE(output->release(a));
    EXPECT_NO_THROW(output->releaseAll());
    EXPECT_TRUE(output->failed()) << "failed for good";
    EXPECT_EQ(output->feedbackLevel(a), 0.0);
    EXPECT_FALSE(output->feedbackAvailable(a));
}

TEST_F(OutputFixture, FailedOutputRefusesWritesOfLeasesItCouldNotClean)
{
    auto a = output->acquire(ownerA);
    driver->refuseWrites = true; // the driver now refuses everything
    EXPECT_THROW(output->write(a, GamepadReport()), GamepadOutputFailure);
    EXPECT_EQ(status(1), platform::kVJoyFree) << "the device was let go even so";
    // The neutral state could not be written, so the lease was kept for a later clean-up.
    ASSERT_EQ(output->leases().size(), 1u);
    EXPECT_THROW(output->write(a, GamepadReport()), GamepadOutputFailure);
    EXPECT_THROW(output->releaseAll(), GamepadOutputFailure);
    EXPECT_TRUE(output->leases().empty());
    EXPECT_NO_THROW(output->releaseAll());
}

TEST_F(OutputFixture, FailedAttachCleansEveryLease)
{
    auto a = output->acquire(ownerA);
    driver->device(2).status = platform::kVJoyBusy;
    EXPECT_THROW(output->acquire(ownerB), GamepadOutputFailure);
    EXPECT_TRUE(output->failed());
    EXPECT_TRUE(output->leases().empty());
    EXPECT_EQ(status(1), platform::kVJoyFree);
    EXPECT_EQ(status(2), platform::kVJoyBusy) << "another program's device is left alone";
    EXPECT_THROW(output->acquire(ownerA), GamepadOutputFailure);
}

TEST_F(OutputFixture, ReleaseFailuresCleanTheRest)
{
    auto a = output->acquire(ownerA);
    auto b = output->acquire(ownerB);
    auto c = output->acquire(ownerC);
    driver->device(2).keepsOwnership = true;
    EXPECT_THROW(output->release(b), GamepadOutputFailure);
    EXPECT_TRUE(output->failed());
    EXPECT_EQ(status(1), platform::kVJoyFree);
    EXPECT_EQ(status(3), platform::kVJoyFree);
    EXPECT_EQ(slotsOf(), std::vector<int>{1}) << "the lease whose device is still held stays";

    driver->device(2).keepsOwnership = false;
    EXPECT_NO_THROW(output->releaseAll());
    EXPECT_TRUE(output->leases().empty());
    EXPECT_EQ(status(2), platform::kVJoyFree);
}

TEST_F(OutputFixture, ReleaseAllGoesOnAfterAFailure)
{
    output->acquire(ownerA);
    output->acquire(ownerB);
    output->acquire(ownerC);
    driver->device(1).keepsOwnership = true;
    EXPECT_THROW(output->releaseAll(), GamepadOutputFailure);
    EXPECT_EQ(status(2), platform::kVJoyFree);
    EXPECT_EQ(status(3), platform::kVJoyFree);
    EXPECT_EQ(slotsOf(), std::vector<int>{0});
}

TEST_F(OutputFixture, ReleaseSwitchesFeedbackOff)
{
    auto a = output->acquire(ownerA);
    EXPECT_TRUE(output->feedbackAvailable(a));
    EXPECT_TRUE(output->setFeedbackAllowed(a, true));
    scripted.calls.clear();
    EXPECT_TRUE(output->release(a));
    EXPECT_EQ(scripted.calls, (std::vector<std::string>{"allow 0 7 0", "allow 0 7 0", "detach 0 7"}));
    EXPECT_FALSE(output->feedbackAvailable(a));
    EXPECT_FALSE(output->setFeedbackAllowed(a, true));
}

TEST_F(OutputFixture, GameFeedbackThroughTheLease)
{
    output.reset();
    FakeClock clock;
    FakeVJoyLoader loader;
    loader.install(driver);
    host::FeedbackBridge bridge(loader, [&] { return static_cast<std::uint64_t>(clock.nowMillis()); });
    LiveBridgeExports exports(bridge);
    GamepadOutput live(VJoyPort(NativeVJoyApi(driver, exports.resolver())));

    auto a = live.acquire(ownerA);
    auto b = live.acquire(ownerB);
    ASSERT_TRUE(live.feedbackAvailable(b));
    EXPECT_TRUE(live.setFeedbackAllowed(b, true));
    defineConstant(*driver, {.device = 2, .duration = 1000}, 7500);
    startEffect(*driver, 2, 1);
    EXPECT_DOUBLE_EQ(live.feedbackLevel(b), 0.75);
    EXPECT_EQ(live.feedbackLevel(a), 0.0) << "the other controller does not rumble";
    clock.advanceMillis(1000);
    EXPECT_EQ(live.feedbackLevel(b), 0.0) << "the effect ran out";

    EXPECT_TRUE(live.release(b));
    EXPECT_EQ(live.feedbackLevel(b), 0.0);
    EXPECT_FALSE(live.setFeedbackAllowed(b, true));
    auto c = live.acquire(ownerC);
    ASSERT_EQ(c->slot(), 1);
    defineConstant(*driver, {.device = 2}, 7500);
    startEffect(*driver, 2, 1);
    EXPECT_EQ(live.feedbackLevel(c), 0.0) << "a new lease starts with feedback off";
    live.releaseAll();
}

} // namespace
} // namespace quenlo::test
