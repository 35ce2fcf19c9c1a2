#include "core/sound_preferences.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"

#include <array>
#include <cmath>

namespace quenlo {

namespace {

constexpr std::array<std::string_view, 4> kSoundNames{"silent", "soft", "crisp", "mechanical"};

[[noreturn]] void invalid()
{
    throw FormatError("invalid_sound_preferences");
}

std::optional<double> volumeOf(const Json& value)
{
    if (!value.is_number())
        return std::nullopt;
    const double volume = value.get<double>();
    if (!SoundPreferences::isValidVolume(volume))
        return std::nullopt;
    return volume;
}

std::optional<ControlSound> soundOf(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return controlSoundNamed(it->get<std::string>());
}

} // namespace

std::string_view nameOf(ControlSound value)
{
    return kSoundNames[static_cast<std::size_t>(value)];
}

std::optional<ControlSound> controlSoundNamed(std::string_view name)
{
    for (std::size_t i = 0; i < kSoundNames.size(); ++i) {
        if (kSoundNames[i] == name)
            return static_cast<ControlSound>(i);
    }
    return std::nullopt;
}

SoundPreferences::SoundPreferences(ControlSound mouse, ControlSound keyboard, double mouseVolume, double keyboardVolume)
    : mouse_(mouse), keyboard_(keyboard), mouseVolume_(mouseVolume), keyboardVolume_(keyboardVolume)
{
}

SoundPreferences SoundPreferences::copyWith(const Changes& changes) const
{
    return SoundPreferences(changes.mouse.value_or(mouse_), changes.keyboard.value_or(keyboard_),
                            changes.mouseVolume.value_or(mouseVolume_),
                            changes.keyboardVolume.value_or(keyboardVolume_));
}

bool SoundPreferences::isValidVolume(double volume)
{
    return std::isfinite(volume) && volume >= 0.0 && volume <= 1.0;
}

std::string SoundPreferences::encode() const
{
    if (!isValidVolume(mouseVolume_) || !isValidVolume(keyboardVolume_) || mouse_ == ControlSound::mechanical
        || keyboard_ == ControlSound::crisp)
        invalid();
    const bool full = mouseVolume_ == 1.0 && keyboardVolume_ == 1.0;
    Json out = Json::object();
    out["v"] = full ? 1 : 2;
    out["mouse"] = std::string(nameOf(mouse_));
    out["keyboard"] = std::string(nameOf(keyboard_));
    if (!full) {
        out["mouseVolume"] = mouseVolume_; // a double always dumps with a fraction or exponent
        out["keyboardVolume"] = keyboardVolume_;
    }
    return dumpJson(out);
}

SoundPreferences SoundPreferences::decode(std::string_view text)
{
    if (utf16Length(text) > kTextLimit)
        invalid();
    const Json value = parseJsonStrict(text);
    if (!value.is_object())
        invalid();
    const auto version = value.contains("v") && isJsonInteger(value["v"]) ? jsonInt64(value["v"]) : std::nullopt;
    if (version != 1 && version != 2)
        invalid();
    if (value.size() != (*version == 1 ? 3u : 5u))
        invalid();
    std::optional<double> mouseVolume = 1.0, keyboardVolume = 1.0;
    if (*version == 2) {
        auto m = value.find("mouseVolume");
        auto k = value.find("keyboardVolume");
        mouseVolume = m == value.end() ? std::nullopt : volumeOf(*m);
        keyboardVolume = k == value.end() ? std::nullopt : volumeOf(*k);
        if (!mouseVolume || !keyboardVolume)
            invalid();
    }
    const auto mouse = soundOf(value, "mouse");
    const auto keyboard = soundOf(value, "keyboard");
    if (!mouse || !keyboard)
        invalid();
    if (*mouse == ControlSound::mechanical || *keyboard == ControlSound::crisp)
        invalid();
    return SoundPreferences(*mouse, *keyboard, *mouseVolume, *keyboardVolume);
}

} // namespace quenlo
