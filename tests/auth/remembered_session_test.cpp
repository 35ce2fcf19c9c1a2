// The remembered sign-in over the in-memory encrypted store and the fake account service.
#include "auth/remembered_session.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/storage/session_vault.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_encrypted_store.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include "auth_test_support.h"

#include <gtest/gtest.h>

namespace quenlo::auth {
namespace {

using test::FakeAccountService;
using test::FakeHttpReply;
using test::failureCode;
using test::runTask;
using test::StoreOp;

constexpr const char* kSessionPassword = "correct horse battery";
constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;

class RememberedSessionTest : public ::testing::Test {
protected:
    test::FakeClock clock;
    FakeAccountService service;
    FirebaseAuthApi api{service.settings(), clock};
    test::FakeEncryptedStore store;
    SecureSessionVault vault{store};
    RememberedSession remembered{api, vault, clock};
    const std::string key = api.persistenceKey();

    AccountSession signIn(const std::string& email = "ada@example.com", bool verified = true)
    {
        if (!service.accountByEmail(email))
            service.addAccount(email, kSessionPassword, verified);
        return runTask(api.signIn(email, kSessionPassword));
    }

    Json record() { return parseJsonStrict(store.value(key).value_or("null")); }

    std::string v2(const std::string& uid, const std::string& refresh, std::int64_t verifiedAt, std::int64_t at)
    {
        Json value = Json::object();
        value["v"] = 2;
        value["uid"] = uid;
        value["refresh"] = refresh;
        value["email"] = "ada@example.com";
        value["verifiedAt"] = verifiedAt;
        value["clock"] = at;
        return dumpJson(value);
    }
};

TEST_F(RememberedSessionTest, SaveWritesVersionTwoOnlyForVerifiedUsableEmail)
{
    auto session = signIn();
    runTask(remembered.save(session));
    const std::int64_t now = clock.wallMillis();
    const std::string expected = R"({"v":2,"uid":")" + session.uid() + R"(","refresh":")" + *session.refreshToken()
        + R"(","email":"ada@example.com","verifiedAt":)" + std::to_string(now) + R"(,"clock":)" + std::to_string(now) + "}";
    EXPECT_TRUE(store.value(key) == expected) << "record text differs";

    auto unverified = signIn("eve@example.com", false);
    runTask(remembered.save(unverified));
    EXPECT_EQ(record()["v"], 1);
    EXPECT_EQ(record().size(), 3u);

    auto dotless = AccountSession(session.uid(), "ada@localhost", session.idToken(), true, session.refreshToken(), {});
    runTask(remembered.save(dotless));
    EXPECT_EQ(record()["v"], 1);
    EXPECT_EQ(failureCode(remembered.restoreOfflineIdentity()), "offline_unavailable");
}

TEST_F(RememberedSessionTest, SaveRefusesWhatCannotBeRemembered)
{
    auto session = signIn();
    struct Case {
        std::string name;
        AccountSession session;
    } cases[] = {
        {"no refresh token", session.withRefreshToken(std::nullopt)},
        {"129-character uid", AccountSession(std::string(129, 'u'), "a@b.co", "t", true, std::string("r"), {})},
        {"empty uid", AccountSession("", "a@b.co", "t", true, std::string("r"), {})},
        {"8193-character refresh token", session.withRefreshToken(std::string(8193, 'r'))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureCode(remembered.save(c.session)), "remember_unavailable") << c.name;
        EXPECT_FALSE(store.value(key)) << c.name;
    }
    clock.setWall(-1);
    EXPECT_EQ(failureCode(remembered.save(session)), "remember_unavailable");
    clock.setWall(RememberedSession::kLatestWriteMillis + 1);
    EXPECT_EQ(failureCode(remembered.save(session)), "remember_unavailable");
    clock.setWall(1'800'000'000'000);
    store.fail({StoreOp::write, key, 1, "secure_store_io_failed"});
    EXPECT_EQ(failureCode(remembered.save(session)), "remember_unavailable");
    EXPECT_FALSE(store.value(key));
    runTask(remembered.save(session));
    EXPECT_TRUE(store.value(key));
}

TEST_F(RememberedSessionTest, RestoreRefreshesAndRewritesTheRecord)
{
    EXPECT_FALSE(runTask(remembered.restore())) << "no record gives nothing";
    auto session = signIn();
    runTask(remembered.save(session));
    clock.setWall(clock.wallMillis() + 5 * kDay);
    service.clearCalls();
    auto restored = runTask(remembered.restore());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->uid(), session.uid());
    EXPECT_EQ(service.callsOf("token").size(), 1u);
    ASSERT_TRUE(restored->refreshToken());
    EXPECT_TRUE(record()["refresh"] == *restored->refreshToken()) << "the new refresh token is stored";
    EXPECT_EQ(record()["verifiedAt"], clock.wallMillis()) << "the offline window starts again";
}

TEST_F(RememberedSessionTest, RevokedRefreshTokenDeletesAndBlocksOffline)
{
    auto session = signIn();
    runTask(remembered.save(session));
    service.revokeRefreshTokens(session.uid());
    EXPECT_EQ(failureCode(remembered.restore()), "INVALID_REFRESH_TOKEN");
    EXPECT_FALSE(store.value(key));
    EXPECT_EQ(failureCode(remembered.restoreOfflineIdentity()), "offline_unavailable");
    // A later save lifts the block.
    runTask(remembered.save(signIn()));
    EXPECT_EQ(failureCode(remembered.restoreOfflineIdentity()), "none");
}

TEST_F(RememberedSessionTest, RefreshOfAnotherAccountIsInvalid)
{
    auto session = signIn();
    auto other = signIn("eve@example.com");
    // A record whose uid is not the refresh token's owner.
    store.set(key, v2(other.uid(), *session.refreshToken(), clock.wallMillis(), clock.wallMillis()));
    EXPECT_EQ(failureCode(remembered.restore()), "saved_session_invalid");
    EXPECT_FALSE(store.value(key));
    EXPECT_EQ(failureCode(remembered.restoreOfflineIdentity()), "offline_unavailable");
}

TEST_F(RememberedSessionTest, UnreachableServiceKeepsTheRecordForOfflineUse)
{
    auto session = signIn();
    runTask(remembered.save(session));
    const auto before = store.value(key);
    service.failNext("token", FakeAccountService::errorReply("BACKEND", 503));
    EXPECT_EQ(failureCode(remembered.restore()), "network_error");
    EXPECT_EQ(store.value(key), before);
    service.failNext("token", FakeHttpReply::html(200, "<html>"));
    EXPECT_EQ(failureCode(remembered.restore()), "invalid_response");
    EXPECT_EQ(store.value(key), before);
    auto identity = runTask(remembered.restoreOfflineIdentity());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->uid, session.uid());
    EXPECT_EQ(identity->email, "ada@example.com");
    EXPECT_EQ(identity->expiresAtMillis, record()["verifiedAt"].get<std::int64_t>() + 30 * kDay);
    EXPECT_EQ(identity->toString(), "OfflineAccountIdentity");
}

TEST_F(RememberedSessionTest, UndecodableRecordsAreDeleted)
{
    const std::int64_t now = clock.wallMillis();
    std::string longRecord = v2("uid-1", "r", now, now);
    longRecord.insert(1, 12001 - longRecord.size(), ' ');
    Json seventh = parseJsonStrict(v2("uid-1", "r", now, now));
    seventh["x"] = 1;
    struct Case {
        std::string name;
        std::string text;
    } cases[] = {
        {"12001 characters", longRecord},
        {"seventh key", dumpJson(seventh)},
        {"v 1.0", R"({"v":1.0,"uid":"u","refresh":"r"})"},
        {"v 3", R"({"v":3,"uid":"u","refresh":"r"})"},
        {"clock below verifiedAt", v2("uid-1", "r", now, now - 1)},
        {"clock beyond the latest time", v2("uid-1", "r", now, RememberedSession::kLatestWriteMillis + 1)},
        {"negative verifiedAt", v2("uid-1", "r", -1, now)},
        {"email without dot", R"({"v":2,"uid":"u","refresh":"r","email":"a@b","verifiedAt":1,"clock":1})"},
        {"empty refresh", R"({"v":1,"uid":"u","refresh":""})"},
        {"tombstone", RememberedSession::kTombstone},
        {"not JSON", "nope"},
    };
    for (const auto& c : cases) {
        store.set(key, c.text);
        EXPECT_EQ(failureCode(remembered.restore()), "saved_session_invalid") << c.name;
        EXPECT_FALSE(store.value(key)) << c.name;
    }
    // Exactly 12000 characters is still read (and refreshed, here refused by the service).
    std::string atLimit = R"({"v":1,"uid":"u","refresh":"r"})";
    atLimit.insert(1, 12000 - atLimit.size(), ' ');
    store.set(key, atLimit);
    EXPECT_EQ(failureCode(remembered.restore()), "INVALID_REFRESH_TOKEN");
}

TEST_F(RememberedSessionTest, OfflineWindowAndClockGuard)
{
    auto session = signIn();
    runTask(remembered.save(session));
    const std::int64_t verifiedAt = clock.wallMillis();

    clock.setWall(verifiedAt + 30 * kDay - 1);
    auto identity = runTask(remembered.restoreOfflineIdentity());
    ASSERT_TRUE(identity);
    EXPECT_EQ(record()["clock"], verifiedAt + 30 * kDay - 1) << "offline use moves the clock forward";
    EXPECT_EQ(record()["verifiedAt"], verifiedAt) << "but not the window";

    clock.setWall(verifiedAt + 30 * kDay);
    EXPECT_EQ(failureCode(remembered.restoreOfflineIdentity()), "offline_unavailable");

    // The computer's clock set back before the last use.
    store.set(key, v2(session.uid(), *session.refreshToken(), verifiedAt, verifiedAt + 2 * kDay));
    clock.setWall(verifiedAt + 2 * kDay - 1000);
    EXPECT_EQ(failureCode(remembered.restoreOfflineIdentity()), "offline_unavailable");
    clock.setWall(verifiedAt + 2 * kDay);
    EXPECT_EQ(failureCode(remembered.restoreOfflineIdentity()), "none");
    EXPECT_TRUE(store.value(key)) << "a refused offline use leaves the record";

    // A store failure is "offline_unavailable" too.
    store.fail({StoreOp::read, key, 1, "secure_store_io_failed"});
    EXPECT_EQ(failureCode(remembered.restoreOfflineIdentity()), "offline_unavailable");
}

TEST_F(RememberedSessionTest, CancelRestoreDropsTheRefreshedSession)
{
    auto session = signIn();
    runTask(remembered.save(session));
    const auto before = store.value(key);
    // Cancelled while the restore waits for the record: nothing is asked of the service.
    store.holdNext(StoreOp::read, key);
    auto pending = test::startTask(remembered.restore());
    ASSERT_TRUE(test::pumpUntil([&] { return store.heldCount() == 1; }));
    remembered.cancelRestore();
    store.releaseHeld();
    EXPECT_EQ(pending.code(), "none");
    EXPECT_FALSE(pending.state->value->has_value());
    EXPECT_TRUE(service.callsOf("token").empty()) << "a cancelled restore asks nothing";

    // Cancelled while the refresh is out: the refreshed session is not written.
    service.failNext("token", FakeHttpReply::withFault(FakeHttpReply::Fault::stall));
    service.clearCalls();
    auto second = test::startTask(remembered.restore());
    ASSERT_TRUE(test::pumpUntil([&] { return service.callsOf("token").size() == 1; }));
    remembered.cancelRestore();
    clock.advance(FirebaseAuthApi::kExchangeLimitMicros);
    EXPECT_EQ(second.code(), "none") << "a superseded restore gives nothing instead of failing";
    EXPECT_EQ(store.value(key), before);
}

TEST_F(RememberedSessionTest, SaveDuringRestoreWins)
{
    auto session = signIn();
    runTask(remembered.save(session));
    auto other = signIn("eve@example.com");
    store.holdNext(StoreOp::write, key); // the restore's rewrite waits here
    auto pending = test::startTask(remembered.restore());
    ASSERT_TRUE(test::pumpUntil([&] { return store.heldCount() == 1; }));
    // Another page object of the same scope saves meanwhile.
    RememberedSession twin(api, vault, clock);
    auto saving = test::startTask(twin.save(other));
    store.releaseHeld();
    EXPECT_EQ(pending.code(), "none");
    EXPECT_FALSE(pending.state->value->has_value());
    EXPECT_EQ(saving.code(), "none");
    EXPECT_TRUE(record()["uid"] == other.uid()) << "the saved record stays";
}

TEST_F(RememberedSessionTest, FailedRejectionLeavesTombstone)
{
    auto session = signIn();
    runTask(remembered.save(session));
    store.fail({StoreOp::remove, key, 1, "secure_store_io_failed"});
    RememberedSession twin(api, vault, clock);
    EXPECT_EQ(failureCode(twin.rejectSavedIdentity()), "other:secure_store_io_failed");
    EXPECT_EQ(store.value(key), RememberedSession::kTombstone);
    // Shared state: the other object sees the block.
    EXPECT_EQ(failureCode(remembered.restoreOfflineIdentity()), "offline_unavailable");

    // After a restart (a fresh store scope, so no block in memory) the tombstone still refuses.
    test::FakeEncryptedStore restarted;
    restarted.set(key, RememberedSession::kTombstone);
    SecureSessionVault restartedVault(restarted);
    RememberedSession fresh(api, restartedVault, clock);
    EXPECT_EQ(failureCode(fresh.restoreOfflineIdentity()), "offline_unavailable");
    EXPECT_EQ(failureCode(fresh.restore()), "saved_session_invalid");
    EXPECT_FALSE(restarted.value(key));
}

TEST_F(RememberedSessionTest, ForgetDeletesAndReportsStoreErrors)
{
    runTask(remembered.save(signIn()));
    store.fail({StoreOp::remove, key, 1, "secure_store_io_failed"});
    EXPECT_EQ(failureCode(remembered.forget()), "other:secure_store_io_failed");
    EXPECT_TRUE(store.value(key));
    runTask(remembered.forget());
    EXPECT_FALSE(store.value(key));
    EXPECT_FALSE(runTask(remembered.restore()));
}

TEST(RememberedRules, RevokedCodesAndEmailRule)
{
    for (const char* code : {"INVALID_REFRESH_TOKEN", "TOKEN_EXPIRED", "USER_DISABLED", "USER_NOT_FOUND",
                             "INVALID_ID_TOKEN", "PROJECT_NUMBER_MISMATCH", "saved_session_invalid"})
        EXPECT_TRUE(revokedSession(AuthFailure(code))) << code;
    for (const char* code : {"network_error", "invalid_response", "remember_unavailable", "token_expired"})
        EXPECT_FALSE(revokedSession(AuthFailure(code))) << code;

    struct Case {
        std::string email;
        bool ok;
    } cases[] = {
        {"ada@example.com", true},
        {"a@b.c", true},
        {"a@b..c", true},
        {"a@b", false},
        {"a@.bc", false},
        {"a@bc.", false},
        {"@b.co", false},
        {"a@@b.co", false},
        {"a b@c.de", false},
        {"a@b.c\x7F", false},
        {"a\xC2\xA0@b.co", false}, // no-break space is white space
        {std::string(311, 'a') + "@b.cdefgh", true}, // 320 characters
        {std::string(312, 'a') + "@b.cdefgh", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isRememberableEmail(c.email), c.ok) << c.email;
}

} // namespace
} // namespace quenlo::auth
