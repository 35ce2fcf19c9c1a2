#include "core/errors.h"
#include "core/protocol/key_chord.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>

namespace quenlo {

void PrintTo(const KeyTransition& t, std::ostream* os)
{
    *os << (t.down ? "+" : "-") << t.key;
}
void PrintTo(const KeyChord& chord, std::ostream* os)
{
    *os << chord.toString();
}

namespace {

using Names = std::vector<std::string>;
using Transitions = std::vector<KeyTransition>;

KeyTransition press(const std::string& key)
{
    return {key, true};
}
KeyTransition lift(const std::string& key)
{
    return {key, false};
}

std::string failureCode(const std::function<void()>& action)
{
    try {
        action();
    } catch (const FormatError& e) {
        return e.code();
    }
    return "ok";
}

std::string joined(const Names& names)
{
    std::string out;
    for (const auto& n : names)
        out += n + ",";
    return out;
}

TEST(KeyNames, VocabularyHasSixtyEightDistinctNames)
{
    std::set<std::string_view> distinct(keyNames().begin(), keyNames().end());
    EXPECT_EQ(distinct.size(), 68u);
    for (auto name : {"A", "Z", "0", "9", "AltGr", "PageDown", "ArrowRight", "Space", "F1", "F12"})
        EXPECT_TRUE(isKeyName(name)) << name;
    for (auto name : {"a", "F13", "F0", "control", "", "Win", "Ctrl", "ALT", " A"})
        EXPECT_FALSE(isKeyName(name)) << name;
    EXPECT_EQ(std::vector<std::string_view>(modifierKeys().begin(), modifierKeys().end()),
              (std::vector<std::string_view>{"Control", "Alt", "AltGr", "Shift", "Meta"}));
    for (auto m : modifierKeys())
        EXPECT_TRUE(isKeyName(m));
    EXPECT_FALSE(isModifierKey("A"));
}

TEST(KeyChord, NormalisesToCanonicalOrder)
{
    struct Case {
        Names input;
        Names keys;
    } cases[] = {
        {{"Shift", "Control", "A"}, {"Control", "Shift", "A"}},
        {{"Shift"}, {"Shift"}},
        {{"F4", "Alt"}, {"Alt", "F4"}},
        {{"Meta", "Shift", "Alt", "Control"}, {"Control", "Alt", "Shift", "Meta"}},
        {{"S", "Meta", "AltGr", "Shift"}, {"AltGr", "Shift", "Meta", "S"}},
        {{"Delete", "Control"}, {"Control", "Delete"}},
        {{"Delete", "Alt"}, {"Alt", "Delete"}},
        {{"L", "Control"}, {"Control", "L"}},
        {{"Meta", "K"}, {"Meta", "K"}},
        {{"Space"}, {"Space"}},
    };
    for (const auto& c : cases) {
        KeyChord chord(c.input);
        EXPECT_EQ(chord.keys(), c.keys) << joined(c.input);
        EXPECT_EQ(chord.toJson(), Json(c.keys));
        EXPECT_EQ(KeyChord::fromJson(Json(c.input)), chord);
    }
    EXPECT_EQ(KeyChord({"Shift", "Control", "A"}).toString(), "Control+Shift+A");
    EXPECT_EQ(KeyChord({"Shift", "Control", "A"}), KeyChord({"Control", "A", "Shift"}));
    EXPECT_FALSE(KeyChord({"Control", "A"}) == KeyChord({"Control", "B"}));
    EXPECT_FALSE(KeyChord({"Control", "A"}) == KeyChord({"Control", "Shift", "A"}));
}

TEST(KeyChord, RefusalsComeInTheirFixedOrder)
{
    struct Case {
        Names input;
        std::string code;
    } cases[] = {
        {{}, "invalid_key_chord"},
        {{"A", "A", "A", "A", "A"}, "invalid_key_chord"},              // count before duplicates
        {{"Control", "Alt", "Shift", "Meta", "A"}, "invalid_key_chord"}, // five distinct
        {{"A", "A"}, "invalid_key_chord"},
        {{"a"}, "invalid_key_chord"},
        {{"Control", "ctrl"}, "invalid_key_chord"},
        {{"A", "B"}, "invalid_key_chord"},
        {{"AltGr", "Control"}, "invalid_key_chord"},
        {{"AltGr", "Alt"}, "invalid_key_chord"},
        {{"Alt", "AltGr", "Delete"}, "invalid_key_chord"},   // AltGr rule before the reserved ones
        {{"Meta", "L", "L"}, "invalid_key_chord"},           // duplicate before reserved
        {{"Meta", "L", "X"}, "invalid_key_chord"},           // two main keys before reserved
        {{"Meta", "L"}, "reserved_key_chord"},
        {{"L", "Shift", "Meta"}, "reserved_key_chord"},
        {{"AltGr", "Delete"}, "reserved_key_chord"},
        {{"Control", "Alt", "Delete"}, "reserved_key_chord"},
        {{"Shift", "Delete", "Alt", "Control"}, "reserved_key_chord"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureCode([&] { KeyChord chord(c.input); }), c.code) << joined(c.input);
}

TEST(KeyChord, FromJsonNeedsAListOfOneToFourTexts)
{
    const Json bad[] = {
        Json::parse(R"(["Control", 1])"),
        Json("Control"),
        Json::parse(R"(["A","B","C","D","E"])"),
        Json::array(),
        Json::object(),
        Json(),
        Json::parse(R"([["Control"]])"),
        Json::parse(R"([null])"),
    };
    for (const auto& value : bad)
        EXPECT_EQ(failureCode([&] { KeyChord::fromJson(value); }), "invalid_key_chord") << value.dump();
    EXPECT_EQ(failureCode([&] { KeyChord::fromJson(Json::parse(R"(["Meta","L"])")); }), "reserved_key_chord");
}

TEST(HeldKeyChords, OverlappingChordsPressAndReleaseEachKeyOnce)
{
    HeldKeyChords held;
    const KeyChord copy({"Control", "C"});
    const KeyChord paste({"Control", "V"});
    EXPECT_EQ(held.change("mouse:back", copy, true), (Transitions{press("Control"), press("C")}));
    EXPECT_EQ(held.change("mouse:forward", paste, true), (Transitions{press("V")}));
    EXPECT_EQ(held.heldKeys(), (Names{"Control", "C", "V"}));
    EXPECT_EQ(held.change("mouse:back", copy, false), (Transitions{lift("C")}));
    EXPECT_EQ(held.heldKeys(), (Names{"Control", "V"}));
    EXPECT_EQ(held.change("mouse:forward", paste, false), (Transitions{lift("V"), lift("Control")}));
    EXPECT_TRUE(held.heldKeys().empty());
    EXPECT_TRUE(held.empty());
}

TEST(HeldKeyChords, ReleaseGoesMainKeyFirstThenModifiersBackwards)
{
    HeldKeyChords held;
    const KeyChord chord({"S", "Shift", "Meta", "Control"});
    EXPECT_EQ(held.change("pad:a", chord, true),
              (Transitions{press("Control"), press("Shift"), press("Meta"), press("S")}));
    EXPECT_EQ(held.change("pad:a", chord, false),
              (Transitions{lift("S"), lift("Meta"), lift("Shift"), lift("Control")}));
}

TEST(HeldKeyChords, RepeatedPressAndStrayReleaseDoNothing)
{
    HeldKeyChords held;
    const KeyChord chord({"Alt", "Tab"});
    EXPECT_TRUE(held.change("pad:lb", chord, false).empty());
    EXPECT_EQ(held.change("pad:lb", chord, true).size(), 2u);
    EXPECT_TRUE(held.change("pad:lb", chord, true).empty());
    EXPECT_EQ(held.size(), 1u);
    EXPECT_EQ(held.change("pad:lb", chord, false).size(), 2u);
    EXPECT_TRUE(held.change("pad:lb", chord, false).empty());
}

TEST(HeldKeyChords, ChangedChordIsRefusedWithoutChangingState)
{
    HeldKeyChords held;
    const KeyChord chord({"Control", "C"});
    const KeyChord other({"Control", "X"});
    held.change("mouse:back", chord, true);
    for (bool down : {true, false})
        EXPECT_EQ(failureCode([&] { held.change("mouse:back", other, down); }), "held_chord_changed") << down;
    EXPECT_TRUE(held.isHeld("mouse:back"));
    EXPECT_EQ(held.heldKeys(), (Names{"Control", "C"}));
    EXPECT_EQ(held.change("mouse:back", chord, false), (Transitions{lift("C"), lift("Control")}));
}

TEST(HeldKeyChords, SourceIdForm)
{
    HeldKeyChords held;
    const KeyChord chord({"A"});
    for (const std::string& bad : {std::string(), std::string(33, 'a'), std::string("Mouse:back"), std::string("pad a"),
                                   std::string("pad/a"), std::string("pad.a"), std::string("p\xC3\xA4")})
        EXPECT_EQ(failureCode([&] { held.change(bad, chord, true); }), "invalid_chord_source") << bad;
    // The source check comes first, even for a release that would otherwise be ignored.
    EXPECT_EQ(failureCode([&] { held.change("", chord, false); }), "invalid_chord_source");
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(held.change(std::string(32, 'z'), chord, true).size(), 1u);
    EXPECT_EQ(held.change("a_0:-9", KeyChord({"B"}), true).size(), 1u);
}

TEST(HeldKeyChords, CapacityIsSixteenChords)
{
    HeldKeyChords held;
    const KeyChord shared({"Shift"});
    for (int i = 0; i < 16; ++i)
        held.change("s" + std::to_string(i), shared, true);
    EXPECT_EQ(held.size(), 16u);
    // A held source with its own chord is still a no-op at capacity.
    EXPECT_TRUE(held.change("s3", shared, true).empty());
    EXPECT_EQ(failureCode([&] { held.change("s16", shared, true); }), "chord_capacity");
    EXPECT_EQ(failureCode([&] { held.change("s16", KeyChord({"Q"}), true); }), "chord_capacity");
    EXPECT_EQ(held.heldKeys(), (Names{"Shift"}));
    // The shared key goes up only with the last chord that holds it.
    for (int i = 0; i < 15; ++i)
        EXPECT_TRUE(held.change("s" + std::to_string(i), shared, false).empty());
    EXPECT_EQ(held.change("s16", KeyChord({"Q"}), true), (Transitions{press("Q")}));
    EXPECT_EQ(held.change("s15", shared, false), (Transitions{lift("Shift")}));
}

TEST(HeldKeyChords, ReleaseAllForgetsEverything)
{
    HeldKeyChords held;
    held.change("mouse:back", KeyChord({"Control", "Shift", "C"}), true);
    held.change("mouse:forward", KeyChord({"Alt", "V"}), true);
    held.change("pad:x", KeyChord({"Meta"}), true);
    EXPECT_EQ(held.releaseAll(),
              (Transitions{lift("V"), lift("C"), lift("Meta"), lift("Shift"), lift("Alt"), lift("Control")}));
    EXPECT_TRUE(held.heldKeys().empty());
    EXPECT_TRUE(held.empty());
    EXPECT_TRUE(held.releaseAll().empty());
    EXPECT_EQ(held.change("mouse:back", KeyChord({"Control", "Shift", "C"}), true),
              (Transitions{press("Control"), press("Shift"), press("C")}));
}

} // namespace
} // namespace quenlo
