#pragma once
// The control modes come from the command-frame vocabulary (core/protocol/frame.h); the trust code keeps
// sets of them (grants, trust statuses, leases).
#include "core/protocol/frame.h"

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
