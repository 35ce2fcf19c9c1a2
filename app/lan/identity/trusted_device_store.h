#pragma once
// The account's remembered phones, per role, in the encrypted store under
//   P.trustedDevices.<role>.H
// {"v":1,"project":P,"user":uid,"role":name,"local":host fingerprint,"clock":ms,"peers":[grant…]}
// with at most 32 grants {"pin","verified","expires","revoked","modes"} and at most 131072
// characters. The record is bound to the host identity ("local": grants of an earlier identity
// read as none) and to the wall clock ("clock": the last write; a clock set back before it
// refuses every operation until it passes that time again).
//
// Every operation runs through the store class's per-key queue in the storage scope of the vault;
// any failure inside reaches the caller as DeviceTrustUnavailable. A per-key revision, raised at
// the moment revoke or eraseAccount is called, fails every resolve, approve and offline lease of
// the key that started before.
//
// TrustedOfflineLease turns a grant into a bounded offline session for a phone that connects
// without the account service, checked against both the wall clock and the monotonic clock.
#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/storage/session_vault.h"
#include "core/shared_result.h"
#include "lan/identity/account_lookup.h"
#include "lan/identity/device_trust.h"
#include "lan/identity/host_identity.h"
#include "lan/identity/trusted_device_grant.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace quenlo::lan {

inline constexpr std::size_t kMaxTrustRecordLength = 131072;
inline constexpr std::size_t kMaxTrustedGrants = 32;
inline constexpr std::int64_t kMaxStoredMillis = 8'640'000'000'000'000;
// A grant can be approved or resolved for a proof only this soon after its verification.
inline constexpr std::int64_t kProofFreshMillis = 30'000;

// The one failure of the store and the offline lease.
class DeviceTrustUnavailable : public StateError {
public:
    DeviceTrustUnavailable() : StateError("device_trust_unavailable") {}
    const char* what() const noexcept override { return "Device trust unavailable"; }
};

class TrustedDeviceStore {
public:
    // `uid`: 1 to 256 characters, none below U+0020, else DeviceTrustUnavailable. The vault is the
    // plain encrypted-store vault; `api` gives the account scope string and token lookups. The
    // store object is a cheap handle: copies share one configuration.
    TrustedDeviceStore(SessionVault& vault, AccountLookup& api, HostIdentity identity, DeviceTrustRole role,
                       std::string uid, const Clock& clock = systemClock());

    const std::string& key() const;
    DeviceTrustRole role() const;
    const HostIdentity& identity() const;
    const Clock& clock() const;
    // The key's revision (shared by every store object of the key in this storage scope).
    std::uint64_t revision() const;

    // The grants as stored (expired and revoked ones included); a non-empty list is written back
    // to move the record's clock forward.
    QCoro::Task<std::vector<TrustedDeviceGrant>> list();
    // The usable grant of a phone whose proof was verified less than 30 seconds ago, or nothing.
    QCoro::Task<std::optional<TrustedDeviceGrant>> resolve(VerifiedDevicePeer peer);
    // Remembers the phone: the owner's ID token is looked up (verified, same uid); the grant runs
    // from the proof's verification for at most 30 days and never past either certificate's end.
    // `stillWanted` is asked before the lookup, after it and after reading the record.
    QCoro::Task<void> approve(std::string idToken, ControlModes modes, VerifiedDevicePeer peer,
                              std::function<bool()> stillWanted);
    // Revokes every grant with the pin (kept in the record, marked revoked now). A malformed pin
    // fails at once with FormatError("invalid_fingerprint") and changes nothing.
    QCoro::Task<void> revoke(std::string pin);
    // Replaces an unreadable record (bad JSON, wrong keys, a broken rule) by removing it, so the
    // account starts over with no trusted phones. A readable record, a missing one, and a record
    // refused only because the wall clock is behind its "clock" are left untouched. True when a
    // record was replaced.
    QCoro::Task<bool> resetUnreadable();

    // Deletes both roles' records of an account, raising their revisions first.
    static QCoro::Task<void> eraseAccount(SessionVault& vault, std::string accountScope, std::string uid);
    static std::string storageKey(std::string_view accountScope, DeviceTrustRole role, std::string_view uid);

    struct Shared;

private:
    std::shared_ptr<const Shared> shared_;
};

class TrustedOfflineLease : public std::enable_shared_from_this<TrustedOfflineLease> {
public:
    using CloseAction = std::function<void()>;

    // Resolves the phone's grant and leases the requested modes it holds until the earlier of the
    // grant's end and `limit`. DeviceTrustUnavailable when there is no usable grant, no common
    // mode, the end has passed, or the key was revoked meanwhile.
    static QCoro::Task<std::shared_ptr<TrustedOfflineLease>> open(std::optional<std::int64_t> limit,
                                                                  CloseAction closeAction, VerifiedDevicePeer peer,
                                                                  TrustedDeviceStore store, ControlModes requested);

    // Checks the revision, both clocks (neither may go back; the monotonic end and the wall end
    // both bind) and the grant. The first failed check closes the lease and runs the close action.
    bool valid();
    // Re-reads the stored grant: it must still exist unchanged with the lease's modes. Single
    // flight; a failure closes the lease like valid().
    QCoro::Task<bool> refresh();
    // Closes without running the close action.
    bool close();

    const TrustedDeviceGrant& grant() const { return grant_; }
    const ControlModes& modes() const { return modes_; }
    std::int64_t end() const { return end_; }
    bool closed() const { return closed_; }

    TrustedOfflineLease(TrustedDeviceStore store, TrustedDeviceGrant grant, std::uint64_t revision, ControlModes modes,
                        CloseAction closeAction, std::int64_t end, std::int64_t startWall, const Clock& clock);

private:
    QCoro::Task<bool> runRefresh();
    void fail();

    TrustedDeviceStore store_;
    TrustedDeviceGrant grant_;
    std::uint64_t revision_;
    ControlModes modes_;
    CloseAction closeAction_;
    std::int64_t end_;
    const Clock* clock_;
    std::int64_t endElapsed_;
    std::int64_t lastWall_;
    std::int64_t lastElapsed_;
    bool closed_ = false;
    bool closeActionRan_ = false;
    std::optional<SharedResult<bool>> refreshing_;
};

} // namespace quenlo::lan
