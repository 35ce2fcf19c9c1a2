#include "cloud/cloud_profile_sync.h"

namespace quenlo::cloud {

namespace {

// What the mirrors' functions reach; held by the functions themselves, so a run in progress keeps
// it alive after its CloudProfileSync is gone.
struct LocalStores {
    LocalStores(std::shared_ptr<FirestoreStore> s, ControlSettingsVault& vault, const std::string& scope,
                const std::string& uid)
        : store(std::move(s)), profiles(vault, scope, uid), controls(vault, scope, uid)
    {
    }
    std::shared_ptr<FirestoreStore> store;
    LocalProfileStore profiles;
    ControlProfilesStore controls;
};

} // namespace

CloudProfileSync::CloudProfileSync(std::shared_ptr<FirestoreStore> store, ControlSettingsVault& vault,
                                   std::string accountScope, std::string uid)
    : core_(std::make_shared<Core>())
{
    if (!store || store->uid() != uid)
        throw CloudFailure(CloudFailureCode::authentication);
    auto locals = std::make_shared<LocalStores>(store, vault, accountScope, uid);
    core_->store = store;

    MirrorParts<LocalProfile> profile;
    profile.store = store.get();
    profile.document = CloudAddress(CloudKind::profile);
    profile.checkpoint = std::make_shared<CloudCheckpointStore>(vault, accountScope, uid, CloudKind::profile);
    profile.readLocal = [locals]() { return locals->profiles.load(); };
    profile.replaceLocalIfUnchanged = [locals](LocalProfile expected, LocalProfile next) {
        return locals->profiles.saveIfUnchanged(std::move(expected), std::move(next));
    };
    profile.decode = [](const std::string& text) { return LocalProfile::decode(text); };
    profile.encode = [](const LocalProfile& value) { return value.encode(); };
    profile.isEmpty = [](const LocalProfile& value) { return value.isEmpty(); };
    core_->profile = std::make_unique<CloudMirror<LocalProfile>>(std::move(profile));

    MirrorParts<ControlProfileCollection> controls;
    controls.store = store.get();
    controls.document = CloudAddress(CloudKind::controlProfiles);
    controls.checkpoint =
        std::make_shared<CloudCheckpointStore>(vault, accountScope, uid, CloudKind::controlProfiles);
    controls.readLocal = [locals]() { return locals->controls.load(); };
    controls.replaceLocalIfUnchanged = [locals](ControlProfileCollection expected,
                                                ControlProfileCollection next) -> QCoro::Task<bool> {
        try {
            auto saving = locals->controls.save(next.profiles(), expected.revision());
            (void)co_await std::move(saving);
        } catch (const ControlProfileConflict&) {
            co_return false;
        }
        co_return true;
    };
    controls.decode = [](const std::string& text) { return ControlProfileCollection::decode(text); };
    // The local revision counter never reaches the cloud: every uploaded collection carries 0.
    controls.encode = [](const ControlProfileCollection& value) {
        return ControlProfileCollection(value.profiles(), 0).encode();
    };
    controls.isEmpty = [](const ControlProfileCollection& value) { return value.profiles().empty(); };
    core_->controls = std::make_unique<CloudMirror<ControlProfileCollection>>(std::move(controls));
}

QCoro::Task<bool> CloudProfileSync::synchronize()
{
    auto core = core_;
    SharedResult<bool> running;
    if (core->running) {
        running = *core->running;
    } else {
        core->running = running;
        auto driver = drive(core, running);
        (void)driver;
    }
    co_return co_await running;
}

QCoro::Task<void> CloudProfileSync::drive(std::shared_ptr<Core> core, SharedResult<bool> result)
{
    std::optional<bool> value;
    std::exception_ptr error;
    try {
        auto running = run(core);
        value = co_await std::move(running);
    } catch (...) {
        error = std::current_exception();
    }
    if (core->running && core->running->sameAs(result))
        core->running.reset();
    if (error)
        result.reject(error);
    else
        result.resolve(*value);
}

QCoro::Task<bool> CloudProfileSync::run(std::shared_ptr<Core> core)
{
    auto reading = core->store->read(CloudAddress(CloudKind::state));
    std::optional<CloudSnapshot> state = co_await std::move(reading);
    if (state && state->epoch == std::string(kErasureEpoch))
        throw CloudFailure(CloudFailureCode::denied);

    auto profileRun = core->profile->sync();
    const MirrorResult<LocalProfile> profile = co_await std::move(profileRun);
    core->hasConflict = profile.change == MirrorChange::conflict;

    auto controlsRun = core->controls->sync();
    const MirrorResult<ControlProfileCollection> controls = co_await std::move(controlsRun);
    core->hasConflict = core->hasConflict || controls.change == MirrorChange::conflict;
    co_return core->hasConflict;
}

void CloudProfileSync::close()
{
    core_->profile->close();
    core_->controls->close();
    core_->store->close();
}

QCoro::Task<void> CloudProfileSync::shutdown()
{
    auto core = core_;
    close();
    auto profileSettled = core->profile->settled();
    co_await std::move(profileSettled);
    auto controlsSettled = core->controls->settled();
    co_await std::move(controlsSettled);
    if (core->running) {
        SharedResult<bool> running = *core->running;
        try {
            (void)co_await running;
        } catch (...) {
        }
    }
}

} // namespace quenlo::cloud
