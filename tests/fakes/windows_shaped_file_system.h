#pragma once
// A file system that answers the way Windows does, in memory, so the application's file logic runs
// here against Windows' rules: drive-letter roots ("C:\"), "\" as the separator with "/" also
// accepted in paths handed in (as CreateFileW accepts it), names compared without regard to letter
// case but kept as created, trailing dots and spaces dropped from a name, and the reserved device
// names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension) naming a device in every folder
// rather than a file. The resolved folder comes back as the system spells it (backslashes, the
// stored letter case), as GetFinalPathNameByHandleW gives it. Thread-safe: the application calls
// it from helper threads.
#include "quenlo/platform/file_system.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::test {

class WindowsShapedFileSystem final : public platform::FileSystemPort {
public:
    enum class DriveType { fixed, removable, network, optical, ramDisk };

    // Drive C: exists as a fixed drive.
    WindowsShapedFileSystem();

    // --- set-up and inspection (any slash form) ---
    void addDrive(char16_t letter, DriveType type);
    void makeFolder(const std::u16string& path); // with its parents
    void writeFile(const std::u16string& path, const std::string& bytes);
    // The entry's bytes; nothing when absent or a folder.
    std::optional<std::string> fileBytes(const std::u16string& path) const;
    // Names in a folder as they were created, in creation order.
    std::vector<std::u16string> list(const std::u16string& folder) const;
    // Bytes written to a device instead of a file (lost on Windows).
    std::size_t deviceBytes() const;
    int openHandles() const;

    // --- the port ---
    std::u16string resolveFolder(const std::u16string& path) override;
    std::size_t rootLength(const std::u16string& path) const override;
    char16_t separator() const override { return u'\\'; }
    bool componentAllowed(const std::u16string& name) const override;
    bool localVolume(const std::u16string& resolvedPath) override;
    platform::PinnedFolder pinRoot(const std::u16string& root) override;
    platform::PinnedFolder pinChild(const platform::PinnedFolder& parent, const std::u16string& name) override;
    void closeFolder(const platform::PinnedFolder& folder) override;
    std::u16string makeTemporaryFolder(const platform::PinnedFolder& parent, const std::u16string& prefix) override;
    void removeFolder(const platform::PinnedFolder& parent, const std::u16string& name) override;
    bool entryExists(const platform::PinnedFolder& folder, const std::u16string& name) override;
    platform::FileHandle createOwnedFile(const platform::PinnedFolder& folder, const std::u16string& name) override;
    void writeOwnedFile(platform::FileHandle file, const char* bytes, std::size_t length) override;
    void flushOwnedFile(platform::FileHandle file) override;
    void publishOwnedFile(platform::FileHandle file, const platform::PinnedFolder& from, const std::u16string& partName,
                          const platform::PinnedFolder& to, const std::u16string& finalName) override;
    void deleteOwnedFile(platform::FileHandle file, const platform::PinnedFolder& folder,
                         const std::u16string& name) override;
    void closeOwnedFile(platform::FileHandle file) override;
    bool regularFile(const std::u16string& path) override;
    platform::FileHandle openForReading(const std::u16string& path) override;
    platform::FileStamp stamp(platform::FileHandle file) override;
    std::size_t readFile(platform::FileHandle file, char* buffer, std::size_t capacity) override;
    void closeFile(platform::FileHandle file) override;

    // Windows' reading of one path component: trailing dots and spaces dropped; whether it names a
    // device.
    static std::u16string systemName(const std::u16string& name);
    static bool deviceName(const std::u16string& name);

private:
    struct Entry {
        std::u16string name; // as created
        bool folder = false;
        std::string bytes;
        std::int64_t changed = 0;
        std::vector<std::u16string> order; // children's keys in creation order
    };
    struct Open {
        std::u16string key; // empty for a device
        bool owned = false;
        bool deleteOnClose = false;
        bool published = false;
        std::size_t position = 0;
    };

    // The lookup key of a path ("c:\users\ana"), or nothing for a path that is not absolute or has
    // a "." / ".." component; device names stay as they are.
    static std::optional<std::u16string> keyOf(const std::u16string& path);
    static std::u16string parentKey(const std::u16string& key);
    static std::u16string folded(const std::u16string& text);
    std::u16string childKey(const std::u16string& folderKey, const std::u16string& name) const;
    void addEntryLocked(const std::u16string& key, const std::u16string& name, bool folder);
    void removeEntryLocked(const std::u16string& key);
    std::intptr_t openLocked(Open open);

    mutable std::mutex mutex_;
    std::map<char16_t, DriveType> drives_;
    std::map<std::u16string, Entry> entries_;
    std::map<std::intptr_t, Open> handles_;
    std::intptr_t nextHandle_ = 100;
    std::int64_t clock_ = 1;
    std::size_t deviceBytes_ = 0;
    int temporaryCounter_ = 0;
};

} // namespace quenlo::test
