#pragma once
// The game-controller preferences of an account: the on-screen controller's look and legend, dead
// zone, stick sensitivity and inversion, vibration, button remapping and chords typed by buttons.
// An immutable value. Its text carries a version from 1 to 7: the lowest version that holds every
// field differing from its default, with the fields of that version and all lower ones.
#include "core/settings/control_choices.h"
#include "core/protocol/key_chord.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

namespace quenlo {

class SessionVault;

class GamepadPreferences {
public:
    static constexpr double kMaxDeadZone = 0.4;
    static constexpr double kMinSensitivity = 0.5;
    static constexpr double kMaxSensitivity = 2.5;
    static constexpr double kMinFeedbackStrength = 0.1;
    static constexpr double kMaxFeedbackStrength = 1.0;
    // Longest text decode reads (UTF-16 code units).
    static constexpr std::size_t kTextLimit = 2048;
    static constexpr int kLatestVersion = 7;

    // A remapped button acts as another button, or as nothing (disabled). Only remapped buttons
    // have entries; std::map keeps PadButton order, the order of the text form.
    using ButtonMapping = std::map<PadButton, std::optional<PadButton>>;
    using KeyboardMapping = std::map<PadButton, KeyChord>;

    // Every field with its default; the constructor's named arguments.
    struct Fields {
        PadSkin skin = PadSkin::letters;
        PadLegend legend = PadLegend::automatic;
        double deadZone = 0.12;
        double sensitivity = 1.0;
        bool invertLeftY = false;
        bool invertRightY = false;
        bool touchFeedback = false;
        bool gameFeedback = false;
        double feedbackStrength = 0.5;
        ButtonMapping buttonMapping{};
        KeyboardMapping keyboardMapping{};
    };

    struct Changes {
        std::optional<PadSkin> skin{};
        std::optional<PadLegend> legend{};
        std::optional<double> deadZone{};
        std::optional<double> sensitivity{};
        std::optional<bool> invertLeftY{};
        std::optional<bool> invertRightY{};
        std::optional<bool> touchFeedback{};
        std::optional<bool> gameFeedback{};
        std::optional<double> feedbackStrength{};
        std::optional<ButtonMapping> buttonMapping{};
        std::optional<KeyboardMapping> keyboardMapping{};
    };

    GamepadPreferences() = default;
    // Fails with FormatError "invalid_gamepad_preferences" when the dead zone (0..0.4), the
    // sensitivity (0.5..2.5) or the feedback strength (0.1..1) is out of range or not finite.
    // The maps are taken as they are: decode and the editors screen their contents.
    explicit GamepadPreferences(Fields fields);

    PadSkin skin() const { return f_.skin; }
    PadLegend legend() const { return f_.legend; }
    double deadZone() const { return f_.deadZone; }
    double sensitivity() const { return f_.sensitivity; }
    bool invertLeftY() const { return f_.invertLeftY; }
    bool invertRightY() const { return f_.invertRightY; }
    bool touchFeedback() const { return f_.touchFeedback; }
    bool gameFeedback() const { return f_.gameFeedback; }
    double feedbackStrength() const { return f_.feedbackStrength; }
    const ButtonMapping& buttonMapping() const { return f_.buttonMapping; }
    const KeyboardMapping& keyboardMapping() const { return f_.keyboardMapping; }
    const Fields& fields() const { return f_; }

    GamepadPreferences copyWith(const Changes& changes) const;

    // The version encode writes for these preferences (1 to 7).
    int version() const;
    std::string encode() const;
    // Fails with FormatError: "invalid_gamepad_preferences", "invalid_gamepad_mapping",
    // "invalid_gamepad_shortcuts", a chord code, or "invalid_json".
    static GamepadPreferences decode(std::string_view text);

    bool operator==(const GamepadPreferences& other) const
    {
        const Fields& a = f_;
        const Fields& b = other.f_;
        return a.skin == b.skin && a.legend == b.legend && a.deadZone == b.deadZone && a.sensitivity == b.sensitivity
            && a.invertLeftY == b.invertLeftY && a.invertRightY == b.invertRightY
            && a.touchFeedback == b.touchFeedback && a.gameFeedback == b.gameFeedback
            && a.feedbackStrength == b.feedbackStrength && a.buttonMapping == b.buttonMapping
            && a.keyboardMapping == b.keyboardMapping;
    }

private:
    Fields f_;
};

// Reads the account's game-controller preferences (P.gamepad.H) through the control-settings
// vault. Only reads: saving goes through the vault's apply of a whole control profile.
class GamepadPreferencesStore {
public:
    GamepadPreferencesStore(SessionVault& vault, std::string_view storagePrefix, std::string_view uid);

    // The stored preferences, the defaults when nothing is stored; a record that cannot be
    // decoded and a failing read reach the caller.
    QCoro::Task<GamepadPreferences> load();

    const std::string& key() const { return key_; }

private:
    SessionVault* vault_;
    std::string key_;
};

} // namespace quenlo
