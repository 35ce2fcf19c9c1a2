// Start at login on Linux: one XDG autostart file per user, written in one exact shape. Only a
// file of that shape counts as a command; anything else (another Exec form, Hidden=true, extra
// keys, a file the user edited) reads as a foreign entry and is never deleted by the clean-up.
#include "quenlo/platform/startup_registration.h"

#include "utf16_text.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlo::platform {

namespace {

constexpr const char* kAutostartFolder = "autostart";
constexpr const char* kEntryFileName = "quenlo.desktop";
// Far above any file this program writes; a larger file is someone else's and is not read whole.
constexpr std::size_t kMaxEntryBytes = 4096;
constexpr unsigned kMaxUsers = 1024;
// Accounts below this are system accounts (Debian's login.defs UID_MIN); nobody is skipped by name.
constexpr uid_t kFirstRegularUid = 1000;
constexpr uid_t kLastRegularUid = 59999;

constexpr const char* kEntryHead = "[Desktop Entry]\nType=Application\nName=Quenlo\nExec=";
constexpr const char* kEntryTail = "\nX-GNOME-Autostart-enabled=true\n";

std::string entryText(const std::string& command)
{
    return std::string(kEntryHead) + command + kEntryTail;
}

// The Exec value of a file in this program's exact shape, or nothing.
std::optional<std::string> commandOfEntry(const std::string& content)
{
    const std::string head = kEntryHead;
    const std::string tail = kEntryTail;
    if (content.size() < head.size() + tail.size() || content.compare(0, head.size(), head) != 0
        || content.compare(content.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    std::string command = content.substr(head.size(), content.size() - head.size() - tail.size());
    if (command.find('\n') != std::string::npos || command.find('\r') != std::string::npos
        || command.find('\0') != std::string::npos)
        return std::nullopt;
    return command;
}

// A short fingerprint of a foreign file's bytes, so a changed foreign entry reads differently.
std::string contentMark(const std::string& content)
{
    std::uint64_t hash = 1469598103934665603ull;
    for (const unsigned char c : content) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

enum class FileRead { Absent, Read, TooLarge, Failed };

FileRead readSmallFile(const std::string& path, std::string& content)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? FileRead::Absent : FileRead::Failed;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return FileRead::Failed;
    }
    content.clear();
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return FileRead::Failed;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > kMaxEntryBytes) {
            ::close(fd);
            return FileRead::TooLarge;
        }
    }
    ::close(fd);
    return FileRead::Read;
}

bool makeFolder(const std::string& path)
{
    std::string partial;
    std::size_t from = 1;
    while (true) {
        const std::size_t slash = path.find('/', from);
        partial = path.substr(0, slash);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
        from = slash + 1;
    }
}

// The configuration folder of the current user: $XDG_CONFIG_HOME when it is an absolute path,
// else ~/.config.
std::optional<std::string> currentUserConfigFolder()
{
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return std::string(xdg);
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::string(home) + "/.config";
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return std::string(pw->pw_dir) + "/.config";
    return std::nullopt;
}

std::string currentUserName()
{
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name)
        return pw->pw_name;
    return {};
}

class XdgStartupRegistry final : public StartupRegistry {
public:
    std::optional<std::u16string> read() override
    {
        const std::string path = entryPath();
        std::string content;
        switch (readSmallFile(path, content)) {
        case FileRead::Absent:
            return std::nullopt;
        case FileRead::Failed:
            throw StartupRegistryError("startup_entry_unreadable");
        case FileRead::TooLarge:
            return u"foreign autostart entry (large)";
        case FileRead::Read:
            break;
        }
        if (const auto command = commandOfEntry(content)) {
            if (auto text = fromUtf8(*command))
                return text;
        }
        const auto mark = fromUtf8("foreign autostart entry " + contentMark(content));
        return *mark;
    }

    void write(const std::optional<std::u16string>& text) override
    {
        const std::string path = entryPath();
        if (!text) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                throw StartupRegistryError("startup_entry_delete_failed");
            return;
        }
        if (text->find(u'\0') != std::u16string::npos || text->find(u'\n') != std::u16string::npos
            || text->find(u'\r') != std::u16string::npos)
            throw StartupRegistryError("startup_entry_invalid");
        const std::string folder = path.substr(0, path.rfind('/'));
        if (!makeFolder(folder))
            throw StartupRegistryError("startup_entry_write_failed");
        // A temporary file moved over the entry, so a reader never sees half a file.
        const std::string temporary = path + ".tmp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            throw StartupRegistryError("startup_entry_write_failed");
        const std::string content = entryText(toUtf8(*text));
        std::size_t written = 0;
        bool ok = true;
        while (written < content.size()) {
            const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        ok = ::fsync(fd) == 0 && ok;
        ok = ::close(fd) == 0 && ok;
        if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
            ::unlink(temporary.c_str());
            throw StartupRegistryError("startup_entry_write_failed");
        }
    }

private:
    static std::string entryPath()
    {
        const auto folder = currentUserConfigFolder();
        if (!folder)
            throw StartupRegistryError("startup_entry_unreadable");
        return *folder + "/" + kAutostartFolder + "/" + kEntryFileName;
    }
};

class XdgStartupCleanupRegistry final : public StartupCleanupRegistry {
public:
    bool ListUserSids(std::vector<std::u16string>& names) override
    {
        names.clear();
        const std::string self = currentUserName();
        if (self.empty())
            return false;
        names.push_back(*fromUtf8(self));
        if (::geteuid() != 0)
            return true;
        ::setpwent();
        while (const passwd* pw = ::getpwent()) {
            if (pw->pw_uid < kFirstRegularUid || pw->pw_uid > kLastRegularUid || self == pw->pw_name)
                continue;
            const auto name = fromUtf8(pw->pw_name);
            if (!name)
                continue;
            if (names.size() >= kMaxUsers) {
                ::endpwent();
                return false;
            }
            names.push_back(*name);
        }
        ::endpwent();
        return true;
    }

    RunValueRecord ReadRunValue(const std::u16string& sid) override
    {
        const auto path = entryPathOf(sid);
        if (!path)
            return {RunValueStatus::Error, {}};
        std::string content;
        switch (readSmallFile(*path, content)) {
        case FileRead::Absent:
            return {RunValueStatus::Absent, {}};
        case FileRead::Failed:
            return {RunValueStatus::Error, {}};
        case FileRead::TooLarge:
            return {RunValueStatus::Malformed, {}};
        case FileRead::Read:
            break;
        }
        const auto command = commandOfEntry(content);
        if (!command)
            return {RunValueStatus::Malformed, {}};
        auto text = fromUtf8(*command);
        if (!text)
            return {RunValueStatus::Malformed, {}};
        return {RunValueStatus::Present, std::move(*text)};
    }

    StartupDeleteResult DeleteRunValueIfMatches(const std::u16string& sid, const std::u16string& ownCommand) override
    {
        // Read again just before deleting: a file that changed since the first read stays.
        const RunValueRecord now = ReadRunValue(sid);
        if (now.status == RunValueStatus::Error)
            return StartupDeleteResult::Failure;
        if (now.status != RunValueStatus::Present || now.text != ownCommand)
            return StartupDeleteResult::NothingToDo;
        const auto path = entryPathOf(sid);
        if (!path)
            return StartupDeleteResult::Failure;
        if (::unlink(path->c_str()) == 0)
            return StartupDeleteResult::Deleted;
        return errno == ENOENT ? StartupDeleteResult::NothingToDo : StartupDeleteResult::Failure;
    }

    bool IsValidUser(const std::u16string& sid) override { return lookUp(sid) != nullptr; }

private:
    static const passwd* lookUp(const std::u16string& sid)
    {
        const std::string name = toUtf8(sid);
        if (name.empty() || name.find('/') != std::string::npos)
            return nullptr;
        return ::getpwnam(name.c_str());
    }

    static std::optional<std::string> entryPathOf(const std::u16string& sid)
    {
        const std::string name = toUtf8(sid);
        std::optional<std::string> folder;
        if (name == currentUserName()) {
            folder = currentUserConfigFolder();
        } else if (const passwd* pw = lookUp(sid); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
            folder = std::string(pw->pw_dir) + "/.config";
        }
        if (!folder)
            return std::nullopt;
        return *folder + "/" + kAutostartFolder + "/" + kEntryFileName;
    }
};

} // namespace

std::unique_ptr<StartupRegistry> openUserStartupRegistry()
{
    return std::make_unique<XdgStartupRegistry>();
}

StartupPlatform nativeStartupPlatform()
{
    return StartupPlatform::Linux;
}

std::optional<std::u16string> runningExecutablePath()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer)
        return std::nullopt;
    return fromUtf8(std::string(buffer, static_cast<std::size_t>(n)));
}

std::unique_ptr<StartupCleanupRegistry> openNativeStartupCleanupRegistry()
{
    return std::make_unique<XdgStartupCleanupRegistry>();
}

} // namespace quenlo::platform
