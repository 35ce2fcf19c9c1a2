#pragma once
// The account's control profiles in the encrypted store (P.controlProfiles.H). Several writers
// change the collection (the profile screens on the plain vault, the cloud sync on the
// control-settings vault), so every save names the revision it started from and fails with
// ControlProfileConflict when the stored collection has moved on. save, saveCopy and erase of one
// key run one after another through this class's own queue in the vault's storage scope, which
// both vaults of the encrypted store share; load is not queued.
#include "core/settings/control_profile.h"
#include "core/errors.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace quenlo {

class SessionVault;

// A save found another stored revision than the one it expected; nothing was written. The caller
// reloads and decides.
class ControlProfileConflict : public QuenloError {
public:
    ControlProfileConflict() : QuenloError("control_profile_conflict") {}
};

// The first free name for a copy of a profile named `name`: "<name> kopya", then "<name> kopya 2",
// ..., the name shortened so that name and suffix fit 32 code units; compared with foldedNames
// (ControlProfile::foldedName of the names already stored).
std::string controlProfileCopyName(std::string_view name, const std::vector<std::string>& foldedNames);

// A fresh profile identifier: 16 secure random bytes as 32 lower-case hexadecimal characters.
std::string newControlProfileId();

class ControlProfilesStore {
public:
    ControlProfilesStore(SessionVault& vault, std::string_view storagePrefix, std::string_view uid);

    // The stored collection; the empty collection with revision 0 when nothing is stored. Decode
    // and vault failures reach the caller.
    QCoro::Task<ControlProfileCollection> load();

    // Stores the profiles with revision expectedRevision + 1 and returns that collection. Before
    // anything is queued: a negative expected revision fails with FormatError
    // "invalid_profile_revision"; a revision that cannot grow by one, or profiles that break the
    // collection rules, fail with "invalid_control_profiles". Queued: a stored revision other than
    // the expected one fails with ControlProfileConflict and writes nothing.
    QCoro::Task<ControlProfileCollection> save(std::vector<ControlProfile> profiles, std::int64_t expectedRevision);

    // Appends a copy of the profile under a fresh id and the first free name "<name> kopya",
    // "<name> kopya 2", ... (names shortened to fit 32 code units) to whatever is stored when it
    // runs, and returns the copy. A collection that is full fails with "invalid_control_profiles".
    QCoro::Task<ControlProfile> saveCopy(ControlProfile profile);

    // Deletes the stored collection, after any queued save.
    QCoro::Task<void> erase();

    const std::string& key() const { return key_; }

private:
    SessionVault* vault_;
    std::string key_;
};

} // namespace quenlo
