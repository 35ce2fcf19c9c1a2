#include "core/bounded_owned_future.h"
#include "core/random_id.h"
#include "fake_account_lookup.h"
#include "lan/identity/connection_account_lease.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace quenlo::lan {
namespace {

using quenlo::test::FakeClock;
using quenlo::test::runTask;

constexpr std::int64_t kS = 1'000'000; // microseconds per second
const std::string kOwnerToken = "owner-token";
const std::string kPhoneToken = "phone-token";

std::string failCode(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const QuenloError& e) {
        return e.code();
    }
    return "no failure";
}

class LeaseTest : public ::testing::Test {
protected:
    FakeClock clock;
    std::int64_t offset = 0; // lets a test move the account clock backwards
    AccountClock accountClock = [this] { return clock.nowMicros() + offset; };
    fx::FakeAccountLookup accounts{"scope", &clock};
    std::vector<AccountLeaseEnd> ends;

    LeaseTest()
    {
        accounts.accounts[kOwnerToken] = {"owner", true};
        accounts.accounts[kPhoneToken] = {"phone-user", true};
        accounts.accounts["fresh-phone"] = {"phone-user", true};
        accounts.accounts["fresh-owner"] = {"owner", true};
    }

    QCoro::Task<std::shared_ptr<ConnectionAccountLease>> openTask(std::string localToken = kOwnerToken,
                                                                  std::string localUid = "owner",
                                                                  std::string peerToken = kPhoneToken,
                                                                  std::string peerUid = "phone-user")
    {
        return ConnectionAccountLease::open(accounts, std::move(localToken), std::move(localUid), accountClock, clock,
                                            [this](AccountLeaseEnd end) { ends.push_back(end); },
                                            std::move(peerToken), std::move(peerUid));
    }
    std::shared_ptr<ConnectionAccountLease> open() { return runTask(openTask(), clock); }
    std::string openFails(QCoro::Task<std::shared_ptr<ConnectionAccountLease>> task)
    {
        return failCode([&] { runTask(std::move(task), clock); });
    }
    bool renew(ConnectionAccountLease& lease, AccountLeaseSide side, std::string token)
    {
        return runTask(lease.renew(side, std::move(token)), clock);
    }
};

TEST_F(LeaseTest, OpenNeedsBothAccountsVerifiedWithinEightSeconds)
{
    const std::int64_t t0 = accountClock();
    accounts.delayMicros = 5 * kS; // both lookups at once: 5 s in all, not 10
    auto lease = open();
    EXPECT_EQ(lease->expiry(AccountLeaseSide::local), t0 + 1800 * kS);
    EXPECT_EQ(lease->expiry(AccountLeaseSide::peer), t0 + 1800 * kS);
    EXPECT_TRUE(lease->valid());
    accounts.delayMicros = 0;

    accounts.accounts["unverified"] = {"phone-user", false};
    accounts.accounts["stranger"] = {"someone", true};
    accounts.failures["down"] = "network_error";
    const std::string unavailable = "account_lease_unavailable";
    EXPECT_EQ(openFails(openTask(kOwnerToken, std::string(129, 'u'))), unavailable);
    EXPECT_EQ(openFails(openTask(kOwnerToken, "owner", "tok\nen")), unavailable);
    EXPECT_EQ(openFails(openTask(kOwnerToken, "owner", std::string(4097, 't'))), unavailable);
    EXPECT_EQ(openFails(openTask("", "owner")), unavailable);
    EXPECT_EQ(openFails(openTask(kOwnerToken, "owner", "unverified")), unavailable);
    EXPECT_EQ(openFails(openTask(kOwnerToken, "owner", "stranger")), unavailable);
    EXPECT_EQ(openFails(openTask(kOwnerToken, "owner", kPhoneToken, "other-uid")), unavailable);
    EXPECT_EQ(openFails(openTask("down")), unavailable);
    accounts.delays[kPhoneToken] = 8 * kS + 1;
    EXPECT_EQ(openFails(openTask()), unavailable) << "lookups that take longer than 8 seconds";
    accounts.delays[kPhoneToken] = 8 * kS - 1;
    EXPECT_EQ(openFails(openTask()), "no failure");
    offset = -clock.nowMicros() - 1;
    accounts.delays.clear();
    EXPECT_EQ(openFails(openTask()), unavailable) << "negative clock";
    EXPECT_TRUE(ends.empty());
}

TEST_F(LeaseTest, RunsUntilASideExpiresAndRenewalMovesOnlyThatSide)
{
    const std::int64_t t0 = accountClock();
    auto lease = open();
    clock.advance(1000 * kS);
    const std::int64_t t1 = accountClock();
    EXPECT_TRUE(renew(*lease, AccountLeaseSide::peer, "fresh-phone"));
    EXPECT_EQ(lease->expiry(AccountLeaseSide::peer), t1 + 1800 * kS);
    EXPECT_EQ(lease->expiry(AccountLeaseSide::local), t0 + 1800 * kS);

    clock.advance(t0 + 1800 * kS - 1 - accountClock());
    EXPECT_TRUE(lease->valid());
    clock.advance(1);
    EXPECT_FALSE(lease->valid());
    EXPECT_EQ(lease->end(), AccountLeaseEnd::expired);
    EXPECT_FALSE(lease->valid());
    EXPECT_FALSE(renew(*lease, AccountLeaseSide::local, "fresh-owner"));
    EXPECT_EQ(ends, std::vector<AccountLeaseEnd>{AccountLeaseEnd::expired}) << "end callback once";
}

TEST_F(LeaseTest, ClockGoingBackEndsTheLease)
{
    auto lease = open();
    clock.advance(10 * kS);
    EXPECT_TRUE(lease->valid());
    offset = -1;
    EXPECT_FALSE(lease->valid());
    EXPECT_EQ(lease->end(), AccountLeaseEnd::clockRollback);
    EXPECT_EQ(ends.size(), 1u);
}

TEST_F(LeaseTest, RenewalOutcomes)
{
    accounts.accounts["other-user"] = {"intruder", true};
    accounts.accounts["unverified"] = {"phone-user", false};
    accounts.failures["network"] = "network_error";
    accounts.failures["refused"] = "USER_DISABLED";
    accounts.accounts["slow"] = {"phone-user", true};
    accounts.delays["slow"] = 8 * kS + 1;

    struct Case {
        const char* token;
        bool answer;
        std::optional<AccountLeaseEnd> end;
    } cases[] = {
        {"fresh-phone", true, std::nullopt},
        {"slow", false, std::nullopt},             // the lookup ran out of time: the service is unreachable
        {"network", false, std::nullopt},          // unreachable: the lease runs on
        {"other-user", false, AccountLeaseEnd::rejected},
        {"unverified", false, AccountLeaseEnd::rejected},
        {"refused", false, AccountLeaseEnd::rejected},
        {"bad\ntoken", false, AccountLeaseEnd::rejected},
        {"fresh-owner", false, AccountLeaseEnd::rejected}, // the owner's account for the phone side
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        ends.clear();
        auto lease = open();
        const std::int64_t before = lease->expiry(AccountLeaseSide::peer);
        clock.advance(kS);
        EXPECT_EQ(renew(*lease, AccountLeaseSide::peer, c.token), c.answer);
        EXPECT_EQ(lease->end(), c.end);
        if (!c.answer) {
            EXPECT_EQ(lease->expiry(AccountLeaseSide::peer), before);
        }
        EXPECT_FALSE(lease->renewing(AccountLeaseSide::peer));
    }
}

TEST_F(LeaseTest, RenewalRacingTheEndOrItselfChangesNothing)
{
    auto lease = open();
    const std::int64_t before = lease->expiry(AccountLeaseSide::peer);
    accounts.delays["fresh-phone"] = 2 * kS;
    auto race = [&]() -> QCoro::Task<std::pair<bool, bool>> {
        auto first = lease->renew(AccountLeaseSide::peer, "fresh-phone");
        auto second = lease->renew(AccountLeaseSide::peer, "fresh-phone"); // same side already renewing
        bool b = co_await std::move(second);
        lease->close();
        bool a = co_await std::move(first);
        co_return std::make_pair(a, b);
    };
    EXPECT_EQ(runTask(race(), clock), std::make_pair(false, false));
    EXPECT_EQ(lease->expiry(AccountLeaseSide::peer), before) << "a lookup finishing after the end changes nothing";
    EXPECT_EQ(lease->end(), AccountLeaseEnd::closed);
}

class RenewalTest : public LeaseTest {
protected:
    std::shared_ptr<ConnectionAccountLease> lease = open();
    std::string session = randomId();
    std::string epoch = randomId();
    std::shared_ptr<AccountRenewalExchange> exchange =
        std::make_shared<AccountRenewalExchange>(epoch, lease, accountClock, session);

    Json answer(const Json& challenge, const std::string& kind, std::optional<std::string> token = std::nullopt)
    {
        Json m = Json::object();
        m["kind"] = kind;
        m["session"] = session;
        m["epoch"] = epoch;
        m["nonce"] = challenge["nonce"];
        if (token)
            m["token"] = *token;
        return m;
    }
    std::string acceptFails(Json message)
    {
        return failCode([&] { runTask(exchange->accept(std::move(message)), clock); });
    }
};

TEST_F(RenewalTest, ScopeMustBeRandomIdentifiers)
{
    EXPECT_EQ(failCode([&] { AccountRenewalExchange(epoch, lease, accountClock, "short"); }), "invalid_renewal_scope");
    EXPECT_EQ(failCode([&] { AccountRenewalExchange(std::string(48, 'A'), lease, accountClock, session); }),
              "invalid_renewal_scope");
}

TEST_F(RenewalTest, ChallengeResponseRenewsThePhoneSide)
{
    Json challenge = exchange->challenge();
    EXPECT_EQ(dumpJson(challenge), "{\"kind\":\"account_renew_challenge\",\"session\":\"" + session + "\",\"epoch\":\"" +
                                       epoch + "\",\"nonce\":\"" + challenge["nonce"].get<std::string>() + "\"}");
    EXPECT_TRUE(isRandomId(challenge["nonce"].get<std::string>()));
    EXPECT_EQ(failCode([&] { exchange->challenge(); }), "renewal_unavailable") << "one outstanding at a time";

    clock.advance(7 * kS);
    const std::int64_t t = accountClock();
    Json response = AccountRenewalExchange::response(challenge, epoch, session, "fresh-phone");
    EXPECT_EQ(dumpJson(response), "{\"kind\":\"account_renew_response\",\"session\":\"" + session + "\",\"epoch\":\"" +
                                      epoch + "\",\"nonce\":\"" + challenge["nonce"].get<std::string>() +
                                      "\",\"token\":\"fresh-phone\"}");
    Json result = runTask(exchange->accept(response), clock);
    EXPECT_EQ(dumpJson(result), "{\"kind\":\"account_renew_result\",\"session\":\"" + session + "\",\"epoch\":\"" +
                                    epoch + "\",\"nonce\":\"" + challenge["nonce"].get<std::string>() +
                                    "\",\"accepted\":true}");
    EXPECT_EQ(lease->expiry(AccountLeaseSide::peer), t + 1800 * kS);
    EXPECT_FALSE(exchange->outstanding());

    // A new challenge may follow at once since none is outstanding; its nonce is new.
    Json next = exchange->challenge();
    EXPECT_NE(next["nonce"], challenge["nonce"]);
}

TEST_F(RenewalTest, DeferralAnswersFalseAndKeepsTheLease)
{
    Json challenge = exchange->challenge();
    Json result = runTask(exchange->accept(answer(challenge, "account_renew_deferred")), clock);
    EXPECT_EQ(result["accepted"], false);
    EXPECT_FALSE(exchange->closed());
    EXPECT_TRUE(lease->valid());
    EXPECT_TRUE(ends.empty());
}

TEST_F(RenewalTest, ASecondChallengeWaitsForTheDeadline)
{
    Json first = exchange->challenge();
    clock.advance(8 * kS - 1);
    EXPECT_EQ(failCode([&] { exchange->challenge(); }), "renewal_unavailable");
    clock.advance(1);
    Json second = exchange->challenge();
    EXPECT_NE(second["nonce"], first["nonce"]);
    // The replaced nonce is stale now.
    EXPECT_EQ(acceptFails(answer(first, "account_renew_response", "fresh-phone")), "invalid_renewal_response");
}

TEST_F(RenewalTest, MalformedLateOrUnexpectedAnswersCloseEverything)
{
    auto fresh = [&] {
        ends.clear();
        lease = open();
        exchange = std::make_shared<AccountRenewalExchange>(epoch, lease, accountClock, session);
        return exchange->challenge();
    };
    struct Case {
        const char* name;
        std::function<Json(const Json&)> make;
        std::int64_t waitUs = 0;
    } cases[] = {
        {"stale nonce", [&](const Json& c) { Json m = answer(c, "account_renew_response", "fresh-phone"); m["nonce"] = randomId(); return m; }},
        {"sixth key", [&](const Json& c) { Json m = answer(c, "account_renew_response", "fresh-phone"); m["x"] = 1; return m; }},
        {"4097-unit token", [&](const Json& c) { return answer(c, "account_renew_response", std::string(4097, 't')); }},
        {"token with a line feed", [&](const Json& c) { return answer(c, "account_renew_response", "a\nb"); }},
        {"deferral with a token", [&](const Json& c) { return answer(c, "account_renew_deferred", "fresh-phone"); }},
        {"wrong session", [&](const Json& c) { Json m = answer(c, "account_renew_response", "fresh-phone"); m["session"] = randomId(); return m; }},
        {"wrong epoch", [&](const Json& c) { Json m = answer(c, "account_renew_deferred"); m["epoch"] = randomId(); return m; }},
        {"unknown kind", [&](const Json& c) { return answer(c, "account_renew_result", "fresh-phone"); }},
        {"not an object", [&](const Json&) { return Json::array(); }},
        {"late", [&](const Json& c) { return answer(c, "account_renew_response", "fresh-phone"); }, 8 * kS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json challenge = fresh();
        Json message = c.make(challenge);
        clock.advance(c.waitUs);
        EXPECT_EQ(acceptFails(message), "invalid_renewal_response");
        EXPECT_TRUE(exchange->closed());
        EXPECT_EQ(ends, std::vector<AccountLeaseEnd>{AccountLeaseEnd::closed});
    }
    // Without an outstanding challenge any answer is unexpected.
    fresh();
    exchange = std::make_shared<AccountRenewalExchange>(epoch, lease, accountClock, session);
    Json none = Json::object({{"kind", "account_renew_deferred"}, {"session", session}, {"epoch", epoch}, {"nonce", randomId()}});
    EXPECT_EQ(acceptFails(none), "invalid_renewal_response");
}

TEST_F(RenewalTest, ASecondAnswerWhileTheFirstIsProcessedClosesTheExchange)
{
    Json challenge = exchange->challenge();
    accounts.delays["fresh-phone"] = 3 * kS;
    auto both = [&]() -> QCoro::Task<std::pair<std::string, std::string>> {
        auto first = exchange->accept(answer(challenge, "account_renew_response", "fresh-phone"));
        EXPECT_TRUE(exchange->accepting());
        std::string second;
        try {
            auto again = exchange->accept(answer(challenge, "account_renew_deferred"));
            co_await std::move(again);
        } catch (const QuenloError& e) {
            second = e.code();
        }
        std::string firstCode;
        try {
            co_await std::move(first);
        } catch (const QuenloError& e) {
            firstCode = e.code();
        }
        co_return std::make_pair(firstCode, second);
    };
    auto [first, second] = runTask(both(), clock);
    EXPECT_EQ(second, "invalid_renewal_response");
    EXPECT_EQ(first, "renewal_closed");
    EXPECT_FALSE(exchange->accepting());
    EXPECT_EQ(lease->end(), AccountLeaseEnd::closed);
}

TEST_F(RenewalTest, ClockFaultClosesTheExchange)
{
    exchange->challenge();
    offset = -1;
    EXPECT_EQ(failCode([&] { exchange->challenge(); }), "renewal_clock");
    EXPECT_TRUE(exchange->closed());
    EXPECT_TRUE(lease->end().has_value());
}

TEST_F(RenewalTest, SessionHostWaitsSixteenSecondsForTheResult)
{
    // The phone answers at the last moment of its 8 seconds and its token's lookup takes almost 8
    // more: the result is there within the 16-second wait.
    Json challenge = exchange->challenge();
    accounts.delays["fresh-phone"] = 8 * kS - 1;
    auto phoneAnswersLate = [&]() -> QCoro::Task<Json> {
        co_await clock.sleep(8 * kS - 1);
        auto accepting = exchange->accept(answer(challenge, "account_renew_response", "fresh-phone"));
        co_return co_await std::move(accepting);
    };
    const std::int64_t sent = clock.nowMicros();
    auto waited = boundedOwnedFuture<Json>(phoneAnswersLate(), {}, clock, kRenewalResultWaitMicros,
                                           "renewal_answer_timeout");
    Json result = runTask(std::move(waited), clock);
    EXPECT_EQ(result["accepted"], true);
    EXPECT_LT(clock.nowMicros() - sent, 16 * kS);

    // A silent phone: the wait fails exactly 16 seconds after the challenge.
    clock.advance(8 * kS);
    exchange->challenge();
    auto silent = [&]() -> QCoro::Task<Json> {
        co_await clock.sleep(3600 * kS);
        co_return Json();
    };
    const std::int64_t start = clock.nowMicros();
    EXPECT_EQ(failCode([&] {
                  runTask(boundedOwnedFuture<Json>(silent(), {}, clock, kRenewalResultWaitMicros,
                                                   "renewal_answer_timeout"),
                          clock);
              }),
              "renewal_answer_timeout");
    EXPECT_EQ(clock.nowMicros() - start, 16 * kS);
    while (clock.fireNext()) {
    }
}

TEST(RenewalResponse, AnswersOnlyAWellFormedChallenge)
{
    const std::string session = randomId(), epoch = randomId(), nonce = randomId();
    Json challenge = Json::object({{"kind", "account_renew_challenge"}, {"session", session}, {"epoch", epoch}, {"nonce", nonce}});
    EXPECT_EQ(AccountRenewalExchange::response(challenge, epoch, session, "tok")["nonce"], nonce);
    auto fails = [&](Json c, std::string e, std::string s, std::string token) {
        return failCode([&] { AccountRenewalExchange::response(c, e, s, token); });
    };
    Json extra = challenge;
    extra["x"] = 1;
    Json upperNonce = challenge;
    upperNonce["nonce"] = std::string(48, 'A');
    Json wrongKind = challenge;
    wrongKind["kind"] = "account_renew_result";
    const std::string code = "invalid_renewal_challenge";
    EXPECT_EQ(fails(extra, epoch, session, "tok"), code);
    EXPECT_EQ(fails(upperNonce, epoch, session, "tok"), code);
    EXPECT_EQ(fails(wrongKind, epoch, session, "tok"), code);
    EXPECT_EQ(fails(challenge, randomId(), session, "tok"), code);
    EXPECT_EQ(fails(challenge, epoch, randomId(), "tok"), code);
    EXPECT_EQ(fails(challenge, epoch, session, ""), code);
    EXPECT_EQ(fails(challenge, epoch, session, std::string(4097, 't')), code);
    EXPECT_EQ(fails(Json::array(), epoch, session, "tok"), code);
}

// ---- bounded wait with ownership of late results ------------------------------------------------

struct Connection {
    int id = 0;
};

TEST(BoundedOwnedFuture, LateValueGoesToDispose)
{
    FakeClock clock;
    std::vector<int> disposed;
    auto arrivesAfter = [&](std::int64_t us, int id) -> QCoro::Task<Connection> {
        co_await clock.sleep(us);
        co_return Connection{id};
    };
    // In time: the caller gets it and nothing is disposed.
    auto inTime = boundedOwnedFuture<Connection>(arrivesAfter(7 * kS, 1),
                                                 [&](Connection c) { disposed.push_back(c.id); }, clock, 8 * kS,
                                                 "connect_timeout");
    EXPECT_EQ(runTask(std::move(inTime), clock).id, 1);

    // After 9 seconds with an 8-second limit: a time-out for the caller, the connection disposed.
    const std::int64_t start = clock.nowMicros();
    auto late = boundedOwnedFuture<Connection>(arrivesAfter(9 * kS, 2),
                                               [&](Connection c) { disposed.push_back(c.id); }, clock, 8 * kS,
                                               "connect_timeout");
    try {
        runTask(std::move(late), clock);
        ADD_FAILURE();
    } catch (const TimeoutError& e) {
        EXPECT_EQ(e.code(), "connect_timeout");
    }
    EXPECT_EQ(clock.nowMicros() - start, 8 * kS);
    EXPECT_TRUE(disposed.empty());
    while (clock.fireNext()) {
    }
    EXPECT_EQ(disposed, std::vector<int>{2});
    EXPECT_EQ(clock.nowMicros() - start, 9 * kS);
}

TEST(BoundedOwnedFuture, FailuresCancellationAndThrowingDispose)
{
    FakeClock clock;
    auto failsAfter = [&](std::int64_t us) -> QCoro::Task<int> {
        co_await clock.sleep(us);
        throw StateError("connect_refused");
        co_return 0;
    };
    // A failure in time passes on unchanged.
    EXPECT_EQ(failCode([&] { runTask(boundedOwnedFuture<int>(failsAfter(kS), {}, clock, 8 * kS, "t"), clock); }),
              "connect_refused");
    // A failure after the time-out is ignored.
    EXPECT_EQ(failCode([&] { runTask(boundedOwnedFuture<int>(failsAfter(9 * kS), {}, clock, 8 * kS, "t"), clock); }),
              "t");
    while (clock.fireNext()) {
    }

    // Cancellation is checked at once and then every 50 ms.
    bool cancel = false;
    int checks = 0;
    auto slow = [&]() -> QCoro::Task<int> {
        co_await clock.sleep(5 * kS);
        co_return 7;
    };
    int disposed = 0;
    BoundedWaitOptions options;
    options.isCancelled = [&] {
        ++checks;
        if (checks == 3)
            cancel = true;
        return cancel;
    };
    const std::int64_t start = clock.nowMicros();
    EXPECT_EQ(failCode([&] {
                  runTask(boundedOwnedFuture<int>(slow(), [&](int) { ++disposed; throw StateError("boom"); }, clock,
                                                  8 * kS, "t", options),
                          clock);
              }),
              "operation_cancelled");
    EXPECT_EQ(clock.nowMicros() - start, 100'000) << "checked at 0, 50 and 100 ms";
    while (clock.fireNext()) {
    }
    EXPECT_EQ(disposed, 1) << "a late value after cancellation is disposed; its failure is swallowed";

    // A failing check fails the wait with its failure; a custom message is used.
    options.isCancelled = [] () -> bool { throw FormatError("check_failed"); };
    EXPECT_EQ(failCode([&] { runTask(boundedOwnedFuture<int>(slow(), {}, clock, 8 * kS, "t", options), clock); }),
              "check_failed");
    options.isCancelled = [] { return true; };
    options.cancellationMessage = "host_stopped";
    EXPECT_EQ(failCode([&] { runTask(boundedOwnedFuture<int>(slow(), {}, clock, 8 * kS, "t", options), clock); }),
              "host_stopped");
    while (clock.fireNext()) {
    }
}

} // namespace
} // namespace quenlo::lan
