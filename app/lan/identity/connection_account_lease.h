#pragma once
// A session that lives only while both accounts stay verified: the computer owner's ("local") and
// the phone's ("peer"). Each side's last verification counts for 1800 seconds from when it began;
// the session host renews each side before it runs out, the peer side through a challenge on the
// phone's line (AccountRenewalExchange). A side running out, a refused renewal or the clock going
// backwards ends the lease, and the end callback closes the phone's line.
//
// Tokens pass through here as parameters only; no failure text carries one.
#include "core/clock.h"
#include "core/json.h"
#include "lan/identity/account_lookup.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::lan {

inline constexpr std::int64_t kAccountLeaseWindowMicros = 1800LL * 1000 * 1000;
inline constexpr std::int64_t kAccountLookupTimeoutMicros = 8LL * 1000 * 1000;
// A challenge must be answered within 8 seconds.
inline constexpr std::int64_t kRenewalAnswerMicros = 8LL * 1000 * 1000;
// How long the session host waits from sending a challenge to having its result: the 8-second
// answer window plus the 8-second lookup of the phone's token.
inline constexpr std::int64_t kRenewalResultWaitMicros = 16LL * 1000 * 1000;

enum class AccountLeaseSide { local, peer };
enum class AccountLeaseEnd { closed, expired, rejected, clockRollback };

// The session host's account clock: monotonic microseconds (may be read as going backwards when
// the source misbehaves, which ends the lease).
using AccountClock = std::function<std::int64_t()>;

// A uid of 1..128 UTF-16 units / a token of 1..4096, neither with a code point below 32 or 127.
bool isAccountUid(std::string_view uid);
bool isAccountToken(std::string_view token);

class ConnectionAccountLease : public std::enable_shared_from_this<ConnectionAccountLease> {
public:
    using EndCallback = std::function<void(AccountLeaseEnd)>;

    // Looks both tokens up at once, all within 8 seconds; both accounts must be verified with the
    // given uids. Any failure is auth::AuthFailure("account_lease_unavailable").
    static QCoro::Task<std::shared_ptr<ConnectionAccountLease>> open(AccountLookup& accounts, std::string localToken,
                                                                     std::string localUid, AccountClock clock,
                                                                     Clock& timers, EndCallback onEnd,
                                                                     std::string peerToken, std::string peerUid);

    // Reads the clock; false once ended. May end the lease (expired, clockRollback).
    bool valid();
    // True when that side was renewed with the token's fresh verification.
    QCoro::Task<bool> renew(AccountLeaseSide side, std::string token);
    // Ends the lease once.
    void close(AccountLeaseEnd end = AccountLeaseEnd::closed);

    std::int64_t expiry(AccountLeaseSide side) const { return expiries_.at(side); }
    std::optional<AccountLeaseEnd> end() const { return end_; }
    bool renewing(AccountLeaseSide side) const { return renewing_.count(side) != 0; }
    std::uint64_t generation() const { return generation_; }
    const std::string& localUid() const { return localUid_; }
    const std::string& peerUid() const { return peerUid_; }

    ConnectionAccountLease(AccountLookup& accounts, std::string localUid, std::string peerUid, AccountClock clock,
                           Clock& timers, EndCallback onEnd, std::int64_t start, std::int64_t last);

private:
    std::int64_t readClock();
    bool validAt(std::int64_t t);

    AccountLookup* accounts_;
    std::string localUid_;
    std::string peerUid_;
    AccountClock clock_;
    Clock* timers_;
    EndCallback onEnd_;
    std::map<AccountLeaseSide, std::int64_t> expiries_;
    std::set<AccountLeaseSide> renewing_;
    std::int64_t lastTime_ = 0;
    std::optional<AccountLeaseEnd> end_;
    std::uint64_t generation_ = 0;
};

// A fresh renewal nonce: 48 lower-case hexadecimal characters.
std::string newAccountRenewalNonce();

// The peer side's renewal on the phone's line: challenge, then a response carrying a fresh ID
// token (or a deferral), answered with a result. Create with make_shared (accept keeps it alive).
class AccountRenewalExchange : public std::enable_shared_from_this<AccountRenewalExchange> {
public:
    // Both the session id and the renewal epoch must be random identifiers, else
    // FormatError("invalid_renewal_scope").
    AccountRenewalExchange(std::string renewalEpoch, std::shared_ptr<ConnectionAccountLease> lease, AccountClock clock,
                           std::string sessionId);

    // {"kind": "account_renew_challenge", "session", "epoch", "nonce"}; StateError
    // "renewal_unavailable" while one is outstanding, an answer is processed, or the lease ended.
    Json challenge();
    // Checks a response or deferral and answers {"kind": "account_renew_result", …, "accepted"}.
    // FormatError "invalid_renewal_response" (closes the exchange and the lease), FormatError
    // "renewal_clock", StateError "renewal_closed".
    QCoro::Task<Json> accept(Json message);
    // Ends the exchange once and closes the lease.
    void close();

    bool closed() const { return closed_; }
    bool accepting() const { return accepting_; }
    bool outstanding() const { return nonce_.has_value(); }
    const std::string& renewalEpoch() const { return epoch_; }
    const std::string& sessionId() const { return sessionId_; }
    const std::shared_ptr<ConnectionAccountLease>& lease() const { return lease_; }

    // The answering side's response to a challenge (the computer answers the relay this way).
    // FormatError("invalid_renewal_challenge").
    static Json response(const Json& challenge, std::string_view renewalEpoch, std::string_view sessionId,
                         std::string_view token);

private:
    std::int64_t readClock();
    QCoro::Task<Json> acceptChecked(bool deferral, std::string token, std::string taken);

    std::shared_ptr<ConnectionAccountLease> lease_;
    std::string sessionId_;
    std::string epoch_;
    AccountClock clock_;
    std::int64_t lastTime_ = 0;
    std::optional<std::string> nonce_;
    std::int64_t deadline_ = 0;
    bool closed_ = false;
    bool accepting_ = false;
};

} // namespace quenlo::lan
