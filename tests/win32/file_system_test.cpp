// The Windows file calls of the safe target and the send source on real files: the pinned walk,
// the exclusive part file, the rename by handle that never replaces, delete on close, and the
// change stamp of a file opened for reading.
#include "quenlo/platform/file_system.h"
#include "support/win32_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quenlo::platform {
namespace {

std::u16string u16(const std::wstring& text)
{
    return std::u16string(text.begin(), text.end());
}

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

} // namespace
} // namespace quenlo::platform
