// Start with Windows: the string value "Quenlo" under the current user's Run key, and the clean-up
// that visits every loaded profile under HKEY_USERS in the 64-bit registry view. advapi32 is
// linked normally (never loaded by a path an environment variable can redirect).
#include "quenlo/platform/startup_registration.h"

#include <windows.h>

#include <sddl.h>

#include <vector>

namespace quenlo::platform {

namespace {

constexpr const wchar_t* kRunSubkey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"Quenlo";
constexpr DWORD kMaxValueBytes = 1026;      // current user's value: 512 units and the zero
constexpr DWORD kCleanupValueBytes = 528;   // clean-up's read buffer
constexpr DWORD kSidNameUnits = 256;
constexpr DWORD kMaxUsers = 1024;
constexpr std::size_t kMaxWriteUnits = 260;

const wchar_t* wide(const std::u16string& text)
{
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

class RunKeyRegistry final : public StartupRegistry {
public:
    std::optional<std::u16string> read() override
    {
        DWORD size = 0;
        LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kRunSubkey, kValueName, RRF_RT_REG_SZ, nullptr, nullptr, &size);
        if (status == ERROR_FILE_NOT_FOUND)
            return std::nullopt;
        if (status != ERROR_SUCCESS || size < 2 || size > kMaxValueBytes || size % 2 != 0)
            throw StartupRegistryError("startup_entry_unreadable");
        std::vector<char16_t> buffer(size / 2);
        DWORD returned = size;
        status = RegGetValueW(HKEY_CURRENT_USER, kRunSubkey, kValueName, RRF_RT_REG_SZ, nullptr, buffer.data(), &returned);
        if (status == ERROR_FILE_NOT_FOUND)
            return std::nullopt;
        if (status != ERROR_SUCCESS || returned < 2 || returned > size || returned % 2 != 0)
            throw StartupRegistryError("startup_entry_unreadable");
        const std::size_t units = returned / 2;
        if (buffer[units - 1] != u'\0')
            throw StartupRegistryError("startup_entry_unreadable");
        for (std::size_t i = 0; i + 1 < units; ++i) {
            if (buffer[i] == u'\0')
                throw StartupRegistryError("startup_entry_unreadable");
        }
        return std::u16string(buffer.data(), units - 1);
    }

    void write(const std::optional<std::u16string>& text) override
    {
        if (!text) {
            const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunSubkey, kValueName);
            if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
                throw StartupRegistryError("startup_entry_delete_failed");
            return;
        }
        if (text->size() > kMaxWriteUnits || text->find(u'\0') != std::u16string::npos)
            throw StartupRegistryError("startup_entry_invalid");
        const DWORD bytes = static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t));
        const LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, kRunSubkey, kValueName, REG_SZ, wide(*text), bytes);
        if (status != ERROR_SUCCESS)
            throw StartupRegistryError("startup_entry_write_failed");
    }
};

bool sameIgnoringCase(const std::u16string& a, const std::u16string& b)
{
    return a.size() == b.size()
        && CompareStringOrdinal(wide(a), static_cast<int>(a.size()), wide(b), static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Reads "Quenlo" from an open Run key into the clean-up's record.
RunValueRecord readOpenValue(HKEY key)
{
    std::vector<BYTE> buffer(kCleanupValueBytes);
    DWORD type = 0;
    DWORD size = kCleanupValueBytes;
    const LSTATUS status = RegQueryValueExW(key, kValueName, nullptr, &type, buffer.data(), &size);
    if (status == ERROR_FILE_NOT_FOUND)
        return {RunValueStatus::Absent, {}};
    if (status == ERROR_MORE_DATA)
        return {RunValueStatus::Malformed, {}};
    if (status != ERROR_SUCCESS)
        return {RunValueStatus::Error, {}};
    if (type != REG_SZ || size < 2 || size % 2 != 0 || size > kCleanupValueBytes)
        return {RunValueStatus::Malformed, {}};
    const auto* units = reinterpret_cast<const char16_t*>(buffer.data());
    const std::size_t count = size / 2;
    // The first zero unit must be exactly the last one.
    for (std::size_t i = 0; i < count; ++i) {
        if (units[i] == u'\0')
            return i == count - 1 ? RunValueRecord{RunValueStatus::Present, std::u16string(units, i)}
                                  : RunValueRecord{RunValueStatus::Malformed, {}};
    }
    return {RunValueStatus::Malformed, {}};
}

std::u16string userRunPath(const std::u16string& sid)
{
    std::u16string path = sid;
    path += u"\\";
    path += reinterpret_cast<const char16_t*>(kRunSubkey);
    return path;
}

class HkeyUsersRegistry final : public StartupCleanupRegistry {
public:
    bool ListUserSids(std::vector<std::u16string>& names) override
    {
        names.clear();
        for (DWORD index = 0;; ++index) {
            wchar_t name[kSidNameUnits];
            DWORD length = kSidNameUnits;
            const LSTATUS status = RegEnumKeyExW(HKEY_USERS, index, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS)
                return true;
            if (status != ERROR_SUCCESS || index >= kMaxUsers)
                return false;
            names.emplace_back(reinterpret_cast<const char16_t*>(name), length);
        }
    }

    RunValueRecord ReadRunValue(const std::u16string& sid) override
    {
        HKEY key = nullptr;
        const LSTATUS status = RegOpenKeyExW(HKEY_USERS, wide(userRunPath(sid)), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
        if (status == ERROR_FILE_NOT_FOUND)
            return {RunValueStatus::Absent, {}};
        if (status != ERROR_SUCCESS)
            return {RunValueStatus::Error, {}};
        RunValueRecord record = readOpenValue(key);
        RegCloseKey(key);
        return record;
    }

    StartupDeleteResult DeleteRunValueIfMatches(const std::u16string& sid, const std::u16string& ownCommand) override
    {
        HKEY key = nullptr;
        const LSTATUS status = RegOpenKeyExW(HKEY_USERS, wide(userRunPath(sid)), 0,
                                             KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, &key);
        if (status == ERROR_FILE_NOT_FOUND)
            return StartupDeleteResult::NothingToDo;
        if (status != ERROR_SUCCESS)
            return StartupDeleteResult::Failure;
        StartupDeleteResult result = StartupDeleteResult::NothingToDo;
        const RunValueRecord now = readOpenValue(key);
        if (now.status == RunValueStatus::Error) {
            result = StartupDeleteResult::Failure;
        } else if (now.status == RunValueStatus::Present && sameIgnoringCase(now.text, ownCommand)) {
            const LSTATUS deleted = RegDeleteValueW(key, kValueName);
            result = deleted == ERROR_SUCCESS           ? StartupDeleteResult::Deleted
                : deleted == ERROR_FILE_NOT_FOUND ? StartupDeleteResult::NothingToDo
                                                  : StartupDeleteResult::Failure;
        }
        RegCloseKey(key);
        return result;
    }

    bool IsValidUser(const std::u16string& sid) override
    {
        PSID parsed = nullptr;
        if (!ConvertStringSidToSidW(wide(sid), &parsed))
            return false;
        const bool valid = IsValidSid(parsed) != FALSE;
        LocalFree(parsed);
        return valid;
    }
};

} // namespace

std::unique_ptr<StartupRegistry> openUserStartupRegistry()
{
    return std::make_unique<RunKeyRegistry>();
}

StartupPlatform nativeStartupPlatform()
{
    return StartupPlatform::Windows;
}

std::optional<std::u16string> runningExecutablePath()
{
    std::vector<wchar_t> buffer(32768);
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length > 32767 || GetLastError() == ERROR_INSUFFICIENT_BUFFER)
        return std::nullopt;
    return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), length);
}

std::unique_ptr<StartupCleanupRegistry> openNativeStartupCleanupRegistry()
{
    return std::make_unique<HkeyUsersRegistry>();
}

} // namespace quenlo::platform
