#pragma once
// Control profiles: named, complete sets of control settings (mouse, keyboard layout and
// appearance, sounds, game controller), and the revisioned collection of up to 20 of them that an
// account keeps. Both are immutable values checked on construction.
#include "core/settings/control_choices.h"
#include "core/settings/gamepad_preferences.h"
#include "core/json.h"
#include "core/settings/mouse_settings.h"
#include "core/settings/sound_preferences.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo {

class ControlProfile {
public:
    static constexpr std::size_t kIdLength = 32;
    static constexpr std::size_t kMaxNameLength = 32; // UTF-16 code units

    // The name is trimmed of white space at both ends. Fails with FormatError
    // "invalid_control_profile" when the id is not 32 lower-case hexadecimal characters or the
    // trimmed name is empty, longer than 32 UTF-16 code units, not UTF-8 or holds a control
    // character (U+0000..U+001F, U+007F); sounds that do not survive their own codec fail with
    // its code.
    ControlProfile(std::string id, std::string_view name, MouseSettings mouse, TextKeyboardLayout layout,
                   KeyboardAppearance appearance, SoundPreferences sounds, GamepadPreferences gamepad);

    const std::string& id() const { return id_; }
    const std::string& name() const { return name_; }
    const MouseSettings& mouse() const { return mouse_; }
    TextKeyboardLayout layout() const { return layout_; }
    KeyboardAppearance appearance() const { return appearance_; }
    const SoundPreferences& sounds() const { return sounds_; }
    const GamepadPreferences& gamepad() const { return gamepad_; }

    // {"id","name","mouse","layout","appearance","sounds","gamepad"}, the nested records as objects.
    Json toJson() const;
    // Exactly such an object. Fails with "invalid_control_profile" or the nested records' codes.
    static ControlProfile fromJson(const Json& value);

    // The name lower-cased by the Unicode default mapping, the same in every locale: two profiles
    // of one collection never share it.
    static std::string foldedName(std::string_view name);

    bool operator==(const ControlProfile& other) const = default;

private:
    std::string id_;
    std::string name_;
    MouseSettings mouse_;
    TextKeyboardLayout layout_;
    KeyboardAppearance appearance_;
    SoundPreferences sounds_;
    GamepadPreferences gamepad_;
};

class ControlProfileCollection {
public:
    static constexpr std::size_t kMaxProfiles = 20;
    // Longest text decode reads (UTF-16 code units).
    static constexpr std::size_t kTextLimit = 65536;

    ControlProfileCollection() = default;
    // Fails with FormatError "invalid_control_profiles": a negative revision, more than 20
    // profiles, two equal ids, or two names equal after lower-casing.
    explicit ControlProfileCollection(std::vector<ControlProfile> profiles, std::int64_t revision = 0);

    std::int64_t revision() const { return revision_; }
    const std::vector<ControlProfile>& profiles() const { return profiles_; }

    // {"v":1,"revision":n,"profiles":[...]}
    std::string encode() const;
    // Fails with "invalid_control_profiles" (also for a revision that does not fit a signed 64-bit
    // integer), the profiles' own codes, or "invalid_json".
    static ControlProfileCollection decode(std::string_view text);

    bool operator==(const ControlProfileCollection& other) const = default;

private:
    std::vector<ControlProfile> profiles_;
    std::int64_t revision_ = 0;
};

} // namespace quenlo
