// The Linux driver: how game effects become the bridge's packets (runs everywhere), and a live
// controller on /dev/uinput (runs only where that node is writable).
#include "feedback_bridge.h"
#include "feedback_effects.h"
#include "quenlo/platform/uinput_feedback.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace quenlo::test {
namespace {

// A fake driver whose packets come from the uinput translation, read back by a bridge.
class UinputTranslation : public ::testing::Test {
protected:
    void SetUp() override
    {
        loader.install(driver);
        bridge = std::make_unique<host::FeedbackBridge>(loader, [this] { return static_cast<std::uint64_t>(clock.nowMillis()); });
        ASSERT_EQ(bridge->initialize(driver->path().c_str()), 1);
        token = bridge->attach(0);
        ASSERT_EQ(bridge->allow(0, token, 1), 1);
    }

    void upload(const ff_effect& effect, bool isNew = true)
    {
        for (const auto& packet : platform::uinputUploadPackets(1, effect, isNew))
            driver->emit(packet);
    }
    void event(std::uint16_t code, std::int32_t value)
    {
        input_event e{};
        e.type = EV_FF;
        e.code = code;
        e.value = value;
        if (auto packet = platform::uinputFeedbackEventPacket(1, e))
            driver->emit(*packet);
    }
    double poll() { return bridge->poll(0, token); }

    FakeClock clock;
    std::shared_ptr<FakeVJoyDriver> driver = std::make_shared<FakeVJoyDriver>();
    FakeVJoyLoader loader;
    std::unique_ptr<host::FeedbackBridge> bridge;
    std::uint32_t token = 0;
};

TEST_F(UinputTranslation, ConstantAndRumbleEffects)
{
    ff_effect constant{};
    constant.type = FF_CONSTANT;
    constant.id = 0;
    constant.u.constant.level = -0x4000; // about half, pushing the other way
    upload(constant);
    event(0, 1);
    EXPECT_NEAR(poll(), 0.5, 0.001);
    event(0, 0);
    EXPECT_EQ(poll(), 0.0) << "stop";

    ff_effect rumble{};
    rumble.type = FF_RUMBLE;
    rumble.id = 95;
    rumble.replay.length = 500;
    rumble.u.rumble.strong_magnitude = 0x4000;
    rumble.u.rumble.weak_magnitude = 0xffff;
    upload(rumble);
    event(95, 2);
    EXPECT_DOUBLE_EQ(poll(), 1.0) << "the stronger motor";
    clock.advanceMillis(999);
    EXPECT_DOUBLE_EQ(poll(), 1.0) << "played twice";
    clock.advanceMillis(1);
    EXPECT_EQ(poll(), 0.0);

    event(FF_GAIN, 0x8000);
    event(95, 1);
    EXPECT_NEAR(poll(), 0.5, 0.002) << "the game's gain";
}

TEST_F(UinputTranslation, RampPeriodicEnvelopeAndErase)
{
    ff_effect ramp{};
    ramp.type = FF_RAMP;
    ramp.id = 3;
    ramp.replay.length = 1000;
    ramp.u.ramp.start_level = 0x7fff;
    ramp.u.ramp.end_level = 0;
    upload(ramp);
    event(3, 1);
    EXPECT_DOUBLE_EQ(poll(), 1.0);
    clock.advanceMillis(500);
    EXPECT_DOUBLE_EQ(poll(), 0.5);
    event(3, 0);

    ff_effect wave{};
    wave.type = FF_PERIODIC;
    wave.id = 4;
    wave.replay.delay = 100;
    wave.u.periodic.waveform = FF_SQUARE;
    wave.u.periodic.magnitude = 0x7fff / 4;
    wave.u.periodic.offset = -0x7fff / 4;
    wave.u.periodic.envelope.attack_length = 1000;
    wave.u.periodic.envelope.attack_level = 0;
    upload(wave);
    event(4, 1);
    EXPECT_EQ(poll(), 0.0) << "start delay";
    clock.advanceMillis(100 + 500);
    EXPECT_NEAR(poll(), 0.25, 0.001) << "half way up the attack of a 0.5 level";

    // An update of the same effect keeps it playing; an erase frees it.
    wave.u.periodic.magnitude = 0x7fff / 2;
    wave.u.periodic.offset = 0;
    upload(wave, false);
    EXPECT_NEAR(poll(), 0.25, 0.001);
    driver->emit(platform::uinputErasePacket(1, 4));
    EXPECT_EQ(poll(), 0.0);
    event(4, 1);
    EXPECT_EQ(poll(), 0.0) << "an erased effect cannot start";
}

TEST(UinputPackets, UnsupportedEffectsAndEventsGiveNothing)
{
    ff_effect spring{};
    spring.type = FF_SPRING;
    spring.id = 1;
    EXPECT_TRUE(platform::uinputUploadPackets(1, spring, true).empty());
    ff_effect tooHigh{};
    tooHigh.type = FF_CONSTANT;
    tooHigh.id = 96;
    EXPECT_TRUE(platform::uinputUploadPackets(1, tooHigh, true).empty());

    input_event e{};
    e.type = EV_FF;
    e.code = FF_AUTOCENTER;
    EXPECT_FALSE(platform::uinputFeedbackEventPacket(1, e).has_value());
    e.type = EV_KEY;
    e.code = 0;
    EXPECT_FALSE(platform::uinputFeedbackEventPacket(1, e).has_value());
}

// ---- live controller ----

int openEventNode(const std::string& name)
{
    DIR* dir = opendir("/dev/input");
    if (dir == nullptr)
        return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "event", 5) != 0)
            continue;
        const std::string path = std::string("/dev/input/") + entry->d_name;
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        char deviceName[256] = {};
        if (ioctl(fd, EVIOCGNAME(sizeof deviceName - 1), deviceName) >= 0 && name == deviceName) {
            found = fd;
            break;
        }
        close(fd);
    }
    closedir(dir);
    return found;
}

struct PacketLog {
    std::mutex mutex;
    std::vector<std::uint32_t> types;
    static void record(const platform::VJoyFeedbackPacket* packet, void* data)
    {
        auto* log = static_cast<PacketLog*>(data);
        std::lock_guard lock(log->mutex);
        log->types.push_back(packet->data[1]);
    }
    std::vector<std::uint32_t> snapshot()
    {
        std::lock_guard lock(mutex);
        return types;
    }
};

TEST(UinputDriver, LiveControllerWritesAndTakesEffects)
{
    auto& loader = platform::systemVJoyLoader();
    if (!loader.present(u"/dev/uinput"))
        GTEST_SKIP() << "/dev/uinput is not writable on this machine; the live uinput controller test needs it";
    auto library = loader.open(u"/dev/uinput");
    ASSERT_NE(library, nullptr);
    // A slot that this process's other tests do not hold.
    const std::uint32_t id = 4;
    ASSERT_EQ(library->status(id), platform::kVJoyFree);
    PacketLog log;
    library->registerFeedbackCallback(&PacketLog::record, &log);
    ASSERT_TRUE(library->acquire(id));
    EXPECT_EQ(library->status(id), platform::kVJoyOwned);

    // udev may need a moment to make the node; wait for it without a time limit of our own.
    int fd = -1;
    for (int attempt = 0; attempt < 500 && fd < 0; ++attempt) {
        fd = openEventNode("Quenlo Virtual Controller 4");
        if (fd < 0)
            usleep(10000);
    }
    ASSERT_GE(fd, 0) << "the event node of the controller did not appear";

    EXPECT_TRUE(library->setAxis(1234, id, 0x30));
    EXPECT_TRUE(library->setButton(true, id, 1));
    EXPECT_TRUE(library->setContPov(9000, id, 1));
    EXPECT_FALSE(library->setAxis(40000, id, 0x30)) << "outside the axis range";
    input_absinfo x{};
    ASSERT_EQ(ioctl(fd, EVIOCGABS(ABS_X), &x), 0);
    EXPECT_EQ(x.value, 1234);
    input_absinfo hat{};
    ASSERT_EQ(ioctl(fd, EVIOCGABS(ABS_HAT0X), &hat), 0);
    EXPECT_EQ(hat.value, 1);

    ff_effect effect{};
    effect.type = FF_CONSTANT;
    effect.id = -1;
    effect.u.constant.level = 0x4000;
    ASSERT_EQ(ioctl(fd, EVIOCSFF, &effect), 0) << std::strerror(errno);
    input_event play{};
    play.type = EV_FF;
    play.code = static_cast<std::uint16_t>(effect.id);
    play.value = 1;
    ASSERT_EQ(write(fd, &play, sizeof play), static_cast<ssize_t>(sizeof play));
    for (int attempt = 0; attempt < 500 && log.snapshot().size() < 5; ++attempt)
        usleep(10000);
    EXPECT_EQ(log.snapshot(), (std::vector<std::uint32_t>{17, 1, 5, 2, 10}))
        << "create, effect report, constant, envelope, start";
    close(fd);

    library->registerFeedbackCallback(nullptr, nullptr);
    library->relinquish(id);
    EXPECT_EQ(library->status(id), platform::kVJoyFree);
}

} // namespace
} // namespace quenlo::test
