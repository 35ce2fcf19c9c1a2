// Control profiles and their collection: the name and id rules, the JSON form with its refused
// shapes, the collection's limits and its text, and a seeded round trip.
#include "core/settings/control_profile.h"
#include "core/json.h"
#include "profile_test_support.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <clocale>

namespace quenlo {
namespace {

using test::formatCode;
using test::hexId;
using test::sampleProfile;

const std::string kGamepad = "\xF0\x9F\x8E\xAE"; // U+1F3AE, two UTF-16 code units

TEST(ControlProfile, NameAndIdRules)
{
    EXPECT_EQ(sampleProfile(hexId('a'), "  Oyun  ").name(), "Oyun");
    EXPECT_EQ(sampleProfile(hexId('a'), "\xC2\xA0Oyun\xE3\x80\x80").name(), "Oyun") << "Unicode white space is trimmed";
    EXPECT_EQ(sampleProfile(hexId('a'), "Oyun  modu").name(), "Oyun  modu") << "inner spaces stay";
    EXPECT_EQ(sampleProfile(hexId('a'), std::string(32, 'n')).name().size(), 32u);
    std::string emoji16;
    for (int i = 0; i < 16; ++i)
        emoji16 += kGamepad;
    EXPECT_EQ(sampleProfile(hexId('a'), emoji16).name(), emoji16) << "32 code units";
    EXPECT_EQ(sampleProfile("0123456789abcdef0123456789abcdef", "x").id(), "0123456789abcdef0123456789abcdef");

    const struct {
        std::string id;
        std::string name;
    } refused[] = {
        {hexId('a'), "    "},
        {hexId('a'), ""},
        {hexId('a'), std::string(33, 'n')},
        {hexId('a'), emoji16 + "a"},
        {hexId('a'), "Oyun\tmodu"},
        {hexId('a'), "Oyun\x7f"},
        {hexId('a'), std::string("Oy\0un", 5)},
        {hexId('a'), "Oyun\xC3"}, // not UTF-8
        {hexId('A'), "Oyun"},
        {std::string(31, 'a'), "Oyun"},
        {std::string(33, 'a'), "Oyun"},
        {hexId('g'), "Oyun"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(formatCode([&] { sampleProfile(c.id, c.name); }), "invalid_control_profile") << c.id << " " << c.name;

    // Sounds that cannot be stored fail with their own code.
    EXPECT_EQ(formatCode([] {
                  ControlProfile(hexId('a'), "x", MouseSettings(), TextKeyboardLayout::turkishQ, KeyboardAppearance::dark,
                                 SoundPreferences(ControlSound::soft, ControlSound::crisp), GamepadPreferences());
              }),
              "invalid_sound_preferences");
}

TEST(ControlProfile, JsonForm)
{
    const ControlProfile profile(hexId('b'), "Yarış", MouseSettings(1.5, 1.0, true), TextKeyboardLayout::englishQ,
                                 KeyboardAppearance::contrast, SoundPreferences(ControlSound::crisp, ControlSound::mechanical, 0.5, 1.0),
                                 GamepadPreferences({.legend = PadLegend::numbered}));
    const std::string text = dumpJson(profile.toJson());
    EXPECT_EQ(text, R"({"id":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","name":"Yarış",)"
                    R"("mouse":{"v":1,"pointer":1.5,"scroll":1.0,"reverse":true},"layout":"englishQ","appearance":"contrast",)"
                    R"("sounds":{"v":2,"mouse":"crisp","keyboard":"mechanical","mouseVolume":0.5,"keyboardVolume":1.0},)"
                    R"("gamepad":{"v":6,"skin":"letters","deadZone":0.12,"buttons":{},"sensitivity":1.0,"invertLeftY":false,)"
                    R"("invertRightY":false,"touchFeedback":false,"gameFeedback":false,"feedbackStrength":0.5,"legend":"numbered"}})");
    EXPECT_EQ(ControlProfile::fromJson(parseJsonStrict(text)), profile);
}

TEST(ControlProfile, RefusedJson)
{
    const Json good = sampleProfile(hexId('c'), "Oyun").toJson();
    const auto with = [&](const char* key, Json value) {
        Json j = good;
        j[key] = std::move(value);
        return j;
    };
    const auto without = [&](const char* key) {
        Json j = good;
        j.erase(key);
        return j;
    };
    const struct {
        Json value;
        std::string code;
    } cases[] = {
        {Json::array(), "invalid_control_profile"},
        {without("gamepad"), "invalid_control_profile"},
        {with("extra", 1), "invalid_control_profile"},
        {with("id", 5), "invalid_control_profile"},
        {with("name", Json::array()), "invalid_control_profile"},
        {with("layout", "dvorak"), "invalid_control_profile"},
        {with("appearance", "blue"), "invalid_control_profile"},
        {with("mouse", R"({"v":1,"pointer":1.0,"scroll":1.0,"reverse":false})"), "invalid_mouse_settings"}, // a string
        {with("mouse", parseJsonStrict(R"({"v":1,"pointer":9,"scroll":1,"reverse":false})")), "invalid_mouse_settings"},
        {with("sounds", parseJsonStrict(R"({"v":1,"mouse":"soft","keyboard":"crisp"})")), "invalid_sound_preferences"},
        {with("gamepad", parseJsonStrict(R"({"v":2,"skin":"letters","deadZone":0.1,"buttons":{}})")), "invalid_gamepad_mapping"},
        {with("gamepad", parseJsonStrict(R"({"v":1,"skin":"letters","deadZone":0.1)" + std::string(2100, ' ') + "}")),
         "accepted"}, // the cap applies to the compact text
        {with("name", "  "), "invalid_control_profile"},
        {with("id", hexId('C')), "invalid_control_profile"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatCode([&] { ControlProfile::fromJson(c.value); }), c.code) << dumpJson(c.value);

    // The nested records are read in the order mouse, sounds, game controller; the shape first.
    Json bad = with("mouse", 1);
    bad["sounds"] = 1;
    bad["gamepad"] = 1;
    EXPECT_EQ(formatCode([&] { ControlProfile::fromJson(bad); }), "invalid_mouse_settings");
    bad["mouse"] = good["mouse"];
    EXPECT_EQ(formatCode([&] { ControlProfile::fromJson(bad); }), "invalid_sound_preferences");
    bad["layout"] = "x";
    EXPECT_EQ(formatCode([&] { ControlProfile::fromJson(bad); }), "invalid_control_profile");
}

TEST(ControlProfileCollection, Rules)
{
    const auto collection = [](std::vector<std::pair<int, std::string>> entries, std::int64_t revision = 0) {
        std::vector<ControlProfile> profiles;
        for (const auto& [id, name] : entries)
            profiles.push_back(sampleProfile(test::indexId(id), name));
        return formatCode([&] { ControlProfileCollection(profiles, revision); });
    };
    EXPECT_EQ(collection({}), "accepted");
    EXPECT_EQ(collection({{1, "Oyun"}, {2, "OYUN"}}), "invalid_control_profiles");
    EXPECT_EQ(collection({{1, "Oyun"}, {1, "Ofis"}}), "invalid_control_profiles");
    EXPECT_EQ(collection({{1, "Oyun"}}, -1), "invalid_control_profiles");
    EXPECT_EQ(collection({{1, "Şarkı"}, {2, "ŞARKI"}}), "accepted")
        << "\"ŞARKI\" lower-cases to \"şarki\" by the default mapping, not to \"şarkı\"";
    EXPECT_EQ(collection({{1, "ÇİZİM"}, {2, "çizim"}}), "accepted") << "İ lower-cases to i with a dot above";

    // Names fold the same way whatever the locale: under Turkish "I" does not become "ı".
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::Turkish, QLocale::Turkey));
    const char* cLocale = std::setlocale(LC_ALL, "tr_TR.UTF-8");
    EXPECT_EQ(collection({{1, "ISI"}, {2, "ısı"}}), "accepted");
    EXPECT_EQ(collection({{1, "ISI"}, {2, "isi"}}), "invalid_control_profiles");
    EXPECT_EQ(ControlProfile::foldedName("ISI"), "isi");
    QLocale::setDefault(previous);
    if (cLocale)
        std::setlocale(LC_ALL, "C");

    std::vector<std::pair<int, std::string>> twenty;
    for (int i = 0; i < 20; ++i)
        twenty.emplace_back(i, "P" + std::to_string(i));
    EXPECT_EQ(collection(twenty), "accepted");
    twenty.emplace_back(20, "P20");
    EXPECT_EQ(collection(twenty), "invalid_control_profiles") << "21 profiles";
}

TEST(ControlProfileCollection, TextForm)
{
    const ControlProfileCollection empty;
    EXPECT_EQ(empty.encode(), R"({"v":1,"revision":0,"profiles":[]})");
    const ControlProfileCollection one({sampleProfile(hexId('d'), "Ofis")}, 7);
    const std::string text = one.encode();
    EXPECT_EQ(text, R"({"v":1,"revision":7,"profiles":[)" + dumpJson(one.profiles()[0].toJson()) + "]}");
    EXPECT_EQ(ControlProfileCollection::decode(text), one);
    EXPECT_EQ(ControlProfileCollection::decode(R"({"v":1,"revision":9223372036854775807,"profiles":[]})").revision(),
              INT64_MAX);

    const std::string profile = dumpJson(sampleProfile(hexId('e'), "Oyun").toJson());
    const std::string emptyText = empty.encode();
    EXPECT_EQ(ControlProfileCollection::decode(emptyText.substr(0, emptyText.size() - 1) + std::string(65536 - emptyText.size(), ' ') + "}"),
              empty) << "exactly 65536 characters";
    std::string twentyOne;
    for (int i = 0; i < 21; ++i)
        twentyOne += (i ? "," : "") + profile;
    const struct {
        std::string text;
        std::string code;
    } cases[] = {
        {std::string(65537, 'x'), "invalid_control_profiles"},
        {emptyText.substr(0, emptyText.size() - 1) + std::string(65537 - emptyText.size(), ' ') + "}", "invalid_control_profiles"},
        {"{", "invalid_json"},
        {R"({"v":1,"revision":0,"profiles":[],"x":0})", "invalid_control_profiles"},
        {R"({"v":2,"revision":0,"profiles":[]})", "invalid_control_profiles"},
        {R"({"v":1.0,"revision":0,"profiles":[]})", "invalid_control_profiles"},
        {R"({"v":1,"revision":1.5,"profiles":[]})", "invalid_control_profiles"},
        {R"({"v":1,"revision":"1","profiles":[]})", "invalid_control_profiles"},
        {R"({"v":1,"revision":-1,"profiles":[]})", "invalid_control_profiles"},
        {R"({"v":1,"revision":9223372036854775808,"profiles":[]})", "invalid_control_profiles"},
        {R"({"v":1,"revision":18446744073709551616,"profiles":[]})", "invalid_control_profiles"},
        {R"({"v":1,"revision":0,"profiles":{}})", "invalid_control_profiles"},
        {R"({"v":1,"revision":0,"profiles":[)" + twentyOne + "]}", "invalid_control_profiles"},
        {R"({"v":1,"revision":0,"profiles":[)" + profile + "," + profile + "]}", "invalid_control_profiles"},
        // A broken profile speaks first, before the collection's own rules.
        {R"({"v":1,"revision":-1,"profiles":[{"id":"x"}]})", "invalid_control_profile"},
        {R"({"v":1,"revision":0,"profiles":[)" + std::string(R"({"id":"x"})") + "]}", "invalid_control_profile"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatCode([&] { ControlProfileCollection::decode(c.text); }), c.code) << c.text.substr(0, 200);
}

TEST(ControlProfileCollection, TheLargestCollectionFitsItsCaps)
{
    // Every field at its longest text: names of 32 characters that JSON escapes, 17-digit reals,
    // every button remapped and carrying a four-key chord. A collection that encodes must decode.
    const KeyChord longest{"Control", "Alt", "Shift", "ArrowRight"};
    const double odd = 0.30000000000000004;
    GamepadPreferences::Fields f{.skin = PadSkin::symbols, .legend = PadLegend::numbered, .deadZone = odd,
                                 .sensitivity = 1.0000000000000002, .invertLeftY = true, .invertRightY = true,
                                 .touchFeedback = true, .gameFeedback = true, .feedbackStrength = odd};
    for (PadButton button : kPadButtons) {
        f.buttonMapping[button] = PadButton::right;
        f.keyboardMapping.emplace(button, longest);
    }
    const GamepadPreferences gamepad(f);
    const MouseSettings mouse(odd, 2.9999999999999996, true, {{"back", longest}, {"forward", longest}});
    const SoundPreferences sounds(ControlSound::crisp, ControlSound::mechanical, odd, odd);
    EXPECT_LE(gamepad.encode().size(), GamepadPreferences::kTextLimit);
    EXPECT_LE(mouse.encode().size(), MouseSettings::kTextLimit);
    EXPECT_LE(sounds.encode().size(), SoundPreferences::kMaxTextLength);
    std::vector<ControlProfile> profiles;
    for (int i = 0; i < 20; ++i) {
        std::string name(30, '"');
        name += static_cast<char>('A' + i);
        name += '\\';
        profiles.emplace_back(test::indexId(i), name, mouse, TextKeyboardLayout::englishQ, KeyboardAppearance::contrast,
                              sounds, gamepad);
    }
    const ControlProfileCollection full(profiles, INT64_MAX);
    const std::string text = full.encode();
    EXPECT_LE(text.size(), ControlProfileCollection::kTextLimit);
    EXPECT_EQ(ControlProfileCollection::decode(text), full);
}

TEST(ControlProfileCollection, SeededRoundTrip)
{
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(seed);
        test::RecordGenerator gen(seed);
        const ControlProfileCollection collection = gen.collection();
        const std::string text = collection.encode();
        EXPECT_LE(text.size(), ControlProfileCollection::kTextLimit);
        const ControlProfileCollection read = ControlProfileCollection::decode(text);
        EXPECT_EQ(read, collection);
        for (const auto& profile : collection.profiles())
            EXPECT_EQ(ControlProfile::fromJson(profile.toJson()), profile);
    }
}

} // namespace
} // namespace quenlo
