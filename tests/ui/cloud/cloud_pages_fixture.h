#pragma once
// Shared by the cloud page tests: "computers" of one account over the fake document database,
// each with its own encrypted store, document store and profile sync, and the cloud sync page
// made on them with recording workspace operations; a gate that holds the store's account
// provider (a request that hangs until the test lets it go).
#include "cloud/cloud_profile_sync.h"
#include "cloud/cloud_test_support.h"
#include "core/settings/control_profiles_store.h"
#include "core/profiles/profile_test_support.h"
#include "core/shared_result.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_encrypted_store.h"
#include "ui/cloud/cloud_sync_page_model.h"
#include "ui/common/page_navigator.h"

#include <QVariant>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::test {

inline const std::string kCloudScope = accountScopeString("test-web-api-key");

// Holds every request of the stores made with it at the account provider until opened.
struct ProviderGate {
    SharedResult<void> open;
    int waiting = 0;
};

// The workspace's operations as the page sees them: each call is recorded, fails when told, and
// may hang until released.
struct WorkspaceOps {
    std::vector<bool> autoCalls;
    int usageCalls = 0;
    int devicesCalls = 0;
    bool failAuto = false;
    bool failNavigation = false;
    std::optional<SharedResult<void>> hold;

    QCoro::Task<void> wait()
    {
        if (hold) {
            SharedResult<void> held = *hold;
            co_await held;
        }
    }
};

class CloudPagesFixture : public CloudFixture {
protected:
    // The pages' navigator and the result of the page pushed last (kept here, so a page the
    // navigator closes at the end of a failed test has somewhere to leave its result).
    ui::PageNavigator navigator;
    std::optional<QVariant> pageResult;

    void TearDown() override { navigator.closeAll(); }

    // One computer of the account: its own local records, store and profile sync.
    struct Computer {
        Computer(CloudPagesFixture& fixture, std::shared_ptr<ProviderGate> gate = nullptr)
            : vault(encrypted, kCloudScope, fixture.uid), uid(fixture.uid)
        {
            cloud::AccountProvider provider = fixture.provider();
            if (gate)
                provider = [gate, provider]() -> QCoro::Task<auth::AccountSession> {
                    ++gate->waiting;
                    SharedResult<void> open = gate->open;
                    co_await open;
                    auto session = provider();
                    co_return co_await std::move(session);
                };
            store = std::make_shared<cloud::FirestoreStore>(fixture.docs.settings(), provider, uid, fixture.clock);
            sync = std::make_shared<cloud::CloudProfileSync>(store, vault, kCloudScope, uid);
        }

        cloud::LocalProfile profile() { return runTask(cloud::LocalProfileStore(vault, kCloudScope, uid).load()); }
        void setProfile(const cloud::LocalProfile& next)
        {
            cloud::LocalProfileStore profiles(vault, kCloudScope, uid);
            ASSERT_TRUE(runTask(profiles.saveIfUnchanged(runTask(profiles.load()), next)));
        }
        ControlProfileCollection controls() { return runTask(ControlProfilesStore(vault, kCloudScope, uid).load()); }
        void setControls(std::vector<ControlProfile> profiles)
        {
            ControlProfilesStore saved(vault, kCloudScope, uid);
            runTask(saved.save(std::move(profiles), runTask(saved.load()).revision()));
        }

        // The page over this computer's store and sync, with the workspace's operations.
        std::unique_ptr<ui::CloudSyncPageModel> page(WorkspaceOps& ops, ui::PageNavigator* navigator = nullptr,
                                                     bool automatic = false,
                                                     std::optional<QString> notice = std::nullopt)
        {
            ui::CloudSyncPageInputs inputs;
            inputs.store = store;
            inputs.uid = uid;
            inputs.sync = sync;
            inputs.automatic = automatic;
            inputs.autoNotice = std::move(notice);
            WorkspaceOps* o = &ops;
            inputs.setAutoCloud = [o](bool enabled) -> QCoro::Task<void> {
                o->autoCalls.push_back(enabled);
                auto waiting = o->wait();
                co_await std::move(waiting);
                if (o->failAuto)
                    throw StateError("preference_not_saved");
            };
            inputs.openCloudUsage = [o]() -> QCoro::Task<void> {
                ++o->usageCalls;
                auto waiting = o->wait();
                co_await std::move(waiting);
                if (o->failNavigation)
                    throw StateError("page_failed");
            };
            inputs.openControlDevices = [o]() -> QCoro::Task<void> {
                ++o->devicesCalls;
                auto waiting = o->wait();
                co_await std::move(waiting);
                if (o->failNavigation)
                    throw StateError("page_failed");
            };
            return std::make_unique<ui::CloudSyncPageModel>(std::move(inputs), navigator);
        }

        FakeEncryptedStore encrypted;
        ControlSettingsVault vault;
        std::string uid;
        std::shared_ptr<cloud::FirestoreStore> store;
        std::shared_ptr<cloud::CloudProfileSync> sync;
    };

    using Kind = FakeDocumentService::RequestKind;

    std::optional<std::string> cloudPayload(const std::string& relative)
    {
        const auto* doc = docs.document(path(relative));
        if (!doc)
            return std::nullopt;
        return doc->fields["payload"]["stringValue"].get<std::string>();
    }
    // GET requests of one document of the account.
    std::size_t getsOf(const std::string& relative)
    {
        std::size_t n = 0;
        for (const auto& request : docs.requestsOf(Kind::get))
            n += request.path.ends_with("/" + path(relative)) ? 1 : 0;
        return n;
    }
    std::size_t allRequests()
    {
        return docs.requestsOf(Kind::get).size() + docs.requestsOf(Kind::list).size()
            + docs.requestsOf(Kind::commit).size();
    }
    void markErased() { docs.put(path("sync/state"), FakeDocumentService::fields(std::nullopt, epoch48('0'))); }

    // Runs one page action to its end (the page is idle again).
    static void settle(const ui::CloudSyncPageModel& page)
    {
        ASSERT_TRUE(pumpUntil([&] { return !page.busy(); }));
    }
};

// Keeps a pushed page's result once it leaves.
inline QCoro::Task<void> keepResult(QCoro::Task<QVariant> pushed, std::optional<QVariant>& result)
{
    result = co_await std::move(pushed);
}

} // namespace quenlo::test
