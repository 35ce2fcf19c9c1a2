// The host program's remote-input injector against a recording port, and once on a real X server.
#include "native_input_output.h"

#include "fakes/recording_input_port.h"
#include "support/x_client_window.h"
#include "support/xvfb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace quenlo::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::RecordingInputPort;

class NativeInputOutputTest : public ::testing::Test {
protected:
    // An injector on the recording port whose authority answers `allowed`.
    std::unique_ptr<NativeInputOutput> make()
    {
        return std::make_unique<NativeInputOutput>(
            [this](const platform::NativeInput& r) { return port.sendInput(1, &r, platform::kNativeInputSize); },
            [this](std::int32_t vk) { return port.asyncKeyState(vk); }, [this] { return allowed; });
    }

    RecordingInputPort port;
    bool allowed = true;
};

TEST(NativeInputNames, VirtualKeysAndExtendedFlags)
{
    struct Case {
        const char* name;
        std::int32_t code;
        bool extended;
    };
    const Case cases[] = {
        {"A", 65, false},        {"Z", 90, false},          {"0", 48, false},        {"9", 57, false},
        {"F1", 112, false},      {"F9", 120, false},        {"F10", 121, false},     {"F12", 123, false},
        {"Control", 17, false},  {"Alt", 18, false},        {"AltGr", 165, true},    {"Shift", 16, false},
        {"Meta", 91, true},      {"Enter", 13, false},      {"Backspace", 8, false}, {"Tab", 9, false},
        {"Escape", 27, false},   {"Delete", 46, true},      {"Insert", 45, true},    {"Home", 36, true},
        {"End", 35, true},       {"PageUp", 33, true},      {"PageDown", 34, true},  {"ArrowUp", 38, true},
        {"ArrowDown", 40, true}, {"ArrowLeft", 37, true},   {"ArrowRight", 39, true}, {"Space", 32, false},
        // Not key names.
        {"a", 0, false},  {"F0", 0, false}, {"F13", 0, false}, {"F01", 0, false}, {"Ctrl", 0, false},
        {"", 0, false},   {"f1", 0, false}, {"AA", 0, false},  {"control", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VirtualKeyFromName(c.name), c.code);
        EXPECT_EQ(IsKnownKey(c.name), c.code != 0);
        if (c.code != 0) {
            EXPECT_EQ(IsExtendedKey(c.name), c.extended);
        }
    }
    EXPECT_EQ(MouseButtonFromName("left"), 1);
    EXPECT_EQ(MouseButtonFromName("right"), 2);
    EXPECT_EQ(MouseButtonFromName("middle"), 4);
    EXPECT_EQ(MouseButtonFromName("back"), 5);
    EXPECT_EQ(MouseButtonFromName("forward"), 6);
    for (const char* other : {"Left", "", "x1", "wheel"})
        EXPECT_FALSE(IsKnownButton(other)) << other;
}

TEST(NativeInputNames, ValidInputText)
{
    EXPECT_TRUE(IsValidInputText(u"a"));
    EXPECT_TRUE(IsValidInputText(u"é😀"));
    EXPECT_TRUE(IsValidInputText(std::u16string(32, u'x')));
    EXPECT_FALSE(IsValidInputText(std::u16string(33, u'x')));
    EXPECT_FALSE(IsValidInputText(u""));
    EXPECT_FALSE(IsValidInputText(u"a\tb"));
    EXPECT_FALSE(IsValidInputText(u"\u007f"));
    EXPECT_FALSE(IsValidInputText(std::u16string{u'a', char16_t(0xD83D)}));                   // lone high at the end
    EXPECT_FALSE(IsValidInputText(std::u16string{char16_t(0xD83D), u'a'}));                   // high without low
    EXPECT_FALSE(IsValidInputText(std::u16string{char16_t(0xDE00)}));                         // lone low
    EXPECT_FALSE(IsValidInputText(std::u16string{char16_t(0xDE00), char16_t(0xD83D)}));       // pair reversed
    EXPECT_TRUE(IsValidInputText(std::u16string{char16_t(0x00A0), char16_t(0xFFFD)}));
}

TEST_F(NativeInputOutputTest, ConstructionNeedsItsCallbacks)
{
    auto send = [](const platform::NativeInput&) -> std::uint32_t { return 1; };
    auto state = [](std::int32_t) -> std::int16_t { return 0; };
    auto message = [](auto&& f) {
        try {
            f();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { NativeInputOutput(nullptr, state, nullptr); }), "native input output callbacks required");
    EXPECT_EQ(message([&] { NativeInputOutput(send, nullptr, nullptr); }), "native input output callbacks required");
    EXPECT_EQ(message([&] { NativeInputOutput(send, state, nullptr); }), "no error");
    EXPECT_EQ(message([&] { NativeInputOutput::CreateForWindows(nullptr); }), "native input authority required");
}

// A name that is not a key (or button) fails the object for good: nothing is sent afterwards.
TEST_F(NativeInputOutputTest, UnknownNamesFailTheObjectForGood)
{
    for (const char* bad : {"a", "F0", "F13", "Ctrl"}) {
        SCOPED_TRACE(bad);
        port.clear();
        auto io = make();
        EXPECT_FALSE(io->Key(bad, true));
        EXPECT_TRUE(io->failed());
        EXPECT_FALSE(io->Key("A", true));
        EXPECT_FALSE(io->Button("left", true));
        EXPECT_FALSE(io->Text(u"x"));
        EXPECT_FALSE(io->Scroll(1));
        EXPECT_FALSE(io->CheckAuthority());
        EXPECT_THAT(port.attempts, IsEmpty());
    }
    auto io = make();
    EXPECT_FALSE(io->Button("Left", true));
    EXPECT_TRUE(io->failed());
}

TEST_F(NativeInputOutputTest, KeysAreSentOnceAndNeverOverTheUsersOwn)
{
    auto io = make();
    EXPECT_TRUE(io->Key("ArrowLeft", true));
    EXPECT_TRUE(io->Key("ArrowLeft", true));  // already down: nothing twice
    EXPECT_TRUE(io->Key("ArrowLeft", false));
    EXPECT_TRUE(io->Key("ArrowLeft", false)); // not down any more: nothing
    EXPECT_TRUE(io->Key("Q", false));         // never pressed
    EXPECT_THAT(port.log(), ElementsAre("key 37 down ext", "key 37 up ext"));

    // The user holds Shift: our press and release of it send nothing.
    port.clear();
    port.held.insert(16);
    EXPECT_TRUE(io->Key("Shift", true));
    EXPECT_TRUE(io->Key("Shift", false));
    EXPECT_THAT(port.attempts, IsEmpty());
    EXPECT_THAT(port.queries, ElementsAre(16));
    // Once skipped and released, a later press asks again.
    port.held.clear();
    EXPECT_TRUE(io->Key("Shift", true));
    EXPECT_THAT(port.log(), ElementsAre("key 16 down"));
    EXPECT_FALSE(io->failed());
}

TEST_F(NativeInputOutputTest, ButtonRecords)
{
    auto io = make();
    for (const char* name : {"left", "right", "middle", "back", "forward"}) {
        EXPECT_TRUE(io->Button(name, true));
        EXPECT_TRUE(io->Button(name, false));
    }
    EXPECT_THAT(port.log(), ElementsAre("left down", "left up", "right down", "right up", "middle down", "middle up",
                                        "x1 down", "x1 up", "x2 down", "x2 up"));
    EXPECT_THAT(port.queries, ElementsAre(1, 2, 4, 5, 6));
}

TEST_F(NativeInputOutputTest, TextIsOneDownAndUpPerUnit)
{
    auto io = make();
    EXPECT_TRUE(io->Text(u"é"));
    EXPECT_TRUE(io->Text(u"😀"));
    EXPECT_THAT(port.log(), ElementsAre("unit U+00E9 down", "unit U+00E9 up", "unit U+D83D down", "unit U+D83D up",
                                        "unit U+DE00 down", "unit U+DE00 up"));
    EXPECT_THAT(io->heldUnits(), IsEmpty());
}

TEST_F(NativeInputOutputTest, InvalidTextFailsWithoutSending)
{
    const std::u16string bad[] = {std::u16string(33, u'x'), u"", u"\t", std::u16string{char16_t(0xD83D)},
                                  std::u16string{u'a', char16_t(0xDE00)}};
    for (const auto& text : bad) {
        SCOPED_TRACE(text.size());
        port.clear();
        auto io = make();
        EXPECT_FALSE(io->Text(text));
        EXPECT_TRUE(io->failed());
        EXPECT_THAT(port.attempts, IsEmpty());
    }
}

// Wheel units carry only the part below one unit to the next scroll.
TEST_F(NativeInputOutputTest, ScrollUnitsAndRemainder)
{
    struct Case {
        std::vector<double> ticks;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {{1}, {"wheel 120"}},
        {{-0.3}, {"wheel -36"}},
        {{0.5}, {"wheel 60"}},
        {{0.005, 0.005}, {"wheel 1"}}, // 0.6 of a unit carried, then 1.2
        {{10}, {"wheel 1200"}},
        {{-10}, {"wheel -1200"}},
        {{0.004, -0.004}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ticks));
        port.clear();
        auto io = make();
        for (double t : c.ticks)
            EXPECT_TRUE(io->Scroll(t));
        EXPECT_EQ(port.log(), c.sent);
    }
    for (double bad : {10.5, -10.01, std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(bad);
        port.clear();
        auto io = make();
        EXPECT_FALSE(io->Scroll(bad));
        EXPECT_TRUE(io->failed());
        EXPECT_THAT(port.attempts, IsEmpty());
    }
}

TEST_F(NativeInputOutputTest, RefusedAuthorityOrSendFailsForGood)
{
    {
        allowed = false;
        auto io = make();
        EXPECT_FALSE(io->Key("A", true));
        EXPECT_TRUE(io->failed());
        EXPECT_THAT(port.attempts, IsEmpty());
        allowed = true;
        EXPECT_FALSE(io->Key("B", true));
        EXPECT_THAT(port.attempts, IsEmpty());
    }
    {
        port.refuse = RecordingInputPort::refusing("wheel 120");
        auto io = make();
        EXPECT_FALSE(io->Scroll(1));
        EXPECT_TRUE(io->failed());
        port.refuse = nullptr;
        EXPECT_FALSE(io->Scroll(1));
        EXPECT_EQ(port.attempts.size(), 1u);
    }
}

// A failed key-up keeps the key held so that the release tries it again.
TEST_F(NativeInputOutputTest, FailedKeyUpStaysPressedForTheRelease)
{
    auto io = make();
    ASSERT_TRUE(io->Key("A", true));
    port.refuse = RecordingInputPort::refusing("key 65 up");
    EXPECT_FALSE(io->Key("A", false));
    EXPECT_THAT(io->pressedKeys(), ElementsAre("A"));
    EXPECT_FALSE(io->ReleaseAllInput());
    EXPECT_THAT(io->pressedKeys(), ElementsAre("A"));
    port.refuse = nullptr;
    EXPECT_TRUE(io->ReleaseAllInput());
    EXPECT_THAT(io->pressedKeys(), IsEmpty());
    EXPECT_THAT(port.log(), ElementsAre("key 65 down", "key 65 up", "key 65 up", "key 65 up"));
}

TEST_F(NativeInputOutputTest, FailedTextUnitIsReleasedLater)
{
    auto io = make();
    port.refuse = RecordingInputPort::refusing("unit U+0062 up");
    EXPECT_FALSE(io->Text(u"abc"));
    EXPECT_THAT(io->heldUnits(), ElementsAre(u'b'));
    port.refuse = nullptr;
    EXPECT_TRUE(io->ReleaseAllInput());
    EXPECT_THAT(port.log(), ElementsAre("unit U+0061 down", "unit U+0061 up", "unit U+0062 down", "unit U+0062 up",
                                        "unit U+0062 up"));
}

// Release order: units, then keys in byte order of their names, then buttons.
TEST_F(NativeInputOutputTest, ReleaseAllInputOrderAndFinalState)
{
    auto io = make();
    port.held.insert(16);
    ASSERT_TRUE(io->Key("Control", true));
    ASSERT_TRUE(io->Key("A", true));
    ASSERT_TRUE(io->Key("Shift", true)); // the user's: skipped
    ASSERT_TRUE(io->Button("left", true));
    ASSERT_TRUE(io->Scroll(0.004));
    port.clear();
    // No authority is asked while releasing.
    allowed = false;
    EXPECT_TRUE(io->ReleaseAllInput());
    EXPECT_THAT(port.log(), ElementsAre("key 65 up", "key 17 up", "left up"));
    EXPECT_TRUE(io->failed());
    EXPECT_EQ(io->scrollRemainder(), 0);
    allowed = true;
    EXPECT_FALSE(io->Key("A", true));
    EXPECT_TRUE(io->ReleaseAllInput()); // nothing left: nothing sent
    EXPECT_EQ(port.attempts.size(), 3u);
}

TEST_F(NativeInputOutputTest, AuthorityScopes)
{
    // The object's own authority says no (as for the capture scope); each action runs under
    // the lease's check instead, and the own authority is back afterwards.
    allowed = false;
    auto io = make();
    bool leaseValid = true;
    EXPECT_TRUE(io->WithAuthority([&] { return leaseValid; }, [](NativeInputOutput& o) { return o.Key("A", true); }));
    EXPECT_TRUE(io->WithAuthority([&] { return leaseValid; }, [](NativeInputOutput& o) { return o.CheckAuthority(); }));
    EXPECT_THAT(port.log(), ElementsAre("key 65 down"));
    EXPECT_FALSE(io->CheckAuthority()); // outside the scope: the own authority
    EXPECT_TRUE(io->failed());

    // A lease that ended refuses the send and fails the object.
    auto second = make();
    leaseValid = false;
    EXPECT_FALSE(second->WithAuthority([&] { return leaseValid; }, [](NativeInputOutput& o) { return o.Key("B", true); }));
    EXPECT_TRUE(second->failed());

    // Nested scopes, empty authorities, empty or throwing actions fail it too.
    const std::function<bool(NativeInputOutput&)> nested = [](NativeInputOutput& o) {
        return o.WithAuthority([] { return true; }, [](NativeInputOutput&) { return true; });
    };
    struct Case {
        const char* what;
        NativeInputOutput::AuthorityFunction authority;
        NativeInputOutput::Action action;
    };
    const Case cases[] = {
        {"nested", [] { return true; }, nested},
        {"empty authority", nullptr, [](NativeInputOutput&) { return true; }},
        {"empty action", [] { return true; }, nullptr},
        {"throwing action", [] { return true; }, [](NativeInputOutput&) -> bool { throw std::runtime_error("x"); }},
        {"action false", [] { return true; }, [](NativeInputOutput&) { return false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        allowed = true;
        auto o = make();
        EXPECT_FALSE(o->WithAuthority(c.authority, c.action));
        EXPECT_TRUE(o->failed());
    }
}

TEST_F(NativeInputOutputTest, ExceptionsFailTheObjectInsteadOfEscaping)
{
    NativeInputOutput throwingState(
        [this](const platform::NativeInput& r) { return port.sendInput(1, &r, platform::kNativeInputSize); },
        [](std::int32_t) -> std::int16_t { throw std::runtime_error("state"); }, nullptr);
    EXPECT_FALSE(throwingState.Key("A", true));
    EXPECT_TRUE(throwingState.failed());

    NativeInputOutput throwingSend([](const platform::NativeInput&) -> std::uint32_t { throw std::runtime_error("send"); },
                                   [](std::int32_t) -> std::int16_t { return 0; }, [] { return true; });
    EXPECT_FALSE(throwingSend.Text(u"a"));
    EXPECT_TRUE(throwingSend.failed());
    EXPECT_FALSE(throwingSend.ReleaseAllInput()); // the held unit's release throws too
    EXPECT_THAT(throwingSend.heldUnits(), ElementsAre(u'a'));

    NativeInputOutput throwingAuthority(
        [](const platform::NativeInput&) -> std::uint32_t { return 1; }, [](std::int32_t) -> std::int16_t { return 0; },
        []() -> bool { throw std::runtime_error("authority"); });
    EXPECT_FALSE(throwingAuthority.CheckAuthority());
    EXPECT_TRUE(throwingAuthority.failed());
}

// The system injector on a real X server: a key and text reach a window; the release lets go.
TEST(NativeInputOutputOnX, CreateForWindowsTypesIntoAWindowAndReleases)
{
    QUENLO_REQUIRE_XVFB();
    test::XClientWindow window(nullptr, 50, 50, 300, 200);
    auto io = NativeInputOutput::CreateForWindows([] { return true; });
    ASSERT_TRUE(IsInteractiveConsoleDesktop());
    EXPECT_TRUE(io->Key("Shift", true));
    EXPECT_TRUE(io->Key("Q", true));
    EXPECT_TRUE(io->Key("Q", false));
    EXPECT_TRUE(io->Text(u"ş€"));
    EXPECT_TRUE(io->Key("Control", true));
    EXPECT_TRUE(io->ReleaseAllInput());
    window.waitFor([&](const auto&) { return window.typedText() == "Qş€"; });
    EXPECT_EQ(window.typedText(), "Qş€");
    EXPECT_FALSE(window.anyKeyDown());
}

} // namespace
} // namespace quenlo::host
