#pragma once
// The remembered sign-in: one record under the bare account scope string P holding the account
// uid and refresh token and, for a verified account with a usable e-mail, the e-mail and the time
// of the last online confirmation. restore() refreshes the stored token with the account service;
// when the service cannot be reached, restoreOfflineIdentity() gives the uid and e-mail of the
// last verified sign-in for 30 days after it.
//
// Every RememberedSession over the same encrypted store and P shares one state: a generation
// counter (the newest started operation wins; superseded ones end without effect), the blocked
// flag (offline use refused after a rejection, until the next successful write) and one serial
// queue for the steps that change the record. All times here are the wall clock (UTC
// milliseconds); the stored "clock" guards against a wall clock set back.
//
// Record: {"v":1,"uid","refresh"} or {"v":2,"uid","refresh","email","verifiedAt","clock"}, at most
// 12000 characters; the tombstone {"v":0} is written only when deleting a rejected record failed.
#include "auth/account_session.h"
#include "auth/auth_failure.h"
#include "auth/firebase_auth_api.h"
#include "core/clock.h"
#include "core/storage/session_vault.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::auth {

struct OfflineAccountIdentity {
    std::string uid;
    std::string email;
    std::int64_t expiresAtMillis = 0; // "verifiedAt" + 30 days, UTC milliseconds

    // Never shows any of its values.
    std::string toString() const { return "OfflineAccountIdentity"; }
};

inline std::ostream& operator<<(std::ostream& out, const OfflineAccountIdentity& identity)
{
    return out << identity.toString();
}

// True when the failure means the stored sign-in can never work again.
bool revokedSession(const AuthFailure& failure);
bool isRevokedCode(const std::string& code);

// The e-mail rule of a version 2 record.
bool isRememberableEmail(const std::string& email);

class RememberedSession {
public:
    static constexpr std::int64_t kOfflineWindowMillis = 30LL * 24 * 60 * 60 * 1000;
    // The largest time the system represents less the offline window.
    static constexpr std::int64_t kLatestWriteMillis = 8'640'000'000'000'000LL - kOfflineWindowMillis;
    static constexpr std::size_t kRecordLimit = 12000;
    static constexpr std::size_t kMaxUidLength = 128;
    static constexpr std::size_t kMaxRefreshLength = 8192;
    static constexpr const char* kTombstone = "{\"v\":0}";

    // vault: the SecureSessionVault. The API, vault and clock must outlive the object.
    RememberedSession(FirebaseAuthApi& api, SessionVault& vault, Clock& clock);
    ~RememberedSession();
    RememberedSession(const RememberedSession&) = delete;
    RememberedSession& operator=(const RememberedSession&) = delete;

    // Stores the session. Fails with "remember_unavailable".
    QCoro::Task<void> save(AccountSession session);
    // The refreshed session (its record rewritten), or nothing when there is no record or the
    // restore was superseded. Fails with "saved_session_invalid", the refresh's codes, or a store error.
    QCoro::Task<std::optional<AccountSession>> restore();
    // Makes a running restore or offline restore of this object end without effect.
    void cancelRestore();
    // Deletes the record; a store error reaches the caller.
    QCoro::Task<void> forget();
    // The offline identity, or nothing (no record, superseded). Fails with "offline_unavailable".
    QCoro::Task<std::optional<OfflineAccountIdentity>> restoreOfflineIdentity();
    // Deletes the record and blocks offline use; a store error reaches the caller after the
    // tombstone was attempted.
    QCoro::Task<void> rejectSavedIdentity();

    const std::string& key() const { return key_; }

    struct SharedState;

private:
    FirebaseAuthApi* api_;
    SessionVault* vault_;
    Clock* clock_;
    std::string key_;
    std::shared_ptr<SharedState> state_;
    std::shared_ptr<std::optional<std::uint64_t>> restoring_;
};

} // namespace quenlo::auth
