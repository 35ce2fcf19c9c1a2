#include "startup_cleanup.h"

#include "desktop/startup_manager.h"

#include <QChar>

#include <algorithm>
#include <optional>

namespace quenlo::host {

namespace {

constexpr std::size_t kWindowsMinPathUnits = 4;
constexpr std::size_t kWindowsMaxPathUnits = 260;
constexpr std::size_t kLinuxMaxPathUnits = 258;
constexpr std::size_t kMaxListedUsers = 1024;
constexpr std::size_t kWindowsMaxSidUnits = 184;
constexpr std::size_t kLinuxMaxUserNameUnits = 256;

bool isAsciiLetter(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

bool holdsAny(const std::u16string& text, std::u16string_view forbidden)
{
    return text.find_first_of(forbidden.data(), 0, forbidden.size()) != std::u16string::npos;
}

// This copy's own command: Windows, the quoted path when it is a drive path the Run value can hold;
// Linux, the entry's command for the path as the manager writes it (quoted by the Desktop Entry
// rules), or nothing.
std::optional<std::u16string> ownCommandFor(const std::u16string& path, platform::StartupPlatform rules)
{
    if (rules == platform::StartupPlatform::Linux) {
        if (path.size() > kLinuxMaxPathUnits)
            return std::nullopt;
        const auto command = desktop::startupCommandFor(QString::fromStdU16String(path), rules);
        if (!command)
            return std::nullopt;
        return command->toStdU16String();
    }
    static constexpr char16_t kForbidden[] = {u'"', u'\r', u'\n', u'\0'};
    if (holdsAny(path, std::u16string_view(kForbidden, 4)))
        return std::nullopt;
    if (path.size() < kWindowsMinPathUnits || path.size() > kWindowsMaxPathUnits || !isAsciiLetter(path[0])
        || path[1] != u':' || path[2] != u'\\')
        return std::nullopt;
    return u"\"" + path + u"\"";
}

bool usableUser(platform::StartupCleanupRegistry& registry, const std::u16string& name, platform::StartupPlatform rules)
{
    if (name.empty() || name.find(u'\0') != std::u16string::npos)
        return false;
    if (rules == platform::StartupPlatform::Windows) {
        // Real users only: local and domain accounts (S-1-5-21-…) and Azure AD accounts (S-1-12-1-…);
        // the system, service and default profiles and the per-user classes keys are skipped.
        if (name.size() > kWindowsMaxSidUnits)
            return false;
        if (name.rfind(u"S-1-5-21-", 0) != 0 && name.rfind(u"S-1-12-1-", 0) != 0)
            return false;
    } else if (name.size() > kLinuxMaxUserNameUnits) {
        return false;
    }
    return registry.IsValidUser(name);
}

// Windows compares paths ordinally without case (simple upper-case mapping per unit); Linux file
// names are case-sensitive, so another letter case is another copy there.
bool sameCommand(const std::u16string& a, const std::u16string& b, platform::StartupPlatform rules)
{
    if (a.size() != b.size())
        return false;
    if (rules == platform::StartupPlatform::Linux)
        return a == b;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (QChar(a[i]).toUpper() != QChar(b[i]).toUpper())
            return false;
    }
    return true;
}

} // namespace

StartupCleanupTally CleanStartupEntries(platform::StartupCleanupRegistry& registry, const std::u16string& ownPath,
                                        platform::StartupPlatform rules,
                                        const std::vector<std::u16string>& launcherCommands)
{
    StartupCleanupTally tally;
    const auto ownCommand = ownCommandFor(ownPath, rules);
    if (!ownCommand) {
        tally.failures = 1;
        return tally;
    }
    std::vector<std::u16string> ownCommands{*ownCommand};
    ownCommands.insert(ownCommands.end(), launcherCommands.begin(), launcherCommands.end());
    std::vector<std::u16string> names;
    if (!registry.ListUserSids(names) || names.size() > kMaxListedUsers) {
        tally.failures = 1;
        return tally;
    }
    for (const std::u16string& name : names) {
        if (!usableUser(registry, name, rules))
            continue;
        const platform::RunValueRecord value = registry.ReadRunValue(name);
        if (value.status == platform::RunValueStatus::Error) {
            ++tally.failures;
            continue;
        }
        const auto own = std::find_if(ownCommands.begin(), ownCommands.end(), [&](const std::u16string& command) {
            return value.status == platform::RunValueStatus::Present && sameCommand(value.text, command, rules);
        });
        if (own == ownCommands.end())
            continue; // someone else's entry, another copy's, or a damaged one: left alone
        switch (registry.DeleteRunValueIfMatches(name, *own)) {
        case platform::StartupDeleteResult::Deleted:
            ++tally.deleted;
            break;
        case platform::StartupDeleteResult::Failure:
            ++tally.failures;
            break;
        case platform::StartupDeleteResult::NothingToDo:
            break;
        }
    }
    return tally;
}

int RunStartupCleanup()
{
    const auto path = platform::runningExecutablePath();
    if (!path || path->empty())
        return 1;
    const auto rules = platform::nativeStartupPlatform();
    std::vector<std::u16string> launcherCommands;
    for (const QString& command : desktop::launcherCommandsFor(desktop::launcherFromEnvironment(), rules))
        launcherCommands.push_back(command.toStdU16String());
    const auto registry = platform::openNativeStartupCleanupRegistry();
    const StartupCleanupTally tally = CleanStartupEntries(*registry, *path, rules, launcherCommands);
    return tally.failures == 0 ? 0 : 1;
}

} // namespace quenlo::host
