#include "lan/identity/connection_account_lease.h"

#include "auth/auth_failure.h"
#include "core/bounded_owned_future.h"
#include "core/errors.h"
#include "core/random_id.h"
#include "core/shared_result.h"
#include "core/text.h"

namespace quenlo::lan {

namespace {

bool accountText(std::string_view text, std::size_t maxUnits)
{
    if (text.empty() || !isValidUtf8(text) || hasControlCodePoint(text))
        return false;
    const std::size_t units = utf16Length(text);
    return units >= 1 && units <= maxUnits;
}

[[noreturn]] void failLeaseUnavailable()
{
    throw auth::AuthFailure("account_lease_unavailable");
}

// An unreachable account service: the wait ran out, or the client reported "network_error".
bool isUnreachable(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutError&) {
        return true;
    } catch (const QuenloError& failure) {
        return failure.code() == "network_error";
    } catch (...) {
        return false;
    }
}

QCoro::Task<LookedUpAccount> lookupBounded(AccountLookup& accounts, std::string token, Clock& timers)
{
    auto lookup = accounts.lookup(std::move(token));
    auto bounded = boundedOwnedFuture<LookedUpAccount>(std::move(lookup), {}, timers, kAccountLookupTimeoutMicros,
                                                      "account_lookup_timeout");
    co_return co_await std::move(bounded);
}

// Both lookups at once; fails as soon as one fails.
QCoro::Task<std::pair<LookedUpAccount, LookedUpAccount>> lookupBoth(AccountLookup& accounts, std::string first,
                                                                    std::string second)
{
    struct Both {
        SharedResult<std::pair<LookedUpAccount, LookedUpAccount>> result;
        std::optional<LookedUpAccount> a, b;
    };
    auto both = std::make_shared<Both>();
    auto one = [](std::shared_ptr<Both> state, QCoro::Task<LookedUpAccount> task, bool isFirst) -> QCoro::Task<void> {
        try {
            LookedUpAccount account = co_await std::move(task);
            (isFirst ? state->a : state->b) = std::move(account);
            if (state->a && state->b)
                state->result.resolve({*state->a, *state->b});
        } catch (...) {
            state->result.reject(std::current_exception());
        }
    };
    auto firstRun = one(both, accounts.lookup(std::move(first)), true);
    auto secondRun = one(both, accounts.lookup(std::move(second)), false);
    (void)firstRun;
    (void)secondRun;
    SharedResult<std::pair<LookedUpAccount, LookedUpAccount>> result = both->result;
    co_return co_await result;
}

} // namespace

bool isAccountUid(std::string_view uid)
{
    return accountText(uid, 128);
}

bool isAccountToken(std::string_view token)
{
    return accountText(token, 4096);
}

ConnectionAccountLease::ConnectionAccountLease(AccountLookup& accounts, std::string localUid, std::string peerUid,
                                               AccountClock clock, Clock& timers, EndCallback onEnd,
                                               std::int64_t start, std::int64_t last)
    : accounts_(&accounts),
      localUid_(std::move(localUid)),
      peerUid_(std::move(peerUid)),
      clock_(std::move(clock)),
      timers_(&timers),
      onEnd_(std::move(onEnd)),
      lastTime_(last)
{
    expiries_[AccountLeaseSide::local] = start + kAccountLeaseWindowMicros;
    expiries_[AccountLeaseSide::peer] = start + kAccountLeaseWindowMicros;
}

QCoro::Task<std::shared_ptr<ConnectionAccountLease>>
ConnectionAccountLease::open(AccountLookup& accounts, std::string localToken, std::string localUid, AccountClock clock,
                             Clock& timers, EndCallback onEnd, std::string peerToken, std::string peerUid)
{
    if (!isAccountUid(localUid) || !isAccountUid(peerUid) || !isAccountToken(localToken) || !isAccountToken(peerToken))
        failLeaseUnavailable();
    const std::int64_t t0 = clock();
    if (t0 < 0)
        failLeaseUnavailable();
    std::pair<LookedUpAccount, LookedUpAccount> found;
    bool ok = true;
    try {
        auto both = lookupBoth(accounts, std::move(localToken), std::move(peerToken));
        auto bounded = boundedOwnedFuture<std::pair<LookedUpAccount, LookedUpAccount>>(
            std::move(both), {}, timers, kAccountLookupTimeoutMicros, "account_lookup_timeout");
        found = co_await std::move(bounded);
    } catch (...) {
        ok = false;
    }
    if (!ok)
        failLeaseUnavailable();
    const std::int64_t t1 = clock();
    const auto& [local, peer] = found;
    if (!local.verified || local.uid != localUid || !peer.verified || peer.uid != peerUid || t1 < t0 ||
        t1 - t0 >= kAccountLeaseWindowMicros)
        failLeaseUnavailable();
    co_return std::make_shared<ConnectionAccountLease>(accounts, std::move(localUid), std::move(peerUid),
                                                       std::move(clock), timers, std::move(onEnd), t0, t1);
}

std::int64_t ConnectionAccountLease::readClock()
{
    const std::int64_t t = clock_();
    if (t < lastTime_)
        close(AccountLeaseEnd::clockRollback);
    else
        lastTime_ = t;
    return t;
}

bool ConnectionAccountLease::validAt(std::int64_t t)
{
    if (end_)
        return false;
    for (const auto& [side, expiry] : expiries_) {
        if (expiry <= t) {
            close(AccountLeaseEnd::expired);
            return false;
        }
    }
    return true;
}

bool ConnectionAccountLease::valid()
{
    const std::int64_t t = readClock();
    return validAt(t);
}

void ConnectionAccountLease::close(AccountLeaseEnd end)
{
    if (end_)
        return;
    end_ = end;
    ++generation_;
    if (onEnd_) {
        auto callback = onEnd_;
        callback(end);
    }
}

QCoro::Task<bool> ConnectionAccountLease::renew(AccountLeaseSide side, std::string token)
{
    auto self = shared_from_this();
    const std::int64_t t0 = readClock();
    if (!validAt(t0) || renewing_.count(side))
        co_return false;
    if (!isAccountToken(token)) {
        close(AccountLeaseEnd::rejected);
        co_return false;
    }
    const std::uint64_t generation = generation_;
    renewing_.insert(side);
    bool answer = false;
    std::optional<LookedUpAccount> account;
    std::exception_ptr failure;
    try {
        auto lookup = lookupBounded(*accounts_, std::move(token), *timers_);
        account = co_await std::move(lookup);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!isUnreachable(failure))
            close(AccountLeaseEnd::rejected);
    } else {
        const std::int64_t t1 = readClock();
        if (generation_ == generation && validAt(t1)) {
            const std::string& uid = side == AccountLeaseSide::local ? localUid_ : peerUid_;
            if (account->verified && account->uid == uid && t1 - t0 < kAccountLeaseWindowMicros) {
                expiries_[side] = t0 + kAccountLeaseWindowMicros;
                answer = true;
            } else {
                close(AccountLeaseEnd::rejected);
            }
        }
    }
    renewing_.erase(side);
    validAt(readClock());
    co_return answer;
}

std::string newAccountRenewalNonce()
{
    return randomId();
}

AccountRenewalExchange::AccountRenewalExchange(std::string renewalEpoch, std::shared_ptr<ConnectionAccountLease> lease,
                                               AccountClock clock, std::string sessionId)
    : lease_(std::move(lease)), sessionId_(std::move(sessionId)), epoch_(std::move(renewalEpoch)), clock_(std::move(clock))
{
    if (!isRandomId(sessionId_) || !isRandomId(epoch_) || !lease_)
        throw FormatError("invalid_renewal_scope");
    lastTime_ = clock_();
}

std::int64_t AccountRenewalExchange::readClock()
{
    const std::int64_t t = clock_();
    if (t < 0 || t < lastTime_) {
        close();
        throw FormatError("renewal_clock");
    }
    lastTime_ = t;
    return t;
}

void AccountRenewalExchange::close()
{
    if (closed_)
        return;
    closed_ = true;
    nonce_.reset();
    lease_->close(AccountLeaseEnd::closed);
}

Json AccountRenewalExchange::challenge()
{
    const std::int64_t t = readClock();
    if (closed_ || !lease_->valid() || accepting_ || (nonce_ && t < deadline_))
        throw StateError("renewal_unavailable");
    nonce_ = newAccountRenewalNonce();
    deadline_ = t + kRenewalAnswerMicros;
    Json message = Json::object();
    message["kind"] = "account_renew_challenge";
    message["session"] = sessionId_;
    message["epoch"] = epoch_;
    message["nonce"] = *nonce_;
    return message;
}

QCoro::Task<Json> AccountRenewalExchange::accept(Json message)
{
    auto self = shared_from_this();
    const std::int64_t t = readClock();
    const bool deferral = message.is_object() && message.contains("kind") && message["kind"].is_string() &&
                          message["kind"].get_ref<const std::string&>() == "account_renew_deferred";
    auto textIs = [&](const char* key, const std::string& expected) {
        return message[key].is_string() && message[key].get_ref<const std::string&>() == expected;
    };
    bool ok = !closed_ && !accepting_ && lease_->valid() && nonce_ && t < deadline_;
    if (ok) {
        ok = deferral ? hasExactKeys(message, {"kind", "session", "epoch", "nonce"})
                      : hasExactKeys(message, {"kind", "session", "epoch", "nonce", "token"}) &&
                            textIs("kind", "account_renew_response");
    }
    ok = ok && textIs("session", sessionId_) && textIs("epoch", epoch_) && textIs("nonce", *nonce_);
    std::string token;
    if (ok && !deferral) {
        ok = message["token"].is_string() && isAccountToken(message["token"].get_ref<const std::string&>());
        if (ok)
            token = message["token"].get<std::string>();
    }
    if (!ok) {
        close();
        throw FormatError("invalid_renewal_response");
    }
    std::string taken = std::move(*nonce_);
    nonce_.reset();
    accepting_ = true;
    std::exception_ptr failure;
    Json result;
    try {
        auto checked = acceptChecked(deferral, std::move(token), std::move(taken));
        result = co_await std::move(checked);
    } catch (...) {
        failure = std::current_exception();
    }
    accepting_ = false;
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<Json> AccountRenewalExchange::acceptChecked(bool deferral, std::string token, std::string taken)
{
    bool renewed = false;
    if (!deferral) {
        auto renewal = lease_->renew(AccountLeaseSide::peer, std::move(token));
        renewed = co_await std::move(renewal);
    }
    readClock();
    if (closed_)
        throw StateError("renewal_closed");
    Json result = Json::object();
    result["kind"] = "account_renew_result";
    result["session"] = sessionId_;
    result["epoch"] = epoch_;
    result["nonce"] = taken;
    result["accepted"] = renewed && lease_->valid();
    co_return result;
}

Json AccountRenewalExchange::response(const Json& challenge, std::string_view renewalEpoch,
                                      std::string_view sessionId, std::string_view token)
{
    auto textIs = [&](const char* key, std::string_view expected) {
        return challenge[key].is_string() && challenge[key].get_ref<const std::string&>() == expected;
    };
    if (!hasExactKeys(challenge, {"kind", "session", "epoch", "nonce"}) ||
        !textIs("kind", "account_renew_challenge") || !isRandomId(sessionId) || !isRandomId(renewalEpoch) ||
        !textIs("session", sessionId) || !textIs("epoch", renewalEpoch) || !challenge["nonce"].is_string() ||
        !isRandomId(challenge["nonce"].get_ref<const std::string&>()) || !isAccountToken(token))
        throw FormatError("invalid_renewal_challenge");
    Json message = Json::object();
    message["kind"] = "account_renew_response";
    message["session"] = std::string(sessionId);
    message["epoch"] = std::string(renewalEpoch);
    message["nonce"] = challenge["nonce"];
    message["token"] = std::string(token);
    return message;
}

} // namespace quenlo::lan
