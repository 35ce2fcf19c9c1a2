// The DPAPI-protected store map on the system itself: the map file in the roaming
// application-data folder, read back by a second process, and refused without a write once damaged.
#include "support/win32_test_support.h"

#include "quenlo/platform/secure_store.h"
#include "quenlo/platform/secure_store_map.h"

#include <windows.h>

#include <dpapi.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace quenlo::platform {
namespace {

using win32test::hex;
using win32test::runChild;

std::wstring mapPath()
{
    PWSTR raw = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &raw)))
        return {};
    std::wstring path(raw);
    CoTaskMemFree(raw);
    return path + L"\\Quenlo\\Quenlo\\secure-store.dat";
}

std::string readFile(const std::wstring& path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::wstring& path, const std::string& bytes)
{
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string unhex(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Child modes: a second process with its own store instance. Keys and values travel hex-encoded
// so any byte survives the command line.
int childRead(const std::vector<std::string>& args)
{
    try {
        auto value = openUserSecureStore()->read(unhex(args.at(0)));
        std::printf("%s", value ? ("value:" + hex(*value)).c_str() : "absent");
        return 0;
    } catch (const SecureStoreFormatError& e) {
        std::printf("format:%s", e.what());
    } catch (const SecureStoreError& e) {
        std::printf("error:%s", e.what());
    }
    return 1;
}
int childWrite(const std::vector<std::string>& args)
{
    try {
        openUserSecureStore()->write(unhex(args.at(0)), unhex(args.at(1)));
        return 0;
    } catch (const SecureStoreError& e) {
        std::printf("error:%s", e.what());
    }
    return 1;
}
const win32test::ChildMode readMode("store-read", childRead);
const win32test::ChildMode writeMode("store-write", childWrite);

// The map sealed the way the store seals it, for building files the store must refuse.
std::string sealed(const std::string& plain, const wchar_t* entropyLabel)
{
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB extra{};
    if (entropyLabel != nullptr) {
        extra.pbData = reinterpret_cast<BYTE*>(const_cast<wchar_t*>(entropyLabel));
        extra.cbData = static_cast<DWORD>(wcslen(entropyLabel) * sizeof(wchar_t));
    }
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"test", entropyLabel != nullptr ? &extra : nullptr, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out))
        return {};
    std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return "QNLDPAP1" + blob;
}

class DpapiStoreTest : public ::testing::Test {
protected:
    // The tests use the user's real map file. A Wine prefix is fresh every run; on Windows a map
    // that is already there is moved aside for the tests and put back after them.
    static void SetUpTestSuite()
    {
        const std::wstring path = mapPath();
        if (!path.empty() && exists(path))
            MoveFileExW(path.c_str(), (path + L".before-tests").c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    static void TearDownTestSuite()
    {
        const std::wstring path = mapPath();
        if (!path.empty() && exists(path + L".before-tests"))
            MoveFileExW((path + L".before-tests").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
    }

    void SetUp() override
    {
        path = mapPath();
        ASSERT_FALSE(path.empty());
        DeleteFileW(path.c_str());
        DeleteFileW((path + L".tmp").c_str());
    }
    void TearDown() override
    {
        DeleteFileW(path.c_str());
        DeleteFileW((path + L".tmp").c_str());
    }

    std::wstring path;
};

TEST_F(DpapiStoreTest, AnEmptyStoreAnswersNothingAndCreatesNoFile)
{
    auto store = openUserSecureStore();
    EXPECT_EQ(store->read("session.token"), std::nullopt);
    store->remove("session.token");
    EXPECT_FALSE(exists(path));
    EXPECT_NE(store->protectionSummary().find("DPAPI"), std::string::npos);
}

TEST_F(DpapiStoreTest, ValuesWrittenAreReadBackByAnotherProcess)
{
    const std::string binary("\x00\x01\xff zero\x00inside", 16);
    const std::string turkish = "\xc5\x9fifre \xc4\xb0stanbul"; // UTF-8
    {
        auto store = openUserSecureStore();
        store->write("session.token", "tok-123");
        store->write("binary", binary);
        store->write("text", turkish);
        store->write("empty", "");
        store->write("session.token", "tok-456"); // replaced, not added
    }
    ASSERT_TRUE(exists(path));
    EXPECT_FALSE(exists(path + L".tmp")) << "the temporary file of the write stayed behind";

    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"session.token", "tok-456"}, {"binary", binary}, {"text", turkish}, {"empty", ""}}) {
        SCOPED_TRACE(key);
        auto child = runChild("store-read", {hex(key)});
        EXPECT_EQ(child.exitCode, 0u);
        EXPECT_EQ(child.output, "value:" + hex(value));
    }
    EXPECT_EQ(runChild("store-read", {hex("missing")}).output, "absent");

    // And the other way: a value the child wrote is there for this process's next read.
    ASSERT_EQ(runChild("store-write", {hex("device.key"), hex("from-child")}).exitCode, 0u);
    auto store = openUserSecureStore();
    EXPECT_EQ(store->read("device.key"), "from-child");
    EXPECT_EQ(store->read("session.token"), "tok-456");
}

TEST_F(DpapiStoreTest, TheFileHoldsNoValueOrKeyInTheClear)
{
    openUserSecureStore()->write("pairing.secret", "hunter2-plain-text-marker");
    const std::string bytes = readFile(path);
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(bytes.substr(0, 8), "QNLDPAP1");
    EXPECT_EQ(bytes.find("hunter2-plain-text-marker"), std::string::npos);
    EXPECT_EQ(bytes.find("pairing.secret"), std::string::npos);
}

TEST_F(DpapiStoreTest, RemoveDeletesOneKeyAndKeepsTheOthers)
{
    auto store = openUserSecureStore();
    store->write("a", "1");
    store->write("b", "2");
    store->remove("a");
    store->remove("never-there");
    EXPECT_EQ(store->read("a"), std::nullopt);
    EXPECT_EQ(runChild("store-read", {hex("b")}).output, "value:" + hex("2"));
    EXPECT_EQ(runChild("store-read", {hex("a")}).output, "absent");
}

// A damaged, truncated or foreign map is refused as corrupt by every call, and no call writes
// over it: the bytes on disk stay as they were found.
TEST_F(DpapiStoreTest, DamagedMapsAreRefusedAndNeverOverwritten)
{
    openUserSecureStore()->write("session.token", "tok-123");
    const std::string good = readFile(path);
    ASSERT_GT(good.size(), 40u);

    std::string flipped = good;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5A);
    std::string lastByte = good;
    lastByte.back() = static_cast<char>(lastByte.back() ^ 1);
    const std::string validMap = storemap::encode({{"k", "v"}});
    std::string badMap = validMap;
    badMap.push_back('x'); // trailing bytes after the last entry

    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"flipped byte in the sealed blob", flipped},
        {"flipped last byte", lastByte},
        {"truncated blob", good.substr(0, good.size() - 16)},
        {"shorter than the magic", good.substr(0, 5)},
        {"empty file", ""},
        {"other magic", "QNLDPAP2" + good.substr(8)},
        {"sealed without the store's entropy", sealed(validMap, nullptr)},
        {"sealed with other entropy", sealed(validMap, L"Another program")},
        {"sealed map with trailing bytes", sealed(badMap, L"Quenlo secure store v1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.bytes);
        auto store = openUserSecureStore();
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { store->read("session.token"); }, [&] { store->write("session.token", "new"); },
                 [&] { store->remove("session.token"); }}) {
            try {
                call();
                ADD_FAILURE() << "a damaged map was accepted";
            } catch (const SecureStoreFormatError& e) {
                EXPECT_STREQ(e.what(), "secure_store_corrupt");
            }
        }
        EXPECT_EQ(readFile(path), c.bytes) << "the damaged map was overwritten";
        EXPECT_FALSE(exists(path + L".tmp"));
        EXPECT_EQ(runChild("store-read", {hex("session.token")}).output, "format:secure_store_corrupt");
    }

    // The sealing itself is sound: the same map sealed with the store's entropy reads.
    writeFile(path, sealed(validMap, L"Quenlo secure store v1"));
    EXPECT_EQ(openUserSecureStore()->read("k"), "v");
}

TEST_F(DpapiStoreTest, ConcurrentWritesFromThreadsAllLand)
{
    auto store = openUserSecureStore();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            auto own = openUserSecureStore();
            for (int i = 0; i < 5; ++i)
                own->write("k" + std::to_string(t) + "-" + std::to_string(i), std::to_string(t * 100 + i));
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(store->read("k" + std::to_string(t) + "-" + std::to_string(i)), std::to_string(t * 100 + i));
}

} // namespace
} // namespace quenlo::platform
