#pragma once
// Start at login for this copy of the program. Every operation reads the system's entry again
// (nothing is cached), says whether it names this very copy, another copy or nothing, and writes
// or deletes it only when the caller's snapshot still matches what is there. A foreign entry is
// never deleted and only overwritten when the user confirmed replacing it.
#include "core/errors.h"
#include "core/serial_queue.h"

#include "quenlo/platform/startup_registration.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace quenlo::desktop {

// The value or the executable path is unusable, or the system refused.
class StartupFailure : public QuenloError {
public:
    StartupFailure() : QuenloError("startup_failure") {}
};

// The entry is not what the caller saw, or belongs to something else.
class StartupConflict : public QuenloError {
public:
    StartupConflict() : QuenloError("startup_conflict") {}
};

class StartupManager;

struct StartupSnapshot {
    const StartupManager* manager = nullptr;
    std::uint64_t managerId = 0;
    std::optional<QString> value;
    bool enabled = false;
    bool foreign = false;
};

// This copy's command for an executable path under the platform's rules, or nothing when the
// path cannot be used: a double quote, the path, a double quote.
std::optional<QString> startupCommandFor(const QString& executablePath, platform::StartupPlatform rules);

// The launcher that started this run (scripts/run), as it says in the environment: its path
// (QUENLO_LAUNCHER) and its own option (QUENLO_LAUNCHER_OPTIONS: empty or "--no-dev-services").
// A start at login through it gets what this run got: the development services with their data,
// the run-time folder, the bus and the store's key as the launcher sets them.
struct StartupLauncher {
    QString path;
    QString options;
};
std::optional<StartupLauncher> launcherFromEnvironment();

// The command a start at login runs. On Linux, with a usable launcher, the launcher's: its quoted
// path, then its option. Usable: the path passes the executable path's rules and names an
// executable regular file, the option is empty or "--no-dev-services". Otherwise, and always on
// Windows, startupCommandFor(executablePath).
std::optional<QString> loginCommandFor(const QString& executablePath, const std::optional<StartupLauncher>& launcher,
                                       platform::StartupPlatform rules);

// Every command that starts this copy through the launcher (with and without its option), which
// the clean-up counts as this copy's; none when the launcher is not usable on Linux.
std::vector<QString> launcherCommandsFor(const std::optional<StartupLauncher>& launcher, platform::StartupPlatform rules);

class StartupManager {
public:
    using ExistsCheck = std::function<bool(const QString& path)>;

    // The running executable, and the launcher that started it, on the native entry.
    StartupManager();
    StartupManager(std::shared_ptr<platform::StartupRegistry> registry, QString executablePath,
                   platform::StartupPlatform rules, ExistsCheck exists = {},
                   std::optional<StartupLauncher> launcher = std::nullopt);

    // Not serialised: may run beside a setEnabled.
    QCoro::Task<StartupSnapshot> read();
    // Serialised on the manager: each change checks the entry it finds against the snapshot.
    QCoro::Task<StartupSnapshot> setEnabled(StartupSnapshot snapshot, bool enabled, bool replace);

    const QString& executablePath() const { return executablePath_; }

private:
    QString command() const;
    StartupSnapshot readNow() const;
    QCoro::Task<StartupSnapshot> change(StartupSnapshot snapshot, bool enabled, bool replace);

    std::shared_ptr<platform::StartupRegistry> registry_;
    QString executablePath_;
    platform::StartupPlatform rules_;
    ExistsCheck exists_;
    std::optional<StartupLauncher> launcher_;
    std::uint64_t id_;
    SerialQueue chain_;
};

} // namespace quenlo::desktop
