// The force-feedback model: the game's packets from a fake driver, time from a fake clock, the
// rumble strength read back as the owner of a slot polls it.
#include "feedback_bridge.h"
#include "feedback_bridge_exports.h"
#include "feedback_effects.h"
#include "input/native_vjoy_feedback.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <type_traits>

namespace quenlo::test {
namespace {

using host::FeedbackBridge;
using platform::VJoyPacketBytes;

const std::u16string kPath = u"/opt/vjoy/vJoyInterface.dll";

class BridgeFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        loader.install(driver);
        bridge = std::make_unique<FeedbackBridge>(loader, [this] { return static_cast<std::uint64_t>(clock.nowMillis()); });
    }

    std::int32_t initialize(const std::u16string& path) { return bridge->initialize(path.c_str()); }

    FakeClock clock;
    std::shared_ptr<FakeVJoyDriver> driver = std::make_shared<FakeVJoyDriver>(kPath);
    FakeVJoyLoader loader;
    std::unique_ptr<FeedbackBridge> bridge;
};

TEST_F(BridgeFixture, InitializeChecksThePathAndLoadsOnce)
{
    struct Case {
        const char16_t* path;
        const char* why;
    };
    for (const Case& c : {Case{nullptr, "no path"}, Case{u"/a/b.dl", "7 units"}, Case{u"", "empty"},
                          Case{u"drivers/vJoyInterface.dll", "relative"},
                          Case{u"\\\\server\\share\\vJoyInterface.dll", "network"},
                          Case{u"C:\\vJoy\\vJoyInterface.dll", "a drive path is not a path here"}})
        EXPECT_EQ(bridge->initialize(c.path), 0) << c.why;
    EXPECT_TRUE(loader.opened.empty());

    const std::u16string longPath = u"/" + std::u16string(32767, u'a');
    EXPECT_EQ(initialize(longPath), 0);

    EXPECT_EQ(initialize(kPath), 1);
    EXPECT_TRUE(driver->callbackRegistered());
    EXPECT_EQ(initialize(u"/OPT/VJOY/vjoyinterface.DLL"), 1) << "same path in other letter case";
    EXPECT_EQ(initialize(u"/opt/other/vJoyInterface.dll"), 0) << "another path once loaded";
    EXPECT_EQ(loader.opened.size(), 1u) << "nothing is reloaded";
}

TEST_F(BridgeFixture, LibraryWithoutAFeedbackFunctionOrPinIsReleased)
{
    driver->missing = {"Ffb_h_DevGain"};
    EXPECT_EQ(initialize(kPath), 0);
    EXPECT_FALSE(driver->callbackRegistered());
    EXPECT_EQ(bridge->supports(0), 0);
    EXPECT_EQ(bridge->attach(0), 0u);

    driver->missing.clear();
    driver->pinSucceeds = false;
    EXPECT_EQ(initialize(kPath), 0);
    EXPECT_EQ(bridge->attach(0), 0u);

    driver->pinSucceeds = true;
    EXPECT_EQ(initialize(kPath), 1) << "a failed load leaves the bridge uninitialised";
    EXPECT_NE(bridge->attach(0), 0u);
}

TEST_F(BridgeFixture, SupportsAndAttachFollowTheDevice)
{
    EXPECT_EQ(bridge->supports(0), 0) << "no library yet";
    ASSERT_EQ(initialize(kPath), 1);

    driver->device(1).ffb = false;
    driver->device(2).ffbEffects = {0x28}; // only an effect the model cannot use
    driver->device(3).ffbEffects = {0x34}; // sawtooth down is enough
    EXPECT_EQ(bridge->supports(0), 0);
    EXPECT_EQ(bridge->attach(0), 0u);
    EXPECT_EQ(bridge->supports(1), 0);
    EXPECT_EQ(bridge->supports(2), 1);
    EXPECT_EQ(bridge->supports(-1), 0);
    EXPECT_EQ(bridge->supports(4), 0);
    EXPECT_EQ(bridge->attach(4), 0u);

    const auto first = bridge->attach(2);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(bridge->attach(2), 0u) << "already owned";
    bridge->detach(2, first + 1); // wrong token: nothing
    EXPECT_EQ(bridge->attach(2), 0u);
    bridge->detach(2, first);
    const auto second = bridge->attach(2);
    EXPECT_GT(second, first) << "tokens are never reused";
    EXPECT_EQ(bridge->allow(2, second, 2), 0) << "allow must be 0 or 1";
    EXPECT_EQ(bridge->allow(2, first, 1), 0) << "stale token";
    EXPECT_EQ(bridge->allow(2, second, 1), 1);
}

// A slot owned and initialised, with helpers for the usual effect steps.
class FeedbackModel : public BridgeFixture {
protected:
    void SetUp() override
    {
        BridgeFixture::SetUp();
        ASSERT_EQ(initialize(kPath), 1);
        token = bridge->attach(0);
        ASSERT_NE(token, 0u);
    }

    void allow(bool on = true) { ASSERT_EQ(bridge->allow(0, token, on ? 1 : 0), 1); }
    double poll() { return bridge->poll(0, token); }
    void at(std::int64_t millis) { clock.advanceMillis(millis - elapsedMillis()); }
    std::int64_t elapsedMillis() const { return clock.nowMillis() - origin; }
    bool playing(int block = 1) const { return bridge->effectPlaying(0, block); }

    std::uint32_t token = 0;
    std::int64_t origin = clock.nowMillis();
};

TEST_F(FeedbackModel, ConstantEffectNeedsTheOwnersPermission)
{
    defineConstant(*driver, {}, 5000);
    startEffect(*driver, 1, 1);
    EXPECT_FALSE(playing()) << "a start before Allow leaves the effect stopped";
    EXPECT_EQ(poll(), 0.0);

    allow();
    EXPECT_EQ(poll(), 0.0) << "still stopped until the game starts it again";
    startEffect(*driver, 1, 1);
    EXPECT_DOUBLE_EQ(poll(), 0.5);
    EXPECT_EQ(bridge->poll(0, token + 1), 0.0) << "another token reads nothing";
    EXPECT_EQ(bridge->poll(7, token), 0.0);

    allow(false);
    EXPECT_EQ(poll(), 0.0);
    EXPECT_FALSE(playing()) << "switching off stops the effects";
    allow();
    EXPECT_EQ(poll(), 0.0);
}

TEST_F(FeedbackModel, SignedMagnitudesAndOutOfRangeValues)
{
    allow();
    defineConstant(*driver, {}, -1); // 65535 on the wire
    startEffect(*driver, 1, 1);
    EXPECT_DOUBLE_EQ(poll(), 1.0 / 10000);

    driver->emit(packets::constant(1, {1, -5000}));
    EXPECT_DOUBLE_EQ(poll(), 0.5) << "a negative 32-bit value is used unchanged";

    driver->emit(packets::constant(1, {1, 10001}));
    EXPECT_FALSE(playing()) << "a magnitude beyond 10000 stops the effect";
    startEffect(*driver, 1, 1);
    EXPECT_FALSE(playing()) << "and it cannot start without valid parameters";
}

TEST_F(FeedbackModel, DurationTimesLoopsAfterTheStartDelay)
{
    allow();
    defineConstant(*driver, {.duration = 1000, .startDelay = 100}, 10000);
    startEffect(*driver, 1, 1, 2);
    at(99);
    EXPECT_EQ(poll(), 0.0) << "within the start delay";
    EXPECT_TRUE(playing());
    for (std::int64_t t : {100, 1099, 1100, 2099}) {
        at(t);
        EXPECT_DOUBLE_EQ(poll(), 1.0) << t;
    }
    at(2100);
    EXPECT_EQ(poll(), 0.0);
    EXPECT_FALSE(playing()) << "the first poll after the last loop stops it";

    // 255 loops play for ever.
    startEffect(*driver, 1, 1, 255);
    at(2100 + 100 + 500000);
    EXPECT_DOUBLE_EQ(poll(), 1.0);
    // A loop count of 0 does not start.
    startEffect(*driver, 1, 1, 0);
    EXPECT_FALSE(playing());
}

TEST_F(FeedbackModel, RampFollowsTheTime)
{
    allow();
    defineEffect(*driver, {.type = platform::kVJoyEffectRamp, .duration = 1000});
    driver->emit(packets::ramp(1, {1, platform::vjoyPackSigned16(-10000), 10000}));
    startEffect(*driver, 1, 1);
    EXPECT_DOUBLE_EQ(poll(), 1.0);
    at(250);
    EXPECT_DOUBLE_EQ(poll(), 0.5);
    at(500);
    EXPECT_DOUBLE_EQ(poll(), 0.0);
    EXPECT_TRUE(playing());
    at(999);
    EXPECT_NEAR(poll(), 1.0, 0.005);

    // An endless ramp stays at its start level.
    defineEffect(*driver, {.block = 2, .type = platform::kVJoyEffectRamp, .duration = 65535});
    driver->emit(packets::ramp(1, {2, 3000, 9000}));
    startEffect(*driver, 1, 2);
    at(5000);
    EXPECT_DOUBLE_EQ(poll(), 0.3);
}

TEST_F(FeedbackModel, PeriodicLevelIsOffsetPlusMagnitude)
{
    allow();
    defineEffect(*driver, {.type = platform::kVJoyEffectSine});
    driver->emit(packets::periodic(1, {1, 3000, platform::vjoyPackSigned16(-2000)}));
    startEffect(*driver, 1, 1);
    EXPECT_DOUBLE_EQ(poll(), 0.5);

    driver->emit(packets::periodic(1, {1, 10001, 0}));
    EXPECT_FALSE(playing()) << "a magnitude beyond 10000 stops it";
    driver->emit(packets::periodic(1, {1, 9000, 5000}));
    startEffect(*driver, 1, 1);
    EXPECT_DOUBLE_EQ(poll(), 1.0) << "the level is clamped to 1";
}

TEST_F(FeedbackModel, EnvelopeAttackAndFade)
{
    allow();
    defineConstant(*driver, {.duration = 2000}, 8000);
    driver->emit(packets::envelope(1, {1, 0, 0, 1000, 400}));
    startEffect(*driver, 1, 1);
    at(250);
    EXPECT_DOUBLE_EQ(poll(), 0.25 * 0.8) << "a quarter of the way up the attack";
    at(1000);
    EXPECT_DOUBLE_EQ(poll(), 0.8);
    at(1800);
    EXPECT_DOUBLE_EQ(poll(), 0.5 * 0.8) << "half way down the fade";

    driver->emit(packets::envelope(1, {1, 10001, 0, 0, 0}));
    EXPECT_FALSE(playing()) << "an attack level beyond 10000 undefines the effect";
    startEffect(*driver, 1, 1);
    EXPECT_FALSE(playing());
}

TEST_F(FeedbackModel, EffectAndDeviceGainScaleTheLevel)
{
    allow();
    defineConstant(*driver, {.gain = 51}, 10000);
    startEffect(*driver, 1, 1);
    EXPECT_DOUBLE_EQ(poll(), 0.2);
    driver->emit(packets::deviceGain(1, 51));
    EXPECT_DOUBLE_EQ(poll(), 0.04);
}

TEST_F(FeedbackModel, StrongestEffectWinsAndSoloStopsTheOthers)
{
    allow();
    defineConstant(*driver, {.block = 1}, 3000);
    defineConstant(*driver, {.block = 2}, 6000);
    startEffect(*driver, 1, 1);
    startEffect(*driver, 1, 2);
    EXPECT_DOUBLE_EQ(poll(), 0.6);
    operate(*driver, 1, 2, platform::kVJoyOpStop);
    EXPECT_DOUBLE_EQ(poll(), 0.3);
    startEffect(*driver, 1, 2);
    operate(*driver, 1, 1, platform::kVJoyOpSolo);
    EXPECT_TRUE(playing(1));
    EXPECT_FALSE(playing(2));
    operate(*driver, 1, 1, 9);
    EXPECT_FALSE(playing(1)) << "an unknown operation stops the slot";
}

TEST_F(FeedbackModel, PauseAndContinueResumeWhereTheEffectWas)
{
    allow();
    defineConstant(*driver, {.duration = 1000}, 10000);
    startEffect(*driver, 1, 1);
    at(400);
    driver->emit(packets::deviceControl(1, platform::kVJoyDevicePause));
    at(3400);
    EXPECT_EQ(poll(), 0.0) << "paused";
    EXPECT_TRUE(playing()) << "a pause stops nothing";
    driver->emit(packets::deviceControl(1, platform::kVJoyDeviceContinue));
    at(3999);
    EXPECT_DOUBLE_EQ(poll(), 1.0) << "999 ms of the effect have run";
    at(4000);
    EXPECT_EQ(poll(), 0.0);
    EXPECT_FALSE(playing());
}

TEST_F(FeedbackModel, DeviceControlCodes)
{
    allow();
    defineConstant(*driver, {}, 5000);
    startEffect(*driver, 1, 1);
    driver->emit(packets::deviceControl(1, platform::kVJoyDisableActuators));
    EXPECT_FALSE(playing());
    startEffect(*driver, 1, 1);
    EXPECT_FALSE(playing()) << "no start while the actuators are off";
    driver->emit(packets::deviceControl(1, platform::kVJoyEnableActuators));
    startEffect(*driver, 1, 1);
    EXPECT_DOUBLE_EQ(poll(), 0.5);

    driver->emit(packets::deviceControl(1, platform::kVJoyStopAll));
    EXPECT_FALSE(playing());

    startEffect(*driver, 1, 1);
    driver->emit(packets::deviceGain(1, 10));
    driver->emit(packets::deviceControl(1, platform::kVJoyDeviceReset));
    EXPECT_FALSE(playing());
    startEffect(*driver, 1, 1);
    EXPECT_FALSE(playing()) << "the reset forgot the effect";
    defineConstant(*driver, {}, 5000);
    startEffect(*driver, 1, 1);
    EXPECT_DOUBLE_EQ(poll(), 0.5) << "owner, switch and full device gain are back after a reset";

    driver->emit(packets::deviceControl(1, 99));
    EXPECT_FALSE(playing()) << "an unknown control stops the slot";
}

TEST_F(FeedbackModel, BlocksAreCreatedRedefinedAndFreed)
{
    allow();
    defineConstant(*driver, {}, 5000);
    startEffect(*driver, 1, 1);
    // The same kind again (a new gain) keeps it playing.
    driver->emit(packets::effectReport(1, {1, platform::kVJoyEffectConstant, 65535, 0, 51, 0}));
    EXPECT_TRUE(playing());
    EXPECT_DOUBLE_EQ(poll(), 0.1);
    // The game turns block 1 into a ramp: the block starts afresh.
    driver->emit(packets::effectReport(1, {1, platform::kVJoyEffectRamp, 1000, 0, 255, 0}));
    EXPECT_FALSE(playing());
    startEffect(*driver, 1, 1);
    EXPECT_FALSE(playing()) << "a ramp without ramp parameters cannot start";
    driver->emit(packets::ramp(1, {1, 4000, 4000}));
    startEffect(*driver, 1, 1);
    EXPECT_DOUBLE_EQ(poll(), 0.4);

    driver->emit(packets::blockFree(1, 1));
    EXPECT_FALSE(playing());
    startEffect(*driver, 1, 1);
    EXPECT_FALSE(playing());

    // A trigger button or a zero duration keeps an effect from playing.
    defineConstant(*driver, {.triggerButton = 3}, 5000);
    startEffect(*driver, 1, 1);
    EXPECT_FALSE(playing());
    defineConstant(*driver, {.duration = 0}, 5000);
    startEffect(*driver, 1, 1);
    EXPECT_FALSE(playing());

    // Bad block indexes stop the slot.
    defineConstant(*driver, {.block = 2}, 5000);
    startEffect(*driver, 1, 2);
    driver->emit(packets::blockFree(1, 101));
    EXPECT_FALSE(playing(2));
}

TEST_F(FeedbackModel, OtherDevicesAndMalformedPackets)
{
    allow();
    const auto other = bridge->attach(1);
    ASSERT_NE(other, 0u);
    ASSERT_EQ(bridge->allow(1, other, 1), 1);
    const auto playBoth = [&] {
        defineConstant(*driver, {.device = 1}, 5000);
        defineConstant(*driver, {.device = 2}, 7000);
        startEffect(*driver, 1, 1);
        startEffect(*driver, 2, 1);
        ASSERT_TRUE(playing());
        ASSERT_TRUE(bridge->effectPlaying(1, 1));
    };

    playBoth();
    driver->emit(packets::deviceControl(7, platform::kVJoyStopAll));
    driver->emit(packets::constant(7, {1, 0}));
    EXPECT_TRUE(playing()) << "a report for device 7 changes nothing";
    EXPECT_DOUBLE_EQ(poll(), 0.5);

    driver->emit(packets::raw(platform::kVJoyWriteReportCommand, {1}));
    EXPECT_FALSE(playing()) << "a packet that is too short stops everything";
    EXPECT_FALSE(bridge->effectPlaying(1, 1));

    struct Bad {
        VJoyPacketBytes packet;
        const char* why;
    };
    std::vector<std::uint8_t> tooLong(137, 0);
    tooLong[0] = 1;
    tooLong[1] = 5;
    for (const Bad& bad : {Bad{packets::raw(platform::kVJoyWriteReportCommand, {0, 5, 1, 0, 0, 0, 0, 0, 0, 0}),
                               "device 0 (unreadable id)"},
                           Bad{packets::raw(platform::kVJoyWriteReportCommand, {16, 5, 1, 0, 0, 0, 0, 0, 0, 0}),
                               "device 16"},
                           Bad{packets::raw(0x12345, {1, 5, 1, 0, 0, 0, 0, 0, 0, 0}), "unknown request"},
                           Bad{packets::raw(platform::kVJoyWriteReportCommand, tooLong), "137 bytes"}}) {
        playBoth();
        driver->emit(bad.packet);
        EXPECT_FALSE(playing()) << bad.why;
        EXPECT_FALSE(bridge->effectPlaying(1, 1)) << bad.why;
    }

    playBoth();
    driver->emit(packets::raw(platform::kVJoyWriteReportCommand, {2, 99, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(playing()) << "an unknown type stops only its own slot";
    EXPECT_FALSE(bridge->effectPlaying(1, 1));
}

TEST_F(FeedbackModel, PacketsForAFreeSlotChangeNothing)
{
    defineConstant(*driver, {.device = 3}, 5000);
    const auto owner = bridge->attach(2);
    ASSERT_EQ(bridge->allow(2, owner, 1), 1);
    startEffect(*driver, 3, 1);
    EXPECT_FALSE(bridge->effectPlaying(2, 1)) << "the effect was sent before the slot had an owner";

    defineConstant(*driver, {.device = 3}, 5000);
    startEffect(*driver, 3, 1);
    EXPECT_DOUBLE_EQ(bridge->poll(2, owner), 0.5);
    bridge->detach(2, owner);
    EXPECT_EQ(bridge->poll(2, owner), 0.0);
    EXPECT_FALSE(bridge->effectPlaying(2, 1)) << "detach resets the slot";
}

TEST_F(FeedbackModel, DriverThreadAndPollsShareTheModel)
{
    allow();
    defineConstant(*driver, {}, 5000);
    std::atomic<bool> done{false};
    std::thread game([&] {
        for (int i = 0; i < 2000; ++i) {
            startEffect(*driver, 1, 1);
            operate(*driver, 1, 1, platform::kVJoyOpStop);
        }
        startEffect(*driver, 1, 1);
        done = true;
    });
    while (!done) {
        const double level = poll();
        EXPECT_TRUE(level == 0.0 || level == 0.5) << level;
    }
    game.join();
    EXPECT_DOUBLE_EQ(poll(), 0.5);

    driver->emitFromDriverThread(packets::deviceGain(1, 0));
    EXPECT_EQ(poll(), 0.0);
}

// The exports are found by name in this very process, as the application finds them.
TEST(FeedbackExports, AreFoundByNameAndRefuseWithoutALibrary)
{
    static_assert(std::is_same_v<decltype(&QuenloFeedbackInitialize), input::NativeVJoyFeedback::InitializeFn>);
    static_assert(std::is_same_v<decltype(&QuenloFeedbackSupports), input::NativeVJoyFeedback::SupportsFn>);
    static_assert(std::is_same_v<decltype(&QuenloFeedbackAttach), input::NativeVJoyFeedback::AttachFn>);
    static_assert(std::is_same_v<decltype(&QuenloFeedbackAllow), input::NativeVJoyFeedback::AllowFn>);
    static_assert(std::is_same_v<decltype(&QuenloFeedbackPoll), input::NativeVJoyFeedback::PollFn>);
    static_assert(std::is_same_v<decltype(&QuenloFeedbackDetach), input::NativeVJoyFeedback::DetachFn>);

    for (const char* name : {"QuenloFeedbackInitialize", "QuenloFeedbackSupports", "QuenloFeedbackAttach",
                             "QuenloFeedbackAllow", "QuenloFeedbackPoll", "QuenloFeedbackDetach"}) {
        EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
        EXPECT_EQ(platform::ownExport(name), dlsym(RTLD_DEFAULT, name)) << name;
    }

    const auto initialize =
        reinterpret_cast<input::NativeVJoyFeedback::InitializeFn>(dlsym(RTLD_DEFAULT, "QuenloFeedbackInitialize"));
    EXPECT_EQ(initialize(nullptr), 0);
    EXPECT_EQ(initialize(u"relative\vJoyInterface.dll"), 0);
    EXPECT_EQ(initialize(u"/nowhere/vJoyInterface.dll"), 0) << "no library there";
    EXPECT_EQ(QuenloFeedbackSupports(0), 0);
    EXPECT_EQ(QuenloFeedbackAttach(0), 0u);
    EXPECT_EQ(QuenloFeedbackAllow(0, 1, 1), 0);
    EXPECT_EQ(QuenloFeedbackPoll(0, 1), 0.0);
    EXPECT_EQ(QuenloFeedbackPoll(-5, 1), 0.0);
    QuenloFeedbackDetach(9, 1);
}

} // namespace
} // namespace quenlo::test
