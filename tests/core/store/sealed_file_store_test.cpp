// The Linux encrypted store on real files in a temporary folder.
#include "core/storage/encrypted_store.h"
#include "core/errors.h"
#include "fakes/fake_encrypted_store.h"
#include "support/run_task.h"

#include "quenlo/platform/sealed_file_store.h"

#include <QFile>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace quenlo {
namespace {

using platform::SealedFileStore;
using platform::SealedFileStoreOptions;
using platform::SealingKeySource;
using platform::SecureStoreError;
using platform::SecureStoreFormatError;

// A Secret Service stand-in: a map of secrets that can be switched off.
class FakeKeeper final : public platform::SecretKeyKeeper {
public:
    bool up = true;
    std::map<std::string, std::string> secrets;
    int lookups = 0;
    bool reachable() override { return up; }
    std::optional<std::string> lookup(const std::string& path) override
    {
        ++lookups;
        if (!up)
            throw SecureStoreError("secure_store_key_unavailable");
        auto it = secrets.find(path);
        return it == secrets.end() ? std::nullopt : std::optional(it->second);
    }
    void store(const std::string& path, const std::string& secret) override
    {
        if (!up)
            throw SecureStoreError("secure_store_key_unavailable");
        secrets[path] = secret;
    }
};

class SealedFileStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::string mapPath() const { return dir.filePath("data/quenlo/store.bin").toStdString(); }
    std::string keyPath() const { return mapPath() + ".key"; }

    SealedFileStore open(std::shared_ptr<platform::SecretKeyKeeper> keeper = nullptr)
    {
        return SealedFileStore(SealedFileStoreOptions{mapPath(), {}, std::move(keeper)});
    }

    QByteArray fileBytes(const std::string& path) const
    {
        QFile f(QString::fromStdString(path));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return f.readAll();
    }

    void writeBytes(const std::string& path, const QByteArray& bytes)
    {
        QFile f(QString::fromStdString(path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    static mode_t modeOf(const std::string& path)
    {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mode & 0777;
    }
};

TEST_F(SealedFileStoreTest, SurvivesRestartAndKeepsNothingInTheClear)
{
    {
        auto store = open();
        EXPECT_FALSE(store.read("missing"));
        store.remove("missing"); // deleting an absent key succeeds and creates nothing
        EXPECT_FALSE(QFile::exists(QString::fromStdString(mapPath())));
        store.write("quenlo.auth.v1.k", "refresh-token-VERY-SECRET");
        store.write("other", std::string("bin\0ary", 7));
        EXPECT_EQ(store.keySource(), SealingKeySource::KeyFile);
    }
    auto again = open();
    EXPECT_EQ(again.keySource(), SealingKeySource::KeyFile);
    EXPECT_EQ(again.read("quenlo.auth.v1.k"), "refresh-token-VERY-SECRET");
    EXPECT_EQ(again.read("other"), std::string("bin\0ary", 7));
    again.remove("other");
    EXPECT_FALSE(open().read("other"));

    const QByteArray bytes = fileBytes(mapPath());
    EXPECT_FALSE(bytes.contains("VERY-SECRET"));
    EXPECT_FALSE(bytes.contains("quenlo.auth"));
    EXPECT_EQ(modeOf(mapPath()), 0600u);
    EXPECT_EQ(modeOf(keyPath()), 0600u);
    EXPECT_EQ(modeOf(dir.filePath("data/quenlo").toStdString()), 0700u);
}

TEST_F(SealedFileStoreTest, UnreadableWithoutItsKey)
{
    open().write("k", "v");
    const QByteArray key = fileBytes(keyPath());
    QFile::remove(QString::fromStdString(keyPath()));
    auto store = open();
    try {
        store.read("k");
        ADD_FAILURE() << "read without key";
    } catch (const SecureStoreFormatError&) {
        ADD_FAILURE() << "a missing key is not damage";
    } catch (const SecureStoreError& e) {
        EXPECT_STREQ(e.what(), "secure_store_key_unavailable");
    }
    // Writing must not start over with a new key and lose the map.
    EXPECT_THROW(store.write("k2", "v2"), SecureStoreError);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(keyPath())));

    // Another valid key does not open it either.
    writeBytes(keyPath(), QByteArray(64, 'a') + "\n");
    EXPECT_THROW(store.read("k"), SecureStoreFormatError);
    writeBytes(keyPath(), key);
    EXPECT_EQ(store.read("k"), "v");
}

TEST_F(SealedFileStoreTest, CorruptedFileIsAFormatErrorAndIsNotOverwritten)
{
    open().write("k", "v");
    const QByteArray good = fileBytes(mapPath());
    std::vector<QByteArray> damaged;
    QByteArray flipped = good;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
    damaged.push_back(flipped);
    damaged.push_back(good.left(20));
    damaged.push_back(QByteArray());
    QByteArray holder = good;
    holder[8] = 'S'; // claims another key holder: the header is authenticated
    damaged.push_back(holder);
    damaged.push_back(QByteArray("QNLSEAL1") + QByteArray(40, 'x'));
    for (const auto& bytes : damaged) {
        writeBytes(mapPath(), bytes);
        PortEncryptedStore store(std::make_unique<SealedFileStore>(SealedFileStoreOptions{mapPath(), {}, nullptr}));
        try {
            test::runTask(store.read("k"));
            ADD_FAILURE() << "damaged map read";
        } catch (const FormatError& e) {
            EXPECT_EQ(e.code(), "secure_store_corrupt");
        } catch (const StateError& e) {
            // a holder byte of 'S' without a Secret Service cannot even find its key
            EXPECT_EQ(e.code(), "secure_store_key_unavailable");
        }
        EXPECT_ANY_THROW(test::runTask(store.write("k", "new")));
        EXPECT_EQ(fileBytes(mapPath()), bytes) << "a damaged map is never replaced";
    }
}

TEST_F(SealedFileStoreTest, KeyInSecretServiceWhenReachable)
{
    auto keeper = std::make_shared<FakeKeeper>();
    {
        auto store = open(keeper);
        store.write("k", "v");
        EXPECT_EQ(store.keySource(), SealingKeySource::SecretService);
        EXPECT_NE(store.protectionSummary().find("Secret Service"), std::string::npos);
    }
    EXPECT_FALSE(QFile::exists(QString::fromStdString(keyPath())));
    ASSERT_EQ(keeper->secrets.size(), 1u);
    EXPECT_EQ(open(keeper).read("k"), "v");
    // The Secret Service is away in a later run (a keeper of its own, the same secrets): no
    // silent switch to a fresh key file, and the map is left as it was.
    auto later = std::make_shared<FakeKeeper>();
    later->secrets = keeper->secrets;
    later->up = false;
    const QByteArray before = fileBytes(mapPath());
    auto store = open(later);
    EXPECT_THROW(store.read("k"), SecureStoreError);
    EXPECT_THROW(store.write("k", "w"), SecureStoreError);
    EXPECT_THROW(store.remove("k"), SecureStoreError);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(keyPath())));
    EXPECT_EQ(fileBytes(mapPath()), before);
    later->up = true;
    EXPECT_EQ(store.read("k"), "v");
}

// Once the Secret Service has given the key, the store keeps it for as long as the keeper lives:
// later reads and writes (of any instance on the map) never ask the service again, and keep
// working when it goes away or its keyring locks.
TEST_F(SealedFileStoreTest, AsksTheSecretServiceOnlyOnceWhileItsKeeperLives)
{
    auto keeper = std::make_shared<FakeKeeper>();
    open(keeper).write("k", "v");
    const int afterFirst = keeper->lookups;
    EXPECT_LE(afterFirst, 1);
    for (int i = 0; i < 5; ++i) {
        auto store = open(keeper);
        EXPECT_EQ(store.read("k"), "v");
        store.write("n" + std::to_string(i), "x");
    }
    EXPECT_EQ(keeper->lookups, afterFirst);
    keeper->up = false;
    auto store = open(keeper);
    EXPECT_EQ(store.read("n4"), "x");
    store.write("k", "w");
    EXPECT_EQ(store.read("k"), "w");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(keyPath())));

    // A map that another run sealed anew under a fresh key: the remembered key no longer opens
    // it, and the service is asked again rather than the map called damaged.
    keeper->up = true;
    auto other = std::make_shared<FakeKeeper>();
    {
        QFile::remove(QString::fromStdString(mapPath()));
        open(other).write("k", "fresh");
    }
    keeper->secrets = other->secrets;
    EXPECT_EQ(open(keeper).read("k"), "fresh");
}

TEST_F(SealedFileStoreTest, FallsBackToKeyFileWhenSecretServiceIsAway)
{
    auto keeper = std::make_shared<FakeKeeper>();
    keeper->up = false;
    auto store = open(keeper);
    store.write("k", "v");
    EXPECT_EQ(store.keySource(), SealingKeySource::KeyFile);
    EXPECT_TRUE(QFile::exists(QString::fromStdString(keyPath())));
    // Once sealed with the file key it stays readable when the service comes back.
    keeper->up = true;
    EXPECT_EQ(open(keeper).read("k"), "v");
    EXPECT_TRUE(keeper->secrets.empty());
}

TEST_F(SealedFileStoreTest, InterleavedWritersNeverLoseAnUpdate)
{
    constexpr int kPerThread = 40;
    auto writer = [&](const std::string& prefix) {
        auto store = open(); // one instance per thread, same map file
        for (int i = 0; i < kPerThread; ++i)
            store.write(prefix + std::to_string(i), "value");
    };
    std::thread a(writer, "a"), b(writer, "b");
    a.join();
    b.join();
    auto store = open();
    for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(store.read("a" + std::to_string(i)));
        EXPECT_TRUE(store.read("b" + std::to_string(i)));
    }
    // No temporary file is left behind.
    QDir folder(dir.filePath("data/quenlo"));
    EXPECT_EQ(folder.entryList(QDir::Files).size(), 2) << folder.entryList(QDir::Files).join(",").toStdString();
}

TEST_F(SealedFileStoreTest, PortAdapterTranslatesFailures)
{
    test::MemorySecureStore* memory = nullptr;
    auto owned = std::make_unique<test::MemorySecureStore>();
    memory = owned.get();
    PortEncryptedStore store(std::move(owned));
    test::runTask(store.write("k", "v"));
    EXPECT_EQ(test::runTask(store.read("k")), "v");
    memory->fail({test::StoreOp::remove, "k", 1, "secure_store_io_failed"});
    try {
        test::runTask(store.remove("k"));
        ADD_FAILURE() << "remove passed";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), "secure_store_io_failed");
    }
    test::runTask(store.remove("k"));
    EXPECT_FALSE(test::runTask(store.read("k")));
}

} // namespace
} // namespace quenlo

namespace quenlo {
namespace {

// The libsecret keeper answers whether a Secret Service is reachable without hanging or
// throwing, on a machine with or without a session bus; the default store opens lazily.
// Where the program's store lives: the data folder XDG_DATA_HOME names when it is absolute, else the
// one under HOME, else the working folder.
TEST(SealedFileStorePath, TheDataFolderThenHomeThenTheWorkingFolder)
{
    struct SavedVariable {
        const char* name;
        std::optional<std::string> value;
        explicit SavedVariable(const char* n) : name(n)
        {
            if (const char* v = std::getenv(n))
                value = v;
        }
        ~SavedVariable() { value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name); }
    };
    const SavedVariable data("XDG_DATA_HOME");
    const SavedVariable home("HOME");
    const auto set = [](const char* name, const char* value) {
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    };
    struct Case {
        const char* data;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/d", "/h", "/d/quenlo/secure-store.bin"},
        {"d", "/h", "/h/.local/share/quenlo/secure-store.bin"},
        {"", "/h", "/h/.local/share/quenlo/secure-store.bin"},
        {nullptr, "/h", "/h/.local/share/quenlo/secure-store.bin"},
        {nullptr, "", "./quenlo/secure-store.bin"},
        {nullptr, nullptr, "./quenlo/secure-store.bin"},
    };
    for (const auto& c : cases) {
        set("XDG_DATA_HOME", c.data);
        set("HOME", c.home);
        EXPECT_EQ(SealedFileStore::defaultMapPath(), c.expected)
            << "XDG_DATA_HOME=" << (c.data ? c.data : "(unset)") << " HOME=" << (c.home ? c.home : "(unset)");
    }
}

TEST(LibsecretKeeper, AnswersReachability)
{
    auto keeper = platform::libsecretKeyKeeper();
    (void)keeper->reachable();
    auto store = platform::openUserSecureStore();
    EXPECT_FALSE(store->protectionSummary().empty());
}

} // namespace
} // namespace quenlo
