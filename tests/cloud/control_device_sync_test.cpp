// The phones' control settings: record decoding, offers delivered to a phone's document on the
// fake document database (once, under the document's update time, never over the phone's own
// changes), and the per-account cache of records and pending edits.
#include "cloud/control_device_sync.h"
#include "cloud/local_account_erase.h"
#include "cloud_test_support.h"
#include "core/crypto.h"
#include "core/profiles/profile_test_support.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_encrypted_store.h"

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using cloud::ControlDeviceCacheData;
using cloud::ControlDeviceCacheStore;
using cloud::ControlDeviceOffer;
using cloud::ControlDeviceRecord;
using cloud::ControlDeviceResolution;
using cloud::ControlDeviceSync;
using cloud::PendingControlDeviceEdit;
using Kind = FakeDocumentService::RequestKind;

const std::string kDeviceSyncScope = accountScopeString("test-web-api-key");
const ControlProfile kPhoneProfile = sampleProfile(hexId('1'), "Telefon");
const ControlProfile kEdited = sampleProfile(hexId('2'), "Masaüstü");

std::string code(const std::function<void()>& f)
{
    try {
        f();
    } catch (const QuenloError& e) {
        return e.code();
    }
    return "none";
}

TEST(ControlDeviceRecord, EncodingDigestAndRefusedRecords)
{
    const ControlDeviceRecord record("  Ada'nın telefonu  ", kPhoneProfile);
    EXPECT_EQ(record.name(), "Ada'nın telefonu");
    const std::string text = record.encode();
    EXPECT_EQ(text, R"({"v":1,"name":"Ada'nın telefonu","current":)" + dumpJson(kPhoneProfile.toJson())
                        + R"(,"offer":null,"resolution":null})");
    EXPECT_EQ(record.digest(), sha256Hex(QByteArrayView(text.data(), qsizetype(text.size()))));
    EXPECT_EQ(ControlDeviceRecord::decode(text), record);
    const ControlDeviceRecord full("Tel", kPhoneProfile, ControlDeviceOffer(std::string(32, 'a'), " Masaüstü ", kEdited),
                                   ControlDeviceResolution{std::string(32, 'b'), true});
    EXPECT_EQ(full.offer()->source, "Masaüstü");
    EXPECT_EQ(ControlDeviceRecord::decode(full.encode()), full);
    EXPECT_NE(full.digest(), record.digest());

    Json base = full.toJson();
    const auto with = [&](const std::function<void(Json&)>& change) {
        Json copy = base;
        change(copy);
        return dumpJson(copy);
    };
    struct Case {
        const char* name;
        std::string text;
        const char* code;
    } cases[] = {
        {"sixth key", with([](Json& j) { j["extra"] = 0; }), "invalid_control_device"},
        {"v 2", with([](Json& j) { j["v"] = 2; }), "invalid_control_device"},
        {"name of 65", with([](Json& j) { j["name"] = std::string(65, 'n'); }), "invalid_control_device"},
        {"name of 64", with([](Json& j) { j["name"] = std::string(64, 'n'); }), "none"},
        {"name with a tab", with([](Json& j) { j["name"] = "a\tb"; }), "invalid_control_device"},
        {"name of spaces", with([](Json& j) { j["name"] = "   "; }), "invalid_control_device"},
        {"name with DEL", with([](Json& j) { j["name"] = "a\x7f"; }), "invalid_control_device"},
        {"offer id upper-case", with([](Json& j) { j["offer"]["id"] = std::string(32, 'A'); }), "invalid_device_offer"},
        {"offer with a fourth key", with([](Json& j) { j["offer"]["x"] = 1; }), "invalid_device_offer"},
        {"offer source bad", with([](Json& j) { j["offer"]["source"] = "a\nb"; }), "invalid_control_device"},
        {"offer a list", with([](Json& j) { j["offer"] = Json::array(); }), "invalid_control_device"},
        {"resolution applied as text", with([](Json& j) { j["resolution"]["applied"] = "yes"; }),
         "invalid_device_resolution"},
        {"resolution id short", with([](Json& j) { j["resolution"]["id"] = "abc"; }), "invalid_device_resolution"},
        {"current not a profile", with([](Json& j) { j["current"] = Json::object(); }), "invalid_control_profile"},
        {"8193 bytes", std::string(8193, ' '), "device_record_too_large"},
        {"not JSON", "{", "invalid_json"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(code([&] { (void)ControlDeviceRecord::decode(c.text); }), c.code) << c.name;
}

class DeviceSyncTest : public CloudFixture {
protected:
    const std::string device = hex64(7);
    const std::string documentPath = "deviceSettings/" + hex64(7);

    std::shared_ptr<cloud::FirestoreStore> newStore()
    {
        return std::make_shared<cloud::FirestoreStore>(docs.settings(), provider(), uid, clock);
    }
    void phoneWrites(const ControlDeviceRecord& record, const std::string& at = "")
    {
        docs.put(path(at.empty() ? documentPath : at), FakeDocumentService::fields(record.encode()));
    }
    ControlDeviceRecord cloudRecord()
    {
        const auto* doc = docs.document(path(documentPath));
        return ControlDeviceRecord::decode(doc->fields["payload"]["stringValue"].get<std::string>());
    }
    std::size_t commits() const { return docs.requestsOf(Kind::commit).size(); }
};

TEST_F(DeviceSyncTest, DeliveringAnEditTwiceWritesOnce)
{
    ControlDeviceSync sync(newStore());
    const ControlDeviceRecord shown("Telefon", kPhoneProfile);
    phoneWrites(shown);
    const PendingControlDeviceEdit edit(shown.digest(), kEdited, " Masaüstü ");
    EXPECT_EQ(edit.offerId(), edit.digest().substr(0, 32));

    const auto first = runTask(sync.deliver(edit.base(), device, edit.offerId(), kEdited, edit.source()));
    EXPECT_EQ(commits(), 1u);
    ASSERT_TRUE(first.record.offer().has_value());
    EXPECT_EQ(first.record.offer()->id, edit.offerId());
    EXPECT_EQ(first.record.offer()->source, "Masaüstü");
    EXPECT_EQ(first.record.current(), kPhoneProfile); // the phone's own settings untouched
    EXPECT_EQ(cloudRecord(), first.record);
    // The exact commit: the offer under the read document's update time.
    const Json commit = parseJsonStrict(docs.requestsOf(Kind::commit).back().body.toStdString(), kDocumentJsonLimits);
    EXPECT_TRUE(commit["writes"][0]["currentDocument"].contains("updateTime"));

    const auto again = runTask(sync.deliver(edit.base(), device, edit.offerId(), kEdited, edit.source()));
    EXPECT_EQ(commits(), 1u);
    EXPECT_EQ(again.snapshot, first.snapshot);

    // The phone answers; delivering again gives the answered document and writes nothing.
    ControlDeviceRecord answered("Telefon", kEdited, std::nullopt, ControlDeviceResolution{edit.offerId(), true});
    phoneWrites(answered);
    const auto after = runTask(sync.deliver(edit.base(), device, edit.offerId(), kEdited, edit.source()));
    EXPECT_EQ(after.record, answered);
    EXPECT_EQ(commits(), 1u);
}

TEST_F(DeviceSyncTest, NothingIsWrittenOverThePhonesOwnChanges)
{
    ControlDeviceSync sync(newStore());
    const ControlDeviceRecord shown("Telefon", kPhoneProfile);
    const PendingControlDeviceEdit edit(shown.digest(), kEdited, "Masaüstü");
    const auto deliver = [&](std::string base, std::string id, std::string source, std::string dev) {
        return cloudCode(sync.deliver(base, dev, id, kEdited, source));
    };
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string base, offerId, source, device;
        const char* code;
    } cases[] = {
        {"the phone changed its settings", [&] { phoneWrites(ControlDeviceRecord("Telefon", kEdited)); },
         edit.base(), edit.offerId(), "Masaüstü", device, "conflict"},
        {"the document is gone", [&] { docs.erase(path(documentPath)); }, edit.base(), edit.offerId(), "Masaüstü",
         device, "conflict"},
        {"an offer of that id with another source",
         [&] { phoneWrites(ControlDeviceRecord("Telefon", kPhoneProfile,
                                               ControlDeviceOffer(edit.offerId(), "Başka", kEdited))); },
         edit.base(), edit.offerId(), "Masaüstü", device, "invalidData"},
        {"an offer of that id with another profile",
         [&] { phoneWrites(ControlDeviceRecord("Telefon", kPhoneProfile,
                                               ControlDeviceOffer(edit.offerId(), "Masaüstü", kPhoneProfile))); },
         edit.base(), edit.offerId(), "Masaüstü", device, "invalidData"},
        {"a base digest of 63", [&] { phoneWrites(shown); }, edit.base().substr(1), edit.offerId(), "Masaüstü", device,
         "invalidData"},
        {"an upper-case offer id", [&] { phoneWrites(shown); }, edit.base(), std::string(32, 'A'), "Masaüstü", device,
         "invalidData"},
        {"a device id of another form", [&] { phoneWrites(shown); }, edit.base(), edit.offerId(), "Masaüstü",
         std::string(64, 'G'), "invalidData"},
        {"an unreadable phone record",
         [&] { docs.put(path(documentPath), FakeDocumentService::fields(std::string(R"({"v":1})"))); }, edit.base(),
         edit.offerId(), "Masaüstü", device, "invalidData"},
    };
    for (const auto& c : cases) {
        c.setUp();
        const auto before = commits();
        EXPECT_EQ(deliver(c.base, c.offerId, c.source, c.device), c.code) << c.name;
        EXPECT_EQ(commits(), before) << c.name;
    }

    // The phone writes between the computer's read and its write: the precondition refuses it.
    phoneWrites(shown);
    docs.beforeNextCommit([&] { phoneWrites(ControlDeviceRecord("Telefon", kEdited)); });
    EXPECT_EQ(deliver(edit.base(), edit.offerId(), "Masaüstü", device), "conflict");
    EXPECT_EQ(cloudRecord(), ControlDeviceRecord("Telefon", kEdited));
}

TEST_F(DeviceSyncTest, AnErasedAccountRefusesOffersButStillLists)
{
    ControlDeviceSync sync(newStore());
    const ControlDeviceRecord shown("Telefon", kPhoneProfile);
    phoneWrites(shown);
    const auto listed = runTask(sync.list());
    ASSERT_EQ(listed.size(), 1u);
    docs.put(path("sync/state"), FakeDocumentService::fields(std::nullopt, epoch48('0')));
    EXPECT_EQ(runTask(sync.list()).size(), 1u);
    EXPECT_EQ(cloudCode(sync.deliver(shown.digest(), device, std::string(32, 'c'), kEdited, "Masaüstü")), "denied");
    EXPECT_EQ(cloudCode(sync.propose(listed[0], kEdited, "Masaüstü", std::string(32, 'c'))), "denied");
    EXPECT_EQ(commits(), 0u);
}

TEST_F(DeviceSyncTest, ListsInOrderAndOneUnreadableRecordFailsTheList)
{
    ControlDeviceSync sync(newStore());
    for (int n : {3, 1, 2})
        phoneWrites(ControlDeviceRecord("Telefon " + std::to_string(n), kPhoneProfile), "deviceSettings/" + hex64(n));
    const auto listed = runTask(sync.list());
    ASSERT_EQ(listed.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(listed[i].record.name(), "Telefon " + std::to_string(i + 1));
        EXPECT_EQ(listed[i].snapshot.address.device(), hex64(i + 1));
    }
    // A snapshot of another instance is refused by propose.
    ControlDeviceSync other(newStore());
    EXPECT_EQ(cloudCode(other.propose(listed[0], kEdited, "Masaüstü", std::string(32, 'c'))), "invalidData");
    // propose itself writes under the snapshot, and a stale snapshot conflicts.
    const auto proposed = runTask(sync.propose(listed[0], kEdited, " Masaüstü ", std::string(32, 'c')));
    EXPECT_EQ(proposed.record.offer()->source, "Masaüstü");
    EXPECT_EQ(cloudCode(sync.propose(listed[0], kEdited, "Masaüstü", std::string(32, 'd'))), "conflict");

    docs.put(path("deviceSettings/" + hex64(9)), FakeDocumentService::fields(std::string("not a record")));
    EXPECT_EQ(cloudCode(sync.list()), "invalidData");
}

TEST_F(DeviceSyncTest, CloseFailsLaterOperationsAndSettledWaitsForThoseInFlight)
{
    auto sync = std::make_unique<ControlDeviceSync>(newStore());
    const ControlDeviceRecord shown("Telefon", kPhoneProfile);
    phoneWrites(shown);
    runTask(sync->settled()); // nothing in flight
    auto listing = sync->list();
    auto delivering = sync->deliver(shown.digest(), device, std::string(32, 'e'), kEdited, "Masaüstü");
    bool settled = false;
    // No captures: the coroutine outlives the lambda object.
    auto waitSettled = [](ControlDeviceSync* s, bool* flag) -> QCoro::Task<void> {
        auto w = s->settled();
        co_await std::move(w);
        *flag = true;
    };
    auto waiting = waitSettled(sync.get(), &settled);
    EXPECT_FALSE(settled);
    EXPECT_EQ(runTask(std::move(listing)).size(), 1u);
    EXPECT_EQ(runTask(std::move(delivering)).record.offer()->id, std::string(32, 'e'));
    ASSERT_TRUE(pumpUntil([&] { return settled; }));
    runTask(std::move(waiting));

    // Closed while a list waits on the service: it fails, settled still completes.
    auto late = sync->list();
    sync->close();
    EXPECT_NE(cloudCode(std::move(late)), "none");
    runTask(sync->settled());
    EXPECT_EQ(cloudCode(sync->list()), "closed");
    EXPECT_EQ(cloudCode(sync->deliver(shown.digest(), device, std::string(32, 'e'), kEdited, "Masaüstü")), "closed");
}

// ---- the cache ----

class DeviceCacheTest : public ::testing::Test {
protected:
    FakeEncryptedStore encrypted;
    ControlDeviceCacheStore cache{encrypted, kDeviceSyncScope, "uid-ada"};
    const ControlDeviceRecord phone{"Telefon", kPhoneProfile};

    std::optional<std::string> stored() { return encrypted.value(cache.key()); }
};

TEST_F(DeviceCacheTest, QueueCompleteAndRemember)
{
    EXPECT_EQ(cache.key(), accountStorageKey(kDeviceSyncScope, "controlDevices", "uid-ada"));
    EXPECT_TRUE(runTask(cache.load()).records.empty());
    const std::string a = hex64(1), b = hex64(2);

    auto data = runTask(cache.queue(a, phone, kEdited, " Masaüstü "));
    const PendingControlDeviceEdit first = data.pending.at(a);
    EXPECT_EQ(first.base(), phone.digest());
    EXPECT_EQ(first.source(), " Masaüstü "); // kept as given
    EXPECT_EQ(runTask(cache.load()), data);

    // A newer edit replaces the pending one; completing the older one keeps the newer edit but
    // stores the record the cloud holds.
    data = runTask(cache.queue(a, phone, kPhoneProfile, "Masaüstü"));
    const PendingControlDeviceEdit second = data.pending.at(a);
    const ControlDeviceRecord delivered("Telefon", kPhoneProfile, ControlDeviceOffer(first.offerId(), "Masaüstü", kEdited));
    data = runTask(cache.complete(a, first.digest(), delivered));
    EXPECT_EQ(data.pending.at(a), second);
    EXPECT_EQ(data.records.at(a), delivered);
    // Completed with its own digest and no record: the edit is discarded, the record stays.
    data = runTask(cache.complete(a, second.digest()));
    EXPECT_TRUE(data.pending.empty());
    EXPECT_EQ(data.records.at(a), delivered);

    // A listing that no longer holds a device with a pending edit keeps that device's record.
    runTask(cache.queue(a, delivered, kEdited, "Masaüstü"));
    data = runTask(cache.remember({{b, phone}}));
    EXPECT_EQ(data.records.size(), 2u);
    EXPECT_EQ(data.records.at(a), delivered);
    EXPECT_EQ(data.pending.size(), 1u);
    EXPECT_EQ(runTask(cache.load()), data);

    // 129 devices break the rule: refused, the cache stays as it was.
    std::map<std::string, ControlDeviceRecord> many;
    for (int i = 0; i < 129; ++i)
        many.emplace(hex64(100 + i), phone);
    const auto before = stored();
    EXPECT_EQ(cloudCode(cache.remember(many)), "other:invalid_device_cache");
    EXPECT_EQ(stored(), before);
    many.erase(many.begin());
    many.erase(many.begin()); // 127 plus the pending device: 128
    EXPECT_EQ(runTask(cache.remember(many)).records.size(), 128u);
}

TEST_F(DeviceCacheTest, RefusedCachesAndTheirRepair)
{
    ControlDeviceCacheData valid;
    valid.records.emplace(hex64(1), phone);
    valid.pending.emplace(hex64(1), PendingControlDeviceEdit(phone.digest(), kEdited, "Masaüstü"));
    const Json base = parseJsonStrict(valid.encode(), kDocumentJsonLimits);
    const auto with = [&](const std::function<void(Json&)>& change) {
        Json copy = base;
        change(copy);
        return dumpJson(copy);
    };
    Json pendingEdit = base["pending"][hex64(1)];
    struct Case {
        const char* name;
        std::string text;
        const char* code;
    } cases[] = {
        {"valid", valid.encode(), "none"},
        {"21 pending edits", with([&](Json& j) {
             for (int i = 2; i <= 21; ++i) {
                 j["records"][hex64(i)] = phone.toJson();
                 j["pending"][hex64(i)] = pendingEdit;
             }
         }),
         "invalid_device_cache"},
        {"20 pending edits", with([&](Json& j) {
             for (int i = 2; i <= 20; ++i) {
                 j["records"][hex64(i)] = phone.toJson();
                 j["pending"][hex64(i)] = pendingEdit;
             }
         }),
         "none"},
        {"pending for a device without a record", with([&](Json& j) { j["pending"][hex64(5)] = pendingEdit; }),
         "invalid_device_cache"},
        {"upper-case device key", with([&](Json& j) { j["records"][std::string(64, 'A')] = phone.toJson(); }),
         "invalid_device_cache"},
        {"fourth key", with([](Json& j) { j["x"] = 0; }), "invalid_device_cache"},
        {"records a list", with([](Json& j) { j["records"] = Json::array(); }), "invalid_device_cache"},
        {"a bad record inside", with([&](Json& j) { j["records"][hex64(1)]["v"] = 2; }), "invalid_control_device"},
        {"a bad draft inside", with([&](Json& j) { j["pending"][hex64(1)]["base"] = "x"; }), "invalid_device_draft"},
        {"draft source bad", with([&](Json& j) { j["pending"][hex64(1)]["source"] = ""; }), "invalid_control_device"},
        {"over a MiB", std::string(1'048'577, ' '), "device_cache_too_large"},
    };
    for (const auto& c : cases) {
        encrypted.set(cache.key(), c.text);
        EXPECT_EQ(code([&] { runTask(cache.load()); }), c.code) << c.name;
    }

    // resetUnreadable: missing or readable gives false and writes nothing; unreadable is replaced.
    encrypted.clearCalls();
    encrypted.set(cache.key(), valid.encode());
    EXPECT_FALSE(runTask(cache.resetUnreadable()));
    encrypted.set(cache.key(), "garbage");
    EXPECT_EQ(code([&] { runTask(cache.queue(hex64(1), phone, kEdited, "x")); }), "invalid_json");
    EXPECT_EQ(stored(), "garbage");
    EXPECT_TRUE(runTask(cache.resetUnreadable()));
    EXPECT_EQ(stored(), R"({"v":1,"records":{},"pending":{}})");
    runTask(encrypted.remove(cache.key()));
    encrypted.clearCalls();
    EXPECT_FALSE(runTask(cache.resetUnreadable()));
    EXPECT_EQ(encrypted.count(StoreOp::write, cache.key()), 0u);
}

TEST_F(DeviceCacheTest, AnEraseDuringAnUpdateStopsIt)
{
    const std::string a = hex64(1);
    // Erased while the update waits for its read: nothing is written, the key is gone.
    encrypted.holdNext(StoreOp::read, cache.key());
    auto updating = cache.queue(a, phone, kEdited, "Masaüstü");
    ASSERT_TRUE(pumpUntil([&] { return encrypted.heldCount() == 1; }));
    auto erasing = ControlDeviceCacheStore::eraseAccount(encrypted, kDeviceSyncScope, "uid-ada");
    encrypted.releaseHeld(true);
    EXPECT_EQ(cloudCode(std::move(updating)), "other:account_erased");
    runTask(std::move(erasing));
    EXPECT_FALSE(stored().has_value());
    EXPECT_EQ(encrypted.count(StoreOp::write, cache.key()), 0u);

    // Erased while the write is under way: that write stays and is then deleted by the erase;
    // the update reports the erase.
    encrypted.holdNext(StoreOp::write, cache.key());
    auto writing = cache.queue(a, phone, kEdited, "Masaüstü");
    ASSERT_TRUE(pumpUntil([&] { return encrypted.heldCount() == 1; }));
    auto erasing2 = ControlDeviceCacheStore::eraseAccount(encrypted, kDeviceSyncScope, "uid-ada");
    encrypted.releaseHeld(true);
    EXPECT_EQ(cloudCode(std::move(writing)), "other:account_erased");
    runTask(std::move(erasing2));
    EXPECT_FALSE(stored().has_value());

    // Updates after the erase work again on an empty cache.
    EXPECT_EQ(runTask(cache.queue(a, phone, kEdited, "Masaüstü")).pending.size(), 1u);

    // The local account erase uses the cache's own eraser.
    cloud::LocalAccountErasers erasers;
    erasers.controlDeviceCache = [&](std::string scope, std::string uid) {
        return ControlDeviceCacheStore::eraseAccount(encrypted, std::move(scope), std::move(uid));
    };
    encrypted.holdNext(StoreOp::read, cache.key());
    auto late = cache.queue(hex64(2), phone, kEdited, "Masaüstü");
    ASSERT_TRUE(pumpUntil([&] { return encrypted.heldCount() == 1; }));
    auto localErase = cloud::eraseLocalAccount(encrypted, kDeviceSyncScope, "uid-ada", erasers);
    encrypted.releaseHeld(true);
    EXPECT_EQ(cloudCode(std::move(late)), "other:account_erased");
    EXPECT_TRUE(runTask(std::move(localErase)));
    EXPECT_FALSE(stored().has_value());
}

} // namespace
} // namespace quenlo::test
