#pragma once
// The start-up clean-up run by "--quenlo-cleanup-startup" (an uninstaller's step): removes this
// copy's start-at-login entry from every user the system lists, but only where the entry names
// exactly this copy. Other programs' entries, other copies' entries and damaged values are never
// touched. Runs before any window or toolkit exists.
#include "quenlo/platform/startup_registration.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quenlo::host {

struct StartupCleanupTally {
    std::uint32_t deleted = 0;
    std::uint32_t failures = 0;
};

// Visits the registry's users with the given platform's path and user-name rules. The launcher's
// commands (Linux: the commands of the launcher this run was started through, see
// desktop::launcherCommandsFor) are this copy's too.
StartupCleanupTally CleanStartupEntries(platform::StartupCleanupRegistry& registry, const std::u16string& ownPath,
                                        platform::StartupPlatform rules,
                                        const std::vector<std::u16string>& launcherCommands = {});

// The clean-up of the running executable, and of the launcher that started it, on the native
// registry: 0 when no failure was counted, else 1.
int RunStartupCleanup();

} // namespace quenlo::host
