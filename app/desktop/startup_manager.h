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
// path cannot be used. Windows: a double quote, the path, a double quote. Linux: the path as one
// quoted Exec argument (desktopExecQuoted); a path with a percent sign is refused (GLib's
// autostart would drop the entry), as are relative paths and line breaks.
std::optional<QString> startupCommandFor(const QString& executablePath, platform::StartupPlatform rules);

// One argument of a desktop entry's Exec value as the file holds it: quoted, '"', '`', '$' and
// '\' escaped inside the quotes, then the value's backslashes escaped again (a string value).
QString desktopExecQuoted(const QString& argument);

// The launcher that started this run (scripts/run), as it says in the environment: its path
// (QUENLO_LAUNCHER) and its own options (QUENLO_LAUNCHER_OPTIONS: empty or "--no-dev-services").
// A start at login through it gets what this run got: the development services with their data,
// the run-time folder, the bus and the store's key as the launcher sets them, from the build that
// is there (its login mode installs and builds nothing).
struct StartupLauncher {
    QString path;
    QString options;
};
std::optional<StartupLauncher> launcherFromEnvironment();

// The command a start at login runs. On Linux, with a launcher that is an absolute path naming an
// executable regular file: its quoted path, "--login-start", then "--no-dev-services" when its
// options hold it (once or more). Such a launcher whose path an entry cannot carry or whose
// options hold anything else gives nothing: the bare executable would start another program.
// Without such a launcher, and always on Windows, startupCommandFor(executablePath).
std::optional<QString> loginCommandFor(const QString& executablePath, const std::optional<StartupLauncher>& launcher,
                                       platform::StartupPlatform rules);

// Every command that starts this copy through the launcher (with and without its option, with
// the login mode and in the form written before it), which the clean-up counts as this copy's;
// none when there is no launcher entry to write on Linux.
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
