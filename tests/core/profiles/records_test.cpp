// Mouse settings and game-controller preferences: the refused texts with their exact codes, the
// fixed text forms, construction ranges and copies; a seeded round trip with the sound record.
#include "core/settings/gamepad_preferences.h"
#include "core/json.h"
#include "core/settings/mouse_settings.h"
#include "profile_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quenlo {
namespace {

using test::formatCode;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct TextCase {
    std::string text;
    std::string code;
};

// ---- Mouse settings ----

TEST(MouseSettings, FixedTexts)
{
    const MouseSettings defaults;
    EXPECT_EQ(defaults.encode(), R"({"v":1,"pointer":1.0,"scroll":1.0,"reverse":false})");

    const MouseSettings back = defaults.copyWith({.shortcuts = MouseSettings::Shortcuts{{"back", KeyChord{"C", "Control"}}}});
    EXPECT_EQ(back.encode(), R"({"v":2,"pointer":1.0,"scroll":1.0,"reverse":false,"shortcuts":{"back":["Control","C"]}})");

    // Both side buttons: "back" is written before "forward" whatever order they were given in.
    MouseSettings::Shortcuts both;
    both.emplace("forward", KeyChord{"F5"});
    both.emplace("back", KeyChord{"Alt", "ArrowLeft"});
    const MouseSettings full(0.25, 3.0, true, both);
    EXPECT_EQ(full.encode(), R"({"v":2,"pointer":0.25,"scroll":3.0,"reverse":true,"shortcuts":{"back":["Alt","ArrowLeft"],"forward":["F5"]}})");
    EXPECT_EQ(MouseSettings::decode(full.encode()), full);
    EXPECT_EQ(MouseSettings::decode(defaults.encode()), defaults);
}

TEST(MouseSettings, ConstructionRanges)
{
    const auto make = [](double pointer, double scroll, MouseSettings::Shortcuts s = {}) {
        return formatCode([&] { MouseSettings(pointer, scroll, false, s); });
    };
    EXPECT_EQ(make(0.25, 3.0), "accepted");
    EXPECT_EQ(make(3.0, 0.25), "accepted");
    EXPECT_EQ(make(0.2, 1.0), "invalid_mouse_settings");
    EXPECT_EQ(make(3.5, 1.0), "invalid_mouse_settings");
    EXPECT_EQ(make(1.0, 0.24), "invalid_mouse_settings");
    EXPECT_EQ(make(kNaN, 1.0), "invalid_mouse_settings");
    EXPECT_EQ(make(1.0, kInf), "invalid_mouse_settings");
    EXPECT_EQ(make(1.0, 1.0, {{"left", KeyChord{"A"}}}), "invalid_mouse_settings");
    EXPECT_EQ(make(1.0, 1.0, {{"back", KeyChord{"A"}}, {"forward", KeyChord{"B"}}, {"middle", KeyChord{"C"}}}),
              "invalid_mouse_settings");
}

TEST(MouseSettings, CopyWithKeepsAndChecks)
{
    const MouseSettings base(2.0, 0.5, true, {{"forward", KeyChord{"F5"}}});
    const MouseSettings faster = base.copyWith({.pointerSpeed = 3.0});
    EXPECT_EQ(faster.pointerSpeed(), 3.0);
    EXPECT_EQ(faster.scrollSpeed(), 0.5);
    EXPECT_TRUE(faster.reverseScroll());
    EXPECT_EQ(faster.shortcuts(), base.shortcuts());
    EXPECT_EQ(base.pointerSpeed(), 2.0) << "the original stays as it was";
    EXPECT_EQ(formatCode([&] { base.copyWith({.scrollSpeed = 0.1}); }), "invalid_mouse_settings");
    EXPECT_TRUE(base.copyWith({.shortcuts = MouseSettings::Shortcuts{}}).shortcuts().empty());
}

TEST(MouseSettings, RefusedTexts)
{
    const std::string v1 = R"("v":1,"pointer":1.0,"scroll":1.0,"reverse":false)";
    const std::string v2 = R"("v":2,"pointer":1.0,"scroll":1.0,"reverse":false,"shortcuts":)";
    const std::vector<TextCase> cases = {
        {std::string(513, 'x'), "invalid_mouse_settings"}, // refused before parsing
        {R"({"v":1,"pointer":1.0,"scroll":1.0,"reverse":false)" + std::string(463, ' ') + "}", "invalid_mouse_settings"},
        {"{" + v1 + "," + std::string(10, ' '), "invalid_json"},
        {"nope", "invalid_json"},
        {"{" + v1 + R"(,"v":1})", "invalid_json"}, // a repeated key
        {"[1]", "invalid_mouse_settings"},
        {R"({"v":1.0,"pointer":1.0,"scroll":1.0,"reverse":false})", "invalid_mouse_settings"},
        {R"({"v":3,"pointer":1.0,"scroll":1.0,"reverse":false})", "invalid_mouse_settings"},
        {R"({"v":"1","pointer":1.0,"scroll":1.0,"reverse":false})", "invalid_mouse_settings"},
        {"{" + v1 + R"(,"shortcuts":{}})", "invalid_mouse_settings"}, // version 1 with a fifth key
        {R"({"v":2,"pointer":1.0,"scroll":1.0,"reverse":false})", "invalid_mouse_settings"},
        {R"({"v":1,"pointer":1.0,"scroll":1.0})", "invalid_mouse_settings"},
        {R"({"v":1,"pointer":1.0,"scroll":1.0,"reversed":false})", "invalid_mouse_settings"},
        {R"({"v":1,"pointer":"1","scroll":1.0,"reverse":false})", "invalid_mouse_settings"},
        {R"({"v":1,"pointer":1.0,"scroll":1.0,"reverse":0})", "invalid_mouse_settings"},
        {R"({"v":1,"pointer":0.2,"scroll":1.0,"reverse":false})", "invalid_mouse_settings"},
        {R"({"v":1,"pointer":1.0,"scroll":3.5,"reverse":false})", "invalid_mouse_settings"},
        {R"({"v":1,"pointer":1e400,"scroll":1.0,"reverse":false})", "invalid_json"}, // the parser refuses the overflow
        {"{" + v2 + "[]}", "invalid_mouse_settings"},
        {"{" + v2 + R"({"back":["A"],"forward":["B"],"x":["C"]}})", "invalid_mouse_settings"},
        {"{" + v2 + R"({"left":["A"]}})", "invalid_mouse_settings"},
        {"{" + v2 + R"({"back":[]}})", "invalid_key_chord"},
        {"{" + v2 + R"({"back":"Control+C"}})", "invalid_key_chord"},
        {"{" + v2 + R"({"back":["Meta","L"]}})", "reserved_key_chord"},
        // Chords are read before the side-button names are checked.
        {"{" + v2 + R"({"left":["Meta","L"]}})", "reserved_key_chord"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatCode([&] { MouseSettings::decode(c.text); }), c.code) << c.text;

    // Accepted: integer speeds, an empty version-2 shortcut object, exactly 512 characters.
    EXPECT_EQ(MouseSettings::decode(R"({"v":1,"pointer":3,"scroll":1,"reverse":true})"), MouseSettings(3.0, 1.0, true));
    EXPECT_EQ(MouseSettings::decode("{" + v2 + "{}}"), MouseSettings());
    const std::string padded = R"({"v":1,"pointer":1.0,"scroll":1.0,"reverse":false)";
    EXPECT_EQ(MouseSettings::decode(padded + std::string(512 - padded.size() - 1, ' ') + "}"), MouseSettings());
}

// ---- Game-controller preferences ----

TEST(GamepadPreferences, OneTextPerVersion)
{
    using F = GamepadPreferences::Fields;
    const KeyChord copy{"Control", "C"};
    struct Case {
        GamepadPreferences prefs;
        std::string text;
    } cases[] = {
        {GamepadPreferences(), R"({"v":1,"skin":"letters","deadZone":0.12})"},
        // Buttons in PadButton order whatever order they were given in; null disables a button.
        {GamepadPreferences(F{.skin = PadSkin::symbols,
                              .buttonMapping = {{PadButton::y, std::nullopt}, {PadButton::up, PadButton::a}}}),
         R"({"v":2,"skin":"symbols","deadZone":0.12,"buttons":{"up":"a","y":null}})"},
        {GamepadPreferences(F{.invertRightY = true}),
         R"({"v":3,"skin":"letters","deadZone":0.12,"buttons":{},"sensitivity":1.0,"invertLeftY":false,"invertRightY":true})"},
        {GamepadPreferences(F{.deadZone = 0.0, .touchFeedback = true}),
         R"({"v":4,"skin":"letters","deadZone":0.0,"buttons":{},"sensitivity":1.0,"invertLeftY":false,"invertRightY":false,)"
         R"("touchFeedback":true})"},
        {GamepadPreferences(F{.feedbackStrength = 0.75}),
         R"({"v":5,"skin":"letters","deadZone":0.12,"buttons":{},"sensitivity":1.0,"invertLeftY":false,"invertRightY":false,)"
         R"("touchFeedback":false,"gameFeedback":false,"feedbackStrength":0.75})"},
        {GamepadPreferences(F{.legend = PadLegend::numbered}),
         R"({"v":6,"skin":"letters","deadZone":0.12,"buttons":{},"sensitivity":1.0,"invertLeftY":false,"invertRightY":false,)"
         R"("touchFeedback":false,"gameFeedback":false,"feedbackStrength":0.5,"legend":"numbered"})"},
        {GamepadPreferences(F{.skin = PadSkin::numbers, .sensitivity = 2.5, .gameFeedback = true,
                              .buttonMapping = {{PadButton::a, PadButton::b}},
                              .keyboardMapping = {{PadButton::x, KeyChord{"F1"}}, {PadButton::l3, copy}}}),
         R"({"v":7,"skin":"numbers","deadZone":0.12,"buttons":{"a":"b"},"sensitivity":2.5,"invertLeftY":false,)"
         R"("invertRightY":false,"touchFeedback":false,"gameFeedback":true,"feedbackStrength":0.5,"legend":"automatic",)"
         R"("shortcuts":{"l3":["Control","C"],"x":["F1"]}})"},
    };
    const std::size_t keyCounts[] = {3, 4, 7, 8, 10, 11, 12};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        EXPECT_EQ(cases[i].prefs.version(), static_cast<int>(i + 1));
        EXPECT_EQ(cases[i].prefs.encode(), cases[i].text);
        EXPECT_EQ(parseJsonStrict(cases[i].text).size(), keyCounts[i]);
        EXPECT_EQ(GamepadPreferences::decode(cases[i].text), cases[i].prefs);
    }
}

TEST(GamepadPreferences, ConstructionRanges)
{
    using F = GamepadPreferences::Fields;
    const struct {
        F fields;
        std::string code;
    } cases[] = {
        {F{.deadZone = 0.0}, "accepted"},
        {F{.deadZone = 0.4}, "accepted"},
        {F{.deadZone = 0.41}, "invalid_gamepad_preferences"},
        {F{.deadZone = -0.01}, "invalid_gamepad_preferences"},
        {F{.deadZone = kNaN}, "invalid_gamepad_preferences"},
        {F{.sensitivity = 0.5}, "accepted"},
        {F{.sensitivity = 2.5}, "accepted"},
        {F{.sensitivity = 0.49}, "invalid_gamepad_preferences"},
        {F{.sensitivity = kInf}, "invalid_gamepad_preferences"},
        {F{.feedbackStrength = 0.1}, "accepted"},
        {F{.feedbackStrength = 1.0}, "accepted"},
        {F{.feedbackStrength = 0.09}, "invalid_gamepad_preferences"},
        {F{.feedbackStrength = 1.01}, "invalid_gamepad_preferences"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatCode([&] { GamepadPreferences{c.fields}; }), c.code)
            << c.fields.deadZone << " " << c.fields.sensitivity << " " << c.fields.feedbackStrength;

    const GamepadPreferences base(F{.legend = PadLegend::numbered, .buttonMapping = {{PadButton::a, std::nullopt}}});
    const GamepadPreferences changed = base.copyWith({.touchFeedback = true});
    EXPECT_TRUE(changed.touchFeedback());
    EXPECT_EQ(changed.legend(), PadLegend::numbered);
    EXPECT_EQ(changed.buttonMapping(), base.buttonMapping());
    EXPECT_FALSE(base.touchFeedback());
    EXPECT_EQ(formatCode([&] { base.copyWith({.deadZone = 0.41}); }), "invalid_gamepad_preferences");
}

TEST(GamepadPreferences, RefusedTexts)
{
    // The leading members of each version, to which a case adds its own.
    const std::string h1 = R"("v":1,"skin":"letters","deadZone":0.1)";
    const auto h = [](int v) { return R"("v":)" + std::to_string(v) + R"(,"skin":"letters","deadZone":0.1,)"; };
    const std::string s3 = R"("sensitivity":1.0,"invertLeftY":false,"invertRightY":false)";
    const std::string s4 = s3 + R"(,"touchFeedback":false)";
    const std::string s5 = s4 + R"(,"gameFeedback":false,"feedbackStrength":0.5)";
    const std::string s6 = s5 + R"(,"legend":"automatic")";
    const std::string b = R"("buttons":{},)";
    const std::vector<TextCase> cases = {
        {std::string(2049, 'x'), "invalid_gamepad_preferences"}, // refused before parsing
        {"{" + h1 + std::string(2048 - h1.size() - 1, ' ') + "}", "invalid_gamepad_preferences"},
        {"{" + h1, "invalid_json"},
        {"[]", "invalid_gamepad_preferences"},
        {R"({"v":0,"skin":"letters","deadZone":0.1})", "invalid_gamepad_preferences"},
        {R"({"v":8,"skin":"letters","deadZone":0.1})", "invalid_gamepad_preferences"},
        {R"({"v":1.0,"skin":"letters","deadZone":0.1})", "invalid_gamepad_preferences"},
        {R"({"v":18446744073709551616,"skin":"letters","deadZone":0.1})", "invalid_gamepad_preferences"},
        {"{" + h1 + R"(,"extra":1})", "invalid_gamepad_preferences"},
        {"{" + h1 + R"(,"legend":"numbered"})", "invalid_gamepad_preferences"}, // a key of a later version
        {R"({"v":1,"skin":"letters"})", "invalid_gamepad_preferences"},
        {R"({"v":1,"skin":"letters","deadzone":0.1})", "invalid_gamepad_preferences"},
        {R"({"v":1,"skin":"letters","deadZone":"0.1"})", "invalid_gamepad_preferences"},
        {R"({"v":1,"skin":"pixels","deadZone":0.1})", "invalid_gamepad_preferences"},
        {R"({"v":1,"skin":"Letters","deadZone":0.1})", "invalid_gamepad_preferences"},
        {R"({"v":1,"skin":"letters","deadZone":0.41})", "invalid_gamepad_preferences"},
        {"{" + h(2) + R"("buttons":{}})", "invalid_gamepad_mapping"},
        {"{" + h(2) + R"("buttons":[]})", "invalid_gamepad_mapping"},
        {"{" + h(2) + R"("buttons":{"a":"z"}})", "invalid_gamepad_mapping"},
        {"{" + h(2) + R"("buttons":{"z":"a"}})", "invalid_gamepad_mapping"},
        {"{" + h(2) + R"("buttons":{"a":1}})", "invalid_gamepad_mapping"},
        {"{" + h(2) + R"("button":{"a":"b"}})", "invalid_gamepad_mapping"},
        {"{" + h(3) + R"("buttons":{"a":"A"},)" + s3 + "}", "invalid_gamepad_mapping"},
        {"{" + h(3) + b + R"("sensitivity":"1","invertLeftY":false,"invertRightY":false})", "invalid_gamepad_preferences"},
        {"{" + h(3) + b + R"("sensitivity":1.0,"invertLeftY":0,"invertRightY":false})", "invalid_gamepad_preferences"},
        {"{" + h(3) + b + R"("sensitivity":2.6,"invertLeftY":false,"invertRightY":false})", "invalid_gamepad_preferences"},
        {"{" + h(4) + b + s3 + R"(,"touchFeedback":null})", "invalid_gamepad_preferences"},
        {"{" + h(5) + b + s4 + R"(,"gameFeedback":"no","feedbackStrength":0.5})", "invalid_gamepad_preferences"},
        {"{" + h(5) + b + s4 + R"(,"gameFeedback":true,"feedbackStrength":0.05})", "invalid_gamepad_preferences"},
        {"{" + h(6) + b + s5 + R"(,"legend":"auto"})", "invalid_gamepad_preferences"},
        {"{" + h(7) + b + s6 + R"(,"shortcuts":{}})", "invalid_gamepad_shortcuts"},
        {"{" + h(7) + b + s6 + R"(,"shortcuts":[["A"]]})", "invalid_gamepad_shortcuts"},
        {"{" + h(7) + b + s6 + R"(,"shortcuts":{"a":["A"],"z":["B"]}})", "invalid_gamepad_shortcuts"},
        {"{" + h(7) + b + s6 + R"(,"shortcuts":{"a":["Meta","L"]}})", "reserved_key_chord"},
        {"{" + h(7) + b + s6 + R"(,"shortcuts":{"a":["A","B"]}})", "invalid_key_chord"},
        // Every button name is checked before any chord is read.
        {"{" + h(7) + b + s6 + R"(,"shortcuts":{"a":["Meta","L"],"zz":["B"]}})", "invalid_gamepad_shortcuts"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatCode([&] { GamepadPreferences::decode(c.text); }), c.code) << c.text;
}

TEST(GamepadPreferences, AcceptedTexts)
{
    // Version 3 and above may carry an empty remapping; fields of later versions take defaults.
    const auto v3 = GamepadPreferences::decode(
        R"({"v":3,"skin":"letters","deadZone":0,"buttons":{},"sensitivity":2,"invertLeftY":true,"invertRightY":false})");
    EXPECT_TRUE(v3.buttonMapping().empty());
    EXPECT_EQ(v3.deadZone(), 0.0);
    EXPECT_EQ(v3.sensitivity(), 2.0);
    EXPECT_TRUE(v3.invertLeftY());
    EXPECT_EQ(v3.feedbackStrength(), 0.5);
    EXPECT_EQ(v3.legend(), PadLegend::automatic);
    EXPECT_TRUE(v3.keyboardMapping().empty());

    // "a" to null disables the button.
    const auto disabled = GamepadPreferences::decode(R"({"v":2,"skin":"letters","deadZone":0.12,"buttons":{"a":null}})");
    ASSERT_EQ(disabled.buttonMapping().size(), 1u);
    EXPECT_EQ(disabled.buttonMapping().at(PadButton::a), std::nullopt);
    EXPECT_EQ(disabled.encode(), R"({"v":2,"skin":"letters","deadZone":0.12,"buttons":{"a":null}})");
}

// ---- Seeded round trip ----

TEST(Records, SeededRoundTrip)
{
    for (unsigned seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        test::RecordGenerator gen(seed);
        const MouseSettings mouse = gen.mouse();
        const std::string mouseText = mouse.encode();
        EXPECT_LE(mouseText.size(), MouseSettings::kTextLimit);
        EXPECT_EQ(MouseSettings::decode(mouseText), mouse) << mouseText;
        const GamepadPreferences gamepad = gen.gamepad();
        const std::string gamepadText = gamepad.encode();
        EXPECT_LE(gamepadText.size(), GamepadPreferences::kTextLimit);
        EXPECT_EQ(GamepadPreferences::decode(gamepadText), gamepad) << gamepadText;
        EXPECT_EQ(GamepadPreferences::decode(gamepadText).version(), gamepad.version());
        const SoundPreferences sounds = gen.sounds();
        EXPECT_EQ(SoundPreferences::decode(sounds.encode()), sounds) << sounds.encode();
    }
}

} // namespace
} // namespace quenlo
