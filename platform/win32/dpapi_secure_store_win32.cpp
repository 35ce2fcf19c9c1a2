// The Windows encrypted store: one map file in the application-support folder
// (%APPDATA%\Quenlo\Quenlo\secure-store.dat), its content protected with the user's DPAPI key
// (CryptProtectData). Writes go to a temporary file that is flushed and moved over the map;
// every operation is serialised inside the process.
#include "quenlo/platform/secure_store.h"

#include "quenlo/platform/secure_store_map.h"

#include <windows.h>

#include <dpapi.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <mutex>
#include <string>

namespace quenlo::platform {

namespace {

constexpr char kMagic[] = "QNLDPAP1";
constexpr std::size_t kMagicSize = 8;
constexpr DWORD kMaxMapFileSize = 64u * 1024u * 1024u;
constexpr const wchar_t* kEntropyLabel = L"Quenlo secure store v1";

[[noreturn]] void fail(const char* code)
{
    throw SecureStoreError(code);
}

[[noreturn]] void corrupt()
{
    throw SecureStoreFormatError("secure_store_corrupt");
}

std::mutex& storeMutex()
{
    static std::mutex m;
    return m;
}

std::wstring folderPath()
{
    PWSTR raw = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &raw)))
        fail("secure_store_io_failed");
    std::wstring path(raw);
    CoTaskMemFree(raw);
    path += L"\\Quenlo";
    CreateDirectoryW(path.c_str(), nullptr);
    path += L"\\Quenlo";
    CreateDirectoryW(path.c_str(), nullptr);
    return path;
}

class HandleGuard {
public:
    explicit HandleGuard(HANDLE h) : h_(h) {}
    ~HandleGuard()
    {
        if (h_ != INVALID_HANDLE_VALUE)
            CloseHandle(h_);
    }
    HANDLE get() const { return h_; }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;

private:
    HANDLE h_;
};

DATA_BLOB entropy()
{
    DATA_BLOB blob;
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<wchar_t*>(kEntropyLabel));
    blob.cbData = static_cast<DWORD>(wcslen(kEntropyLabel) * sizeof(wchar_t));
    return blob;
}

class DpapiSecureStore final : public SecureStore {
public:
    DpapiSecureStore() = default;

    std::optional<std::string> read(const std::string& key) override
    {
        std::lock_guard lock(storeMutex());
        auto map = load();
        auto it = map.find(key);
        if (it == map.end())
            return std::nullopt;
        return it->second;
    }

    void write(const std::string& key, const std::string& value) override
    {
        std::lock_guard lock(storeMutex());
        auto map = load();
        map[key] = value;
        save(map);
    }

    void remove(const std::string& key) override
    {
        std::lock_guard lock(storeMutex());
        auto map = load();
        if (map.erase(key) == 0)
            return;
        save(map);
    }

    std::string protectionSummary() const override
    {
        return "map file protected with Windows DPAPI (current user)";
    }

private:
    const std::wstring& mapPath()
    {
        if (path_.empty())
            path_ = folderPath() + L"\\secure-store.dat";
        return path_;
    }

    storemap::Map load()
    {
        HandleGuard file(CreateFileW(mapPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.get() == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                return {};
            fail("secure_store_io_failed");
        }
        LARGE_INTEGER size;
        if (!GetFileSizeEx(file.get(), &size))
            fail("secure_store_io_failed");
        if (size.QuadPart > kMaxMapFileSize || size.QuadPart < static_cast<LONGLONG>(kMagicSize))
            corrupt();
        std::string data(static_cast<std::size_t>(size.QuadPart), '\0');
        DWORD got = 0;
        if (!ReadFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &got, nullptr) || got != data.size())
            fail("secure_store_io_failed");
        if (data.compare(0, kMagicSize, kMagic) != 0)
            corrupt();
        DATA_BLOB in;
        in.pbData = reinterpret_cast<BYTE*>(data.data() + kMagicSize);
        in.cbData = static_cast<DWORD>(data.size() - kMagicSize);
        DATA_BLOB extra = entropy();
        DATA_BLOB out{};
        if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
            corrupt();
        std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
        SecureZeroMemory(out.pbData, out.cbData);
        LocalFree(out.pbData);
        auto map = storemap::decode(plain);
        SecureZeroMemory(plain.data(), plain.size());
        if (!map)
            corrupt();
        return std::move(*map);
    }

    void save(const storemap::Map& map)
    {
        std::string plain = storemap::encode(map);
        DATA_BLOB in;
        in.pbData = reinterpret_cast<BYTE*>(plain.data());
        in.cbData = static_cast<DWORD>(plain.size());
        DATA_BLOB extra = entropy();
        DATA_BLOB out{};
        const BOOL ok = CryptProtectData(&in, L"Quenlo", &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
        SecureZeroMemory(plain.data(), plain.size());
        if (!ok)
            fail("secure_store_seal_failed");
        std::string sealed(kMagic, kMagicSize);
        sealed.append(reinterpret_cast<const char*>(out.pbData), out.cbData);
        LocalFree(out.pbData);

        const std::wstring temp = mapPath() + L".tmp";
        {
            HandleGuard file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
            if (file.get() == INVALID_HANDLE_VALUE)
                fail("secure_store_io_failed");
            DWORD written = 0;
            if (!WriteFile(file.get(), sealed.data(), static_cast<DWORD>(sealed.size()), &written, nullptr)
                || written != sealed.size() || !FlushFileBuffers(file.get())) {
                DeleteFileW(temp.c_str());
                fail("secure_store_io_failed");
            }
        }
        if (!MoveFileExW(temp.c_str(), mapPath().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            DeleteFileW(temp.c_str());
            fail("secure_store_io_failed");
        }
    }

    std::wstring path_;
};

} // namespace

std::unique_ptr<SecureStore> openUserSecureStore()
{
    return std::make_unique<DpapiSecureStore>();
}

} // namespace quenlo::platform
