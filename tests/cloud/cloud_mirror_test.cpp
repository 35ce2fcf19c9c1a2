// The mirror over the fake document database: the decision table, both choices of a conflict on
// two computers sharing one account, one run for two syncs, and choices that went stale.
#include "cloud/cloud_mirror.h"
#include "cloud_test_support.h"
#include "core/settings/control_settings_vault.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_encrypted_store.h"

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using cloud::CloudCheckpointStore;
using cloud::CloudKind;
using cloud::MirrorChange;
using Kind = FakeDocumentService::RequestKind;

const std::string kMirrorScope = accountScopeString("test-web-api-key");

// One computer: its own encrypted store, local record and document store.
struct MirrorComputer {
    MirrorComputer(CloudFixture& f, FakeDocumentService& docs, const std::string& uid, cloud::AccountProvider provider,
             Clock& clock)
        : vault(encrypted, kMirrorScope, uid),
          store(docs.settings(), std::move(provider), uid, clock),
          checkpoint(std::make_shared<CloudCheckpointStore>(vault, kMirrorScope, uid, CloudKind::profile))
    {
        (void)f;
        cloud::MirrorParts<Json> parts;
        parts.store = &store;
        parts.document = cloud::CloudAddress(CloudKind::profile);
        parts.checkpoint = checkpoint;
        parts.readLocal = [this]() -> QCoro::Task<Json> {
            ++reads;
            Json copy = local;
            co_return copy;
        };
        parts.replaceLocalIfUnchanged = [this](Json expected, Json next) -> QCoro::Task<bool> {
            if (changeDuringDownload) {
                local = Json{{"nick", "edited meanwhile"}};
                changeDuringDownload = false;
            }
            if (local != expected)
                co_return false;
            local = next;
            co_return true;
        };
        parts.decode = [](const std::string& text) {
            Json value = parseJsonStrict(text);
            if (!value.is_object())
                throw FormatError("invalid_profile");
            return value;
        };
        parts.encode = [](const Json& value) { return dumpJson(value); };
        parts.isEmpty = [](const Json& value) { return value.empty(); };
        mirror = std::make_unique<cloud::CloudMirror<Json>>(std::move(parts));
    }

    FakeEncryptedStore encrypted;
    ControlSettingsVault vault;
    cloud::FirestoreStore store;
    std::shared_ptr<CloudCheckpointStore> checkpoint;
    std::unique_ptr<cloud::CloudMirror<Json>> mirror;
    Json local = Json::object();
    int reads = 0;
    bool changeDuringDownload = false;
};

class MirrorTest : public CloudFixture {
protected:
    MirrorComputer a{*this, docs, uid, provider(), clock};
    MirrorComputer b{*this, docs, uid, provider(), clock};

    void putCloud(const Json& value) { docs.put(path("profile/main"), FakeDocumentService::fields(dumpJson(value))); }
    std::optional<Json> cloudValue()
    {
        auto* doc = docs.document(path("profile/main"));
        if (!doc)
            return std::nullopt;
        return parseJsonStrict(doc->fields["payload"]["stringValue"].get<std::string>());
    }
};

const Json kA = Json{{"nick", "Ada"}};
const Json kC = Json{{"nick", "Cloud"}};
const Json kX = Json{{"nick", "old"}};

TEST_F(MirrorTest, DecisionTable)
{
    struct Case {
        const char* label;
        std::optional<Json> cloud;
        std::optional<Json> checkpoint; // the agreed value
        Json local;
        MirrorChange change;
        Json localAfter;
        std::optional<Json> cloudAfter;
    };
    const Json empty = Json::object();
    std::vector<Case> cases = {
        {"nothing anywhere", std::nullopt, std::nullopt, kA, MirrorChange::uploaded, kA, kA},
        {"cloud deleted since agreement", std::nullopt, kX, kA, MirrorChange::conflict, kA, std::nullopt},
        {"second computer, empty", kC, std::nullopt, empty, MirrorChange::downloaded, kC, kC},
        {"second computer, not empty", kC, std::nullopt, kA, MirrorChange::conflict, kA, kC},
        {"only local changed", kC, kC, kA, MirrorChange::uploaded, kA, kA},
        {"only cloud changed", kC, kA, kA, MirrorChange::downloaded, kC, kC},
        {"both changed", kC, kX, kA, MirrorChange::conflict, kA, kC},
        {"equal sides", kA, kX, kA, MirrorChange::unchanged, kA, kA},
    };
    for (const auto& c : cases) {
        docs.erase(path("profile/main"));
        if (c.cloud)
            putCloud(*c.cloud);
        runTask(a.checkpoint->clear());
        if (c.checkpoint)
            runTask(a.checkpoint->save(dumpJson(*c.checkpoint)));
        a.local = c.local;
        auto result = runTask(a.mirror->sync());
        EXPECT_EQ(result.change, c.change) << c.label;
        EXPECT_EQ(a.local, c.localAfter) << c.label;
        EXPECT_EQ(cloudValue(), c.cloudAfter) << c.label;
        EXPECT_EQ(result.mirror, a.mirror->identity());
        // After anything but a conflict both sides agree with the checkpoint.
        if (c.change != MirrorChange::conflict) {
            EXPECT_EQ(runTask(a.checkpoint->load()), CloudCheckpointStore::digest(dumpJson(c.localAfter))) << c.label;
            EXPECT_EQ(runTask(a.mirror->sync()).change, MirrorChange::unchanged) << c.label;
        }
    }
}

TEST_F(MirrorTest, BothChoicesOnTwoComputers)
{
    struct Case {
        bool useLocal;
        MirrorChange change;
        Json bAfter;
        Json cloudAfter;
    };
    for (const Case& c : {Case{true, MirrorChange::uploaded, kX, kX}, Case{false, MirrorChange::downloaded, kA, kA}}) {
        docs.erase(path("profile/main"));
        runTask(a.checkpoint->clear());
        runTask(b.checkpoint->clear());
        a.local = kA;
        b.local = kX;
        EXPECT_EQ(runTask(a.mirror->sync()).change, MirrorChange::uploaded);
        auto conflict = runTask(b.mirror->sync());
        ASSERT_EQ(conflict.change, MirrorChange::conflict);
        EXPECT_EQ(cloudCode(a.mirror->resolve(conflict, c.useLocal)), "conflict") << "another mirror's result";
        auto resolved = runTask(b.mirror->resolve(conflict, c.useLocal));
        EXPECT_EQ(resolved.change, c.change);
        EXPECT_EQ(b.local, c.bAfter);
        EXPECT_EQ(cloudValue(), c.cloudAfter);
        // The first computer follows without a conflict.
        auto follow = runTask(a.mirror->sync());
        EXPECT_EQ(follow.change, c.useLocal ? MirrorChange::downloaded : MirrorChange::unchanged);
        EXPECT_EQ(a.local, c.cloudAfter);
        EXPECT_EQ(cloudCode(b.mirror->resolve(resolved, true)), "conflict") << "not a conflict result";
    }
}

TEST_F(MirrorTest, StaleChoicesAndConcurrentSyncs)
{
    a.local = kA;
    putCloud(kC);
    auto conflict = runTask(a.mirror->sync());
    ASSERT_EQ(conflict.change, MirrorChange::conflict);
    // Another device wrote since the user saw the two sides: nothing is written.
    putCloud(Json{{"nick", "third"}});
    docs.http().clearRequests();
    EXPECT_EQ(cloudCode(a.mirror->resolve(conflict, true)), "conflict");
    EXPECT_TRUE(docs.requestsOf(Kind::commit).empty());
    EXPECT_EQ(a.local, kA);

    // Downloading over a cloud document that is gone reports the conflict again.
    docs.erase(path("profile/main"));
    runTask(a.checkpoint->save(dumpJson(kX)));
    auto gone = runTask(a.mirror->sync());
    ASSERT_EQ(gone.change, MirrorChange::conflict);
    EXPECT_EQ(runTask(a.mirror->resolve(gone, false)).change, MirrorChange::conflict);

    // Two syncs issued together share one run.
    docs.http().clearRequests();
    a.reads = 0;
    auto first = a.mirror->sync();
    auto second = a.mirror->sync();
    EXPECT_EQ(cloudCode(a.mirror->resolve(gone, true)), "conflict") << "a run is in progress";
    auto r1 = runTask(std::move(first));
    auto r2 = runTask(std::move(second));
    EXPECT_EQ(r1.change, r2.change);
    EXPECT_EQ(a.reads, 1);
    EXPECT_EQ(docs.requestsOf(Kind::get).size(), 1u);
    runTask(a.mirror->settled());
}

TEST_F(MirrorTest, LocalEditDuringDownloadAndBrokenReplies)
{
    putCloud(kC);
    a.changeDuringDownload = true;
    EXPECT_EQ(cloudCode(a.mirror->sync()), "conflict");
    EXPECT_FALSE(runTask(a.checkpoint->load()).has_value()) << "no checkpoint after a failed download";

    // The upload was written but its answer broke: the next run settles unchanged, no second write.
    docs.erase(path("profile/main"));
    runTask(a.checkpoint->clear());
    a.local = kA;
    docs.applyThenReply(FakeHttpReply::json(200, "{}"));
    EXPECT_EQ(cloudCode(a.mirror->sync()), "invalidData");
    docs.http().clearRequests();
    EXPECT_EQ(runTask(a.mirror->sync()).change, MirrorChange::unchanged);
    EXPECT_TRUE(docs.requestsOf(Kind::commit).empty());

    // A cloud payload that does not decode, and a bad checkpoint record.
    docs.put(path("profile/main"), FakeDocumentService::fields(std::string("[1]")));
    EXPECT_EQ(cloudCode(a.mirror->sync()), "invalidData");
    a.encrypted.set(a.checkpoint->key(), "{\"v\":1,\"digest\":\"ABC\"}");
    EXPECT_EQ(cloudCode(a.mirror->sync()), "invalidData");
    EXPECT_EQ(a.checkpoint->key(), accountStorageKey(kMirrorScope, "cloudprofile", uid));

    a.mirror->close();
    EXPECT_EQ(cloudCode(a.mirror->sync()), "closed");
    EXPECT_THROW(cloud::CloudMirror<Json>(cloud::MirrorParts<Json>{&a.store, cloud::CloudAddress(CloudKind::state), a.checkpoint, {}, {}, {}, {}, {}}),
                 cloud::CloudFailure);
}

} // namespace
} // namespace quenlo::test
