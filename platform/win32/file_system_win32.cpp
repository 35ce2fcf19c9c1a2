// The Windows file calls of the safe target and the bounded source, straight to kernel32. Folders
// are pinned with read-attributes handles that share read and write but not delete, so no pinned
// folder can be renamed, moved or removed while the lease holds it; reparse points are opened as
// themselves, and those that stand for another name (symbolic links, junctions, mount points) are
// refused. Other reparse folders (a sync client's cloud placeholders, deduplicated or container
// folders) hold their own contents under their own name and are pinned like any folder. The part file is opened exclusively with delete access, renamed by handle
// without replacing and deleted on close while unpublished.
#include "quenlo/platform/file_system.h"
#include "quenlo/platform/windows_reparse.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

namespace quenlo::platform {

namespace {

constexpr DWORD kReadAttributes = 0x80;                  // FILE_READ_ATTRIBUTES
constexpr DWORD kShareReadWrite = 0x3;                   // FILE_SHARE_READ | FILE_SHARE_WRITE
constexpr DWORD kOpenExisting = 3;                       // OPEN_EXISTING
constexpr DWORD kCreateNew = 1;                          // CREATE_NEW
constexpr DWORD kPinFlags = 0x2200000;                   // BACKUP_SEMANTICS | OPEN_REPARSE_POINT
constexpr DWORD kOwnedAccess = 0x40010000;               // GENERIC_WRITE | DELETE
constexpr DWORD kOwnedFlags = 0x200080;                  // ATTRIBUTE_NORMAL | OPEN_REPARSE_POINT
constexpr DWORD kAttributeDirectory = 0x10;              // FILE_ATTRIBUTE_DIRECTORY
constexpr DWORD kAttributeReparse = 0x400;               // FILE_ATTRIBUTE_REPARSE_POINT
constexpr UINT kDriveRemovable = 2;
constexpr UINT kDriveFixed = 3;
constexpr std::size_t kRenameHeaderBytes = 22;           // FILE_RENAME_INFO up to FileName, as packed
constexpr std::size_t kRenameLengthOffset = 16;          // FileNameLength
constexpr std::size_t kRenameNameOffset = 20;            // FileName
constexpr int kTemporaryNameAttempts = 16;
static_assert(offsetof(FILE_RENAME_INFO, FileNameLength) == kRenameLengthOffset);
static_assert(offsetof(FILE_RENAME_INFO, FileName) == kRenameNameOffset);

[[noreturn]] void fail(const char* code)
{
    throw FileSystemError(code);
}

const wchar_t* wide(const std::u16string& text)
{
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

HANDLE native(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t stored(HANDLE handle)
{
    return reinterpret_cast<std::intptr_t>(handle);
}

std::u16string join(const std::u16string& folder, const std::u16string& name)
{
    std::u16string out = folder;
    if (out.empty() || out.back() != u'\\')
        out += u'\\';
    out += name;
    return out;
}

std::int64_t fileTime(const LARGE_INTEGER& value)
{
    return static_cast<std::int64_t>(value.QuadPart) * 100;
}

class Win32FileSystem final : public FileSystemPort {
public:
    std::u16string resolveFolder(const std::u16string& path) override
    {
        if (path.empty() || path.find(u'\0') != std::u16string::npos)
            fail("directory_pin_failed");
        HANDLE handle = CreateFileW(wide(path), kReadAttributes, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, kOpenExisting, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            fail("directory_pin_failed");
        std::vector<wchar_t> buffer(32768);
        const DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        CloseHandle(handle);
        if (length == 0 || length >= buffer.size())
            fail("directory_pin_failed");
        std::u16string out(reinterpret_cast<const char16_t*>(buffer.data()), length);
        // "\\?\C:\..." is a drive path; "\\?\UNC\server\share" a network share, left in its plain
        // "\\server\share" form, which no drive check accepts.
        if (out.rfind(u"\\\\?\\UNC\\", 0) == 0)
            return u"\\\\" + out.substr(8);
        if (out.rfind(u"\\\\?\\", 0) == 0)
            return out.substr(4);
        return out;
    }

    std::size_t rootLength(const std::u16string& path) const override
    {
        if (path.size() < 3 || path[1] != u':' || path[2] != u'\\')
            return 0;
        const char16_t letter = path[0];
        return (letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z') ? 3 : 0;
    }

    char16_t separator() const override { return u'\\'; }

    bool componentAllowed(const std::u16string& name) const override
    {
        return !name.empty() && name.find(u':') == std::u16string::npos && name.find(u'\0') == std::u16string::npos;
    }

    bool localVolume(const std::u16string& resolvedPath) override
    {
        if (rootLength(resolvedPath) == 0)
            return false;
        const std::u16string root = resolvedPath.substr(0, 3);
        const UINT type = GetDriveTypeW(wide(root));
        return type == kDriveRemovable || type == kDriveFixed;
    }

    PinnedFolder pinRoot(const std::u16string& root) override { return pin(root); }

    PinnedFolder pinChild(const PinnedFolder& parent, const std::u16string& name) override
    {
        if (!componentAllowed(name) || name.find(u'\\') != std::u16string::npos)
            fail("directory_pin_failed");
        return pin(join(parent.path, name));
    }

    void closeFolder(const PinnedFolder& folder) override
    {
        if (!CloseHandle(native(folder.handle)))
            fail("directory_cleanup_pending");
    }

    std::u16string makeTemporaryFolder(const PinnedFolder& parent, const std::u16string& prefix) override
    {
        static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
        std::random_device random; // rand_s on Windows
        for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
            std::u16string name = prefix;
            for (int i = 0; i < 12; ++i)
                name += static_cast<char16_t>(kAlphabet[random() & 31]);
            if (CreateDirectoryW(wide(join(parent.path, name)), nullptr))
                return name;
            if (GetLastError() != ERROR_ALREADY_EXISTS)
                fail("temporary_folder_failed");
        }
        fail("temporary_folder_failed");
    }

    void removeFolder(const PinnedFolder& parent, const std::u16string& name) override
    {
        if (RemoveDirectoryW(wide(join(parent.path, name))))
            return;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            fail("temporary_folder_cleanup_failed");
    }

    bool entryExists(const PinnedFolder& folder, const std::u16string& name) override
    {
        if (GetFileAttributesW(wide(join(folder.path, name))) != INVALID_FILE_ATTRIBUTES)
            return true;
        const DWORD error = GetLastError();
        return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
    }

    FileHandle createOwnedFile(const PinnedFolder& folder, const std::u16string& name) override
    {
        HANDLE handle = CreateFileW(wide(join(folder.path, name)), kOwnedAccess, 0, nullptr, kCreateNew, kOwnedFlags,
                                    nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            fail("file_create_failed");
        return FileHandle{stored(handle)};
    }

    void writeOwnedFile(FileHandle file, const char* bytes, std::size_t length) override
    {
        if (length == 0 || length > 65536)
            fail("file_write_failed");
        std::vector<char> buffer(bytes, bytes + length);
        DWORD written = 0;
        if (!WriteFile(native(file.handle), buffer.data(), static_cast<DWORD>(length), &written, nullptr)
            || written != length)
            fail("file_write_failed");
    }

    void flushOwnedFile(FileHandle file) override
    {
        if (!FlushFileBuffers(native(file.handle)))
            fail("file_flush_failed");
    }

    void publishOwnedFile(FileHandle file, const PinnedFolder&, const std::u16string&, const PinnedFolder& to,
                          const std::u16string& finalName) override
    {
        const std::u16string path = join(to.path, finalName);
        const std::size_t units = path.size();
        // Zero-filled: ReplaceIfExists false, no root directory, and the last two bytes stay zero.
        std::vector<unsigned char> buffer(kRenameHeaderBytes + 2 * units, 0);
        const DWORD nameBytes = static_cast<DWORD>(2 * units);
        std::memcpy(buffer.data() + kRenameLengthOffset, &nameBytes, sizeof nameBytes);
        std::memcpy(buffer.data() + kRenameNameOffset, path.data(), 2 * units);
        if (!SetFileInformationByHandle(native(file.handle), FileRenameInfo, buffer.data(),
                                        static_cast<DWORD>(buffer.size())))
            fail("file_publish_failed");
    }

    void deleteOwnedFile(FileHandle file, const PinnedFolder&, const std::u16string&) override
    {
        unsigned char deleteFile = 1;
        if (!SetFileInformationByHandle(native(file.handle), FileDispositionInfo, &deleteFile, 1))
            fail("file_delete_pending");
    }

    void closeOwnedFile(FileHandle file) override
    {
        if (!CloseHandle(native(file.handle)))
            fail("file_close_pending");
    }

    bool regularFile(const std::u16string& path) override
    {
        if (path.empty() || path.find(u'\0') != std::u16string::npos)
            return false;
        HANDLE handle = CreateFileW(wide(path), kReadAttributes, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, kOpenExisting, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return false;
        BY_HANDLE_FILE_INFORMATION info{};
        const bool regular = GetFileInformationByHandle(handle, &info) && GetFileType(handle) == FILE_TYPE_DISK
            && (info.dwFileAttributes & kAttributeDirectory) == 0;
        CloseHandle(handle);
        return regular;
    }

    FileHandle openForReading(const std::u16string& path) override
    {
        // Others may keep writing: an editor holding the file open must not make it unsendable.
        // The change check at the end of the file catches what they wrote meanwhile.
        HANDLE handle = CreateFileW(wide(path), GENERIC_READ, kShareReadWrite, nullptr, kOpenExisting,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            fail("file_open_failed");
        return FileHandle{stored(handle)};
    }

    FileStamp stamp(FileHandle file) override
    {
        FILE_BASIC_INFO basic{};
        LARGE_INTEGER size{};
        if (!GetFileInformationByHandleEx(native(file.handle), FileBasicInfo, &basic, sizeof basic)
            || !GetFileSizeEx(native(file.handle), &size))
            fail("file_info_failed");
        FileStamp out;
        out.regular = GetFileType(native(file.handle)) == FILE_TYPE_DISK
            && (basic.FileAttributes & kAttributeDirectory) == 0;
        out.size = size.QuadPart < 0 ? 0 : static_cast<std::uint64_t>(size.QuadPart);
        out.lastWriteNanos = fileTime(basic.LastWriteTime);
        out.changeNanos = fileTime(basic.ChangeTime);
        return out;
    }

    std::size_t readFile(FileHandle file, char* buffer, std::size_t capacity) override
    {
        DWORD read = 0;
        if (!ReadFile(native(file.handle), buffer, static_cast<DWORD>(capacity), &read, nullptr))
            fail("file_read_failed");
        return read;
    }

    void closeFile(FileHandle file) override
    {
        if (!CloseHandle(native(file.handle)))
            fail("file_close_failed");
    }

private:
    static PinnedFolder pin(const std::u16string& path)
    {
        HANDLE handle = CreateFileW(wide(path), kReadAttributes, kShareReadWrite, nullptr, kOpenExisting, kPinFlags,
                                    nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            fail("directory_pin_failed");
        BY_HANDLE_FILE_INFORMATION info{};
        static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);
        if (!GetFileInformationByHandle(handle, &info)) {
            CloseHandle(handle);
            fail("directory_info_failed");
        }
        if ((info.dwFileAttributes & kAttributeDirectory) == 0
            || ((info.dwFileAttributes & kAttributeReparse) != 0 && !ownNameReparse(handle))) {
            CloseHandle(handle);
            fail("directory_reparse_rejected");
        }
        return PinnedFolder{stored(handle), path};
    }

    // Whether the reparse point opened as `handle` keeps its own name: its tag is readable and not a
    // name surrogate. Unreadable counts as a surrogate, so the walk stays closed when in doubt.
    static bool ownNameReparse(HANDLE handle)
    {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
            return false;
        return (tag.FileAttributes & kAttributeReparse) != 0 && !reparseTagRedirectsName(tag.ReparseTag);
    }
};

} // namespace

std::shared_ptr<FileSystemPort> nativeFileSystem()
{
    static const std::shared_ptr<FileSystemPort> instance = std::make_shared<Win32FileSystem>();
    return instance;
}

} // namespace quenlo::platform
