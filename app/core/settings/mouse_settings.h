#pragma once
// The mouse settings of an account: pointer and scroll speed, reversed scrolling and key chords
// for the two side buttons. An immutable value; every change goes through copyWith and is checked
// again. Its text is {"v":1,"pointer","scroll","reverse"}, or version 2 with "shortcuts" when a
// side button carries a chord.
#include "core/protocol/key_chord.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

namespace quenlo {

class SessionVault;

class MouseSettings {
public:
    static constexpr double kMinSpeed = 0.25;
    static constexpr double kMaxSpeed = 3.0;
    // Longest text decode reads (UTF-16 code units).
    static constexpr std::size_t kTextLimit = 512;

    // Side-button name ("back", "forward") to chord; std::map keeps "back" before "forward",
    // the order of the text form.
    using Shortcuts = std::map<std::string, KeyChord>;

    struct Changes {
        std::optional<double> pointerSpeed{};
        std::optional<bool> reverseScroll{};
        std::optional<double> scrollSpeed{};
        std::optional<Shortcuts> shortcuts{};
    };

    // Pointer and scroll 1.0, not reversed, no shortcuts.
    MouseSettings() = default;
    // Fails with FormatError "invalid_mouse_settings": a speed not finite or outside 0.25..3, more
    // than two shortcuts, or a shortcut for anything but "back" and "forward".
    MouseSettings(double pointerSpeed, double scrollSpeed, bool reverseScroll, Shortcuts shortcuts = {});

    double pointerSpeed() const { return pointerSpeed_; }
    double scrollSpeed() const { return scrollSpeed_; }
    bool reverseScroll() const { return reverseScroll_; }
    const Shortcuts& shortcuts() const { return shortcuts_; }

    MouseSettings copyWith(const Changes& changes) const;

    std::string encode() const;
    // Fails with FormatError: "invalid_mouse_settings", a chord code, or "invalid_json".
    static MouseSettings decode(std::string_view text);

    bool operator==(const MouseSettings& other) const = default;

private:
    double pointerSpeed_ = 1.0;
    double scrollSpeed_ = 1.0;
    bool reverseScroll_ = false;
    Shortcuts shortcuts_;
};

// Reads the account's mouse settings (P.mouse.H) through the control-settings vault. Only reads:
// saving goes through the vault's apply of a whole control profile.
class MouseSettingsStore {
public:
    MouseSettingsStore(SessionVault& vault, std::string_view storagePrefix, std::string_view uid);

    // The stored settings, the defaults when nothing is stored; a record that cannot be decoded
    // and a failing read reach the caller.
    QCoro::Task<MouseSettings> load();

    const std::string& key() const { return key_; }

private:
    SessionVault* vault_;
    std::string key_;
};

} // namespace quenlo
