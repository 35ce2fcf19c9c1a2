// The sound choices of a control profile and their versioned text.
#include "core/errors.h"
#include "core/settings/sound_preferences.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace quenlo {
namespace {

std::string codeOf(std::string_view text)
{
    try {
        SoundPreferences::decode(text);
        return "accepted";
    } catch (const FormatError& error) {
        return error.code();
    }
}

TEST(SoundPreferences, ExactTexts)
{
    const std::string v1 = R"({"v":1,"mouse":"soft","keyboard":"mechanical"})";
    const auto decoded = SoundPreferences::decode(v1);
    EXPECT_EQ(decoded.mouse(), ControlSound::soft);
    EXPECT_EQ(decoded.keyboard(), ControlSound::mechanical);
    EXPECT_EQ(decoded.mouseVolume(), 1.0);
    EXPECT_EQ(decoded.keyboardVolume(), 1.0);
    EXPECT_EQ(decoded.encode(), v1);

    EXPECT_EQ(SoundPreferences(ControlSound::soft, ControlSound::soft, 0.5, 1.0).encode(),
              R"({"v":2,"mouse":"soft","keyboard":"soft","mouseVolume":0.5,"keyboardVolume":1.0})");
    EXPECT_EQ(SoundPreferences(ControlSound::crisp, ControlSound::silent, 0.0, 0.35).encode(),
              R"({"v":2,"mouse":"crisp","keyboard":"silent","mouseVolume":0.0,"keyboardVolume":0.35})");
    // What a workspace starts with.
    EXPECT_EQ(SoundPreferences().encode(), R"({"v":1,"mouse":"silent","keyboard":"silent"})");
    // A version 2 text whose volumes are both 1 is read, and written back as version 1.
    EXPECT_EQ(SoundPreferences::decode(
                  R"({"v":2,"mouse":"silent","keyboard":"soft","mouseVolume":1,"keyboardVolume":1.0})")
                  .encode(),
              R"({"v":1,"mouse":"silent","keyboard":"soft"})");
    // Integer volumes are numbers too.
    EXPECT_EQ(SoundPreferences::decode(R"({"v":2,"mouse":"soft","keyboard":"soft","mouseVolume":0,"keyboardVolume":1})")
                  .mouseVolume(),
              0.0);
}

TEST(SoundPreferences, VolumeNumbersAreShortestRoundTripWithAFraction)
{
    const std::pair<double, const char*> cases[] = {
        {0.5, "0.5"},   {0.35, "0.35"}, {1.0, "1.0"},     {0.0, "0.0"},
        {0.1 + 0.2, "0.30000000000000004"}, {0.000001, "0.000001"}, {1e-7, "1e-7"}, {1.5e-10, "1.5e-10"},
        {5e-324, "5e-324"}, {0.123456789, "0.123456789"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(formatSoundVolume(value), text);
        EXPECT_EQ(std::strtod(text, nullptr), value) << text;
    }
}

TEST(SoundPreferences, RefusedTexts)
{
    const std::string tooLong = R"({"v":1,"mouse":"soft","keyboard":"soft")" + std::string(220, ' ') + "}";
    ASSERT_GT(tooLong.size(), 256u);
    const std::pair<std::string, const char*> cases[] = {
        {R"({"v":1.0,"mouse":"soft","keyboard":"soft"})", "invalid_sound_preferences"},
        {R"({"v":3,"mouse":"soft","keyboard":"soft"})", "invalid_sound_preferences"},
        {R"({"v":0,"mouse":"soft","keyboard":"soft"})", "invalid_sound_preferences"},
        {R"({"v":"1","mouse":"soft","keyboard":"soft"})", "invalid_sound_preferences"},
        {R"({"mouse":"soft","keyboard":"soft"})", "invalid_sound_preferences"},
        {R"({"v":1,"mouse":"soft","keyboard":"soft","mouseVolume":1.0})", "invalid_sound_preferences"},
        {R"({"v":1,"mouse":"soft","extra":"soft"})", "invalid_sound_preferences"},
        {R"({"v":2,"mouse":"soft","keyboard":"soft","mouseVolume":0.5})", "invalid_sound_preferences"},
        {R"({"v":2,"mouse":"soft","keyboard":"soft","mouseVolume":0.5,"other":0.5})", "invalid_sound_preferences"},
        {R"({"v":2,"mouse":"soft","keyboard":"soft","mouseVolume":1.5,"keyboardVolume":0.5})",
         "invalid_sound_preferences"},
        {R"({"v":2,"mouse":"soft","keyboard":"soft","mouseVolume":0.5,"keyboardVolume":-0.1})",
         "invalid_sound_preferences"},
        {R"({"v":2,"mouse":"soft","keyboard":"soft","mouseVolume":"0.5","keyboardVolume":0.5})",
         "invalid_sound_preferences"},
        // A number beyond the double range is the parser's refusal.
        {R"({"v":2,"mouse":"soft","keyboard":"soft","mouseVolume":1e400,"keyboardVolume":0.5})", "invalid_json"},
        {R"({"v":1,"mouse":"mechanical","keyboard":"soft"})", "invalid_sound_preferences"},
        {R"({"v":1,"mouse":"soft","keyboard":"crisp"})", "invalid_sound_preferences"},
        {R"({"v":1,"mouse":"loud","keyboard":"soft"})", "invalid_sound_preferences"},
        {R"({"v":1,"mouse":"Soft","keyboard":"soft"})", "invalid_sound_preferences"},
        {R"({"v":1,"mouse":1,"keyboard":"soft"})", "invalid_sound_preferences"},
        {R"([1,"soft","soft"])", "invalid_sound_preferences"},
        {R"("soft")", "invalid_sound_preferences"},
        {tooLong, "invalid_sound_preferences"},
        {R"({"v":1,"mouse":"soft","keyboard":"soft")", "invalid_json"},
        {R"({"v":1,"mouse":"soft","mouse":"soft","keyboard":"soft"})", "invalid_json"},
        {"", "invalid_json"},
    };
    for (const auto& [text, code] : cases)
        EXPECT_EQ(codeOf(text), code) << text;
    // 256 characters are still read (white space padding inside the object).
    const std::string padded = R"({"v":1,"mouse":"soft","keyboard":"soft")";
    EXPECT_EQ(codeOf(padded + std::string(256 - padded.size() - 1, ' ') + "}"), "accepted");
}

TEST(SoundPreferences, EncodeRefusesWhatDecodeRefuses)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const SoundPreferences cases[] = {
        {ControlSound::mechanical, ControlSound::soft},
        {ControlSound::soft, ControlSound::crisp},
        {ControlSound::soft, ControlSound::soft, 1.5, 1.0},
        {ControlSound::soft, ControlSound::soft, 0.5, -0.25},
        {ControlSound::soft, ControlSound::soft, nan, 0.5},
        {ControlSound::soft, ControlSound::soft, 0.5, inf},
    };
    for (const auto& record : cases) {
        try {
            record.encode();
            ADD_FAILURE() << "encoded " << controlSoundName(record.mouse()) << " " << record.mouseVolume();
        } catch (const FormatError& error) {
            EXPECT_EQ(error.code(), "invalid_sound_preferences");
        }
    }
    // copyWith checks nothing: the failure comes at encode.
    const auto copy = SoundPreferences().copyWith(ControlSound::mechanical, std::nullopt, 2.0);
    EXPECT_EQ(copy.mouse(), ControlSound::mechanical);
    EXPECT_EQ(copy.keyboard(), ControlSound::silent);
    EXPECT_EQ(copy.mouseVolume(), 2.0);
    EXPECT_EQ(copy.keyboardVolume(), 1.0);
    EXPECT_THROW(copy.encode(), FormatError);
}

TEST(SoundPreferences, SeededRoundTripOfRandomRecords)
{
    std::mt19937_64 random(20261214);
    const ControlSound mice[] = {ControlSound::silent, ControlSound::soft, ControlSound::crisp};
    const ControlSound keyboards[] = {ControlSound::silent, ControlSound::soft, ControlSound::mechanical};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 2000; ++i) {
        const auto pick = [&](double value) {
            switch (random() % 5) {
            case 0: return 1.0;
            case 1: return 0.0;
            case 2: return std::ldexp(1.0, -static_cast<int>(random() % 1070)); // down to the subnormals
            default: return value;
            }
        };
        const SoundPreferences record(mice[random() % 3], keyboards[random() % 3], pick(unit(random)),
                                      pick(unit(random)));
        const std::string text = record.encode();
        EXPECT_LE(text.size(), SoundPreferences::kMaxTextLength);
        EXPECT_EQ(SoundPreferences::decode(text), record) << text;
        EXPECT_EQ(SoundPreferences::decode(text).encode(), text);
    }
}

} // namespace
} // namespace quenlo
