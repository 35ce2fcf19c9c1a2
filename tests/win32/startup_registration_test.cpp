// Start at login on the system's own registry: the current user's Run value written, read back
// and removed, refused when it is not a plain text within the limits, and the clean-up's view of
// the same value through HKEY_USERS.
#include "support/win32_test_support.h"

#include "quenlo/platform/startup_registration.h"

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace quenlo::platform {
namespace {

constexpr const wchar_t* kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

using win32test::u16;

std::wstring currentUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    std::vector<BYTE> buffer(512);
    DWORD size = 0;
    std::wstring text;
    if (GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
        LPWSTR sid = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            text = sid;
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return text;
}

void setRaw(DWORD type, const void* data, DWORD bytes)
{
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRun, L"Quenlo", type, data, bytes), ERROR_SUCCESS);
}

class StartupEntryTest : public ::testing::Test {
protected:
    // A Windows user's own entry is kept aside while the tests run and put back after them.
    static void SetUpTestSuite()
    {
        DWORD type = 0, size = sizeof saved;
        hadSaved = RegGetValueW(HKEY_CURRENT_USER, kRun, L"Quenlo", RRF_RT_ANY, &type, saved, &size) == ERROR_SUCCESS;
        savedType = type;
        savedSize = size;
    }
    static void TearDownTestSuite()
    {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kRun, L"Quenlo");
        if (hadSaved)
            RegSetKeyValueW(HKEY_CURRENT_USER, kRun, L"Quenlo", savedType, saved, savedSize);
    }
    void SetUp() override { RegDeleteKeyValueW(HKEY_CURRENT_USER, kRun, L"Quenlo"); }

    static inline BYTE saved[4096];
    static inline bool hadSaved = false;
    static inline DWORD savedType = 0;
    static inline DWORD savedSize = 0;
};

TEST_F(StartupEntryTest, WrittenReadBackAndRemoved)
{
    auto entry = openUserStartupRegistry();
    EXPECT_EQ(entry->read(), std::nullopt);
    const std::u16string command = u"\"C:\\Program Files\\Quenlo\\quenlo.exe\" --autostart \u015e\u00fc";
    entry->write(command);
    EXPECT_EQ(entry->read(), command);

    // What the system holds: a REG_SZ value with its terminating zero.
    DWORD type = 0;
    wchar_t raw[600] = {};
    DWORD size = sizeof raw;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, kRun, L"Quenlo", RRF_RT_ANY | RRF_NOEXPAND, &type, raw, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, (command.size() + 1) * 2);
    EXPECT_EQ(u16(raw), command);

    entry->write(u"quenlo.exe");
    EXPECT_EQ(entry->read(), u"quenlo.exe");
    entry->write(std::nullopt);
    EXPECT_EQ(entry->read(), std::nullopt);
    entry->write(std::nullopt); // removing an absent entry succeeds
}

TEST_F(StartupEntryTest, WritesOutsideTheLimitsAreRefusedAndChangeNothing)
{
    auto entry = openUserStartupRegistry();
    entry->write(u"kept");
    for (const auto& text : {std::u16string(261, u'x'), std::u16string(u"a\0b", 3)}) {
        try {
            entry->write(text);
            ADD_FAILURE() << "accepted";
        } catch (const StartupRegistryError& e) {
            EXPECT_STREQ(e.what(), "startup_entry_invalid");
        }
    }
    entry->write(std::u16string(260, u'x'));
    EXPECT_EQ(entry->read(), std::u16string(260, u'x'));
}

TEST_F(StartupEntryTest, ValuesThatAreNotAPlainTextAreUnreadable)
{
    auto entry = openUserStartupRegistry();
    const DWORD number = 7;
    const std::wstring tooLong(513, L'y');
    const wchar_t embedded[] = L"a\0b";
    const wchar_t unterminated[] = {L'a', L'b'};
    struct Case {
        const char* name;
        DWORD type;
        const void* data;
        DWORD bytes;
    };
    const std::vector<Case> cases = {
        {"a number", REG_DWORD, &number, sizeof number},
        {"longer than 512 units", REG_SZ, tooLong.c_str(), static_cast<DWORD>((tooLong.size() + 1) * 2)},
        {"a zero inside", REG_SZ, embedded, sizeof embedded},
        {"an odd byte count", REG_SZ, L"ab", 5},
        {"no terminating zero", REG_SZ, unterminated, sizeof unterminated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setRaw(c.type, c.data, c.bytes);
        try {
            auto text = entry->read();
            // RegGetValueW adds the terminating zero a stored text lacks: then it reads as that text.
            if (std::string(c.name) == "no terminating zero")
                EXPECT_EQ(text, u"ab");
            else
                ADD_FAILURE() << "read as a text";
        } catch (const StartupRegistryError& e) {
            EXPECT_STREQ(e.what(), "startup_entry_unreadable");
        }
    }
}

// With the REG_SZ restriction and without RRF_NOEXPAND, RegGetValueW expands an expandable text and
// hands it over as REG_SZ: the entry reads as the command the shell would run.
TEST_F(StartupEntryTest, AnExpandableTextReadsExpanded)
{
    const std::wstring expandable = L"%SystemRoot%\\x.exe";
    setRaw(REG_EXPAND_SZ, expandable.c_str(), static_cast<DWORD>((expandable.size() + 1) * 2));
    wchar_t expanded[MAX_PATH] = {};
    ASSERT_GT(ExpandEnvironmentStringsW(expandable.c_str(), expanded, MAX_PATH), 0u);
    EXPECT_EQ(openUserStartupRegistry()->read(), u16(expanded));
}

TEST_F(StartupEntryTest, TheCleanUpSeesTheCurrentUsersValueUnderHkeyUsers)
{
    const std::wstring sid = currentUserSid();
    ASSERT_FALSE(sid.empty());
    auto cleanup = openNativeStartupCleanupRegistry();
    std::vector<std::u16string> users;
    ASSERT_TRUE(cleanup->ListUserSids(users));
    ASSERT_NE(std::find(users.begin(), users.end(), u16(sid)), users.end());
    EXPECT_TRUE(cleanup->IsValidUser(u16(sid)));
    EXPECT_TRUE(cleanup->IsValidUser(u"S-1-5-18"));
    EXPECT_FALSE(cleanup->IsValidUser(u".DEFAULT"));
    EXPECT_FALSE(cleanup->IsValidUser(u"S-1-5-21-x"));

    EXPECT_EQ(cleanup->ReadRunValue(u16(sid)).status, RunValueStatus::Absent);
    openUserStartupRegistry()->write(u"\"C:\\Apps\\Quenlo\\quenlo.exe\" --autostart");
    auto record = cleanup->ReadRunValue(u16(sid));
    EXPECT_EQ(record.status, RunValueStatus::Present);
    EXPECT_EQ(record.text, u"\"C:\\Apps\\Quenlo\\quenlo.exe\" --autostart");

    // Another program's command stays; this program's, in any letter case, goes.
    EXPECT_EQ(cleanup->DeleteRunValueIfMatches(u16(sid), u"\"C:\\Other\\quenlo.exe\" --autostart"),
              StartupDeleteResult::NothingToDo);
    EXPECT_EQ(cleanup->ReadRunValue(u16(sid)).status, RunValueStatus::Present);
    EXPECT_EQ(cleanup->DeleteRunValueIfMatches(u16(sid), u"\"c:\\apps\\QUENLO\\quenlo.exe\" --AUTOSTART"),
              StartupDeleteResult::Deleted);
    EXPECT_EQ(openUserStartupRegistry()->read(), std::nullopt);
    EXPECT_EQ(cleanup->DeleteRunValueIfMatches(u16(sid), u"anything"), StartupDeleteResult::NothingToDo);

    // A value of another type is malformed, and never deleted.
    const DWORD number = 1;
    setRaw(REG_DWORD, &number, sizeof number);
    EXPECT_EQ(cleanup->ReadRunValue(u16(sid)).status, RunValueStatus::Malformed);
    EXPECT_EQ(cleanup->DeleteRunValueIfMatches(u16(sid), u"1"), StartupDeleteResult::NothingToDo);
    // A user without a Run key has nothing.
    EXPECT_EQ(cleanup->ReadRunValue(u"S-1-5-21-1-2-3-4242").status, RunValueStatus::Absent);
}

// ConvertStringSidToSidW refuses an empty text (ERROR_INVALID_SID), so it names no user.
TEST(StartupCleanupUsers, AnEmptyNameIsNoUser)
{
    QUENLO_WINDOWS_ONLY("ConvertStringSidToSidW accepts an empty text");
    EXPECT_FALSE(openNativeStartupCleanupRegistry()->IsValidUser(u""));
}

TEST(RunningExecutablePath, IsThisProgramsPathWhateverTheLastErrorWas)
{
    wchar_t own[MAX_PATH * 4] = {};
    const DWORD n = GetModuleFileNameW(nullptr, own, static_cast<DWORD>(std::size(own)));
    ASSERT_GT(n, 0u);
    EXPECT_EQ(runningExecutablePath(), u16(std::wstring(own, n)));
    // A failure left behind by an earlier call says nothing about this one.
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(runningExecutablePath(), u16(std::wstring(own, n)));
    EXPECT_EQ(nativeStartupPlatform(), StartupPlatform::Windows);
}

} // namespace
} // namespace quenlo::platform
