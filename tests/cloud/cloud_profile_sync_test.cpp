// Profile sync over the fake document database: two computers of one account, both mirrors in
// one run, the erased account, single flight, failures of the first mirror, close and shutdown,
// and automatic sync running it.
#include "cloud/cloud_auto_sync.h"
#include "cloud/cloud_profile_sync.h"
#include "cloud_test_support.h"
#include "core/settings/control_profiles_store.h"
#include "core/profiles/profile_test_support.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_encrypted_store.h"

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using cloud::CloudProfileSync;
using cloud::LocalProfile;
using Kind = FakeDocumentService::RequestKind;

const std::string kSyncScope = accountScopeString("test-web-api-key");

struct SyncComputer {
    SyncComputer(std::shared_ptr<cloud::FirestoreStore> shared, const std::string& uid)
        : vault(encrypted, kSyncScope, uid), uid(uid), store(std::move(shared))
    {
        sync = std::make_unique<CloudProfileSync>(store, vault, kSyncScope, uid);
    }

    LocalProfile profile() { return runTask(cloud::LocalProfileStore(vault, kSyncScope, uid).load()); }
    void setProfile(const LocalProfile& next)
    {
        cloud::LocalProfileStore profiles(vault, kSyncScope, uid);
        ASSERT_TRUE(runTask(profiles.saveIfUnchanged(runTask(profiles.load()), next)));
    }
    ControlProfileCollection controls() { return runTask(ControlProfilesStore(vault, kSyncScope, uid).load()); }
    void setControls(std::vector<ControlProfile> profiles)
    {
        ControlProfilesStore store(vault, kSyncScope, uid);
        runTask(store.save(std::move(profiles), runTask(store.load()).revision()));
    }

    FakeEncryptedStore encrypted;
    ControlSettingsVault vault;
    std::string uid;
    std::shared_ptr<cloud::FirestoreStore> store;
    std::unique_ptr<CloudProfileSync> sync;
};

class ProfileSyncTest : public CloudFixture {
protected:
    std::optional<std::string> cloudPayload(const std::string& relative)
    {
        const auto* doc = docs.document(path(relative));
        if (!doc)
            return std::nullopt;
        return doc->fields["payload"]["stringValue"].get<std::string>();
    }
    std::size_t getsOf(const std::string& relative)
    {
        std::size_t n = 0;
        for (const auto& request : docs.requestsOf(Kind::get))
            n += request.path.ends_with("/" + path(relative)) ? 1 : 0;
        return n;
    }
    void markErased() { docs.put(path("sync/state"), FakeDocumentService::fields(std::nullopt, epoch48('0'))); }
};

TEST_F(ProfileSyncTest, TwoComputersShareProfileAndControls)
{
    SyncComputer a(makeStoreShared(), uid);
    SyncComputer b(makeStoreShared(), uid);
    a.setProfile(LocalProfile("Ada", QByteArray("\xFF\xD8photo\xFF\xD9", 9)));
    a.setControls({sampleProfile(hexId('a'), "Oyun"), sampleProfile(hexId('b'), "Ofis")});
    a.setControls({sampleProfile(hexId('a'), "Oyun")}); // local revision 2
    ASSERT_EQ(a.controls().revision(), 2);

    EXPECT_FALSE(runTask(a.sync->synchronize()));
    EXPECT_EQ(cloudPayload("profile/main"), a.profile().encode());
    // The local revision never reaches the cloud.
    EXPECT_EQ(cloudPayload("controlProfiles/main"), ControlProfileCollection(a.controls().profiles(), 0).encode());

    b.setControls({}); // revision 1, nothing in it
    EXPECT_FALSE(runTask(b.sync->synchronize()));
    EXPECT_EQ(b.profile(), a.profile());
    EXPECT_EQ(b.controls().profiles(), a.controls().profiles());
    EXPECT_EQ(b.controls().revision(), 2); // the local revision plus one

    // An edit on b reaches a; a second run changes nothing more.
    b.setProfile(LocalProfile("Ada L.", std::nullopt));
    EXPECT_FALSE(runTask(b.sync->synchronize()));
    EXPECT_FALSE(runTask(a.sync->synchronize()));
    EXPECT_EQ(a.profile().nickname(), "Ada L.");
    const auto commits = docs.requestsOf(Kind::commit).size();
    EXPECT_FALSE(runTask(a.sync->synchronize()));
    EXPECT_FALSE(runTask(b.sync->synchronize()));
    EXPECT_EQ(docs.requestsOf(Kind::commit).size(), commits);
    EXPECT_FALSE(a.sync->hasConflict());
}

TEST_F(ProfileSyncTest, AProfileConflictStillRunsTheControlsMirror)
{
    SyncComputer a(makeStoreShared(), uid);
    SyncComputer b(makeStoreShared(), uid);
    a.setProfile(LocalProfile("Ada", std::nullopt));
    EXPECT_FALSE(runTask(a.sync->synchronize()));
    EXPECT_FALSE(runTask(b.sync->synchronize()));
    a.setProfile(LocalProfile("From A", std::nullopt));
    b.setProfile(LocalProfile("From B", std::nullopt));
    b.setControls({sampleProfile(hexId('c'), "Yeni")});
    EXPECT_FALSE(runTask(a.sync->synchronize()));
    EXPECT_TRUE(runTask(b.sync->synchronize())); // the profile conflicts, the controls upload
    EXPECT_TRUE(b.sync->hasConflict());
    EXPECT_EQ(b.profile().nickname(), "From B");
    EXPECT_EQ(cloudPayload("profile/main"), LocalProfile("From A", std::nullopt).encode());
    EXPECT_EQ(cloudPayload("controlProfiles/main"), ControlProfileCollection(b.controls().profiles(), 0).encode());

    // The user settles it on the screen through the mirror itself; the next run is clean.
    auto conflict = runTask(b.sync->profile().sync());
    ASSERT_EQ(conflict.change, cloud::MirrorChange::conflict);
    EXPECT_EQ(runTask(b.sync->profile().resolve(conflict, false)).change, cloud::MirrorChange::downloaded);
    EXPECT_FALSE(runTask(b.sync->synchronize()));
    EXPECT_FALSE(b.sync->hasConflict());
    EXPECT_EQ(b.profile().nickname(), "From A");
}

TEST_F(ProfileSyncTest, TwoCallsShareOneRun)
{
    SyncComputer a(makeStoreShared(), uid);
    a.setProfile(LocalProfile("Ada", std::nullopt));
    auto first = a.sync->synchronize();
    auto second = a.sync->synchronize();
    EXPECT_FALSE(runTask(std::move(first)));
    EXPECT_FALSE(runTask(std::move(second)));
    EXPECT_EQ(getsOf("sync/state"), 1u);
    EXPECT_EQ(getsOf("profile/main"), 1u);
    EXPECT_EQ(getsOf("controlProfiles/main"), 1u);
    // The next call starts a new run.
    EXPECT_FALSE(runTask(a.sync->synchronize()));
    EXPECT_EQ(getsOf("sync/state"), 2u);
}

TEST_F(ProfileSyncTest, AnErasedAccountIsDeniedAndNeitherMirrorRuns)
{
    SyncComputer a(makeStoreShared(), uid);
    a.setProfile(LocalProfile("Ada", std::nullopt));
    markErased();
    EXPECT_EQ(cloudCode(a.sync->synchronize()), "denied");
    EXPECT_EQ(getsOf("profile/main"), 0u);
    EXPECT_EQ(getsOf("controlProfiles/main"), 0u);
    EXPECT_FALSE(cloudPayload("profile/main").has_value());

    // Automatic sync reports it as failed and looks again after fifteen minutes.
    std::vector<cloud::CloudAutoState> states;
    std::vector<std::int64_t> starts;
    cloud::CloudAutoSync automatic(
        [] { return true; }, [&](cloud::CloudAutoState s) { states.push_back(s); },
        [&]() {
            starts.push_back(clock.nowMicros());
            return a.sync->synchronize();
        },
        clock);
    automatic.enable();
    clock.advance(2 * kMicrosPerSecond);
    ASSERT_TRUE(pumpUntil([&] { return states.size() == 3; }));
    EXPECT_EQ(states.back(), cloud::CloudAutoState::failed);
    clock.advance(899 * kMicrosPerSecond);
    EXPECT_EQ(starts.size(), 1u);
    clock.advance(1 * kMicrosPerSecond);
    EXPECT_EQ(starts.size(), 2u);
    ASSERT_TRUE(pumpUntil([&] { return states.size() == 5; }));
    automatic.close();
}

TEST_F(ProfileSyncTest, AFailingProfileMirrorSkipsTheControlsAndKeepsTheConflictFlag)
{
    SyncComputer a(makeStoreShared(), uid);
    SyncComputer b(makeStoreShared(), uid);
    a.setProfile(LocalProfile("A", std::nullopt));
    b.setProfile(LocalProfile("B", std::nullopt));
    EXPECT_FALSE(runTask(a.sync->synchronize()));
    EXPECT_TRUE(runTask(b.sync->synchronize()));
    // A profile document that is no profile record: invalidData, and the controls never run.
    docs.put(path("profile/main"), FakeDocumentService::fields(std::string(R"({"v":1})")));
    const auto controlReads = getsOf("controlProfiles/main");
    EXPECT_EQ(cloudCode(b.sync->synchronize()), "invalidData");
    EXPECT_EQ(getsOf("controlProfiles/main"), controlReads);
    EXPECT_TRUE(b.sync->hasConflict());
}

TEST_F(ProfileSyncTest, CloseShutdownAndAnotherAccount)
{
    SyncComputer a(makeStoreShared(), uid);
    EXPECT_THROW(CloudProfileSync(a.store, a.vault, kSyncScope, "someone-else"), cloud::CloudFailure);
    try {
        CloudProfileSync other(a.store, a.vault, kSyncScope, "someone-else");
    } catch (const cloud::CloudFailure& e) {
        EXPECT_EQ(e.failureCode(), cloud::CloudFailureCode::authentication);
    }

    // shutdown while a run waits on the service: the close cuts its exchange (network), and
    // shutdown itself completes without that failure.
    a.setProfile(LocalProfile("Ada", std::nullopt));
    auto running = a.sync->synchronize();
    runTask(a.sync->shutdown());
    EXPECT_EQ(cloudCode(std::move(running)), "network");
    EXPECT_TRUE(a.store->isClosed());
    EXPECT_EQ(cloudCode(a.sync->synchronize()), "closed");
    EXPECT_EQ(cloudCode(a.sync->profile().sync()), "closed");
    a.sync->close(); // again: nothing more
    // shutdown of an idle instance completes at once
    SyncComputer b(makeStoreShared(), uid);
    runTask(b.sync->shutdown());
    EXPECT_FALSE(cloudPayload("profile/main").has_value());
}

} // namespace
} // namespace quenlo::test
