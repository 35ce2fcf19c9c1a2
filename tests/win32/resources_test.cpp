// The executable's resources as Windows reads them: the program is linked with the real resource
// script (host/win32/quenlo.rc) and reads its own icon group 101, manifest and version block.
#include "core/app_build.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

#pragma pack(push, 2)
struct GroupIconEntry {
    BYTE width;
    BYTE height;
    BYTE colours;
    BYTE reserved;
    WORD planes;
    WORD bitCount;
    DWORD bytes;
    WORD id;
};
struct GroupIconHeader {
    WORD reserved;
    WORD type;
    WORD count;
};
#pragma pack(pop)

std::string resourceBytes(LPCWSTR type, LPCWSTR name)
{
    HRSRC found = FindResourceW(nullptr, name, type);
    if (!found)
        return {};
    HGLOBAL loaded = LoadResource(nullptr, found);
    const auto* data = static_cast<const char*>(LockResource(loaded));
    return data ? std::string(data, SizeofResource(nullptr, found)) : std::string();
}

TEST(Win32Resources, IconGroup101HasSevenSizesOf32Bits)
{
    const std::string group = resourceBytes(MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, MAKEINTRESOURCEW(101));
    ASSERT_GE(group.size(), sizeof(GroupIconHeader));
    GroupIconHeader header;
    std::memcpy(&header, group.data(), sizeof header);
    EXPECT_EQ(header.type, 1);
    ASSERT_EQ(header.count, 7);
    ASSERT_EQ(group.size(), sizeof header + header.count * sizeof(GroupIconEntry));
    std::set<int> sizes;
    for (int i = 0; i < header.count; ++i) {
        GroupIconEntry e;
        std::memcpy(&e, group.data() + sizeof header + i * sizeof e, sizeof e);
        sizes.insert(e.width == 0 ? 256 : e.width);
        EXPECT_EQ(e.width, e.height);
        EXPECT_EQ(e.bitCount, 32);
        // Each entry's image is there and the shell can make an icon of it.
        const std::string image = resourceBytes(MAKEINTRESOURCEW(3) /* RT_ICON */, MAKEINTRESOURCEW(e.id));
        ASSERT_EQ(image.size(), e.bytes);
        const int size = e.width == 0 ? 256 : e.width;
        HICON icon = CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(image.data())),
                                              static_cast<DWORD>(image.size()), TRUE, 0x00030000, size, size,
                                              LR_DEFAULTCOLOR);
        EXPECT_NE(icon, nullptr) << "size " << size;
        if (icon)
            DestroyIcon(icon);
    }
    EXPECT_EQ(sizes, (std::set<int>{16, 24, 32, 48, 64, 128, 256}));
    HICON small = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101), IMAGE_ICON, 16, 16, 0));
    EXPECT_NE(small, nullptr) << "the window class loads icon 101";
    if (small)
        DestroyIcon(small);
}

TEST(Win32Resources, ManifestAsksForInvokerPerMonitorV2AndWindows10)
{
    const std::string manifest = resourceBytes(MAKEINTRESOURCEW(24) /* RT_MANIFEST */, MAKEINTRESOURCEW(1));
    ASSERT_FALSE(manifest.empty());
    for (const char* part : {R"(level="asInvoker")", R"(uiAccess="false")", ">PerMonitorV2</dpiAwareness>",
                             R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)"})
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    EXPECT_EQ(manifest.find("supportedOS", manifest.find("supportedOS") + 1), std::string::npos)
        << "one supported system";
}

TEST(Win32Resources, VersionBlockCarriesTheBuildText)
{
    wchar_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), 0);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), 1);
    EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), 243);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 2189);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);

    const std::wstring expected(quenlo::kApplicationBuild.begin(), quenlo::kApplicationBuild.end());
    for (const wchar_t* key : {L"\\StringFileInfo\\040904B0\\FileVersion", L"\\StringFileInfo\\040904B0\\ProductVersion"}) {
        wchar_t* text = nullptr;
        ASSERT_TRUE(VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&text), &length));
        EXPECT_EQ(std::wstring(text), expected);
    }
    for (const wchar_t* key : {L"\\StringFileInfo\\040904B0\\CompanyName", L"\\StringFileInfo\\040904B0\\ProductName"}) {
        wchar_t* text = nullptr;
        ASSERT_TRUE(VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&text), &length));
        EXPECT_EQ(std::wstring(text), L"Quenlo");
    }
}

} // namespace
