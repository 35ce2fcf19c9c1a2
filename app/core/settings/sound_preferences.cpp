#include "core/settings/sound_preferences.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace quenlo {

namespace {

constexpr std::array<std::string_view, 4> kNames = {"silent", "soft", "crisp", "mechanical"};
constexpr const char* kInvalidSound = "invalid_sound_preferences";

[[noreturn]] void refuseSound() { throw FormatError(kInvalidSound); }

bool allowed(ControlSound mouse, ControlSound keyboard)
{
    return mouse != ControlSound::mechanical && keyboard != ControlSound::crisp;
}

} // namespace

std::string_view controlSoundName(ControlSound sound)
{
    return kNames.at(static_cast<std::size_t>(sound));
}

std::optional<ControlSound> controlSoundFromName(std::string_view name)
{
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name)
            return static_cast<ControlSound>(i);
    return std::nullopt;
}

bool isValidSoundVolume(double volume)
{
    return std::isfinite(volume) && volume >= 0.0 && volume <= 1.0;
}

std::string formatSoundVolume(double volume)
{
    if (volume == 0.0)
        return std::signbit(volume) ? "-0.0" : "0.0";
    // The shortest digits that read back to the same double, in scientific form: d[.ddd]e±x.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), volume, std::chars_format::scientific);
    std::string scientific(buffer, result.ptr);
    std::string sign;
    if (!scientific.empty() && scientific.front() == '-') {
        sign = "-";
        scientific.erase(0, 1);
    }
    const auto e = scientific.find('e');
    std::string digits = scientific.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exponent = std::atoi(scientific.c_str() + e + 1);
    const int count = static_cast<int>(digits.size());
    // Positional form from 1e-6 up to below 1e21, exponent form outside, the way the phone's
    // runtime writes doubles.
    std::string text;
    if (exponent >= -6 && exponent < 21) {
        if (exponent >= count - 1) {
            text = digits + std::string(static_cast<std::size_t>(exponent - (count - 1)), '0') + ".0";
        } else if (exponent >= 0) {
            text = digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "."
                + digits.substr(static_cast<std::size_t>(exponent + 1));
        } else {
            text = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        }
    } else {
        text = digits.substr(0, 1);
        if (count > 1)
            text += "." + digits.substr(1);
        text += "e" + std::string(exponent > 0 ? "+" : "") + std::to_string(exponent);
    }
    return sign + text;
}

SoundPreferences SoundPreferences::copyWith(std::optional<ControlSound> mouse, std::optional<ControlSound> keyboard,
                                            std::optional<double> mouseVolume,
                                            std::optional<double> keyboardVolume) const
{
    return SoundPreferences(mouse.value_or(mouse_), keyboard.value_or(keyboard_), mouseVolume.value_or(mouseVolume_),
                            keyboardVolume.value_or(keyboardVolume_));
}

std::string SoundPreferences::encode() const
{
    if (!isValidSoundVolume(mouseVolume_) || !isValidSoundVolume(keyboardVolume_) || !allowed(mouse_, keyboard_))
        refuseSound();
    const bool full = mouseVolume_ == 1.0 && keyboardVolume_ == 1.0;
    std::string text = std::string("{\"v\":") + (full ? "1" : "2") + ",\"mouse\":\"" + std::string(controlSoundName(mouse_))
        + "\",\"keyboard\":\"" + std::string(controlSoundName(keyboard_)) + "\"";
    if (!full)
        text += ",\"mouseVolume\":" + formatSoundVolume(mouseVolume_)
            + ",\"keyboardVolume\":" + formatSoundVolume(keyboardVolume_);
    return text + "}";
}

SoundPreferences SoundPreferences::decode(std::string_view text)
{
    const std::size_t length = isValidUtf8(text) ? utf16Length(text) : text.size();
    if (length > kMaxTextLength)
        refuseSound();
    const Json value = parseJsonStrict(text);
    if (!value.is_object())
        refuseSound();
    const auto version = value.contains("v") ? jsonInt64(value["v"]) : std::nullopt;
    if (!version || !isJsonInteger(value["v"]) || (*version != 1 && *version != 2))
        refuseSound();
    if (value.size() != (*version == 1 ? 3u : 5u))
        refuseSound();
    double mouseVolume = 1.0;
    double keyboardVolume = 1.0;
    if (*version == 2) {
        const auto readVolume = [&](const char* key) {
            if (!value.contains(key))
                refuseSound();
            const auto number = jsonFiniteNumber(value[key]);
            if (!number || !isValidSoundVolume(*number))
                refuseSound();
            return *number;
        };
        mouseVolume = readVolume("mouseVolume");
        keyboardVolume = readVolume("keyboardVolume");
    }
    const auto mouseName = jsonString(value, "mouse");
    const auto keyboardName = jsonString(value, "keyboard");
    if (!mouseName || !keyboardName)
        refuseSound();
    const auto mouse = controlSoundFromName(*mouseName);
    const auto keyboard = controlSoundFromName(*keyboardName);
    if (!mouse || !keyboard || !allowed(*mouse, *keyboard))
        refuseSound();
    return SoundPreferences(*mouse, *keyboard, mouseVolume, keyboardVolume);
}

} // namespace quenlo
