// The Linux input port against a real X server (a private Xvfb) and a small X client window.
#include "support/x_client_window.h"
#include "support/xvfb.h"

#include "quenlo/platform/input_port.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

namespace quenlo::platform {
namespace {

using test::XClientWindow;
using test::XInputEvent;

class XTestPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QUENLO_REQUIRE_XVFB();
        port = openSystemInputPort();
        window = std::make_unique<XClientWindow>(nullptr, 100, 100, 400, 300);
    }
    void TearDown() override
    {
        // No test may leave anything down for the next one.
        if (port) {
            for (auto vk : {0x10, 0x11, 0x12, 0x41})
                send({NativeInput::keyboard(static_cast<std::uint16_t>(vk), 0, kKeyUp)});
        }
    }

    std::uint32_t send(std::vector<NativeInput> records)
    {
        return port->sendInput(static_cast<std::uint32_t>(records.size()), records.data(), kNativeInputSize);
    }
    static std::vector<NativeInput> unicode(std::u16string_view text)
    {
        std::vector<NativeInput> out;
        for (char16_t unit : text) {
            out.push_back(NativeInput::keyboard(0, unit, kKeyUnicode));
            out.push_back(NativeInput::keyboard(0, unit, kKeyUnicode | kKeyUp));
        }
        return out;
    }
    void moveTo(int x, int y)
    {
        ASSERT_EQ(send({NativeInput::mouse(x * kAbsoluteRange / 1280 + 1, y * kAbsoluteRange / 800 + 1, 0,
                                           kMouseMove | kMouseAbsolute)}),
                  1u);
        // A round trip on the port's connection orders its requests before the client's query.
        port->asyncKeyState(0x01);
    }
    static auto countOf(XInputEvent::Kind kind, std::size_t n)
    {
        return [kind, n](const std::vector<XInputEvent>& events) {
            return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                          [&](const XInputEvent& e) { return e.kind == kind; }))
                >= n;
        };
    }

    std::unique_ptr<InputPort> port;
    std::unique_ptr<XClientWindow> window;
};

TEST_F(XTestPortTest, RelativeMotionMovesThePointerByExactlyThatAmount)
{
    moveTo(300, 250);
    EXPECT_EQ(window->pointer(), std::make_pair(300, 250));
    ASSERT_EQ(send({NativeInput::mouse(7, -3, 0, kMouseMove)}), 1u);
    port->asyncKeyState(0x01);
    EXPECT_EQ(window->pointer(), std::make_pair(307, 247));
    ASSERT_EQ(send({NativeInput::mouse(-57, 40, 0, kMouseMove)}), 1u);
    port->asyncKeyState(0x01);
    EXPECT_EQ(window->pointer(), std::make_pair(250, 287));
}

TEST_F(XTestPortTest, TextUnitsArriveAsCharactersIncludingJoinedSurrogatePairs)
{
    const std::u16string text = u"aZ é€ 😀!";
    ASSERT_EQ(send(unicode(text)), text.size() * 2);
    const std::string expected = "aZ é€ 😀!";
    window->waitFor([&](const auto&) { return window->typedText() == expected; });
    EXPECT_EQ(window->typedText(), expected);
    EXPECT_FALSE(window->anyKeyDown());
}
TEST_F(XTestPortTest, VirtualKeysArriveAsTheirKeysymsAndShiftApplies)
{
    const std::vector<NativeInput> keys = {
        NativeInput::keyboard('A', 0, 0), NativeInput::keyboard('A', 0, kKeyUp),
        NativeInput::keyboard(0x10, 0, 0), NativeInput::keyboard('B', 0, 0), NativeInput::keyboard('B', 0, kKeyUp),
        NativeInput::keyboard(0x10, 0, kKeyUp),
        NativeInput::keyboard('7', 0, 0), NativeInput::keyboard('7', 0, kKeyUp),
        NativeInput::keyboard(0x74, 0, 0), NativeInput::keyboard(0x74, 0, kKeyUp),         // F5
        NativeInput::keyboard(0x25, 0, kKeyExtended), NativeInput::keyboard(0x25, 0, kKeyExtended | kKeyUp),
        NativeInput::keyboard(0x11, 0, kKeyExtended), NativeInput::keyboard(0x11, 0, kKeyExtended | kKeyUp),
        NativeInput::keyboard(0x5B, 0, kKeyExtended), NativeInput::keyboard(0x5B, 0, kKeyExtended | kKeyUp),
    };
    ASSERT_EQ(send(keys), keys.size());
    window->waitFor(countOf(XInputEvent::Kind::keyRelease, 8));
    std::vector<unsigned long> pressed;
    for (const auto& e : window->events())
        if (e.kind == XInputEvent::Kind::keyPress)
            pressed.push_back(e.keysym);
    const std::vector<unsigned long> expected = {XK_a, XK_Shift_L, XK_B, XK_7, XK_F5, XK_Left, XK_Control_R, XK_Super_L};
    EXPECT_EQ(pressed, expected);
    EXPECT_EQ(window->typedText(), "aB7");
    EXPECT_FALSE(window->anyKeyDown());
}

TEST_F(XTestPortTest, AsyncKeyStateFollowsKeysAndButtons)
{
    moveTo(200, 200);
    EXPECT_EQ(port->asyncKeyState(0x10), 0);
    ASSERT_EQ(send({NativeInput::keyboard(0x10, 0, 0)}), 1u);
    EXPECT_LT(port->asyncKeyState(0x10), 0);
    EXPECT_LT(port->asyncKeyState(0xA0), 0); // left Shift itself
    EXPECT_EQ(port->asyncKeyState(0xA1), 0);
    EXPECT_TRUE(window->anyKeyDown());
    ASSERT_EQ(send({NativeInput::keyboard(0x10, 0, kKeyUp)}), 1u);
    EXPECT_EQ(port->asyncKeyState(0x10), 0);

    for (auto [vk, down, up] : {std::tuple{0x01, kMouseLeftDown, kMouseLeftUp},
                                std::tuple{0x02, kMouseRightDown, kMouseRightUp},
                                std::tuple{0x04, kMouseMiddleDown, kMouseMiddleUp}}) {
        SCOPED_TRACE(vk);
        EXPECT_EQ(port->asyncKeyState(vk), 0);
        ASSERT_EQ(send({NativeInput::mouse(0, 0, 0, down)}), 1u);
        EXPECT_LT(port->asyncKeyState(vk), 0);
        EXPECT_TRUE(window->anyButtonDown());
        ASSERT_EQ(send({NativeInput::mouse(0, 0, 0, up)}), 1u);
        EXPECT_EQ(port->asyncKeyState(vk), 0);
    }
    EXPECT_FALSE(window->anyButtonDown());
}

TEST_F(XTestPortTest, ButtonsReachTheWindowUnderThePointer)
{
    moveTo(150, 160);
    const std::vector<NativeInput> clicks = {
        NativeInput::mouse(0, 0, 0, kMouseLeftDown), NativeInput::mouse(0, 0, 0, kMouseLeftUp),
        NativeInput::mouse(0, 0, 0, kMouseRightDown | kMouseRightUp),
        NativeInput::mouse(0, 0, 0, kMouseMiddleDown), NativeInput::mouse(0, 0, 0, kMouseMiddleUp),
        NativeInput::mouse(0, 0, kXButton1, kMouseXDown), NativeInput::mouse(0, 0, kXButton1, kMouseXUp),
        NativeInput::mouse(0, 0, kXButton2, kMouseXDown), NativeInput::mouse(0, 0, kXButton2, kMouseXUp),
    };
    ASSERT_EQ(send(clicks), clicks.size());
    window->waitFor(countOf(XInputEvent::Kind::buttonRelease, 5));
    std::vector<std::pair<bool, unsigned>> seen;
    for (const auto& e : window->events()) {
        if (e.kind == XInputEvent::Kind::buttonPress || e.kind == XInputEvent::Kind::buttonRelease) {
            seen.emplace_back(e.kind == XInputEvent::Kind::buttonPress, e.button);
            EXPECT_EQ(std::make_pair(e.rootX, e.rootY), std::make_pair(150, 160));
        }
    }
    const std::vector<std::pair<bool, unsigned>> expected = {{true, 1}, {false, 1}, {true, 3}, {false, 3}, {true, 2},
                                                             {false, 2}, {true, 8}, {false, 8}, {true, 9}, {false, 9}};
    EXPECT_EQ(seen, expected);
}

// Wheel units become whole clicks of buttons 4/5 (6/7 sideways); a part of a notch waits for more.
TEST_F(XTestPortTest, WheelUnitsBecomeClicksPerNotch)
{
    moveTo(150, 160);
    struct Case {
        std::int32_t units;
        std::uint32_t flag;
        std::vector<unsigned> clicks;
    };
    const std::vector<Case> cases = {
        {120, kMouseWheel, {4}},        {-240, kMouseWheel, {5, 5}},  {60, kMouseWheel, {}},
        {60, kMouseWheel, {4}},         {-119, kMouseWheel, {}},      {-1, kMouseWheel, {5}},
        {120, kMouseHWheel, {7}},       {-120, kMouseHWheel, {6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.units << " flag " << c.flag);
        window->clear();
        ASSERT_EQ(send({NativeInput::mouse(0, 0, static_cast<std::uint32_t>(c.units), c.flag)}), 1u);
        // A marker click (button 2) shows where this record's events end.
        ASSERT_EQ(send({NativeInput::mouse(0, 0, 0, kMouseMiddleDown | kMouseMiddleUp)}), 1u);
        window->waitFor([](const auto& events) {
            return std::any_of(events.begin(), events.end(), [](const XInputEvent& e) {
                return e.kind == XInputEvent::Kind::buttonRelease && e.button == 2;
            });
        });
        std::vector<unsigned> clicks;
        for (const auto& e : window->events())
            if (e.kind == XInputEvent::Kind::buttonPress && e.button != 2)
                clicks.push_back(e.button);
        EXPECT_EQ(clicks, c.clicks);
    }
}

TEST_F(XTestPortTest, RefusesRecordsOfAnotherSizeOrType)
{
    NativeInput record = NativeInput::mouse(1, 1, 0, kMouseMove);
    EXPECT_EQ(port->sendInput(1, &record, 28), 0u);
    NativeInput bogus = NativeInput::keyboard('A', 0, 0);
    bogus.bytes()[0] = 2; // hardware input: not injectable here
    EXPECT_EQ(send({record, bogus}), 0u);
    EXPECT_EQ(port->asyncKeyState('A'), 0);
}

// A lost X connection must not end the process: the port reports nothing inserted and a
// non-interactive desktop from then on.
TEST(XTestPortConnection, LostServerIsReportedNotFatal)
{
    std::string error;
    auto server = test::XvfbServer::start(&error);
    if (!server)
        GTEST_SKIP() << "no X server for this test: " << error;
    const char* saved = std::getenv("DISPLAY");
    const std::string previous = saved ? saved : "";
    setenv("DISPLAY", server->display().c_str(), 1);
    auto port = openSystemInputPort();
    if (saved)
        setenv("DISPLAY", previous.c_str(), 1);
    else
        unsetenv("DISPLAY");

    NativeInput move = NativeInput::mouse(1, 0, 0, kMouseMove);
    EXPECT_EQ(port->sendInput(1, &move, kNativeInputSize), 1u);
    EXPECT_TRUE(port->interactiveDesktop());
    server->stop();
    // The loss shows on the first call that talks to the server.
    port->asyncKeyState(0x10);
    EXPECT_FALSE(port->interactiveDesktop());
    EXPECT_EQ(port->sendInput(1, &move, kNativeInputSize), 0u);
    EXPECT_EQ(port->asyncKeyState(0x10), 0);
}
} // namespace
} // namespace quenlo::platform
