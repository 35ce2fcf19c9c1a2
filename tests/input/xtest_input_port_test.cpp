// The Linux input port against a real X server (a private Xvfb) and a small X client window.
#include "support/x_client_window.h"
#include "support/xvfb.h"

#include "quenlo/platform/input_port.h"
#include "quenlo/platform/xtest_input_port.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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

// What a client decoded: the characters of the presses of keys that are not modifiers (0 for a
// key without a symbol) and the keycodes they came from.
struct Decoded {
    std::u32string text;
    std::vector<unsigned> keycodes;
};

// A client that decodes keys as xev and xterm do: Xlib's own keyboard map, fetched when the first
// key event is looked up and refreshed on MappingNotify. Until it has looked up a key it does not
// listen for binding changes, which is what a freshly started terminal is when the first text of a
// phone arrives. Answers what it decoded from `presses` presses of keys that are not modifiers, or
// what it had when `limit` ran out.
Decoded decodeLikeXev(Display* display, std::size_t presses, std::chrono::seconds limit)
{
    Decoded decoded;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (decoded.text.size() < presses && std::chrono::steady_clock::now() < deadline) {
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
            if (!IsModifierKey(keysym)) {
                decoded.text.push_back(test::keysymCharacter(keysym));
                decoded.keycodes.push_back(event.xkey.keycode);
            }
        }
    }
    return decoded;
}

std::string utf8(std::u32string_view text)
{
    std::string out;
    for (const char32_t c : text)
        out += c == 0 ? std::string("\uFFFD") : utf8(c); // a key without a symbol
    return out;
}

std::u16string utf16(std::u32string_view text)
{
    std::u16string units;
    for (const char32_t c : text)
        units.push_back(static_cast<char16_t>(c)); // all within the basic plane
    return units;
}

// A focused top-level window on a connection of its own that reads no key until asked: a freshly
// started terminal.
struct TypingClient {
    Display* display = nullptr;
    Window window = 0;

    explicit TypingClient(const std::string& name)
    {
        display = XOpenDisplay(name.c_str());
        if (!display)
            return;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask;
        window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(display, window);
        for (XEvent event; XNextEvent(display, &event), !(event.type == MapNotify && event.xmap.window == window);) {
        }
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
    }
    ~TypingClient()
    {
        if (display) {
            XDestroyWindow(display, window);
            XCloseDisplay(display);
        }
    }
    TypingClient(const TypingClient&) = delete;
    TypingClient& operator=(const TypingClient&) = delete;
};

// Sets the keyboard layout of the X server as a user does (setxkbmap); false when it cannot.
bool setLayout(const std::string& display, const std::string& layout)
{
    const std::string command = "setxkbmap -display " + display + " " + layout + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The keycodes without any symbol (the port's spares) and the characters the other keys type on
// any of their levels, as the server's map has them now.
struct KeyboardMap {
    std::set<unsigned> empty;
    std::set<char32_t> characters;
};

KeyboardMap keyboardMap(Display* display)
{
    KeyboardMap out;
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    for (int code = minCode; map && code <= maxCode; ++code) {
        const KeySym* syms = map + (code - minCode) * perCode;
        bool any = false;
        for (int level = 0; level < perCode; ++level) {
            any = any || syms[level] != NoSymbol;
            if (const char32_t c = test::keysymCharacter(syms[level]))
                out.characters.insert(c);
        }
        if (!any)
            out.empty.insert(static_cast<unsigned>(code));
    }
    if (map)
        XFree(map);
    return out;
}

// The keyboard map changes a client hears between two calls (it must have loaded its map).
int mapChangesHeard(Display* watcher)
{
    XSync(watcher, False);
    int changes = 0;
    while (XPending(watcher) > 0) {
        XEvent event;
        XNextEvent(watcher, &event);
        if (event.type == MappingNotify && event.xmapping.request == MappingKeyboard) {
            ++changes;
            XRefreshKeyboardMapping(&event.xmapping);
        }
    }
    return changes;
}

unsigned lockedModifiers(Display* display)
{
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    return state.locked_mods;
}

// Taps Caps Lock as a user at the keyboard does (through XTest on the user's own connection).
void tapCapsLock(Display* user)
{
    const KeyCode caps = XKeysymToKeycode(user, XK_Caps_Lock);
    XTestFakeKeyEvent(user, caps, True, CurrentTime);
    XTestFakeKeyEvent(user, caps, False, CurrentTime);
    XSync(user, False);
}

struct BusyLoops {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    BusyLoops()
    {
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] {
                volatile std::uint64_t spin = 0;
                while (!stop.load(std::memory_order_relaxed))
                    spin = spin + 1;
            });
    }
    ~BusyLoops()
    {
        stop = true;
        for (auto& thread : threads)
            thread.join();
    }
};

struct FirstText {
    const char* what;
    std::u32string text;
    // Characters neither the layout nor the spares bound ahead carry: they go through a spare
    // bound on demand, which a client that loads its map at that moment reads as no symbol.
    std::u32string onDemand;
};

struct FreshLayout {
    const char* layout;
    bool capsLock; // locked by the user before the port opens
    std::vector<FirstText> rows;
};

// The first text after the port opens reaches a client that has not read a key yet, while two busy
// loops compete for the processor. Each round is a fresh client and a fresh port; the text goes one
// record per call, as the sink sends it. Every character on a level of the layout or on a spare
// bound ahead arrives in every round. A character of the layout goes through the layout's own key,
// never a spare: while a row made only of such characters is typed, the keyboard map does not
// change (a watching client hears no change), and no spare keycode is pressed for one. A character
// bound on demand may be lost to a client that loads its map meanwhile, but is never read as
// another character. Caps Lock, locked by the user, neither changes the text nor ends up changed.
// Measured with this test on two cores beside two busy loops: see docs/input.md.
TEST(XTestPortText, FirstTextReachesAFreshClientUnderLoad)
{
    std::string error;
    auto server = test::XvfbServer::start(&error);
    if (!server)
        GTEST_SKIP() << "no X server for this test: " << error;
    BusyLoops busy;
    const std::vector<FreshLayout> layouts = {
        {"us", false, {
            {"lower case and a Turkish letter", U"merhaba ş", U""},
            {"capitals, shifted punctuation, Turkish capitals", U"Ne? Evet! ÇOK İYİ: (A&B) #1 @X", U""},
            {"a sentence", U"Merhaba, ne? İyi!", U""},
            {"every shifted character of the layout", U"~!@#$%^&*()_+{}|:\"<>?", U""},
            {"characters the layout lacks", U"Fiyat: 5 € ya da 4 £", U"€£"},
        }},
        {"tr", false, {
            {"Turkish lower case", U"merhaba dünya ş ğ ı", U""},
            {"Turkish capitals", U"Şu ĞÜNLER İyi, Ölç!", U""},
            {"capitals, punctuation, Turkish capitals", U"Ne? Evet! ÇOK İYİ: (A&B) #1 @X", U""},
        }},
        {"us", true, {
            {"capitals and lower case under Caps Lock", U"Ne? Evet! (A&B) #1 @x aA1!zZ?", U""},
            {"Turkish letters under Caps Lock", U"merhaba ş Şu İyi", U""},
        }},
    };
    constexpr int kRounds = 24;
    for (const FreshLayout& layout : layouts) {
        ASSERT_TRUE(setLayout(server->display(), layout.layout)) << "setxkbmap " << layout.layout;
        // A client that has loaded its map, so it hears every change of it; also the user at the
        // keyboard.
        Display* watcher = XOpenDisplay(server->display().c_str());
        ASSERT_NE(watcher, nullptr);
        XKeysymToKeycode(watcher, XK_a);
        XSync(watcher, False);
        // The server's core keyboard takes the map of the device that typed last, which is news
        // to every client: a key through XTest first, so that switch does not fall into a row.
        const KeyCode shift = XKeysymToKeycode(watcher, XK_Shift_L);
        XTestFakeKeyEvent(watcher, shift, True, CurrentTime);
        XTestFakeKeyEvent(watcher, shift, False, CurrentTime);
        if (layout.capsLock)
            tapCapsLock(watcher);
        mapChangesHeard(watcher);
        const unsigned locked = lockedModifiers(watcher);
        ASSERT_EQ((locked & LockMask) != 0, layout.capsLock);
        const KeyboardMap before = keyboardMap(watcher);
        for (const FirstText& row : layout.rows) {
            const std::u16string units = utf16(row.text);
            const bool ofLayout = std::all_of(row.text.begin(), row.text.end(),
                                              [&](char32_t c) { return before.characters.count(c) > 0; });
            int whole = 0, changesWhileTyping = 0, layoutOnSpares = 0;
            std::vector<std::string> wrong;
            for (int round = 0; round < kRounds; ++round) {
                TypingClient client(server->display());
                ASSERT_NE(client.display, nullptr);
                Decoded decoded;
                std::thread reader([&] { decoded = decodeLikeXev(client.display, units.size(), std::chrono::seconds(30)); });
                {
                    auto port = openXTestInputPort({server->display()});
                    mapChangesHeard(watcher); // the spares bound ahead as the port opened
                    for (char16_t unit : units)
                        for (std::uint32_t up : {0u, kKeyUp}) {
                            const NativeInput record = NativeInput::keyboard(0, unit, kKeyUnicode | up);
                            EXPECT_EQ(port->sendInput(1, &record, kNativeInputSize), 1u);
                        }
                    changesWhileTyping += mapChangesHeard(watcher);
                    reader.join();
                }
                mapChangesHeard(watcher); // the spares given back as the port closed
                EXPECT_EQ(lockedModifiers(watcher), locked) << "the user's locks changed";
                bool acceptable = decoded.text.size() == row.text.size();
                for (std::size_t i = 0; acceptable && i < decoded.text.size(); ++i)
                    acceptable = decoded.text[i] == row.text[i]
                        || (decoded.text[i] == 0 && row.onDemand.find(row.text[i]) != std::u32string::npos);
                for (std::size_t i = 0; i < decoded.keycodes.size() && i < row.text.size(); ++i)
                    if (before.characters.count(row.text[i]) && before.empty.count(decoded.keycodes[i]))
                        ++layoutOnSpares;
                if (decoded.text == row.text)
                    ++whole;
                else if (!acceptable)
                    wrong.push_back(utf8(decoded.text));
            }
            const std::string name = std::string(layout.layout) + (layout.capsLock ? " with Caps Lock" : "") + ", "
                + row.what;
            if (row.onDemand.empty())
                EXPECT_EQ(whole, kRounds) << name << ": " << kRounds - whole << " of " << kRounds
                                          << " rounds decoded wrongly, e.g. \""
                                          << (wrong.empty() ? "" : wrong.front())
                                          << "\" (30 s limit per round: a short text means the presses did not all "
                                          << "arrive)";
            else
                EXPECT_TRUE(wrong.empty()) << name << ": " << wrong.size() << " of " << kRounds
                                           << " rounds decoded another character or lost one the layout carries, "
                                           << "e.g. \"" << (wrong.empty() ? "" : wrong.front()) << "\"";
            EXPECT_EQ(layoutOnSpares, 0) << name << ": characters of the layout typed on spare keycodes";
            if (ofLayout)
                EXPECT_EQ(changesWhileTyping, 0) << name << ": the keyboard map changed while characters of the "
                                                 << "layout were typed";
            ::testing::Test::RecordProperty(name, std::to_string(whole) + " of " + std::to_string(kRounds));
            std::printf("first text [%s] \"%s\" (%s): whole in %d of %d rounds; %d map changes while typing, %d "
                        "layout characters on spares\n",
                        layout.layout, utf8(row.text).c_str(), name.c_str(), whole, kRounds, changesWhileTyping,
                        layoutOnSpares);
        }
        if (layout.capsLock)
            tapCapsLock(watcher);
        XCloseDisplay(watcher);
    }
}

// What the computer's keyboard holds while the phone types: nothing, a lock, or a modifier held by
// the phone (through the port) or by the local user (through a connection of its own).
enum class Held { nothing, capsLock, phoneShift, userShift, capsLockAndUserShift, phoneAltGr, userAltGr };

const char* describe(Held held)
{
    switch (held) {
    case Held::nothing: return "nothing held";
    case Held::capsLock: return "Caps Lock locked";
    case Held::phoneShift: return "Shift held by the phone";
    case Held::userShift: return "Shift held by the user";
    case Held::capsLockAndUserShift: return "Caps Lock locked, Shift held by the user";
    case Held::phoneAltGr: return "AltGr held by the phone";
    case Held::userAltGr: return "AltGr held by the user";
    }
    return "";
}

// The AltGr key of a keyboard: the right Alt key carrying the level-3 shift (its action sets the
// modifier; it is not in the core modifier map), else any key with it.
KeyCode altGrKey(Display* display)
{
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    for (int code = maxCode; code >= minCode; --code)
        if (XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0) == XK_ISO_Level3_Shift)
            return static_cast<KeyCode>(code);
    return 0;
}

// Text from the phone arrives as it was sent whatever the computer's keyboard holds: each layout
// (us, de, tr) with nothing held, Caps Lock locked, Shift held by the phone or the user, both, and
// AltGr held by the phone or the user where the layout has it; typed into a client that has loaded
// its map. Afterwards the user's locks are as they were and the same keys are down.
TEST(XTestPortText, TextArrivesAsSentWhateverTheKeyboardHolds)
{
    std::string error;
    auto server = test::XvfbServer::start(&error);
    if (!server)
        GTEST_SKIP() << "no X server for this test: " << error;
    struct Layout {
        const char* name;
        bool altGr; // has characters on the level-3 shift
    };
    const Layout layouts[] = {{"us", false}, {"de", true}, {"tr", true}};
    const std::u32string texts[] = {
        U"aA1!zZ? Ne? Evet! (A&B) #1 @X ~{}|",
        U"merhaba dünya ş Şu ĞÜNLER İyi, Ölç! ÇOK İYİ ı",
        U"q@e€ äÖß µ",
    };
    const Held states[] = {Held::nothing,    Held::capsLock,   Held::phoneShift, Held::userShift,
                           Held::capsLockAndUserShift, Held::phoneAltGr, Held::userAltGr};
    constexpr int kRepeats = 3;

    for (const Layout& layout : layouts) {
        ASSERT_TRUE(setLayout(server->display(), layout.name)) << "setxkbmap " << layout.name;
        TypingClient client(server->display());
        ASSERT_NE(client.display, nullptr);
        // Loads its map; it hears every change of it from the round trip on.
        XKeysymToKeycode(client.display, XK_a);
        XSync(client.display, False);
        Display* user = XOpenDisplay(server->display().c_str());
        ASSERT_NE(user, nullptr);
        const KeyCode shift = XKeysymToKeycode(user, XK_Shift_L);
        const KeyCode altGr = altGrKey(user);
        auto port = openXTestInputPort({server->display()});
        auto vk = [&](std::uint16_t key, bool down) {
            const NativeInput record = NativeInput::keyboard(key, 0, down ? 0 : kKeyUp);
            EXPECT_EQ(port->sendInput(1, &record, kNativeInputSize), 1u);
        };
        auto userKey = [&](KeyCode code, bool down) {
            XTestFakeKeyEvent(user, code, down ? True : False, CurrentTime);
            XSync(user, False);
        };
        for (const Held held : states) {
            if ((held == Held::phoneAltGr || held == Held::userAltGr) && !layout.altGr)
                continue;
            for (const std::u32string& text : texts) {
                int whole = 0;
                std::string example;
                for (int repeat = 0; repeat < kRepeats; ++repeat) {
                    auto hold = [&](bool down) {
                        switch (held) {
                        case Held::nothing: break;
                        case Held::capsLock: tapCapsLock(user); break;
                        case Held::phoneShift: vk(0x10, down); break;
                        case Held::userShift: userKey(shift, down); break;
                        case Held::capsLockAndUserShift:
                            if (down)
                                tapCapsLock(user);
                            userKey(shift, down);
                            if (!down)
                                tapCapsLock(user);
                            break;
                        case Held::phoneAltGr: vk(0xA5, down); break;
                        case Held::userAltGr: userKey(altGr, down); break;
                        }
                    };
                    hold(true);
                    port->asyncKeyState(0x10); // a round trip orders the port's presses before the reads
                    char keysBefore[32] = {}, keysAfter[32] = {};
                    XQueryKeymap(user, keysBefore);
                    const unsigned lockedBefore = lockedModifiers(user);
                    for (const char16_t unit : utf16(text))
                        for (std::uint32_t up : {0u, kKeyUp}) {
                            const NativeInput record = NativeInput::keyboard(0, unit, kKeyUnicode | up);
                            EXPECT_EQ(port->sendInput(1, &record, kNativeInputSize), 1u);
                        }
                    const Decoded decoded = decodeLikeXev(client.display, text.size(), std::chrono::seconds(30));
                    XQueryKeymap(user, keysAfter);
                    const bool keysKept = std::equal(std::begin(keysBefore), std::end(keysBefore), keysAfter);
                    const bool locksKept = lockedModifiers(user) == lockedBefore;
                    if (decoded.text == text && keysKept && locksKept)
                        ++whole;
                    else if (example.empty())
                        example = "\"" + utf8(decoded.text) + "\"" + (keysKept ? "" : ", keys down changed")
                            + (locksKept ? "" : ", locks changed");
                    hold(false);
                    port->asyncKeyState(0x10);
                    // Whatever the key releases after the text were, nothing of them is left to read.
                    XSync(client.display, False);
                    while (XPending(client.display) > 0) {
                        XEvent event;
                        XNextEvent(client.display, &event);
                        if (event.type == MappingNotify)
                            XRefreshKeyboardMapping(&event.xmapping);
                    }
                }
                EXPECT_EQ(whole, kRepeats) << layout.name << ", " << describe(held) << ", \"" << utf8(text)
                                           << "\": arrived as " << example;
                std::printf("text [%s | %s] \"%s\": whole in %d of %d\n", layout.name, describe(held),
                            utf8(text).c_str(), whole, kRepeats);
            }
        }
        port.reset();
        XCloseDisplay(user);
    }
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

// Binding the spares writes back every key between the lowest and the highest spare as the port
// read them. A layout change that another client makes to one of those keys while the port binds
// must stand afterwards: the server is held from the port's read to its write, so the change waits
// until the write is done instead of being undone by it. The seam between the read and the write
// has another connection (on its own thread) rebind a key of the span that is not a spare, and
// waits until the change is carried out or kChangeWait has passed: held, the change waits for the
// port; not held, it lands at once and the port's write would undo it.
TEST(XTestPortText, ALayoutChangeWhileSparesAreBoundIsNotUndone)
{
    // Long enough for a change the server is free to carry out on a loaded machine.
    constexpr auto kChangeWait = std::chrono::seconds(2);
    constexpr KeySym kTheirs = 0x01000000 + 0x0259; // ə: neither a layout's nor a likely character
    std::string error;
    auto server = test::XvfbServer::start(&error);
    if (!server)
        GTEST_SKIP() << "no X server for this test: " << error;
    Display* other = XOpenDisplay(server->display().c_str());
    ASSERT_NE(other, nullptr);
    const std::set<unsigned> spares = keyboardMap(other).empty;

    KeyCode changed = 0;
    unsigned spanLow = 0, spanHigh = 0;
    std::thread changer;
    std::mutex mutex;
    std::condition_variable done;
    bool landed = false;
    XTestPortOptions options{server->display()};
    options.betweenMapReadAndWrite = [&](unsigned low, unsigned high) {
        if (changed != 0)
            return; // the first binding that spans a key other than a spare is the one tried
        for (unsigned code = low + 1; code < high && changed == 0; ++code)
            if (spares.count(code) == 0)
                changed = static_cast<KeyCode>(code);
        if (changed == 0)
            return;
        spanLow = low;
        spanHigh = high;
        changer = std::thread([&] {
            KeySym syms[2] = {kTheirs, kTheirs};
            XChangeKeyboardMapping(other, changed, 2, syms, 1);
            XSync(other, False);
            std::lock_guard lock(mutex);
            landed = true;
            done.notify_all();
        });
        std::unique_lock lock(mutex);
        done.wait_for(lock, kChangeWait, [&] { return landed; });
    };
    auto port = openXTestInputPort(options);
    if (changer.joinable())
        changer.join();
    ASSERT_NE(changed, 0) << "no binding of spares spanned another key";
    int perCode = 0;
    KeySym* syms = XGetKeyboardMapping(other, changed, 1, &perCode);
    ASSERT_NE(syms, nullptr);
    EXPECT_EQ(syms[0], kTheirs) << "keycode " << int(changed) << " (between the spares " << spanLow << " and "
                                << spanHigh << ") carries 0x" << std::hex << syms[0];
    XFree(syms);
    XCloseDisplay(other);
}

} // namespace
} // namespace quenlo::platform
