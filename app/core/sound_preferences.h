#pragma once
// The control sounds a profile carries: one click sound for the phone's mouse controls and one
// for its keyboard, each with a volume from 0 to 1, and their exact text form
// {"v":1|2,"mouse","keyboard"[,"mouseVolume","keyboardVolume"]} (volumes only when either is not 1).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo {

enum class ControlSound { silent, soft, crisp, mechanical };

std::string_view nameOf(ControlSound value);
std::optional<ControlSound> controlSoundNamed(std::string_view name);

// A plain value: construction and copyWith check nothing; encode refuses what cannot be stored
// (a volume outside 0..1 or not finite, a mechanical mouse, a crisp keyboard) with FormatError
// "invalid_sound_preferences".
class SoundPreferences {
public:
    // Longest text decode reads (UTF-16 code units).
    static constexpr std::size_t kTextLimit = 256;

    struct Changes {
        std::optional<ControlSound> mouse{};
        std::optional<ControlSound> keyboard{};
        std::optional<double> mouseVolume{};
        std::optional<double> keyboardVolume{};
    };

    // Silent for both, full volume: what a workspace starts with.
    SoundPreferences() = default;
    SoundPreferences(ControlSound mouse, ControlSound keyboard, double mouseVolume = 1.0, double keyboardVolume = 1.0);

    ControlSound mouse() const { return mouse_; }
    ControlSound keyboard() const { return keyboard_; }
    double mouseVolume() const { return mouseVolume_; }
    double keyboardVolume() const { return keyboardVolume_; }

    SoundPreferences copyWith(const Changes& changes) const;

    // Version 1 when both volumes are exactly 1, else version 2; volumes as the shortest text
    // that reads back to the same double, always with a fraction or exponent.
    std::string encode() const;
    // Fails with FormatError "invalid_sound_preferences" ("invalid_json" for text that is not JSON).
    static SoundPreferences decode(std::string_view text);

    // A finite number from 0 to 1.
    static bool isValidVolume(double volume);

    bool operator==(const SoundPreferences& other) const = default;

private:
    ControlSound mouse_ = ControlSound::silent;
    ControlSound keyboard_ = ControlSound::silent;
    double mouseVolume_ = 1.0;
    double keyboardVolume_ = 1.0;
};

} // namespace quenlo
