#include "core/json.h"
#include "core/random_id.h"
#include "core/storage/storage_keys.h"
#include "core/worker_task.h"
#include "fakes/fake_encrypted_store.h"
#include "lan/identity/host_identity_store.h"
#include "support/fake_clock.h"
#include "support/run_task.h"
#include "test_identities.h"

#include <QThread>

#include <gtest/gtest.h>

namespace quenlo::lan {
namespace {

using quenlo::test::FakeEncryptedStore;
using quenlo::test::runTask;
using quenlo::test::StoreOp;

constexpr std::int64_t kStoreNow = 1'800'000'000'000;
constexpr std::int64_t kStoreDay = 86'400'000;
const std::string kStoreScope = accountScopeString("web-api-key");
const std::string kStoreUid = "owner-uid";

std::string record(const HostIdentity& identity)
{
    Json r = Json::object();
    r["v"] = 1;
    r["certificate"] = identity.certificate();
    r["privateKey"] = identity.privateKey();
    return dumpJson(r);
}

class HostIdentityStoreTest : public ::testing::Test {
protected:
    quenlo::test::FakeClock clock{kStoreNow};
    FakeEncryptedStore encrypted;
    int generated = 0;
    int nextKey = 0;

    HostIdentityStore makeStore(std::string scope = kStoreScope)
    {
        return HostIdentityStore(encrypted, std::move(scope), kStoreUid, clock, [this]() -> QCoro::Task<HostIdentity> {
            ++generated;
            co_return fx::hostIdentityAt(clock.wallMillis(), nextKey++ % 3);
        });
    }
    std::string key() const { return kStoreScope + ".hostIdentity." + accountKeySuffix(kStoreUid); }

    // The load fails with HostIdentityUnavailable and leaves the stored text as it was.
    void expectUnavailableAndUntouched(HostIdentityStore& store)
    {
        const auto before = encrypted.value(key());
        encrypted.clearCalls();
        const int generatedBefore = generated;
        try {
            runTask(store.loadOrCreate());
            ADD_FAILURE() << "load succeeded";
        } catch (const HostIdentityUnavailable& e) {
            EXPECT_STREQ(e.what(), "Host identity unavailable");
        }
        EXPECT_TRUE(encrypted.value(key()) == before) << "record changed";
        EXPECT_EQ(encrypted.count(StoreOp::write, key()) + encrypted.count(StoreOp::remove, key()), 0u);
        EXPECT_EQ(generated, generatedBefore);
        EXPECT_FALSE(store.replacedExpired());
    }
};

TEST_F(HostIdentityStoreTest, CreatesStoresAndReloads)
{
    auto store = makeStore();
    EXPECT_EQ(store.key(), key());
    HostIdentity created = runTask(store.loadOrCreate());
    EXPECT_EQ(generated, 1);
    EXPECT_FALSE(store.replacedExpired());
    ASSERT_TRUE(encrypted.value(key()));
    EXPECT_TRUE(*encrypted.value(key()) == record(created)) << "{\"v\":1,\"certificate\",\"privateKey\"} in order";

    // Another store object of the key reads the same pair; its self-test passes; nothing new made.
    auto again = makeStore();
    HostIdentity loaded = runTask(again.loadOrCreate());
    EXPECT_EQ(generated, 1);
    EXPECT_EQ(loaded.fingerprint(), created.fingerprint());
    EXPECT_TRUE(loaded.privateKey() == created.privateKey());

    runTask(again.reset());
    EXPECT_FALSE(encrypted.value(key()));
    HostIdentity fresh = runTask(store.loadOrCreate());
    EXPECT_EQ(generated, 2);
    EXPECT_NE(fresh.fingerprint(), created.fingerprint());
}

TEST_F(HostIdentityStoreTest, UnreadableRecordsFailAndStayUntouched)
{
    HostIdentity good = fx::hostIdentityAt(kStoreNow, 0);
    HostIdentity other = fx::hostIdentityAt(kStoreNow, 1);
    auto withRecord = [&](const std::function<void(Json&)>& change) {
        Json r = parseJsonStrict(record(good));
        change(r);
        return dumpJson(r);
    };
    std::string exact = record(good);
    exact.insert(exact.size() - 1, std::string(32768 - exact.size(), ' '));
    ASSERT_EQ(exact.size(), 32768u);
    std::string oversized = record(good);
    oversized.insert(oversized.size() - 1, std::string(32769 - oversized.size(), ' '));

    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"fourth key", withRecord([](Json& r) { r["extra"] = true; })},
        {"v 2", withRecord([](Json& r) { r["v"] = 2; })},
        {"v 1.0", withRecord([](Json& r) { r["v"] = 1.0; })},
        {"32769 characters", oversized},
        {"certificate not a string", withRecord([](Json& r) { r["certificate"] = 1; })},
        {"not JSON", "{\"v\":1,"},
        {"an array", "[1,2,3]"},
        {"moduli differ", withRecord([&](Json& r) { r["privateKey"] = other.privateKey(); })},
        {"broken certificate", withRecord([](Json& r) { r["certificate"] = "-----BEGIN CERTIFICATE-----\nAA==\n"; })},
    };
    auto store = makeStore();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        encrypted.set(key(), c.text);
        expectUnavailableAndUntouched(store);
    }
    encrypted.set(key(), exact);
    EXPECT_EQ(runTask(store.loadOrCreate()).fingerprint(), good.fingerprint()) << "32768 characters still load";
}

TEST_F(HostIdentityStoreTest, ExpiredIdentityIsReplacedOnce)
{
    HostIdentity old = fx::hostIdentityAt(kStoreNow - 366 * kStoreDay, 1);
    ASSERT_LT(old.validUntil(), kStoreNow);
    encrypted.set(key(), record(old));
    auto store = makeStore();
    HostIdentity replaced = runTask(store.loadOrCreate());
    EXPECT_TRUE(store.replacedExpired());
    EXPECT_NE(replaced.fingerprint(), old.fingerprint());
    EXPECT_TRUE(*encrypted.value(key()) == record(replaced));

    HostIdentity next = runTask(store.loadOrCreate());
    EXPECT_FALSE(store.replacedExpired());
    EXPECT_EQ(next.fingerprint(), replaced.fingerprint());
    EXPECT_EQ(generated, 1);

    // Expired exactly at notAfter.
    clock.setWall(replaced.validUntil());
    runTask(store.loadOrCreate());
    EXPECT_TRUE(store.replacedExpired());
    EXPECT_EQ(generated, 2);
}

TEST_F(HostIdentityStoreTest, NotYetValidIdentityIsNotReplaced)
{
    HostIdentity future = fx::hostIdentityAt(kStoreNow + kStoreDay, 0);
    encrypted.set(key(), record(future));
    auto store = makeStore();
    expectUnavailableAndUntouched(store);
}

TEST_F(HostIdentityStoreTest, StorageFailuresKeepTheRecord)
{
    auto store = makeStore();
    encrypted.fail({StoreOp::read, key()});
    expectUnavailableAndUntouched(store);

    encrypted.fail({StoreOp::write, key()});
    EXPECT_THROW(runTask(store.loadOrCreate()), HostIdentityUnavailable);
    EXPECT_FALSE(encrypted.value(key()));

    // An expired identity whose replacement cannot be written stays, and the flag is not left set.
    HostIdentity old = fx::hostIdentityAt(kStoreNow - 400 * kStoreDay, 1);
    encrypted.set(key(), record(old));
    encrypted.fail({StoreOp::write, key()});
    EXPECT_THROW(runTask(store.loadOrCreate()), HostIdentityUnavailable);
    EXPECT_TRUE(*encrypted.value(key()) == record(old));
    EXPECT_FALSE(store.replacedExpired());

    // A generator that fails, or makes an identity not valid now, fails the load.
    HostIdentityStore broken(encrypted, kStoreScope, kStoreUid, clock, []() -> QCoro::Task<HostIdentity> {
        throw StateError("key_generation_failed");
        co_return fx::hostIdentityAt(0, 0);
    });
    encrypted.set(key(), record(old));
    EXPECT_THROW(runTask(broken.loadOrCreate()), HostIdentityUnavailable);
    HostIdentityStore stale(encrypted, kStoreScope, kStoreUid, clock, [this]() -> QCoro::Task<HostIdentity> {
        co_return fx::hostIdentityAt(clock.wallMillis() - 400 * kStoreDay, 0);
    });
    EXPECT_THROW(runTask(stale.loadOrCreate()), HostIdentityUnavailable);
    EXPECT_TRUE(*encrypted.value(key()) == record(old));
}

TEST_F(HostIdentityStoreTest, ConcurrentLoadsMakeOneIdentity)
{
    encrypted.setDeferred(true);
    auto a = makeStore();
    auto b = makeStore();
    auto both = [&]() -> QCoro::Task<std::pair<std::string, std::string>> {
        auto first = a.loadOrCreate();
        auto second = b.loadOrCreate();
        HostIdentity x = co_await std::move(first);
        HostIdentity y = co_await std::move(second);
        co_return std::make_pair(x.fingerprint(), y.fingerprint());
    };
    auto [x, y] = runTask(both());
    EXPECT_EQ(x, y);
    EXPECT_EQ(generated, 1);
}

TEST_F(HostIdentityStoreTest, PhoneRoleIdentityUsesItsOwnKey)
{
    auto phone = makeStore(kStoreScope + ".phone");
    EXPECT_EQ(phone.key(), kStoreScope + ".phone.hostIdentity." + accountKeySuffix(kStoreUid));
    EXPECT_EQ(phone.key(), accountStorageKey(kStoreScope, store_name::phoneHostIdentity, kStoreUid));
    runTask(phone.loadOrCreate());
    EXPECT_FALSE(encrypted.value(key()));
}

TEST(WorkerTask, RunsOffTheCallingThreadAndCarriesFailures)
{
    QThread* caller = QThread::currentThread();
    QThread* worker = quenlo::test::runTask(runOnWorker([]() { return QThread::currentThread(); }));
    EXPECT_NE(worker, caller);
    EXPECT_THROW(quenlo::test::runTask(runOnWorker([]() -> int { throw FormatError("invalid_host_identity"); })),
                 FormatError);
}

TEST(HostDeviceIdStore, CreatesOnceAndRefusesUnreadableRecords)
{
    FakeEncryptedStore encrypted;
    ControlSettingsVault vault(encrypted, kStoreScope, kStoreUid);
    HostDeviceIdStore store(vault, kStoreScope, kStoreUid);
    const std::string key = kStoreScope + ".hostDeviceId." + accountKeySuffix(kStoreUid);
    EXPECT_EQ(store.key(), key);

    const std::string id = runTask(store.loadOrCreate());
    EXPECT_TRUE(isRandomId(id));
    EXPECT_EQ(*encrypted.value(key), "{\"v\":1,\"id\":\"" + id + "\"}");
    EXPECT_EQ(runTask(store.loadOrCreate()), id);

    std::string upper = id;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string padded = "{\"v\":1,\"id\":\"" + id + "\"" + std::string(129 - 15 - 48, ' ') + "}";
    ASSERT_EQ(padded.size(), 129u);
    const std::string exact = "{\"v\":1,\"id\":\"" + id + "\"" + std::string(128 - 15 - 48, ' ') + "}";
    for (const std::string& bad : {padded, "{\"v\":1,\"id\":\"" + upper + "\"}", "{\"v\":2,\"id\":\"" + id + "\"}",
                                   "{\"v\":1,\"id\":\"" + id + "\",\"x\":0}", std::string("nonsense")}) {
        encrypted.set(key, bad);
        try {
            runTask(store.loadOrCreate());
            ADD_FAILURE() << bad;
        } catch (const FormatError& e) {
            EXPECT_EQ(e.code(), "invalid_host_device_id");
        }
        EXPECT_EQ(*encrypted.value(key), bad);
    }
    encrypted.set(key, exact);
    EXPECT_EQ(runTask(store.loadOrCreate()), id);

    runTask(store.reset());
    EXPECT_FALSE(encrypted.value(key));
    EXPECT_NE(runTask(store.loadOrCreate()), id);

    // Vault failures pass on unchanged.
    encrypted.fail({StoreOp::read, key, 1, "secure_store_io_failed"});
    try {
        runTask(store.loadOrCreate());
        ADD_FAILURE();
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), "secure_store_io_failed");
    }
}

TEST(SavedComputersStore, FormsTheKeyOnly)
{
    EXPECT_EQ(SavedComputersStore(kStoreScope, kStoreUid).key(), kStoreScope + ".computers." + accountKeySuffix(kStoreUid));
}

} // namespace
} // namespace quenlo::lan
