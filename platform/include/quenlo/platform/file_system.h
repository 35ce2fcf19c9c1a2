#pragma once
// The file calls of the safe receive target and the bounded send source, one small call at a
// time, so the target's and source's own rules (the pinned walk, the busy flags, the clean-up
// order) stay in portable code.
//
// Windows: kernel32's CreateFileW (directories opened with backup semantics and without following
// reparse points, no delete sharing, so a pinned folder can be neither renamed nor removed),
// WriteFile, FlushFileBuffers, SetFileInformationByHandle (rename by handle without replacing,
// delete on close), GetFileInformationByHandle, GetDriveTypeW.
//
// Linux: a descriptor walk from "/" with openat(O_PATH | O_NOFOLLOW), the drive type from statfs,
// mkdirat (0700) for the temporary folder, openat(O_CREAT | O_EXCL | O_NOFOLLOW) (0600) for the part
// file, and publish as fsync, renameat2(RENAME_NOREPLACE) between the two folder descriptors (link
// and unlink where the file system lacks it) and an fsync of the folder. Linux cannot forbid
// renaming a pinned folder; its descriptors still keep every write and the publish inside the
// folders that were checked.
//
// Paths and names cross the port as UTF-16, as Windows counts them. Every failure is a
// FileSystemError whose message is a short code, never a path.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace quenlo::platform {

class FileSystemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One open directory: the system's handle (a descriptor on Linux, a HANDLE on Windows) and the
// path it was opened under.
struct PinnedFolder {
    std::intptr_t handle = -1;
    std::u16string path;
};

// An open file handle (write-only part file, or a file opened for reading).
struct FileHandle {
    std::intptr_t handle = -1;
    bool valid() const { return handle != -1; }
};

// What a file looked like when it was opened for reading; compared again at its end.
struct FileStamp {
    bool regular = false;
    std::uint64_t size = 0;
    std::int64_t lastWriteNanos = 0;
    std::int64_t changeNanos = 0;
    bool sameContentAs(const FileStamp& other) const
    {
        return size == other.size && lastWriteNanos == other.lastWriteNanos && changeNanos == other.changeNanos;
    }
};

class FileSystemPort {
public:
    virtual ~FileSystemPort() = default;

    // --- paths ---
    // The folder's absolute path with every link (symbolic link, junction) resolved. Throws
    // "directory_pin_failed" when it cannot be resolved (it does not exist, access refused).
    virtual std::u16string resolveFolder(const std::u16string& path) = 0;
    // The length of the root at the start of an absolute path ("C:\" → 3, "/" → 1); 0 when the
    // path does not begin with one.
    virtual std::size_t rootLength(const std::u16string& path) const = 0;
    virtual char16_t separator() const = 0;
    // Whether a path component may be pinned at all (Windows refuses ":", a stream name).
    virtual bool componentAllowed(const std::u16string& name) const = 0;
    // Whether the volume holding this resolved path is a local fixed or removable drive (no
    // network share, optical drive, RAM disk or memory file system).
    virtual bool localVolume(const std::u16string& resolvedPath) = 0;

    // --- folders ---
    // Opens the root without following links. "directory_pin_failed", "directory_info_failed",
    // "directory_reparse_rejected".
    virtual PinnedFolder pinRoot(const std::u16string& root) = 0;
    // Opens `name` inside the pinned parent without following a link; the same codes.
    virtual PinnedFolder pinChild(const PinnedFolder& parent, const std::u16string& name) = 0;
    // Closes the handle; "directory_cleanup_pending" leaves it open.
    virtual void closeFolder(const PinnedFolder& folder) = 0;
    // Makes a new folder `prefix` + a unique part inside the parent (owner-only where the system
    // has modes) and answers its name. "temporary_folder_failed".
    virtual std::u16string makeTemporaryFolder(const PinnedFolder& parent, const std::u16string& prefix) = 0;
    // Removes an empty folder; an absent one is not an error. "temporary_folder_cleanup_failed".
    virtual void removeFolder(const PinnedFolder& parent, const std::u16string& name) = 0;
    // Whether anything of that name exists in the folder (a link counts, followed or not).
    virtual bool entryExists(const PinnedFolder& folder, const std::u16string& name) = 0;

    // --- the part file ---
    // A new file (never an existing one, never through a link), write-only and exclusive.
    // "file_create_failed".
    virtual FileHandle createOwnedFile(const PinnedFolder& folder, const std::u16string& name) = 0;
    // Writes every byte in one call. "file_write_failed".
    virtual void writeOwnedFile(FileHandle file, const char* bytes, std::size_t length) = 0;
    // "file_flush_failed".
    virtual void flushOwnedFile(FileHandle file) = 0;
    // Moves the open file from `from`/`partName` to `to`/`finalName`, never replacing an existing
    // file, and makes the new name durable. "file_publish_failed".
    virtual void publishOwnedFile(FileHandle file, const PinnedFolder& from, const std::u16string& partName,
                                  const PinnedFolder& to, const std::u16string& finalName) = 0;
    // Deletes the unpublished file (Windows: delete on close; Linux: unlinks the name while it
    // still names this file). "file_delete_pending".
    virtual void deleteOwnedFile(FileHandle file, const PinnedFolder& folder, const std::u16string& name) = 0;
    // "file_close_pending" leaves the handle open.
    virtual void closeOwnedFile(FileHandle file) = 0;

    // --- reading ---
    // Whether the path names a regular file, links followed.
    virtual bool regularFile(const std::u16string& path) = 0;
    // Opens for reading (others may keep writing). "file_open_failed".
    virtual FileHandle openForReading(const std::u16string& path) = 0;
    // "file_info_failed".
    virtual FileStamp stamp(FileHandle file) = 0;
    // Up to `capacity` bytes from the current position; 0 at the end. "file_read_failed".
    virtual std::size_t readFile(FileHandle file, char* buffer, std::size_t capacity) = 0;
    // "file_close_failed" leaves the handle open.
    virtual void closeFile(FileHandle file) = 0;
};

// The running system's file calls (one shared instance).
std::shared_ptr<FileSystemPort> nativeFileSystem();

} // namespace quenlo::platform
