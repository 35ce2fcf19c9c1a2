// The local erase of a deleted account over the real sealed store and over a store that fails.
#include "cloud/local_account_erase.h"
#include "core/errors.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_encrypted_store.h"
#include "support/run_task.h"

#include "quenlo/platform/sealed_file_store.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

const std::string kScope = accountScopeString("test-web-api-key");
const std::string kUid = "uid-ada";

// Every per-account key of the account, as the stores of the program name them.
std::vector<std::string> accountKeys(const std::string& uid)
{
    std::vector<std::string> keys;
    for (const char* name : cloud::kLocalAccountRecordNames) {
        const std::string n = name;
        if (n == "phoneIdentity")
            keys.push_back(accountStorageKey(kScope, store_name::phoneHostIdentity, uid));
        else
            keys.push_back(accountStorageKey(kScope, n, uid));
    }
    for (auto name : {store_name::controlSettings, store_name::controlDevices, store_name::trustedDevicesHost,
                      store_name::trustedDevicesPhone})
        keys.push_back(accountStorageKey(kScope, name, uid));
    return keys;
}

template <typename Store>
void fillAll(Store& store, const std::string& uid)
{
    for (const auto& key : accountKeys(uid))
        runTask(store.write(key, "{\"v\":1}"));
}

TEST(LocalAccountErase, RemovesEveryRecordOfTheAccountOnly)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    PortEncryptedStore store(std::make_unique<platform::SealedFileStore>(
        platform::SealedFileStoreOptions{dir.filePath("store").toStdString(), {}, nullptr}));
    fillAll(store, kUid);
    fillAll(store, "uid-bob");
    runTask(store.write(kScope, "remembered"));
    runTask(store.write(appWideStorageKey(kScope, app_record::appTheme), "dark"));

    EXPECT_TRUE(runTask(cloud::eraseLocalAccount(store, kScope, kUid)));
    for (const auto& key : accountKeys(kUid))
        EXPECT_FALSE(runTask(store.read(key)).has_value()) << "left: " << key.substr(kScope.size());
    for (const auto& key : accountKeys("uid-bob"))
        EXPECT_TRUE(runTask(store.read(key)).has_value());
    EXPECT_EQ(runTask(store.read(kScope)), "remembered");
    EXPECT_EQ(runTask(store.read(appWideStorageKey(kScope, app_record::appTheme))), "dark");

    // An account with no records erases cleanly too.
    EXPECT_TRUE(runTask(cloud::eraseLocalAccount(store, kScope, kUid)));
}

TEST(LocalAccountErase, AFailingKeyLeavesEveryOtherGone)
{
    FakeEncryptedStore store;
    store.setDeferred(true);
    fillAll(store, kUid);
    const std::string sounds = accountStorageKey(kScope, store_name::sounds, kUid);
    const std::string trusted = accountStorageKey(kScope, store_name::trustedDevicesHost, kUid);
    store.fail({StoreOp::remove, sounds, -1});
    store.fail({StoreOp::remove, trusted, -1});
    EXPECT_FALSE(runTask(cloud::eraseLocalAccount(store, kScope, kUid)));
    for (const auto& key : accountKeys(kUid)) {
        if (key == sounds || key == trusted)
            EXPECT_TRUE(store.value(key).has_value());
        else
            EXPECT_FALSE(store.value(key).has_value()) << "left: " << key.substr(kScope.size());
    }
}

TEST(LocalAccountErase, StoresAboveUseTheirOwnErasers)
{
    FakeEncryptedStore store;
    fillAll(store, kUid);
    std::vector<std::string> asked;
    cloud::LocalAccountErasers erasers;
    erasers.controlDeviceCache = [&](std::string scope, std::string uid) -> QCoro::Task<void> {
        asked.push_back("cache");
        EXPECT_EQ(scope, kScope);
        EXPECT_EQ(uid, kUid);
        throw quenlo::StateError("secure_store_io_failed");
        co_return;
    };
    erasers.controlProfiles = [&](std::string, std::string) -> QCoro::Task<void> {
        asked.push_back("profiles");
        co_return;
    };
    EXPECT_FALSE(runTask(cloud::eraseLocalAccount(store, kScope, kUid, erasers)));
    EXPECT_EQ(asked, (std::vector<std::string>{"cache", "profiles"}));
    EXPECT_TRUE(store.value(accountStorageKey(kScope, store_name::controlProfiles, kUid)).has_value());
    EXPECT_TRUE(store.value(accountStorageKey(kScope, store_name::controlDevices, kUid)).has_value());
    EXPECT_FALSE(store.value(accountStorageKey(kScope, store_name::profile, kUid)).has_value());
}

} // namespace
} // namespace quenlo::test
