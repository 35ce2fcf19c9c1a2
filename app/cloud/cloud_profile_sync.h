#pragma once
// One account's own data against the cloud: the local profile (nickname and photo) against the
// document "profile/main" and the control profiles against "controlProfiles/main", each through
// its own mirror. One synchronize runs both, one after the other, unless the account's cloud data
// is (being) erased. The cloud sync screen works on the two mirrors directly to settle a conflict.
#include "cloud/cloud_mirror.h"
#include "cloud/local_profile.h"
#include "core/settings/control_profile.h"
#include "core/settings/control_profiles_store.h"
#include "core/settings/control_settings_vault.h"

#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::cloud {

class CloudProfileSync {
public:
    // The vault must outlive this object and every run it started. A store of another account
    // throws CloudFailure authentication and builds nothing.
    CloudProfileSync(std::shared_ptr<FirestoreStore> store, ControlSettingsVault& vault, std::string accountScope,
                     std::string uid);
    CloudProfileSync(const CloudProfileSync&) = delete;
    CloudProfileSync& operator=(const CloudProfileSync&) = delete;

    // True when either mirror ended in a conflict. Single flight: calls while a run is pending
    // join it. CloudFailure denied (neither mirror runs) when the cloud carries the erasure epoch.
    QCoro::Task<bool> synchronize();
    // Closes both mirrors and the store at once; later operations fail with closed.
    void close();
    // close(), then waits until both mirrors and the running synchronize (its failure swallowed)
    // have ended.
    QCoro::Task<void> shutdown();

    CloudMirror<LocalProfile>& profile() { return *core_->profile; }
    CloudMirror<ControlProfileCollection>& controls() { return *core_->controls; }
    bool hasConflict() const { return core_->hasConflict; }
    // The store both mirrors work on.
    const FirestoreStore* store() const { return core_->store.get(); }

private:
    struct Core {
        std::shared_ptr<FirestoreStore> store;
        bool hasConflict = false;
        std::unique_ptr<CloudMirror<LocalProfile>> profile;
        std::unique_ptr<CloudMirror<ControlProfileCollection>> controls;
        std::optional<SharedResult<bool>> running;
    };
    static QCoro::Task<bool> run(std::shared_ptr<Core> core);
    static QCoro::Task<void> drive(std::shared_ptr<Core> core, SharedResult<bool> result);

    std::shared_ptr<Core> core_;
};

} // namespace quenlo::cloud
