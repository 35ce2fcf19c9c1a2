#pragma once
// The click sounds a control profile plays for the phone's mouse and keyboard controls, with a
// volume each, and their versioned JSON text. The record is a plain value: construction and
// copyWith check nothing; encode refuses what decode would refuse.
#include <optional>
#include <string>
#include <string_view>

namespace quenlo {

// Stored by name; the order is the order of the names.
enum class ControlSound { silent, soft, crisp, mechanical };

std::string_view controlSoundName(ControlSound sound);
std::optional<ControlSound> controlSoundFromName(std::string_view name);

// A number, finite, 0 to 1 inclusive.
bool isValidSoundVolume(double volume);

class SoundPreferences {
public:
    // Longest text decode reads (characters).
    static constexpr std::size_t kMaxTextLength = 256;

    // Both sounds silent, both volumes 1.0: what a workspace starts with.
    SoundPreferences() = default;
    SoundPreferences(ControlSound mouse, ControlSound keyboard, double mouseVolume = 1.0, double keyboardVolume = 1.0)
        : mouse_(mouse), keyboard_(keyboard), mouseVolume_(mouseVolume), keyboardVolume_(keyboardVolume)
    {
    }

    ControlSound mouse() const { return mouse_; }
    ControlSound keyboard() const { return keyboard_; }
    double mouseVolume() const { return mouseVolume_; }
    double keyboardVolume() const { return keyboardVolume_; }

    SoundPreferences copyWith(std::optional<ControlSound> mouse = std::nullopt,
                              std::optional<ControlSound> keyboard = std::nullopt,
                              std::optional<double> mouseVolume = std::nullopt,
                              std::optional<double> keyboardVolume = std::nullopt) const;

    // {"v":1,"mouse":..,"keyboard":..} when both volumes are exactly 1, else version 2 with
    // "mouseVolume" and "keyboardVolume". Throws FormatError "invalid_sound_preferences" for an
    // invalid volume, a mechanical mouse sound or a crisp keyboard sound.
    std::string encode() const;
    // Throws FormatError "invalid_sound_preferences", or the JSON parser's "invalid_json".
    static SoundPreferences decode(std::string_view text);

    bool operator==(const SoundPreferences& other) const = default;

private:
    ControlSound mouse_ = ControlSound::silent;
    ControlSound keyboard_ = ControlSound::silent;
    double mouseVolume_ = 1.0;
    double keyboardVolume_ = 1.0;
};

// A volume as the records write it: the shortest decimal text that reads back to the same
// double, always with a fraction or an exponent ("0.5", "0.35", "1.0", "0.0", "1e-7").
std::string formatSoundVolume(double volume);

} // namespace quenlo
