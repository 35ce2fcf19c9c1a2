// The Linux file calls of the safe target and the bounded source. Folders are pinned by O_PATH
// descriptors opened one component at a time from "/" without following links; the part file and
// its publish work relative to those descriptors only, so a folder renamed or swapped for a link
// after its check cannot redirect a write or the final rename. Linux cannot forbid renaming a
// pinned folder (Windows can, by denying delete sharing): the file then lands in the folder that
// was checked, wherever it now hangs.
#include "quenlo/platform/file_system_linux.h"

#include "utf16_text.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace quenlo::platform {

namespace {

// Volumes a received file may not be written to: network shares, optical media and memory-backed
// file systems (the Linux counterparts of the remote, CD-ROM and RAM-disk drive types).
constexpr std::array<unsigned long, 16> kRefusedVolumes{
    0x6969UL,     // NFS
    0x517BUL,     // SMB
    0xFF534D42UL, // CIFS
    0xFE534D42UL, // SMB2
    0x01021997UL, // 9P (V9FS)
    0x5346414FUL, // AFS (OpenAFS)
    0x6B414653UL, // kAFS
    0x00C36400UL, // CEPH
    0x73757245UL, // CODA
    0x564CUL,     // NCP
    0x9660UL,     // ISO 9660
    0x15013346UL, // UDF
    0x01021994UL, // tmpfs
    0x858458F6UL, // ramfs
    0x42494E4DUL, // binfmt_misc (never a folder for files)
    0x62656572UL, // sysfs
};

constexpr int kTemporaryNameAttempts = 16;

[[noreturn]] void fail(const char* code)
{
    throw FileSystemError(code);
}

std::string utf8(const std::u16string& text)
{
    return toUtf8(text);
}

bool hasNul(const std::u16string& text)
{
    return text.find(u'\0') != std::u16string::npos;
}

int fd(const PinnedFolder& folder)
{
    return static_cast<int>(folder.handle);
}

int fd(FileHandle file)
{
    return static_cast<int>(file.handle);
}

std::int64_t nanos(const timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

int systemRenameNoReplace(int fromFd, const char* fromName, int toFd, const char* toName)
{
    return static_cast<int>(::syscall(SYS_renameat2, fromFd, fromName, toFd, toName, RENAME_NOREPLACE));
}

class LinuxFileSystem final : public FileSystemPort {
public:
    explicit LinuxFileSystem(LinuxFileSystemOptions options) : options_(std::move(options))
    {
        if (!options_.renameNoReplace)
            options_.renameNoReplace = systemRenameNoReplace;
    }

    std::u16string resolveFolder(const std::u16string& path) override
    {
        if (path.empty() || hasNul(path))
            fail("directory_pin_failed");
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(utf8(path).c_str(), nullptr), &std::free);
        if (!resolved)
            fail("directory_pin_failed");
        auto text = fromUtf8(resolved.get());
        if (!text)
            fail("directory_pin_failed");
        return *text;
    }

    std::size_t rootLength(const std::u16string& path) const override
    {
        return !path.empty() && path.front() == u'/' ? 1 : 0;
    }

    char16_t separator() const override { return u'/'; }

    bool componentAllowed(const std::u16string& name) const override { return !name.empty() && !hasNul(name); }

    bool localVolume(const std::u16string& resolvedPath) override
    {
        struct statfs info {};
        if (hasNul(resolvedPath) || ::statfs(utf8(resolvedPath).c_str(), &info) != 0)
            return false;
        const auto type = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFUL;
        for (unsigned long refused : kRefusedVolumes) {
            if (type == refused)
                return false;
        }
        return true;
    }

    PinnedFolder pinRoot(const std::u16string& root) override
    {
        if (root != u"/")
            fail("directory_pin_failed");
        return pin(AT_FDCWD, "/", root);
    }

    PinnedFolder pinChild(const PinnedFolder& parent, const std::u16string& name) override
    {
        if (!componentAllowed(name) || name.find(u'/') != std::u16string::npos)
            fail("directory_pin_failed");
        std::u16string path = parent.path;
        if (path.empty() || path.back() != u'/')
            path += u'/';
        path += name;
        return pin(fd(parent), utf8(name).c_str(), std::move(path));
    }

    void closeFolder(const PinnedFolder& folder) override
    {
        // Linux releases the descriptor whatever close() answers; closing it again could close
        // someone else's, so a close is never retried.
        ::close(fd(folder));
    }

    std::u16string makeTemporaryFolder(const PinnedFolder& parent, const std::u16string& prefix) override
    {
        static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
        for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
            std::array<unsigned char, 12> random{};
            if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
                fail("temporary_folder_failed");
            std::u16string name = prefix;
            for (unsigned char b : random)
                name += static_cast<char16_t>(kAlphabet[b & 31]);
            if (::mkdirat(fd(parent), utf8(name).c_str(), 0700) == 0)
                return name;
            if (errno != EEXIST)
                fail("temporary_folder_failed");
        }
        fail("temporary_folder_failed");
    }

    void removeFolder(const PinnedFolder& parent, const std::u16string& name) override
    {
        if (::unlinkat(fd(parent), utf8(name).c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            fail("temporary_folder_cleanup_failed");
    }

    bool entryExists(const PinnedFolder& folder, const std::u16string& name) override
    {
        struct stat info {};
        if (::fstatat(fd(folder), utf8(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            return true;
        // Only a plain "no such entry" proves the name free.
        return errno != ENOENT;
    }

    FileHandle createOwnedFile(const PinnedFolder& folder, const std::u16string& name) override
    {
        if (!componentAllowed(name))
            fail("file_create_failed");
        const int file = ::openat(fd(folder), utf8(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  0600);
        if (file < 0)
            fail("file_create_failed");
        return FileHandle{file};
    }

    void writeOwnedFile(FileHandle file, const char* bytes, std::size_t length) override
    {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = ::write(fd(file), bytes + done, length - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail("file_write_failed");
            done += static_cast<std::size_t>(n);
        }
    }

    void flushOwnedFile(FileHandle file) override
    {
        if (::fsync(fd(file)) != 0)
            fail("file_flush_failed");
    }

    void publishOwnedFile(FileHandle file, const PinnedFolder& from, const std::u16string& partName,
                          const PinnedFolder& to, const std::u16string& finalName) override
    {
        if (!componentAllowed(finalName) || finalName.find(u'/') != std::u16string::npos)
            fail("file_publish_failed");
        if (!sameFile(file, from, partName))
            fail("file_publish_failed");
        const std::string part = utf8(partName);
        const std::string final = utf8(finalName);
        if (options_.renameNoReplace(fd(from), part.c_str(), fd(to), final.c_str()) != 0) {
            if (errno != EINVAL && errno != ENOSYS)
                fail("file_publish_failed");
            // No RENAME_NOREPLACE on this file system: a hard link never replaces either.
            if (::linkat(fd(from), part.c_str(), fd(to), final.c_str(), 0) != 0)
                fail("file_publish_failed");
            if (::unlinkat(fd(from), part.c_str(), 0) != 0) {
                // Two names for one file would leave the part behind as published data: undo.
                ::unlinkat(fd(to), final.c_str(), 0);
                fail("file_publish_failed");
            }
        }
        // The new name is in place; make it durable. A failing folder flush cannot take the name
        // back, so it does not turn a publish into a failure.
        const int dir = ::openat(fd(to), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }

    void deleteOwnedFile(FileHandle file, const PinnedFolder& folder, const std::u16string& name) override
    {
        struct stat named {};
        const std::string entry = utf8(name);
        if (::fstatat(fd(folder), entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return;
            fail("file_delete_pending");
        }
        struct stat opened {};
        if (::fstat(fd(file), &opened) != 0)
            fail("file_delete_pending");
        // Only this file's own name is removed, never whatever else now carries it.
        if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
            return;
        if (::unlinkat(fd(folder), entry.c_str(), 0) != 0 && errno != ENOENT)
            fail("file_delete_pending");
    }

    void closeOwnedFile(FileHandle file) override { ::close(fd(file)); }

    bool regularFile(const std::u16string& path) override
    {
        struct stat info {};
        return !path.empty() && !hasNul(path) && ::stat(utf8(path).c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }

    FileHandle openForReading(const std::u16string& path) override
    {
        if (path.empty() || hasNul(path))
            fail("file_open_failed");
        // Non-blocking so that a path swapped for a pipe between the check and the open cannot
        // hang the open; the caller checks the opened file's type again.
        const int file = ::open(utf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (file < 0)
            fail("file_open_failed");
        const int flags = ::fcntl(file, F_GETFL);
        if (flags >= 0)
            ::fcntl(file, F_SETFL, flags & ~O_NONBLOCK);
        return FileHandle{file};
    }

    FileStamp stamp(FileHandle file) override
    {
        struct stat info {};
        if (::fstat(fd(file), &info) != 0)
            fail("file_info_failed");
        FileStamp out;
        out.regular = S_ISREG(info.st_mode);
        out.size = info.st_size < 0 ? 0 : static_cast<std::uint64_t>(info.st_size);
        out.lastWriteNanos = nanos(info.st_mtim);
        out.changeNanos = nanos(info.st_ctim);
        return out;
    }

    std::size_t readFile(FileHandle file, char* buffer, std::size_t capacity) override
    {
        for (;;) {
            const ssize_t n = ::read(fd(file), buffer, capacity);
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno != EINTR)
                fail("file_read_failed");
        }
    }

    void closeFile(FileHandle file) override { ::close(fd(file)); }

private:
    static PinnedFolder pin(int parent, const char* name, std::u16string path)
    {
        const int handle = ::openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (handle < 0)
            fail("directory_pin_failed");
        struct stat info {};
        if (::fstat(handle, &info) != 0) {
            ::close(handle);
            fail("directory_info_failed");
        }
        // O_NOFOLLOW on an O_PATH open gives the link itself: a link (or anything that is not a
        // folder) met on the walk is refused.
        if (!S_ISDIR(info.st_mode)) {
            ::close(handle);
            fail("directory_reparse_rejected");
        }
        return PinnedFolder{handle, std::move(path)};
    }

    static bool sameFile(FileHandle file, const PinnedFolder& folder, const std::u16string& name)
    {
        struct stat named {};
        struct stat opened {};
        return ::fstatat(fd(folder), toUtf8(name).c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0
            && ::fstat(fd(file), &opened) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
    }

    LinuxFileSystemOptions options_;
};

} // namespace

std::shared_ptr<FileSystemPort> linuxFileSystem(LinuxFileSystemOptions options)
{
    return std::make_shared<LinuxFileSystem>(std::move(options));
}

std::shared_ptr<FileSystemPort> nativeFileSystem()
{
    static const std::shared_ptr<FileSystemPort> instance = linuxFileSystem();
    return instance;
}

} // namespace quenlo::platform
