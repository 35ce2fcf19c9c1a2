// The desktop input sink: record by record against a recording port, then on a real X server.
#include "input/windows_input_sink.h"

#include "core/protocol/frame.h"
#include "core/protocol/session_guard.h"
#include "native_input_output.h"

#include "fakes/recording_input_port.h"
#include "support/fake_clock.h"
#include "support/x_client_window.h"
#include "support/xvfb.h"

#include "quenlo/platform/xtest_input_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenlo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::RecordingInputPort;

Frame frame(Command command, Json payload)
{
    static std::int64_t seq = 0;
    return Frame("session", "epoch", ++seq, command, std::move(payload));
}
Frame move(double dx, double dy) { return frame(Command::mouseDelta, Json{{"dx", dx}, {"dy", dy}}); }
Frame scrollBy(double ticks) { return frame(Command::scroll, Json{{"ticks", ticks}}); }
Frame buttonFrame(const char* name, bool down) { return frame(Command::button, Json{{"button", name}, {"down", down}}); }
Frame keyFrame(const char* name, bool down) { return frame(Command::key, Json{{"key", name}, {"down", down}}); }
Frame textFrame(const std::string& text) { return frame(Command::text, Json{{"text", text}}); }

class WindowsInputSinkTest : public ::testing::Test {
protected:
    RecordingInputPort port;
    WindowsInputSink sink{[this](std::uint32_t n, const platform::NativeInput* r, std::int32_t size) {
                              // The sink sends exactly one 40-byte record per call.
                              EXPECT_EQ(n, 1u);
                              EXPECT_EQ(size, 40);
                              return port.sendInput(n, r, size);
                          },
                          [this](std::int32_t vk) { return port.asyncKeyState(vk); }};
};

// Motion below one unit accumulates across frames; the integer part is truncated toward zero.
TEST_F(WindowsInputSinkTest, MouseMotionRemainders)
{
    struct Case {
        std::vector<std::pair<double, double>> deltas;
        std::vector<std::string> sent;
        double restX, restY;
    };
    const Case cases[] = {
        {{{0.4, 0}, {0.4, 0}}, {}, 0.8, 0},
        {{{0.4, 0}, {0.4, 0}, {0.4, 0}}, {"move 1,0"}, 0.2, 0},
        {{{-1.5, 0}}, {"move -1,0"}, -0.5, 0},
        {{{0, 2.75}, {0.5, 0.5}}, {"move 0,2", "move 0,1"}, 0.5, 0.25},
        {{{0.6, 0}, {-0.6, 0}}, {}, 0, 0},
        {{{200, -200}}, {"move 200,-200"}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.deltas));
        RecordingInputPort fresh;
        WindowsInputSink s([&](std::uint32_t n, const platform::NativeInput* r, std::int32_t size) {
            return fresh.sendInput(n, r, size);
        }, [&](std::int32_t vk) { return fresh.asyncKeyState(vk); });
        for (auto [dx, dy] : c.deltas)
            s.apply(move(dx, dy));
        EXPECT_EQ(fresh.log(), c.sent);
        EXPECT_NEAR(s.restX(), c.restX, 1e-9);
        EXPECT_NEAR(s.restY(), c.restY, 1e-9);
    }
}

TEST_F(WindowsInputSinkTest, WheelRemainders)
{
    sink.apply(scrollBy(0.5));
    sink.apply(scrollBy(-0.3));
    sink.apply(scrollBy(-10));
    EXPECT_THAT(port.log(), ElementsAre("wheel 60", "wheel -36", "wheel -1200"));
    port.clear();
    // 0.004 ticks is 0.48 of a unit: the third one reaches a whole unit.
    sink.apply(scrollBy(0.004));
    sink.apply(scrollBy(0.004));
    EXPECT_THAT(port.attempts, IsEmpty());
    sink.apply(scrollBy(0.004));
    EXPECT_THAT(port.log(), ElementsAre("wheel 1"));
    EXPECT_NEAR(sink.restWheel(), 0.44, 1e-9);
}

TEST_F(WindowsInputSinkTest, ButtonsAndKeysAreNeverPressedOverTheUsersOwn)
{
    port.held.insert(1); // the user holds the left button
    sink.apply(buttonFrame("left", true));
    sink.apply(buttonFrame("left", false));
    EXPECT_THAT(port.attempts, IsEmpty());
    EXPECT_THAT(port.queries, ElementsAre(1));
    EXPECT_THAT(sink.skippedButtons(), IsEmpty());

    // Two presses of "A" send one press; the release sends one release.
    sink.apply(keyFrame("A", true));
    sink.apply(keyFrame("A", true));
    sink.apply(keyFrame("A", false));
    sink.apply(keyFrame("A", false));
    EXPECT_THAT(port.log(), ElementsAre("key 65 down", "key 65 up"));

    // A skipped key stays skipped until its release, whatever the user does meanwhile.
    port.clear();
    port.held.insert(16);
    sink.apply(keyFrame("Shift", true));
    port.held.erase(16);
    sink.apply(keyFrame("Shift", true));
    EXPECT_THAT(sink.skippedKeys(), ElementsAre("Shift"));
    sink.apply(keyFrame("Shift", false));
    EXPECT_THAT(port.attempts, IsEmpty());
    EXPECT_THAT(sink.skippedKeys(), IsEmpty());
}

TEST_F(WindowsInputSinkTest, ButtonRecords)
{
    for (const char* name : {"left", "right", "middle", "back", "forward"}) {
        sink.apply(buttonFrame(name, true));
        sink.apply(buttonFrame(name, false));
    }
    EXPECT_THAT(port.log(), ElementsAre("left down", "left up", "right down", "right up", "middle down", "middle up",
                                        "x1 down", "x1 up", "x2 down", "x2 up"));
    EXPECT_THAT(port.queries, ElementsAre(1, 2, 4, 5, 6));
}

TEST_F(WindowsInputSinkTest, VirtualKeysAndExtendedFlags)
{
    EXPECT_EQ(WindowsInputSink::virtualKey("F5"), 116);
    EXPECT_EQ(WindowsInputSink::virtualKey("F"), 70);
    EXPECT_EQ(WindowsInputSink::virtualKey("AltGr"), 165);
    EXPECT_TRUE(WindowsInputSink::isExtendedKey("AltGr"));
    EXPECT_EQ(WindowsInputSink::virtualKey("Meta"), 91);
    EXPECT_TRUE(WindowsInputSink::isExtendedKey("Meta"));
    // Every key name maps to the same code and extended flag as the host's remote-input keys:
    // both are the Windows keyboard.
    int extended = 0;
    for (std::string_view name : keyNames()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(WindowsInputSink::virtualKey(name), host::VirtualKeyFromName(name));
        EXPECT_EQ(WindowsInputSink::isExtendedKey(name), host::IsExtendedKey(name));
        extended += WindowsInputSink::isExtendedKey(name);
    }
    EXPECT_EQ(extended, 12);
    sink.apply(keyFrame("ArrowRight", true));
    sink.apply(keyFrame("ArrowRight", false));
    sink.apply(keyFrame("F12", true));
    EXPECT_THAT(port.log(), ElementsAre("key 39 down ext", "key 39 up ext", "key 123 down"));
}

TEST_F(WindowsInputSinkTest, TextIsPressAndReleasePerUtf16Unit)
{
    sink.apply(textFrame("ab"));
    EXPECT_THAT(port.log(), ElementsAre("unit U+0061 down", "unit U+0061 up", "unit U+0062 down", "unit U+0062 up"));
    port.clear();
    sink.apply(textFrame("ğ😀"));
    EXPECT_THAT(port.log(), ElementsAre("unit U+011F down", "unit U+011F up", "unit U+D83D down", "unit U+D83D up",
                                        "unit U+DE00 down", "unit U+DE00 up"));
    EXPECT_THAT(sink.pendingUnits(), IsEmpty());
}

TEST_F(WindowsInputSinkTest, RefusedPressStaysRecordedAndIsReleasedLater)
{
    port.refuse = RecordingInputPort::refusing("key 17 down");
    EXPECT_THROW(sink.apply(keyFrame("Control", true)), InputFailure);
    EXPECT_THAT(sink.pressedKeys(), ElementsAre("Control"));
    port.refuse = nullptr;
    sink.releaseAll();
    EXPECT_THAT(port.log(), ElementsAre("key 17 down", "key 17 up"));
    EXPECT_THAT(sink.pressedKeys(), IsEmpty());
}

TEST_F(WindowsInputSinkTest, RefusedTextUnitIsReleasedLater)
{
    port.refuse = RecordingInputPort::refusing("unit U+0079 up");
    EXPECT_THROW(sink.apply(textFrame("xyz")), InputFailure);
    EXPECT_THAT(sink.pendingUnits(), ElementsAre(u'y'));
    EXPECT_EQ(port.attempts.size(), 4u); // z never started
    port.refuse = nullptr;
    sink.releaseAll();
    EXPECT_EQ(port.log().back(), "unit U+0079 up");
    EXPECT_THAT(sink.pendingUnits(), IsEmpty());
}

// Release order: pending text units, then keys oldest first, then buttons; everything is tried,
// a failed release stays for the next call, and the failure is reported after.
TEST_F(WindowsInputSinkTest, ReleaseAllOrderAndPartialFailure)
{
    sink.apply(keyFrame("Control", true));
    sink.apply(keyFrame("C", true));
    sink.apply(buttonFrame("right", true));
    sink.apply(buttonFrame("back", true));
    port.held.insert(16);
    sink.apply(keyFrame("Shift", true));
    sink.apply(move(0.7, -0.2));
    sink.apply(scrollBy(0.001));
    port.clear();

    port.refuse = RecordingInputPort::refusing("key 17 up");
    EXPECT_THROW(sink.releaseAll(), InputFailure);
    EXPECT_THAT(port.log(), ElementsAre("key 17 up", "key 67 up", "right up", "x1 up"));
    EXPECT_THAT(sink.pressedKeys(), ElementsAre("Control"));
    EXPECT_THAT(sink.pressedButtons(), IsEmpty());
    EXPECT_THAT(sink.skippedKeys(), IsEmpty());
    EXPECT_EQ(sink.restX(), 0);
    EXPECT_EQ(sink.restY(), 0);
    EXPECT_EQ(sink.restWheel(), 0);

    port.clear();
    port.refuse = nullptr;
    sink.releaseAll();
    EXPECT_THAT(port.log(), ElementsAre("key 17 up"));
    port.clear();
    sink.releaseAll(); // nothing held: nothing sent
    EXPECT_THAT(port.attempts, IsEmpty());
}

TEST_F(WindowsInputSinkTest, ShortcutFramesAndInvalidPayloadsSendNothing)
{
    EXPECT_THROW(sink.apply(frame(Command::mouseShortcut,
                                  Json{{"button", "back"}, {"down", true}, {"keys", Json::array({"Control", "C"})}})),
                 InputFailure);
    EXPECT_THROW(sink.apply(frame(Command::gamepadShortcut,
                                  Json{{"button", "a"}, {"down", true}, {"keys", Json::array({"Alt"})}})),
                 InputFailure);
    sink.apply(move(0.5, 0));
    const Frame invalid[] = {
        frame(Command::mouseShortcut, Json{{"button", "left"}, {"down", true}, {"keys", Json::array({"C"})}}),
        move(201, 0),
        scrollBy(10.5),
        frame(Command::mouseDelta, Json{{"dx", 1}}),
        keyFrame("a", true),
        buttonFrame("Left", true),
        textFrame(""),
        textFrame("a\tb"),
        textFrame(std::string(33, 'x')),
        frame(Command::text, Json{{"text", std::string("\xC3", 1)}}),
    };
    for (const auto& f : invalid) {
        SCOPED_TRACE(f.payload().dump(-1, ' ', true, Json::error_handler_t::replace));
        try {
            sink.apply(f);
            ADD_FAILURE() << "applied";
        } catch (const ProtocolException& e) {
            EXPECT_EQ(e.reason(), "invalid_payload");
        }
    }
    EXPECT_THAT(port.attempts, IsEmpty());
    EXPECT_EQ(sink.restX(), 0.5); // untouched by the refused frames
    for (Command c : {Command::heartbeat, Command::suspend, Command::releaseAll})
        sink.apply(frame(c, Json::object()));
    sink.apply(frame(Command::activate, Json{{"mode", "mouse"}}));
    sink.apply(frame(Command::gamepadState,
                     Json{{"lx", 0}, {"ly", 0}, {"rx", 0}, {"ry", 0}, {"lt", 0}, {"rt", 0}, {"buttons", 5}}));
    EXPECT_THAT(port.attempts, IsEmpty());
}

// A session that only played the game controller (no shortcuts) leaves the desktop alone; one
// in mouse mode takes everything the sink holds with it.
TEST_F(WindowsInputSinkTest, ReleaseFollowsWhetherTheSessionUsedDesktopInput)
{
    test::FakeClock clock;
    auto ignore = [](ControlSession&) {};
    SessionGuard guard(clock, ignore, ignore, {ControlMode::mouse, ControlMode::keyboard, ControlMode::gamepad});
    auto gamer = guard.approve({ControlMode::gamepad}, "device-g", "epoch-g", "session-g", "uid", true);
    guard.accept(Frame(gamer->id(), gamer->epoch(), 1, Command::activate, Json{{"mode", "gamepad"}}), true);
    ASSERT_FALSE(gamer->usesDesktopInput());

    sink.apply(keyFrame("Control", true));
    sink.apply(buttonFrame("left", true));
    port.clear();
    sink.release(*gamer);
    EXPECT_THAT(port.attempts, IsEmpty());
    EXPECT_THAT(sink.pressedKeys(), ElementsAre("Control"));

    auto pointer = guard.approve({ControlMode::mouse}, "device-m", "epoch-m", "session-m", "uid", true);
    guard.accept(Frame(pointer->id(), pointer->epoch(), 1, Command::activate, Json{{"mode", "mouse"}}), true);
    ASSERT_TRUE(pointer->usesDesktopInput());
    sink.release(*pointer);
    EXPECT_THAT(port.log(), ElementsAre("key 17 up", "left up"));
    EXPECT_THAT(sink.pressedKeys(), IsEmpty());
    EXPECT_THAT(sink.pressedButtons(), IsEmpty());
}

// On a real X server through the system port: pointer, keys and text reach a client window.
class WindowsInputSinkOnX : public ::testing::Test {
protected:
    void SetUp() override
    {
        QUENLO_REQUIRE_XVFB();
        sink = WindowsInputSink::create();
        window = std::make_unique<test::XClientWindow>(nullptr, 200, 150, 500, 400);
        port = platform::systemInputPort();
    }
    void TearDown() override
    {
        if (sink)
            sink->releaseAll();
    }
    // Orders the port's injected requests before the client's own queries.
    void settle() { port->asyncKeyState(0x10); }

    std::unique_ptr<WindowsInputSink> sink;
    std::unique_ptr<test::XClientWindow> window;
    std::shared_ptr<platform::InputPort> port;
};

TEST_F(WindowsInputSinkOnX, MouseDeltaMovesThePointerByThatAmount)
{
    // Park the pointer inside the window first.
    const platform::NativeInput park = platform::NativeInput::mouse(400 * 65536 / 1280 + 1, 300 * 65536 / 800 + 1, 0,
                                                                    platform::kMouseMove | platform::kMouseAbsolute);
    ASSERT_EQ(port->sendInput(1, &park, platform::kNativeInputSize), 1u);
    settle();
    ASSERT_EQ(window->pointer(), std::make_pair(400, 300));

    sink->apply(move(25, -10));
    settle();
    EXPECT_EQ(window->pointer(), std::make_pair(425, 290));
    sink->apply(move(0.5, 0.75));
    sink->apply(move(0.5, 0.75));
    settle();
    EXPECT_EQ(window->pointer(), std::make_pair(426, 291));
    window->waitFor([](const auto& events) {
        return std::count_if(events.begin(), events.end(),
                             [](const test::XInputEvent& e) { return e.kind == test::XInputEvent::Kind::motion; })
            >= 2;
    });
    EXPECT_EQ(window->events().back().rootX, 426);
}

TEST_F(WindowsInputSinkOnX, KeyAndTextFramesReachTheWindow)
{
    sink->apply(keyFrame("H", true));
    sink->apply(keyFrame("H", false));
    sink->apply(keyFrame("Shift", true));
    sink->apply(keyFrame("I", true));
    sink->apply(keyFrame("I", false));
    sink->apply(keyFrame("Shift", false));
    sink->apply(keyFrame("Space", true));
    sink->apply(keyFrame("Space", false));
    sink->apply(textFrame("Çağrı İyi 😀"));
    const std::string expected = "hI Çağrı İyi 😀";
    window->waitFor([&](const auto&) { return window->typedText() == expected; });
    EXPECT_EQ(window->typedText(), expected);
    std::vector<unsigned long> keysyms;
    for (const auto& e : window->events())
        if (e.kind == test::XInputEvent::Kind::keyPress)
            keysyms.push_back(e.keysym);
    ASSERT_GE(keysyms.size(), 4u);
    EXPECT_EQ(keysyms[0], 0x68u); // XK_h
    EXPECT_EQ(keysyms[1], 0xFFE1u); // XK_Shift_L
    EXPECT_EQ(keysyms[2], 0x49u); // XK_I
    settle();
    EXPECT_FALSE(window->anyKeyDown());
}

TEST_F(WindowsInputSinkOnX, ScrollFrameTurnsTheWheel)
{
    const platform::NativeInput park = platform::NativeInput::mouse(300 * 65536 / 1280 + 1, 300 * 65536 / 800 + 1, 0,
                                                                    platform::kMouseMove | platform::kMouseAbsolute);
    ASSERT_EQ(port->sendInput(1, &park, platform::kNativeInputSize), 1u);
    sink->apply(scrollBy(1));
    sink->apply(scrollBy(-2));
    window->waitFor([](const auto& events) {
        return std::count_if(events.begin(), events.end(), [](const test::XInputEvent& e) {
                   return e.kind == test::XInputEvent::Kind::buttonRelease;
               }) >= 3;
    });
    std::vector<unsigned> presses;
    for (const auto& e : window->events())
        if (e.kind == test::XInputEvent::Kind::buttonPress)
            presses.push_back(e.button);
    EXPECT_THAT(presses, ElementsAre(4u, 5u, 5u));
}

TEST_F(WindowsInputSinkOnX, ReleaseAllLeavesNothingDown)
{
    const platform::NativeInput park = platform::NativeInput::mouse(300 * 65536 / 1280 + 1, 300 * 65536 / 800 + 1, 0,
                                                                    platform::kMouseMove | platform::kMouseAbsolute);
    ASSERT_EQ(port->sendInput(1, &park, platform::kNativeInputSize), 1u);
    sink->apply(keyFrame("Control", true));
    sink->apply(keyFrame("Alt", true));
    sink->apply(keyFrame("Z", true));
    sink->apply(keyFrame("ArrowDown", true));
    sink->apply(buttonFrame("left", true));
    sink->apply(buttonFrame("middle", true));
    settle();
    EXPECT_TRUE(window->anyKeyDown());
    EXPECT_TRUE(window->anyButtonDown());
    EXPECT_LT(port->asyncKeyState(0x11), 0);
    EXPECT_LT(port->asyncKeyState(0x01), 0);

    sink->releaseAll();
    settle();
    EXPECT_FALSE(window->anyKeyDown());
    EXPECT_FALSE(window->anyButtonDown());
    EXPECT_THAT(sink->pressedKeys(), IsEmpty());
    EXPECT_THAT(sink->pressedButtons(), IsEmpty());
}

// An event the X server refuses (here the port presses button 11, beyond the server's ten, for
// the "forward" button) is a refusal the sink reports: InputFailure, not a silent success.
TEST(WindowsInputSinkRefusal, AnEventTheServerRefusesRaisesInputFailure)
{
    std::string error;
    auto server = test::XvfbServer::start(&error);
    if (!server)
        GTEST_SKIP() << "no X server for this test: " << error;
    platform::XTestPortOptions options;
    options.display = server->display();
    options.xButton2 = 11;
    std::shared_ptr<platform::InputPort> port = platform::openXTestInputPort(options);
    WindowsInputSink sink([port](std::uint32_t n, const platform::NativeInput* r, std::int32_t size) { return port->sendInput(n, r, size); },
                          [port](std::int32_t vk) { return port->asyncKeyState(vk); });
    sink.apply(buttonFrame("back", true));
    sink.apply(buttonFrame("back", false));
    EXPECT_THROW(sink.apply(buttonFrame("forward", true)), InputFailure);
    EXPECT_TRUE(port->interactiveDesktop());
}

} // namespace
} // namespace quenlo
