// The Linux input port against a real X server (a private Xvfb) and a small X client window.
#include "support/x_client_window.h"
#include "support/xvfb.h"

#include "quenlo/platform/input_port.h"
#include "quenlo/platform/xtest_input_port.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <tuple>

namespace quenlo::platform {
namespace {

// A pixel as the capture side normalises it for an absolute move: round(p * 65535 / (size - 1)).
std::int32_t normalised(int pixel, int size)
{
    const std::int64_t last = kAbsoluteRange - 1;
    return static_cast<std::int32_t>((2 * pixel * last + (size - 1)) / (2 * (size - 1)));
}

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
        ASSERT_EQ(send({NativeInput::mouse(normalised(x, 1280), normalised(y, 800), 0, kMouseMove | kMouseAbsolute)}),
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

// Every column and row of a 1920×1080 screen, aimed at with its normalised coordinate, is where
// the pointer lands; the ends of the range are the first and last pixel.
TEST(XTestPortScreen, EveryPixelOfAWideScreenIsReachedExactly)
{
    std::string error;
    auto server = test::XvfbServer::start(&error, "1920x1080x24");
    if (!server)
        GTEST_SKIP() << "no X server for this test: " << error;
    auto port = openXTestInputPort({server->display()});
    Display* observer = XOpenDisplay(server->display().c_str());
    ASSERT_NE(observer, nullptr);
    auto pointer = [&] {
        // A round trip on the port's connection orders its requests before the observer's query.
        port->asyncKeyState(0x01);
        Window root = 0, child = 0;
        int rootX = -1, rootY = -1, winX = 0, winY = 0;
        unsigned mask = 0;
        XQueryPointer(observer, DefaultRootWindow(observer), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
        return std::make_pair(rootX, rootY);
    };
    auto moveTo = [&](std::int32_t dx, std::int32_t dy) {
        NativeInput move = NativeInput::mouse(dx, dy, 0, kMouseMove | kMouseAbsolute);
        return port->sendInput(1, &move, kNativeInputSize);
    };
    int wrongColumns = 0, wrongRows = 0;
    for (int x = 0; x < 1920; ++x) {
        ASSERT_EQ(moveTo(normalised(x, 1920), normalised(540, 1080)), 1u);
        if (pointer() != std::make_pair(x, 540))
            ++wrongColumns;
    }
    for (int y = 0; y < 1080; ++y) {
        ASSERT_EQ(moveTo(normalised(960, 1920), normalised(y, 1080)), 1u);
        if (pointer() != std::make_pair(960, y))
            ++wrongRows;
    }
    EXPECT_EQ(wrongColumns, 0);
    EXPECT_EQ(wrongRows, 0);
    ASSERT_EQ(moveTo(0, 0), 1u);
    EXPECT_EQ(pointer(), std::make_pair(0, 0));
    ASSERT_EQ(moveTo(kAbsoluteRange - 1, kAbsoluteRange - 1), 1u);
    EXPECT_EQ(pointer(), std::make_pair(1919, 1079));
    ASSERT_EQ(moveTo(kAbsoluteRange + 500, -7), 1u) << "out-of-range values are held at the edges";
    EXPECT_EQ(pointer(), std::make_pair(1919, 0));
    XCloseDisplay(observer);
}

// A request the X server refuses fails its record: the records before it count as inserted, the
// refused one and those after it do not. The port here presses button 11 for XBUTTON2, which the
// server's XTest pointer (10 buttons) refuses.
TEST(XTestPortScreen, ARefusedRequestFailsItsRecord)
{
    std::string error;
    auto server = test::XvfbServer::start(&error);
    if (!server)
        GTEST_SKIP() << "no X server for this test: " << error;
    XTestPortOptions options;
    options.display = server->display();
    options.xButton2 = 11;
    auto port = openXTestInputPort(options);
    const std::vector<NativeInput> records = {
        NativeInput::mouse(3, 4, 0, kMouseMove),
        NativeInput::mouse(0, 0, kXButton1, kMouseXDown),
        NativeInput::mouse(0, 0, kXButton1, kMouseXUp),
        NativeInput::mouse(0, 0, kXButton2, kMouseXDown),
        NativeInput::mouse(0, 0, kXButton2, kMouseXUp),
    };
    EXPECT_EQ(port->sendInput(static_cast<std::uint32_t>(records.size()), records.data(), kNativeInputSize), 3u);
    // A refusal belongs to its own call only: the next good call inserts everything.
    EXPECT_EQ(port->sendInput(3, records.data(), kNativeInputSize), 3u);
    EXPECT_EQ(port->sendInput(1, &records[3], kNativeInputSize), 0u);
    EXPECT_TRUE(port->interactiveDesktop()) << "a refused request does not lose the connection";
}

std::string utf8(char32_t c)
{
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

// A client that decodes keys as xev and xterm do: Xlib's own keyboard map, fetched when the first
// key event is looked up and refreshed on MappingNotify. Until it has looked up a key it does not
// listen for binding changes, which is what a freshly started terminal is when the first text of a
// phone arrives. Answers the characters it decoded from `presses` presses of keys that are not
// modifiers (0 for a key without a symbol), or what it had when `limit` ran out.
std::u32string decodeLikeXev(Display* display, std::size_t presses, std::chrono::seconds limit)
{
    std::u32string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.size() < presses && std::chrono::steady_clock::now() < deadline) {
        if (XPending(display) == 0) {
            pollfd p{ConnectionNumber(display), POLLIN, 0};
            poll(&p, 1, 50);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
        } else if (event.type == KeyPress) {
            char bytes[16] = {};
            KeySym keysym = NoSymbol;
            XLookupString(&event.xkey, bytes, sizeof bytes - 1, &keysym, nullptr);
            if (!IsModifierKey(keysym))
                text.push_back(test::keysymCharacter(keysym));
        }
    }
    return text;
}

std::string utf8(std::u32string_view text)
{
    std::string out;
    for (const char32_t c : text)
        out += c == 0 ? std::string("\uFFFD") : utf8(c); // a key without a symbol
    return out;
}

struct FirstText {
    const char* what;
    std::u32string text;
    // Characters neither the layout (Xvfb's us) nor the spares bound ahead carry: they go through
    // a spare bound on demand, which a client that loads its map at that moment reads as no symbol.
    std::u32string onDemand;
};

// The first text after the port opens reaches a client that has not read a key yet, while two busy
// loops compete for the processor. Each round is a fresh client and a fresh port; the text goes one
// record per call, as the sink sends it. Every character on a level of the layout or on a spare
// bound ahead arrives in every round. A character bound on demand may be lost to a client that
// loads its map meanwhile, but is never read as another character. Measured with this test on two
// cores beside two busy loops (six runs of 24 rounds a row): every row but the last whole in 24 of
// 24 rounds; the last one whole in 21 to 24 of 24, the euro or pound sign lost in the others.
TEST(XTestPortText, FirstTextReachesAFreshClientUnderLoad)
{
    std::string error;
    auto server = test::XvfbServer::start(&error);
    if (!server)
        GTEST_SKIP() << "no X server for this test: " << error;
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; ++i)
        busy.emplace_back([&stop] {
            volatile std::uint64_t spin = 0;
            while (!stop.load(std::memory_order_relaxed))
                spin = spin + 1;
        });
    const FirstText texts[] = {
        {"lower case and a Turkish letter", U"merhaba ş", U""},
        {"capitals, shifted punctuation, Turkish capitals", U"Ne? Evet! ÇOK İYİ: (A&B) #1 @X", U""},
        {"a sentence", U"Merhaba, ne? İyi!", U""},
        {"every shifted character of the layout", U"~!@#$%^&*()_+{}|:\"<>?", U""},
        {"characters the layout lacks", U"Fiyat: 5 € ya da 4 £", U"€£"},
    };
    constexpr int kRounds = 24;
    for (const FirstText& row : texts) {
        std::u16string units;
        for (const char32_t c : row.text)
            units.push_back(static_cast<char16_t>(c)); // all within the basic plane
        int whole = 0;
        std::vector<std::string> wrong;
        for (int round = 0; round < kRounds; ++round) {
            Display* client = XOpenDisplay(server->display().c_str());
            ASSERT_NE(client, nullptr);
            XSetWindowAttributes attributes{};
            attributes.override_redirect = True;
            attributes.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask;
            const Window window = XCreateWindow(client, DefaultRootWindow(client), 0, 0, 200, 100, 0,
                                                CopyFromParent, InputOutput, CopyFromParent,
                                                CWOverrideRedirect | CWEventMask, &attributes);
            XMapRaised(client, window);
            for (XEvent event; XNextEvent(client, &event), !(event.type == MapNotify && event.xmap.window == window);) {
            }
            XSetInputFocus(client, window, RevertToParent, CurrentTime);
            XSync(client, False);

            std::u32string decoded;
            std::thread reader([&] { decoded = decodeLikeXev(client, units.size(), std::chrono::seconds(30)); });
            {
                auto port = openXTestInputPort({server->display()});
                for (char16_t unit : units)
                    for (std::uint32_t up : {0u, kKeyUp}) {
                        const NativeInput record = NativeInput::keyboard(0, unit, kKeyUnicode | up);
                        EXPECT_EQ(port->sendInput(1, &record, kNativeInputSize), 1u);
                    }
                reader.join();
            }
            bool acceptable = decoded.size() == row.text.size();
            for (std::size_t i = 0; acceptable && i < decoded.size(); ++i)
                acceptable = decoded[i] == row.text[i]
                    || (decoded[i] == 0 && row.onDemand.find(row.text[i]) != std::u32string::npos);
            if (decoded == row.text)
                ++whole;
            else if (!acceptable)
                wrong.push_back(utf8(decoded));
            XDestroyWindow(client, window);
            XCloseDisplay(client);
        }
        if (row.onDemand.empty())
            EXPECT_EQ(whole, kRounds) << row.what << ": " << kRounds - whole << " of " << kRounds
                                      << " rounds decoded wrongly, e.g. \"" << (wrong.empty() ? "" : wrong.front())
                                      << "\" (30 s limit per round: a short text means the presses did not all "
                                      << "arrive)";
        else
            EXPECT_TRUE(wrong.empty()) << row.what << ": " << wrong.size() << " of " << kRounds
                                       << " rounds decoded another character or lost one the layout carries, "
                                       << "e.g. \"" << (wrong.empty() ? "" : wrong.front()) << "\"";
        ::testing::Test::RecordProperty(row.what, std::to_string(whole) + " of " + std::to_string(kRounds));
        std::printf("first text \"%s\" (%s): whole in %d of %d rounds\n", utf8(row.text).c_str(), row.what, whole,
                    kRounds);
    }
    stop = true;
    for (auto& thread : busy)
        thread.join();
}

// Binding the spares ahead is one change of the keyboard map: a client that fetches the map
// meanwhile gets every binding or none, and each client is told once. The Turkish letters, which
// the layout lacks, are then on keys of the map.
TEST(XTestPortText, SparesAreBoundAheadInOneChangeOfTheMap)
{
    std::string error;
    auto server = test::XvfbServer::start(&error);
    if (!server)
        GTEST_SKIP() << "no X server for this test: " << error;
    Display* client = XOpenDisplay(server->display().c_str());
    ASSERT_NE(client, nullptr);
    // A client hears of map changes once it has loaded its map, as after its first key event.
    XKeysymToKeycode(client, XK_a);
    XSync(client, False);
    auto port = openXTestInputPort({server->display()});
    XSync(client, False); // the port's open ended with a round trip, so its notices are queued here
    // The server repeats a change's notice for each keyboard device; a change is its span of keys.
    std::set<std::pair<int, int>> changes;
    while (XPending(client) > 0) {
        XEvent event;
        XNextEvent(client, &event);
        if (event.type == MappingNotify && event.xmapping.request == MappingKeyboard) {
            changes.emplace(event.xmapping.first_keycode, event.xmapping.count);
            XRefreshKeyboardMapping(&event.xmapping);
        }
    }
    EXPECT_EQ(changes.size(), 1u);
    for (const KeySym letter : {KeySym(0x01000000 + U'ş'), KeySym(0x01000000 + U'İ'), KeySym(0x01000000 + U'ğ'),
                                KeySym(XK_ccedilla), KeySym(XK_Udiaeresis)})
        EXPECT_NE(XKeysymToKeycode(client, letter), 0) << "keysym 0x" << std::hex << letter;
    XCloseDisplay(client);
}

} // namespace
} // namespace quenlo::platform
