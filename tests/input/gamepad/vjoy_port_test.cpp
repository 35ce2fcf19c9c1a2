// Driver access and the four controller slots, over the recording fake driver.
#include "bridge_exports.h"
#include "feedback_effects.h"
#include "input/vjoy_port.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quenlo::test {
namespace {

using input::GamepadOutputFailure;
using input::GamepadReport;
using input::NativeVJoyApi;
using input::VJoyPort;
using input::VJoyUnavailable;

constexpr std::uint32_t X = 0x30, Y = 0x31, Z = 0x32, RX = 0x33, RY = 0x34, RZ = 0x35;

class PortFixture : public ::testing::Test {
protected:
    NativeVJoyApi api() { return NativeVJoyApi(driver, scripted.resolver()); }
    VJoyPort port() { return VJoyPort(api()); }

    std::shared_ptr<FakeVJoyDriver> driver = std::make_shared<FakeVJoyDriver>();
    ScriptedBridge scripted;
};

TEST(VJoyInstall, FindsTheFirstPlaceThatHoldsTheLibrary)
{
    FakeVJoyLoader loader;
    loader.places = {u"/program/drivers/vJoyInterface.dll", u"/programs/vJoy/x64/vJoyInterface.dll"};
    try {
        NativeVJoyApi::installed(loader);
        FAIL() << "installed without a library";
    } catch (const VJoyUnavailable& e) {
        EXPECT_EQ(e.code(), "not_installed");
        EXPECT_STREQ(e.what(), "vJoy: not_installed");
    }

    auto driver = std::make_shared<FakeVJoyDriver>(loader.places[1]);
    loader.presentAt = {loader.places[1]};
    EXPECT_EQ(codeOf<VJoyUnavailable>([&] { NativeVJoyApi::installed(loader); }), "library_load_failed");
    loader.libraries[loader.places[1]] = driver;
    auto api = NativeVJoyApi::installed(loader);
    EXPECT_TRUE(api.path() == loader.places[1]);
    EXPECT_EQ(loader.opened.back(), loader.places[1]);

    loader.presentAt.insert(loader.places[0]);
    loader.opened.clear();
    EXPECT_EQ(codeOf<VJoyUnavailable>([&] { NativeVJoyApi::installed(loader); }), "library_load_failed")
        << "the first place that holds a file wins, even when it cannot be opened";
    EXPECT_EQ(loader.opened, std::vector<std::u16string>{loader.places[0]});
}

TEST(VJoyInstall, ThisSystemsDriverNeedsAWritableUinput)
{
    auto& loader = platform::systemVJoyLoader();
    EXPECT_EQ(loader.candidates(), std::vector<std::u16string>{u"/dev/uinput"});
    if (loader.present(u"/dev/uinput"))
        GTEST_SKIP() << "/dev/uinput is writable here; the not-installed answer needs a machine without it";
    EXPECT_EQ(codeOf<VJoyUnavailable>([&] { NativeVJoyApi::installed(loader); }), "not_installed");
    EXPECT_EQ(loader.open(u"/dev/uinput"), nullptr);
}

TEST_F(PortFixture, ConstructorChecksTheDriver)
{
    driver->enabledAnswer = false;
    EXPECT_EQ(codeOf<VJoyUnavailable>([&] { port(); }), "driver_disabled");
    driver->enabledAnswer = true;
    driver->versionsMatch = false;
    EXPECT_EQ(codeOf<VJoyUnavailable>([&] { port(); }), "version_mismatch");
    driver->versionsMatch = true;
    driver->missing = {"DriverMatch"};
    EXPECT_THROW(port(), platform::VJoyMissingFunction) << "a missing function fails with the lookup's error";
}

TEST_F(PortFixture, StartUpCheckOfTheFourDevices)
{
    struct Case {
        const char* name;
        std::function<void(FakeVJoyDriver&)> change;
        std::string code;
    };
    const std::vector<Case> cases{
        {"all fine", [](FakeVJoyDriver&) {}, "no error"},
        {"8 buttons", [](FakeVJoyDriver& d) { d.device(2).buttons = 8; }, "configure_buttons_and_hat"},
        {"no hat", [](FakeVJoyDriver& d) { d.device(4).hats = 0; }, "configure_buttons_and_hat"},
        {"no RZ", [](FakeVJoyDriver& d) { d.device(3).axes.erase(RZ); }, "configure_six_axes"},
        {"empty range", [](FakeVJoyDriver& d) { d.device(1).axes[RX] = {100, 100}; }, "configure_six_axes"},
        {"owned elsewhere", [](FakeVJoyDriver& d) { d.device(3).status = platform::kVJoyBusy; }, "device_not_free"},
        {"not configured", [](FakeVJoyDriver& d) { d.device(4).status = platform::kVJoyMissing; }, "device_not_free"},
    };
    for (const auto& c : cases) {
        driver = std::make_shared<FakeVJoyDriver>();
        c.change(*driver);
        auto p = port();
        EXPECT_EQ(codeOf<VJoyUnavailable>([&] { p.checkConfiguration(); }), c.code) << c.name;
        EXPECT_EQ(driver->acquireCalls, 0) << c.name;
    }
}

TEST_F(PortFixture, AttachAcquiresOrHoldsNothing)
{
    auto p = port();
    driver->device(2).acquireSucceeds = false;
    EXPECT_EQ(codeOf<VJoyUnavailable>([&] { p.attach(1); }), "acquire_failed");
    EXPECT_FALSE(p.attached(1));
    EXPECT_FALSE(p.feedbackAvailable(1));

    driver->device(3).buttons = 9;
    EXPECT_EQ(codeOf<VJoyUnavailable>([&] { p.attach(2); }), "configure_buttons_and_hat");
    driver->device(4).axes.erase(Y);
    EXPECT_EQ(codeOf<VJoyUnavailable>([&] { p.attach(3); }), "configure_six_axes");
    EXPECT_EQ(driver->acquireCalls, 1) << "only the device that passed its checks was asked";

    p.attach(0);
    EXPECT_TRUE(p.attached(0));
    EXPECT_EQ(driver->device(1).status, platform::kVJoyOwned);
    EXPECT_EQ(codeOf<VJoyUnavailable>([&] { p.attach(0); }), "device_not_free");
    EXPECT_THROW(p.attach(4), std::out_of_range);
}

// Axis values on a 0..32767 range and on ranges where rounding halves matters.
TEST_F(PortFixture, AxisScaling)
{
    struct Case {
        GamepadReport report;
        std::uint32_t usage;
        std::int32_t value;
        std::pair<std::int32_t, std::int32_t> range{0, 32767};
    };
    const std::vector<Case> cases{
        {GamepadReport(0, 0, 0, 0, 0, 0, 0), X, 16384}, // 16383.5 rounds away from zero
        {GamepadReport(-1, 0, 0, 0, 0, 0, 0), X, 0},
        {GamepadReport(1, 0, 0, 0, 0, 0, 0), X, 32767},
        {GamepadReport(0, -1, 0, 0, 0, 0, 0), Y, 32767}, // Y is negated
        {GamepadReport(0, 1, 0, 0, 0, 0, 0), Y, 0},
        {GamepadReport(0, 0, 0.5, 0, 0, 0, 0), RX, 24575}, // 24575.25
        {GamepadReport(0, 0, 0, 0.25, 0, 0, 0), RY, 12288}, // 12287.625, negated
        {GamepadReport(0, 0, 0, 0, 1, 0, 0), Z, 32767},
        {GamepadReport(0, 0, 0, 0, 0, 0.5, 0), RZ, 16384},
        {GamepadReport(0, 0, 0, 0, 0, 0, 0), Z, 0},
        {GamepadReport(0, 0, 0, 0, 0, 0, 0), X, 1, {-100, 101}},  // 0.5
        {GamepadReport(0, 0, 0, 0, 0, 0, 0), X, -1, {-101, 100}}, // -0.5
        {GamepadReport(-1, 0, 0, 0, 0, 0, 0), X, -101, {-101, 100}},
        {GamepadReport(0, 0, 0, 0, 1, 0, 0), Z, 0x8000, {1, 0x8000}},
    };
    for (const auto& c : cases) {
        driver = std::make_shared<FakeVJoyDriver>();
        driver->device(1).axes[c.usage] = c.range;
        auto p = port();
        p.attach(0);
        p.write(0, c.report);
        EXPECT_EQ(driver->device(1).axisValues.at(c.usage), c.value)
            << "usage 0x" << std::hex << c.usage << " range " << std::dec << c.range.first << ".." << c.range.second;
    }
}

TEST(VJoyHat, ValueOfTheDpadBits)
{
    using namespace input;
    struct Case {
        std::uint16_t buttons;
        std::uint32_t value;
    };
    for (const Case& c : {Case{kPadUp, 0}, Case{kPadUp | kPadRight, 4500}, Case{kPadRight, 9000},
                          Case{kPadDown | kPadRight, 13500}, Case{kPadDown, 18000}, Case{kPadDown | kPadLeft, 22500},
                          Case{kPadLeft, 27000}, Case{kPadUp | kPadLeft, 31500}, Case{0, 0xFFFFFFFF},
                          Case{kPadUp | kPadDown, 0xFFFFFFFF}, Case{kPadLeft | kPadRight, 0xFFFFFFFF},
                          Case{kPadUp | kPadDown | kPadLeft, 27000}, Case{kPadUp | kPadLeft | kPadRight, 0},
                          Case{0xFFFF, 0xFFFFFFFF}, Case{kPadA | kPadStart, 0xFFFFFFFF}})
        EXPECT_EQ(VJoyPort::pov(c.buttons), c.value) << std::hex << c.buttons;
}

TEST_F(PortFixture, ButtonsHatAndTheOrderOfWrites)
{
    auto p = port();
    p.attach(1);
    driver->writes.clear();
    p.write(1, GamepadReport(0, 0, 0, 0, 0, 0, input::kPadA | input::kPadY | input::kPadBack | input::kPadRightStick
                                                   | input::kPadUp | input::kPadRight | 0x0C00));
    ASSERT_EQ(driver->writes.size(), 17u);
    std::vector<std::uint32_t> axisOrder;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(driver->writes[i].kind, FakeVJoyDriver::Write::Axis);
        axisOrder.push_back(driver->writes[i].code);
    }
    EXPECT_EQ(axisOrder, (std::vector<std::uint32_t>{X, Y, RX, RY, Z, RZ}));
    std::vector<int> pressed;
    for (int i = 6; i < 16; ++i) {
        EXPECT_EQ(driver->writes[i].kind, FakeVJoyDriver::Write::Button);
        EXPECT_EQ(driver->writes[i].code, static_cast<std::uint32_t>(i - 5));
        if (driver->writes[i].value != 0)
            pressed.push_back(static_cast<int>(driver->writes[i].code));
    }
    EXPECT_EQ(pressed, (std::vector<int>{1, 4, 7, 10})) << "A, Y, back, right stick; 0x0400 and 0x0800 press nothing";
    EXPECT_EQ(driver->writes[16].kind, FakeVJoyDriver::Write::Hat);
    EXPECT_EQ(driver->writes[16].code, 1u);
    EXPECT_EQ(driver->writes[16].value, 4500);

    for (int button = 1; button <= 10; ++button) {
        p.write(1, GamepadReport(0, 0, 0, 0, 0, 0, VJoyPort::buttonMasks[button - 1]));
        for (int other = 1; other <= 10; ++other)
            EXPECT_EQ(driver->device(2).buttonValues.at(other), other == button) << button << " " << other;
    }
}

TEST_F(PortFixture, WriteFailures)
{
    auto p = port();
    EXPECT_THROW(p.write(0, GamepadReport()), GamepadOutputFailure) << "not attached";
    p.attach(0);
    driver->refuseWriteNumber = driver->writeCalls + 6; // the first button
    EXPECT_THROW(p.write(0, GamepadReport()), GamepadOutputFailure);
    driver->refuseWriteNumber = driver->writeCalls + 16; // the hat
    EXPECT_THROW(p.write(0, GamepadReport()), GamepadOutputFailure);
    p.write(0, GamepadReport());
    driver->device(1).status = platform::kVJoyBusy; // taken away by another program
    const int before = driver->writeCalls;
    EXPECT_THROW(p.write(0, GamepadReport()), GamepadOutputFailure);
    EXPECT_EQ(driver->writeCalls, before) << "nothing is written to a device we do not own";
}

TEST_F(PortFixture, DetachWritesNeutralAndLetsGo)
{
    auto p = port();
    p.attach(2);
    p.write(2, GamepadReport(1, 1, -1, -1, 1, 1, 0xFFFF));
    p.detach(2);
    EXPECT_FALSE(p.attached(2));
    auto& d = driver->device(3);
    EXPECT_EQ(d.status, platform::kVJoyFree);
    for (auto usage : {X, Y, RX, RY})
        EXPECT_EQ(d.axisValues.at(usage), 16384) << "sticks centred";
    EXPECT_EQ(d.axisValues.at(Z), 0);
    EXPECT_EQ(d.axisValues.at(RZ), 0);
    for (int button = 1; button <= 10; ++button)
        EXPECT_FALSE(d.buttonValues.at(button));
    EXPECT_EQ(d.hatValue, 0xFFFFFFFFu);
    p.detach(2); // a free slot: nothing to do
    EXPECT_EQ(driver->relinquishCalls, 1);

    // A driver that keeps the device: the slot stays attached.
    p.attach(0);
    driver->device(1).keepsOwnership = true;
    EXPECT_THROW(p.detach(0), GamepadOutputFailure);
    EXPECT_TRUE(p.attached(0));
    driver->device(1).keepsOwnership = false;
    p.detach(0);
    EXPECT_FALSE(p.attached(0));

    // A refused neutral state: the device is let go all the same, then the failure is reported.
    p.attach(1);
    driver->refuseWrites = true;
    EXPECT_THROW(p.detach(1), GamepadOutputFailure);
    EXPECT_FALSE(p.attached(1));
    EXPECT_EQ(driver->device(2).status, platform::kVJoyFree);
}

TEST_F(PortFixture, FeedbackTokenFromTheBridge)
{
    auto p = port();
    EXPECT_TRUE(scripted.calls.empty()) << "the bridge loads at the first feedback call";
    p.attach(1);
    EXPECT_EQ(scripted.calls, (std::vector<std::string>{"initialize", "supports 1", "attach 1"}));
    EXPECT_TRUE(scripted.initializedWith == driver->path());
    EXPECT_TRUE(p.feedbackAvailable(1));

    EXPECT_TRUE(p.setFeedbackAllowed(1, true));
    scripted.pollAnswer = 0.25;
    EXPECT_EQ(p.feedbackLevel(1), 0.25);
    scripted.pollAnswer = 1.5;
    EXPECT_EQ(p.feedbackLevel(1), 1.0) << "clamped";
    scripted.pollAnswer = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(p.feedbackLevel(1), 0.0);
    scripted.pollAnswer = -0.5;
    EXPECT_EQ(p.feedbackLevel(1), 0.0);
    EXPECT_TRUE(p.feedbackAvailable(1)) << "the bridge's own clamping keeps the token";

    scripted.calls.clear();
    p.detach(1);
    EXPECT_EQ(scripted.calls, (std::vector<std::string>{"allow 1 7 0", "detach 1 7"}));
    EXPECT_FALSE(p.feedbackAvailable(1));
    EXPECT_EQ(p.feedbackLevel(1), 0.0);
    EXPECT_FALSE(p.setFeedbackAllowed(1, true));

    scripted.calls.clear();
    p.attach(2);
    EXPECT_EQ(scripted.calls, (std::vector<std::string>{"supports 2", "attach 2"})) << "initialised once";
}

TEST_F(PortFixture, RefusedAllowEndsFeedbackForTheSlot)
{
    auto p = port();
    p.attach(0);
    scripted.allowAnswer = 0;
    scripted.calls.clear();
    EXPECT_FALSE(p.setFeedbackAllowed(0, true));
    EXPECT_FALSE(p.feedbackAvailable(0));
    EXPECT_EQ(scripted.calls, (std::vector<std::string>{"allow 0 7 1", "allow 0 7 0", "detach 0 7"}));
    EXPECT_TRUE(p.attached(0)) << "the controller itself goes on";
}

TEST_F(PortFixture, WithoutABridgeThereIsNoFeedback)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedBridge&)> change;
    };
    for (const Case& c : {Case{"initialize refuses", [](ScriptedBridge& s) { s.initializeAnswer = 0; }},
                          Case{"missing export", [](ScriptedBridge& s) { s.missing = {"QuenloFeedbackPoll"}; }},
                          Case{"device without feedback", [](ScriptedBridge& s) { s.supportsAnswer = 0; }},
                          Case{"bridge answers 2", [](ScriptedBridge& s) { s.supportsAnswer = 2; }},
                          Case{"no token", [](ScriptedBridge& s) { s.attachAnswer = 0; }}}) {
        scripted.initializeAnswer = 1;
        scripted.supportsAnswer = 1;
        scripted.attachAnswer = 7;
        scripted.missing.clear();
        c.change(scripted);
        driver = std::make_shared<FakeVJoyDriver>();
        auto p = port();
        p.attach(0);
        EXPECT_TRUE(p.attached(0)) << c.name;
        EXPECT_FALSE(p.feedbackAvailable(0)) << c.name;
        EXPECT_FALSE(p.setFeedbackAllowed(0, true)) << c.name;
        EXPECT_EQ(p.feedbackLevel(0), 0.0) << c.name;
        p.detach(0);
    }
}

TEST_F(PortFixture, NativeApiFeedbackCallsOnlyForDevicesOneToFour)
{
    auto a = api();
    EXPECT_FALSE(a.feedbackSupported(0));
    EXPECT_FALSE(a.feedbackSupported(5));
    EXPECT_EQ(a.feedbackAttach(5), 0u);
    EXPECT_FALSE(a.feedbackAllow(0, 7, true));
    EXPECT_EQ(a.feedbackPoll(5, 7), 0.0);
    a.feedbackDetach(5, 7);
    EXPECT_TRUE(scripted.calls.empty());
    EXPECT_FALSE(a.feedbackAllow(1, 0, true)) << "token 0 is never passed on";
    EXPECT_EQ(scripted.calls, std::vector<std::string>{"initialize"});
    EXPECT_TRUE(a.feedbackSupported(4));
    EXPECT_EQ(scripted.calls.back(), "supports 3");

    driver->device(1).axes.erase(Z);
    EXPECT_FALSE(a.range(1, Z).has_value());
    EXPECT_EQ(a.range(1, X), (std::pair<std::int32_t, std::int32_t>{0, 32767}));
}

// The whole road: a game's packets through the driver's callback into a bridge, read back through
// the exports by the port.
TEST_F(PortFixture, GameFeedbackReachesThePort)
{
    FakeClock clock;
    FakeVJoyLoader loader;
    loader.install(driver);
    host::FeedbackBridge bridge(loader, [&] { return static_cast<std::uint64_t>(clock.nowMillis()); });
    LiveBridgeExports exports(bridge);
    VJoyPort p(NativeVJoyApi(driver, exports.resolver()));
    p.attach(0);
    ASSERT_TRUE(p.feedbackAvailable(0));
    defineConstant(*driver, {}, 5000);
    startEffect(*driver, 1, 1);
    EXPECT_EQ(p.feedbackLevel(0), 0.0) << "not allowed yet";
    ASSERT_TRUE(p.setFeedbackAllowed(0, true));
    startEffect(*driver, 1, 1);
    EXPECT_DOUBLE_EQ(p.feedbackLevel(0), 0.5);
    p.detach(0);
    p.attach(0);
    EXPECT_EQ(p.feedbackLevel(0), 0.0) << "a new token starts with a fresh slot";
}

} // namespace
} // namespace quenlo::test
