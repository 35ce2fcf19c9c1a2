#pragma once
// The control modes a phone session may be approved for, in their fixed order (mouse, keyboard,
// gamepad). On the wire a mode is its name; a set of modes travels as a JSON list of names.
#include <optional>
#include <set>
#include <string_view>

namespace quenlo {

enum class ControlMode { mouse, keyboard, gamepad };

using ControlModes = std::set<ControlMode>;

constexpr std::string_view controlModeName(ControlMode mode)
{
    switch (mode) {
    case ControlMode::mouse:
        return "mouse";
    case ControlMode::keyboard:
        return "keyboard";
    case ControlMode::gamepad:
        return "gamepad";
    }
    return "mouse";
}

constexpr std::optional<ControlMode> parseControlMode(std::string_view name)
{
    if (name == "mouse")
        return ControlMode::mouse;
    if (name == "keyboard")
        return ControlMode::keyboard;
    if (name == "gamepad")
        return ControlMode::gamepad;
    return std::nullopt;
}

} // namespace quenlo
