// The Windows file calls of the safe target and the send source on real files: the pinned walk,
// the exclusive part file, the rename by handle that never replaces, delete on close, and the
// change stamp of a file opened for reading.
#include "quenlo/platform/file_system.h"
#include "quenlo/platform/windows_reparse.h"
#include "support/win32_test_support.h"

#include <windows.h>

#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace quenlo::platform {
namespace {

using win32test::u16;

const wchar_t* wide(const std::u16string& text)
{
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

std::string codeOf(const std::function<void()>& run)
{
    try {
        run();
    } catch (const FileSystemError& error) {
        return error.what();
    }
    return "none";
}

std::string readWhole(const std::u16string& path)
{
    HANDLE h = CreateFileW(wide(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return "<missing>";
    char buffer[256];
    DWORD read = 0;
    ReadFile(h, buffer, sizeof buffer, &read, nullptr);
    CloseHandle(h);
    return std::string(buffer, read);
}

void writeWhole(const std::u16string& path, const std::string& bytes)
{
    HANDLE h = CreateFileW(wide(path), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(h);
}

struct Folder {
    std::u16string path;
    Folder()
    {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        path = u16(temp) + u"quenlo-fs-" + u16(std::to_wstring(GetCurrentProcessId()));
        CreateDirectoryW(wide(path), nullptr);
    }
};

// Pins every folder of the path, as the lease does.
std::vector<PinnedFolder> pinAll(FileSystemPort& fs, const std::u16string& path)
{
    std::vector<PinnedFolder> pins{fs.pinRoot(path.substr(0, fs.rootLength(path)))};
    std::size_t start = fs.rootLength(path);
    while (start < path.size()) {
        std::size_t end = path.find(u'\\', start);
        if (end == std::u16string::npos)
            end = path.size();
        if (end > start)
            pins.push_back(fs.pinChild(pins.back(), path.substr(start, end - start)));
        start = end + 1;
    }
    return pins;
}

TEST(Win32FileSystem, PartFileIsPublishedByHandleWithoutReplacing)
{
    auto fs = nativeFileSystem();
    Folder folder;
    const std::u16string resolved = fs->resolveFolder(folder.path);
    ASSERT_EQ(fs->rootLength(resolved), 3u) << "a drive path";
    EXPECT_TRUE(fs->localVolume(resolved));
    auto pins = pinAll(*fs, resolved);

    const std::u16string tempName = fs->makeTemporaryFolder(pins.back(), u".quenlo-");
    ASSERT_EQ(tempName.rfind(u".quenlo-", 0), 0u);
    auto tempPins = pinAll(*fs, resolved + u"\\" + tempName);
    FileHandle part = fs->createOwnedFile(tempPins.back(), u"payload.part");
    EXPECT_EQ(codeOf([&] { fs->createOwnedFile(tempPins.back(), u"payload.part"); }), "file_create_failed");
    fs->writeOwnedFile(part, "hello", 5);
    fs->flushOwnedFile(part);
    EXPECT_FALSE(fs->entryExists(pins.back(), u"out.txt"));
    fs->publishOwnedFile(part, tempPins.back(), u"payload.part", pins.back(), u"out.txt");
    fs->closeOwnedFile(part);
    EXPECT_EQ(readWhole(resolved + u"\\out.txt"), "hello");
    EXPECT_FALSE(fs->entryExists(tempPins.back(), u"payload.part"));

    // A second file for the same name: refused, the first untouched; closed unpublished, deleted.
    FileHandle second = fs->createOwnedFile(tempPins.back(), u"payload.part");
    fs->writeOwnedFile(second, "other", 5);
    fs->flushOwnedFile(second);
    EXPECT_EQ(codeOf([&] { fs->publishOwnedFile(second, tempPins.back(), u"payload.part", pins.back(), u"out.txt"); }),
              "file_publish_failed");
    EXPECT_EQ(readWhole(resolved + u"\\out.txt"), "hello");
    fs->deleteOwnedFile(second, tempPins.back(), u"payload.part");
    fs->closeOwnedFile(second);
    EXPECT_FALSE(fs->entryExists(tempPins.back(), u"payload.part"));

    for (auto it = tempPins.rbegin(); it != tempPins.rend(); ++it)
        fs->closeFolder(*it);
    fs->removeFolder(pins.back(), tempName);
    EXPECT_FALSE(fs->entryExists(pins.back(), tempName));
    fs->removeFolder(pins.back(), tempName); // absent: fine
    for (auto it = pins.rbegin(); it != pins.rend(); ++it)
        fs->closeFolder(*it);
    DeleteFileW(wide(resolved + u"\\out.txt"));
    RemoveDirectoryW(wide(resolved));
}

TEST(Win32FileSystem, APinnedFolderCannotBeRenamedAway)
{
    QUENLO_WINDOWS_ONLY("Wine renames a folder whose open handles deny delete sharing");
    auto fs = nativeFileSystem();
    Folder folder;
    const std::u16string resolved = fs->resolveFolder(folder.path);
    auto pins = pinAll(*fs, resolved);
    const std::u16string moved = resolved + u"-moved";
    EXPECT_FALSE(MoveFileW(wide(resolved), wide(moved)));
    for (auto it = pins.rbegin(); it != pins.rend(); ++it)
        fs->closeFolder(*it);
    EXPECT_TRUE(MoveFileW(wide(resolved), wide(moved))) << "free again once the pins are closed";
    RemoveDirectoryW(wide(moved));
    RemoveDirectoryW(wide(resolved));
}

TEST(Win32FileSystem, WalkRefusesWhatIsNotAFolder)
{
    auto fs = nativeFileSystem();
    Folder folder;
    const std::u16string resolved = fs->resolveFolder(folder.path);
    writeWhole(resolved + u"\\plain.txt", "x");
    auto pins = pinAll(*fs, resolved);
    EXPECT_EQ(codeOf([&] { fs->pinChild(pins.back(), u"plain.txt"); }), "directory_reparse_rejected");
    EXPECT_EQ(codeOf([&] { fs->pinChild(pins.back(), u"missing"); }), "directory_pin_failed");
    EXPECT_FALSE(fs->componentAllowed(u"a:b"));
    EXPECT_EQ(fs->rootLength(u"\\\\server\\share\\x"), 0u) << "a share is no drive path";
    EXPECT_EQ(codeOf([&] { fs->resolveFolder(resolved + u"\\missing"); }), "directory_pin_failed");
    for (auto it = pins.rbegin(); it != pins.rend(); ++it)
        fs->closeFolder(*it);
    DeleteFileW(wide(resolved + u"\\plain.txt"));
    RemoveDirectoryW(wide(resolved));
}

TEST(Win32FileSystem, ReadingSharesWritesAndStampsChanges)
{
    auto fs = nativeFileSystem();
    Folder folder;
    const std::u16string path = folder.path + u"\\send.bin";
    writeWhole(path, "abcdef");
    EXPECT_TRUE(fs->regularFile(path));
    EXPECT_FALSE(fs->regularFile(folder.path));
    FileHandle file = fs->openForReading(path);
    const FileStamp opened = fs->stamp(file);
    EXPECT_TRUE(opened.regular);
    EXPECT_EQ(opened.size, 6u);
    char buffer[16];
    EXPECT_EQ(fs->readFile(file, buffer, sizeof buffer), 6u);
    EXPECT_EQ(fs->readFile(file, buffer, sizeof buffer), 0u);
    Sleep(20);
    writeWhole(path, "ABCDEF"); // another writer, same size, while the source holds it open
    EXPECT_FALSE(fs->stamp(file).sameContentAs(opened));
    fs->closeFile(file);
    DeleteFileW(wide(path));
    RemoveDirectoryW(wide(folder.path));
}

// The tags the system defines, by the rule the walk applies: only those standing for another name
// are refused. Wine cannot make reparse points (below), so this is where the rule is held here.
TEST(Win32FileSystem, OnlyNameSurrogateTagsRedirect)
{
    struct Case {
        const char* what;
        DWORD tag;
        bool redirects;
    };
    const Case cases[] = {
        {"symbolic link", IO_REPARSE_TAG_SYMLINK, true},
        {"junction / mount point", IO_REPARSE_TAG_MOUNT_POINT, true},
        {"WSL symbolic link", 0xA000001Du, true},
        {"global reparse", 0xA0000019u, true},
        {"cloud placeholder", 0x9000001Au, false},
        {"cloud placeholder, pinned flavour", 0x9000601Au, false},
        {"OneDrive", 0x80000021u, false},
        {"projected file system", 0x9000001Cu, false},
        {"deduplication", IO_REPARSE_TAG_DEDUP, false},
        {"container isolation", 0x80000018u, false},
        {"hierarchical storage", IO_REPARSE_TAG_HSM, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reparseTagRedirectsName(c.tag), c.redirects) << c.what;
}

// Gives an empty folder a reparse point with `tag`: a junction to `target` for IO_REPARSE_TAG_MOUNT_POINT,
// else a GUID-carrying record (as a sync client's or another vendor's filter writes). Answers the
// system's error, 0 on success.
DWORD setReparsePoint(const std::u16string& folder, DWORD tag, const std::u16string& target)
{
    HANDLE h = CreateFileW(wide(folder), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE, 0);
    DWORD size = 0;
    if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
        // REPARSE_DATA_BUFFER, mount point: tag, data length, reserved, then substitute and print
        // names (offsets and lengths in bytes) and the path buffer.
        const std::u16string substitute = u"\\??\\" + target;
        const std::u16string print = target;
        const auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(buffer.data() + at, &v, 2); };
        const std::size_t pathAt = 16;
        const std::uint16_t subBytes = static_cast<std::uint16_t>(2 * substitute.size());
        const std::uint16_t printBytes = static_cast<std::uint16_t>(2 * print.size());
        std::memcpy(buffer.data(), &tag, 4);
        put16(8, 0);
        put16(10, subBytes);
        put16(12, static_cast<std::uint16_t>(subBytes + 2));
        put16(14, printBytes);
        std::memcpy(buffer.data() + pathAt, substitute.data(), subBytes);
        std::memcpy(buffer.data() + pathAt + subBytes + 2, print.data(), printBytes);
        const std::uint16_t dataLength = static_cast<std::uint16_t>(8 + subBytes + 2 + printBytes + 2);
        put16(4, dataLength);
        size = 8 + dataLength;
    } else {
        // REPARSE_GUID_DATA_BUFFER: tag, data length, reserved, GUID, then the data.
        const DWORD dataLength = 4;
        std::memcpy(buffer.data(), &tag, 4);
        std::memcpy(buffer.data() + 4, &dataLength, 2);
        const GUID vendor{0x5d4c2a31, 0x7e0b, 0x4b8f, {0x9a, 0x51, 0x1c, 0x22, 0x33, 0x44, 0x55, 0x66}};
        std::memcpy(buffer.data() + 8, &vendor, sizeof vendor);
        std::memcpy(buffer.data() + 24, "sync", 4);
        size = 24 + dataLength;
    }
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), size, nullptr, 0, &returned, nullptr);
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(h);
    return error;
}

// The walk refuses a folder that stands for another name and pins one that keeps its own: a
// folder synchronised by a cloud client is a reparse point of the second kind.
TEST(Win32FileSystem, WalkRefusesOnlyReparsePointsThatRedirectTheName)
{
    auto fs = nativeFileSystem();
    Folder folder;
    const std::u16string resolved = fs->resolveFolder(folder.path);
    CreateDirectoryW(wide(resolved + u"\\target"), nullptr);
    struct Case {
        const char* what;
        DWORD tag;
        const char* code;
    };
    const Case cases[] = {
        {"junction (mount point)", IO_REPARSE_TAG_MOUNT_POINT, "directory_reparse_rejected"},
        {"cloud placeholder", 0x9000601Au /* IO_REPARSE_TAG_CLOUD_6 */, "none"},
        {"OneDrive", 0x80000021u /* IO_REPARSE_TAG_ONEDRIVE */, "none"},
        {"another vendor's non-surrogate tag", 0x00000123u, "none"},
        {"another vendor's name surrogate", 0x20000123u, "directory_reparse_rejected"},
    };
    auto pins = pinAll(*fs, resolved);
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string name = u"r" + u16(std::to_wstring(made + 1));
        ASSERT_TRUE(CreateDirectoryW(wide(resolved + u"\\" + name), nullptr));
        const DWORD error = setReparsePoint(resolved + u"\\" + name, c.tag, resolved + u"\\target");
        if (error != 0) {
            std::printf("  %s: the system would not make it (error %lu)\n", c.what, error);
            RemoveDirectoryW(wide(resolved + u"\\" + name));
            continue;
        }
        ++made;
        EXPECT_NE(GetFileAttributesW(wide(resolved + u"\\" + name)) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
        std::string code = "none";
        try {
            const PinnedFolder pinned = fs->pinChild(pins.back(), name);
            fs->closeFolder(pinned);
        } catch (const FileSystemError& e) {
            code = e.what();
        }
        EXPECT_EQ(code, c.code);
        RemoveDirectoryW(wide(resolved + u"\\" + name));
    }
    for (auto it = pins.rbegin(); it != pins.rend(); ++it)
        fs->closeFolder(*it);
    RemoveDirectoryW(wide(resolved + u"\\target"));
    RemoveDirectoryW(wide(resolved));
    if (made == 0)
        GTEST_SKIP() << "this system makes none of these reparse points (Wine 8: FSCTL_SET_REPARSE_POINT "
                        "answers ERROR_NOT_SUPPORTED)";
}

} // namespace
} // namespace quenlo::platform
