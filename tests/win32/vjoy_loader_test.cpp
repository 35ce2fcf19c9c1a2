// The virtual-joystick loader on a system without the driver: where it looks (beside the program
// and in the Program Files known folder, which the environment cannot redirect), that nothing is
// found, and that it opens nothing but an absolute local path to a real library.
#include "support/win32_test_support.h"

#include "quenlo/platform/vjoy_driver.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quenlo::platform {
namespace {

using win32test::ownFolder;

using win32test::u16;

std::wstring knownProgramFiles()
{
    PWSTR raw = nullptr;
    std::wstring path;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &raw)))
        path = raw;
    CoTaskMemFree(raw);
    return path;
}

// Restores an environment variable when the test ends.
class ScopedVariable {
public:
    ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name)
    {
        wchar_t buffer[32768];
        const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
        had_ = n > 0 && n < 32768;
        if (had_)
            old_.assign(buffer, n);
        SetEnvironmentVariableW(name, value);
    }
    ~ScopedVariable() { SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr); }

private:
    std::wstring name_;
    std::wstring old_;
    bool had_ = false;
};

TEST(VJoyLoader, LooksBesideTheProgramThenInProgramFiles)
{
    const std::wstring programFiles = knownProgramFiles();
    ASSERT_FALSE(programFiles.empty());
    const std::vector<std::u16string> expected = {
        u16(ownFolder() + L"\\drivers\\vJoyInterface.dll"),
        u16(programFiles + L"\\vJoy\\x64\\vJoyInterface.dll"),
    };
    EXPECT_EQ(systemVJoyLoader().candidates(), expected);
    for (const auto& place : expected)
        EXPECT_TRUE(isAbsoluteLocalPath(place));
}

TEST(VJoyLoader, TheProgramFilesPlaceComesFromTheKnownFolderNotTheEnvironment)
{
    const auto before = systemVJoyLoader().candidates();
    ScopedVariable programFiles(L"ProgramFiles", L"C:\\Elsewhere");
    ScopedVariable programW6432(L"ProgramW6432", L"C:\\Elsewhere");
    EXPECT_EQ(systemVJoyLoader().candidates(), before);
}

TEST(VJoyLoader, NothingIsInstalledSoNothingIsPresentOrOpened)
{
    auto& loader = systemVJoyLoader();
    if (!win32test::runningUnderWine() && loader.present(loader.candidates().back()))
        GTEST_SKIP() << "the driver is installed on this machine";
    for (const auto& place : loader.candidates()) {
        SCOPED_TRACE(win32test::narrow(std::wstring(place.begin(), place.end())));
        EXPECT_FALSE(loader.present(place));
        EXPECT_EQ(loader.open(place), nullptr);
    }
}

TEST(VJoyLoader, PresentMeansAFileNotAFolder)
{
    auto& loader = systemVJoyLoader();
    const std::wstring drivers = ownFolder() + L"\\drivers";
    const std::wstring library = drivers + L"\\vJoyInterface.dll";
    CreateDirectoryW(drivers.c_str(), nullptr);
    ASSERT_TRUE(CreateDirectoryW(library.c_str(), nullptr));
    EXPECT_FALSE(loader.present(u16(library)));
    RemoveDirectoryW(library.c_str());
    { std::ofstream(std::filesystem::path(library), std::ios::binary) << "not a library"; }
    EXPECT_TRUE(loader.present(u16(library)));
    // A file that is not a library is found but not opened.
    EXPECT_EQ(loader.open(u16(library)), nullptr);
    DeleteFileW(library.c_str());
    RemoveDirectoryW(drivers.c_str());
    EXPECT_FALSE(loader.present(u16(library)));
}

// Only a drive path is opened: a bare name would be searched for along the program's folders and
// PATH, a network path would load code from another machine.
TEST(VJoyLoader, OpensOnlyAbsoluteLocalPaths)
{
    auto& loader = systemVJoyLoader();
    // A real library under a relative name: still refused.
    EXPECT_EQ(loader.open(u"kernel32.dll"), nullptr);
    EXPECT_EQ(loader.open(u"\\\\server\\share\\vJoyInterface.dll"), nullptr);
    EXPECT_EQ(loader.open(u""), nullptr);
    struct Case {
        std::u16string path;
        bool absolute;
    };
    const std::vector<Case> cases = {
        {u"C:\\Program Files\\vJoy\\x64\\vJoyInterface.dll", true}, {u"d:\\x.dll", true},
        {u"C:", false}, {u"C:x.dll", false}, {u"C:/x.dll", false}, {u"\\\\server\\share\\x.dll", false},
        {u"\\x.dll", false}, {u"x.dll", false}, {u"1:\\x.dll", false}, {u"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        EXPECT_EQ(isAbsoluteLocalPath(c.path), c.absolute);
    }
    // A real system library opened by its absolute path, so the binding path itself works: it
    // does not provide the driver's functions and a call needing one throws.
    wchar_t system[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    auto library = loader.open(u16(std::wstring(system) + L"\\kernel32.dll"));
    ASSERT_NE(library, nullptr);
    EXPECT_TRUE(library->provides("GetTickCount"));
    EXPECT_FALSE(library->provides("vJoyEnabled"));
    EXPECT_THROW(library->enabled(), VJoyMissingFunction);
}

} // namespace
} // namespace quenlo::platform

namespace quenlo::platform {
namespace {

std::wstring standInPath()
{
    return ownFolder() + L"\\stand-in\\vJoyInterface.dll";
}

struct FeedbackSeen {
    VJoyLibrary* library = nullptr;
    int constants = 0;
};

void feedback(const VJoyFeedbackPacket* packet, void* userData)
{
    auto* seen = static_cast<FeedbackSeen*>(userData);
    VJoyConstantReport report;
    ASSERT_EQ(packet->command, kVJoyWriteReportCommand);
    ASSERT_TRUE(seen->library->readConstant(packet, &report));
    EXPECT_EQ(report.blockIndex, 3);
    EXPECT_EQ(report.magnitude, -4000);
    ++seen->constants;
}

// The driver's library beside the program: found first, opened, and every call goes through to
// the library's own function with its arguments and results intact.
TEST(VJoyLoader, ALibraryBesideTheProgramIsFoundOpenedAndCalled)
{
    auto& loader = systemVJoyLoader();
    const std::wstring drivers = ownFolder() + L"\\drivers";
    const std::wstring beside = drivers + L"\\vJoyInterface.dll";
    CreateDirectoryW(drivers.c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(standInPath().c_str(), beside.c_str(), FALSE)) << GetLastError();
    {
        const auto place = loader.candidates().front();
        ASSERT_EQ(place, u16(beside));
        ASSERT_TRUE(loader.present(place));
        auto library = loader.open(place);
        ASSERT_NE(library, nullptr);
        EXPECT_EQ(library->path(), place);
        EXPECT_TRUE(library->provides("SetAxis"));
        EXPECT_FALSE(library->provides("SetDiscPov"));

        EXPECT_TRUE(library->enabled());
        std::uint16_t libraryVersion = 0, driverVersion = 0;
        EXPECT_FALSE(library->driverMatch(&libraryVersion, &driverVersion));
        EXPECT_EQ(libraryVersion, 0x0219);
        EXPECT_EQ(driverVersion, 0x0218);
        EXPECT_EQ(library->status(1), kVJoyFree);
        EXPECT_EQ(library->status(2), kVJoyMissing);
        EXPECT_TRUE(library->acquire(1));
        EXPECT_FALSE(library->acquire(2));
        std::int32_t maximum = 0;
        EXPECT_TRUE(library->axisMax(1, 0x30, &maximum));
        EXPECT_EQ(maximum, 32767);
        std::int32_t minimum = 7;
        EXPECT_THROW(library->axisMin(1, 0x30, &minimum), VJoyMissingFunction);

        EXPECT_TRUE(library->setAxis(-12345, 1, 0x31));
        EXPECT_TRUE(library->setButton(true, 1, 32));
        EXPECT_FALSE(library->setButton(false, 1, 33));
        HMODULE module = GetModuleHandleW(beside.c_str());
        ASSERT_NE(module, nullptr);
        auto lastAxis = reinterpret_cast<void (*)(LONG*, UINT*, UINT*)>(
            reinterpret_cast<void*>(GetProcAddress(module, "standInLastAxis")));
        auto lastButton = reinterpret_cast<void (*)(BOOL*, UCHAR*)>(
            reinterpret_cast<void*>(GetProcAddress(module, "standInLastButton")));
        ASSERT_TRUE(lastAxis && lastButton);
        LONG value = 0;
        UINT id = 0, usage = 0;
        lastAxis(&value, &id, &usage);
        EXPECT_EQ(value, -12345);
        EXPECT_EQ(id, 1u);
        EXPECT_EQ(usage, 0x31u);
        BOOL pressed = TRUE;
        UCHAR button = 0;
        lastButton(&pressed, &button);
        EXPECT_FALSE(pressed);
        EXPECT_EQ(button, 33);

        // The feedback callback gets the driver's packet, which the readers understand.
        FeedbackSeen seen{library.get()};
        library->registerFeedbackCallback(&feedback, &seen);
        EXPECT_EQ(seen.constants, 1);
        std::uint8_t gain = 0;
        const std::uint8_t bytes[] = {0x0D, 0x80};
        const VJoyFeedbackPacket packet{sizeof bytes, kVJoyWriteReportCommand, bytes};
        EXPECT_TRUE(library->readDeviceGain(&packet, &gain));
        EXPECT_EQ(gain, 0x80);
        library->relinquish(1);
    }
    // Released with the last reference: the file can go.
    EXPECT_EQ(GetModuleHandleW(beside.c_str()), nullptr);
    EXPECT_TRUE(DeleteFileW(beside.c_str()));
    RemoveDirectoryW(drivers.c_str());
}

TEST(VJoyLoader, APinnedLibraryStaysLoadedAfterItsLastReference)
{
    const std::wstring path = standInPath();
    {
        auto library = systemVJoyLoader().open(u16(path));
        ASSERT_NE(library, nullptr);
        EXPECT_TRUE(library->pin());
    }
    EXPECT_NE(GetModuleHandleW(path.c_str()), nullptr);
}

} // namespace
} // namespace quenlo::platform
