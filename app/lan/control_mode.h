#pragma once
// The control modes a phone session may be approved for, in their fixed order (mouse, keyboard,
// gamepad). The enumeration and its names live with the command frames; the trust code works with
// sets of modes.
#include "core/frame.h"

#include <optional>
#include <set>
#include <string_view>

namespace quenlo {

using ControlModes = std::set<ControlMode>;

inline std::optional<ControlMode> parseControlMode(std::string_view name)
{
    return controlModeFromName(name);
}

} // namespace quenlo
