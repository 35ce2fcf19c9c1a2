#pragma once
// Start at login for this copy of the program, and the clean-up of that registration.
//
// Windows: the string value "Quenlo" under the current user's
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run; the clean-up visits every profile loaded
// under HKEY_USERS (64-bit view). Linux: an XDG autostart file, autostart/quenlo.desktop in the
// user's configuration folder, whose Exec line holds the same quoted command; a file of any other
// shape is left alone as someone else's. The clean-up visits the current user, or every regular
// user when run as root.
//
// Texts cross the port as UTF-16 so that every length rule counts the units Windows counts.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenlo::platform {

// A start-up entry that cannot be read or written. The message is a short code, never a path.
class StartupRegistryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The current user's start-up entry.
class StartupRegistry {
public:
    virtual ~StartupRegistry() = default;
    // The entry's text, or nothing when there is none. A value that is not a plain text within
    // the limits, or a read the system refuses, throws StartupRegistryError.
    virtual std::optional<std::u16string> read() = 0;
    // Writes the text, or removes the entry when given nothing; removing an absent entry succeeds.
    // Throws StartupRegistryError when the system refuses.
    virtual void write(const std::optional<std::u16string>& text) = 0;
};

std::unique_ptr<StartupRegistry> openUserStartupRegistry();

// Which platform's rules the running build follows for its command and for the clean-up.
enum class StartupPlatform { Windows, Linux };
StartupPlatform nativeStartupPlatform();

// The full path of the running executable, or nothing when it cannot be had.
std::optional<std::u16string> runningExecutablePath();

// One user's value, as the clean-up reads it.
enum class RunValueStatus : int { Absent = 0, Present = 1, Malformed = 2, Error = 3 };
struct RunValueRecord {
    RunValueStatus status = RunValueStatus::Absent;
    std::u16string text; // only with Present
};

enum class StartupDeleteResult : int { Deleted = 0, NothingToDo = 1, Failure = 2 };

// The machine-wide side used by the start-up clean-up: the users whose entries can be visited,
// and per user a read and a delete that reads the value again first.
class StartupCleanupRegistry {
public:
    virtual ~StartupCleanupRegistry() = default;
    // The user names (SIDs on Windows, account names on Linux) in the order the system lists
    // them; false when the list cannot be had or holds more than 1024 names.
    virtual bool ListUserSids(std::vector<std::u16string>& names) = 0;
    virtual RunValueRecord ReadRunValue(const std::u16string& sid) = 0;
    // Deletes the user's value only when, read again now, it still equals ownCommand (compared as
    // the platform's rules say).
    virtual StartupDeleteResult DeleteRunValueIfMatches(const std::u16string& sid, const std::u16string& ownCommand) = 0;
    // Whether the system accepts the name as a user: a valid SID on Windows, an existing account on
    // Linux.
    virtual bool IsValidUser(const std::u16string& sid) = 0;
};

std::unique_ptr<StartupCleanupRegistry> openNativeStartupCleanupRegistry();

} // namespace quenlo::platform
