// The account service client against the fake account service over real HTTP on loopback.
#include "auth/account_cleanup.h"
#include "auth/firebase_auth_api.h"
#include "core/json.h"
#include "core/shared_result.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_account_service.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include "auth_test_support.h"

#include <QSslSocket>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace quenlo::auth {
namespace {

using test::FakeAccountService;
using test::FakeHttpReply;
using test::failureCode;
using test::runTask;

constexpr const char* kPassword = "correct horse battery";

class AuthApiTest : public ::testing::Test {
protected:
    test::FakeClock clock;
    FakeAccountService service;
    FirebaseAuthApi api{service.settings(), clock};

    std::string bodyOf(const std::string& operation, std::size_t index = 0)
    {
        auto calls = service.callsOf(operation);
        if (calls.size() <= index)
            return "<none>";
        return calls[index].request.body.toStdString();
    }

    AccountSession signedIn(const std::string& email = "ada@example.com", bool verified = true)
    {
        if (!service.accountByEmail(email))
            service.addAccount(email, kPassword, verified);
        return runTask(api.signIn(email, kPassword));
    }

    // A lookup answer with one user made of these members.
    static FakeHttpReply lookupAnswer(const Json& user)
    {
        return FakeHttpReply::json(200, dumpJson(Json{{"users", Json::array({user})}}));
    }
};

TEST_F(AuthApiTest, PersistenceKeyIsScopeOfWebApiKey)
{
    EXPECT_EQ(api.persistenceKey(), accountScopeString("test-web-api-key"));
    EXPECT_EQ(api.persistenceKey().rfind("quenlo.auth.v1.", 0), 0u);
    EXPECT_EQ(api.persistenceKey().size(), 15u + 64u);
}

TEST_F(AuthApiTest, SignUpEnforcesTwelveCharactersBeforeSending)
{
    EXPECT_EQ(failureCode(api.signUp("new@example.com", "elevenchars")), "weak_password");
    EXPECT_TRUE(service.calls().empty()) << "nothing may be sent for a short password";

    auto session = runTask(api.signUp("  new@example.com\t", "twelve chars"));
    ASSERT_EQ(service.callsOf("signUp").size(), 1u);
    const auto request = service.callsOf("signUp")[0].request;
    EXPECT_EQ(request.body.toStdString(), R"({"email":"new@example.com","password":"twelve chars","returnSecureToken":true})");
    EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(request.queryValue("key"), "test-web-api-key");
    EXPECT_EQ(request.path, "/v1/accounts:signUp");
    EXPECT_EQ(session.uid(), service.accountByEmail("new@example.com")->uid);
    EXPECT_FALSE(session.verified());
    EXPECT_TRUE(session.refreshToken().has_value());
    EXPECT_EQ(session.providers(), std::vector<std::string>{"password"});
    // The session's ID token is the one the lookup was made with.
    ASSERT_EQ(service.callsOf("lookup").size(), 1u);
    EXPECT_TRUE(parseJsonStrict(bodyOf("lookup"))["idToken"] == session.idToken());

    EXPECT_EQ(failureCode(api.signUp("new@example.com", "twelve chars")), "EMAIL_EXISTS");
}

TEST_F(AuthApiTest, SignInTrimsEmailButNeverThePassword)
{
    service.addAccount("ada@example.com", " spaced password ", true, {});
    auto session = runTask(api.signIn(" ada@example.com ", " spaced password "));
    EXPECT_EQ(bodyOf("signInWithPassword"),
              R"({"email":"ada@example.com","password":" spaced password ","returnSecureToken":true})");
    EXPECT_TRUE(session.verified());
    EXPECT_EQ(session.email(), "ada@example.com");
    EXPECT_EQ(session.providers(), std::vector<std::string>{"password"}) << "password is added to the lookup's set";
    EXPECT_EQ(failureCode(api.signIn("ada@example.com", "spaced password")), "INVALID_LOGIN_CREDENTIALS");
    EXPECT_EQ(failureCode(api.signIn("not-an-address", "x")), "INVALID_EMAIL");
}

TEST_F(AuthApiTest, SignInAnswerWithoutIdTokenIsInvalidResponse)
{
    service.addAccount("ada@example.com", kPassword);
    service.failNext("signInWithPassword", FakeHttpReply::json(200, R"({"refreshToken":"r"})"));
    EXPECT_EQ(failureCode(api.signIn("ada@example.com", kPassword)), "invalid_response");
    service.failNext("signInWithPassword", FakeHttpReply::json(200, R"({"idToken":5})"));
    EXPECT_EQ(failureCode(api.signIn("ada@example.com", kPassword)), "invalid_response");
}

TEST_F(AuthApiTest, VerificationAndPasswordResetMails)
{
    auto session = signedIn("ada@example.com", false);
    runTask(api.sendVerification(session));
    const std::string expected = R"({"requestType":"VERIFY_EMAIL","idToken":")" + session.idToken() + R"("})";
    EXPECT_TRUE(bodyOf("sendOobCode") == expected) << "verification body differs";
    ASSERT_EQ(service.mails().size(), 1u);
    EXPECT_EQ(service.mails()[0].type, "VERIFY_EMAIL");

    runTask(api.resetPassword(" ada@example.com "));
    EXPECT_EQ(bodyOf("sendOobCode", 1), R"({"requestType":"PASSWORD_RESET","email":"ada@example.com"})");
    EXPECT_EQ(service.mails().size(), 2u);
    // An unknown address succeeds all the same; other refusals pass.
    EXPECT_EQ(failureCode(api.resetPassword("nobody@example.com")), "none");
    EXPECT_EQ(service.mails().size(), 2u);
    EXPECT_EQ(failureCode(api.resetPassword("broken")), "INVALID_EMAIL");
}

TEST_F(AuthApiTest, RefreshSendsExactFormAndLooksUpTheNewToken)
{
    const std::string uid = service.addAccount("ada@example.com", kPassword);
    const std::string refreshToken = service.issueRefreshToken(uid) + "+/ ="; // characters the form must escape
    service.setOverride("token", [&](const test::RecordedRequest& request) -> std::optional<FakeHttpReply> {
        // Answer as the service does for the token without the suffix.
        EXPECT_TRUE(request.body.toStdString()
                    == "grant_type=refresh_token&refresh_token=" + refreshToken.substr(0, refreshToken.size() - 4)
                        + "%2B%2F+%3D")
            << "form body differs";
        return std::nullopt;
    });
    EXPECT_EQ(failureCode(api.refresh(refreshToken)), "INVALID_REFRESH_TOKEN");
    service.clearOverrides();
    const auto call = service.callsOf("token").at(0).request;
    EXPECT_EQ(call.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(call.path, "/v1/token");
    EXPECT_EQ(call.queryValue("key"), "test-web-api-key");

    const std::string good = service.issueRefreshToken(uid);
    service.clearCalls();
    auto session = runTask(api.refresh(good));
    EXPECT_EQ(session.uid(), uid);
    ASSERT_TRUE(session.refreshToken().has_value());
    EXPECT_FALSE(*session.refreshToken() == good) << "the new refresh token is kept";
    EXPECT_TRUE(service.isRefreshTokenValid(*session.refreshToken()));
    EXPECT_EQ(service.callsOf("lookup").size(), 1u);
    EXPECT_EQ(session.providers(), std::vector<std::string>{"password"}) << "nothing is added";
}

TEST_F(AuthApiTest, RefreshAnswerChecks)
{
    const std::string uid = service.addAccount("ada@example.com", kPassword);
    const std::string idToken = service.issueIdToken(uid);
    struct Case {
        Json answer;
        std::string code;
    } cases[] = {
        {Json{{"id_token", idToken}, {"refresh_token", "r2"}, {"user_id", "someone-else"}}, "saved_session_invalid"},
        {Json{{"refresh_token", "r2"}, {"user_id", uid}}, "invalid_response"},
        {Json{{"id_token", idToken}, {"refresh_token", ""}, {"user_id", uid}}, "invalid_response"},
        {Json{{"id_token", idToken}, {"refresh_token", "r2"}, {"user_id", 7}}, "invalid_response"},
        {Json{{"id_token", idToken}, {"refresh_token", "r2"}, {"user_id", uid}}, "none"},
    };
    for (const auto& c : cases) {
        service.failNext("token", FakeHttpReply::json(200, dumpJson(c.answer)));
        EXPECT_EQ(failureCode(api.refresh("anything")), c.code) << dumpJson(c.answer);
    }
}

TEST_F(AuthApiTest, LookupAnswerChecks)
{
    const Json good = {{"localId", "uid-1"}, {"email", "ada@example.com"}, {"emailVerified", true}};
    auto with = [&](const char* key, Json value) {
        Json user = good;
        user[key] = std::move(value);
        return user;
    };
    auto providers = [](int count, const std::string& id) {
        Json list = Json::array();
        for (int i = 0; i < count; ++i)
            list.push_back(Json{{"providerId", count == 1 ? id : id + std::to_string(i)}});
        return list;
    };
    auto without = [&](const char* key) {
        Json user = good;
        user.erase(key);
        return user;
    };
    struct Case {
        std::string name;
        std::string body;
        std::string code;
    } cases[] = {
        {"disabled", dumpJson(Json{{"users", Json::array({with("disabled", true)})}}), "USER_DISABLED"},
        {"17 providers", dumpJson(Json{{"users", Json::array({with("providerUserInfo", providers(17, "p"))})}}),
         "invalid_response"},
        {"16 providers", dumpJson(Json{{"users", Json::array({with("providerUserInfo", providers(16, "p"))})}}), "none"},
        {"empty provider", dumpJson(Json{{"users", Json::array({with("providerUserInfo", providers(1, ""))})}}),
         "invalid_response"},
        {"129-character provider",
         dumpJson(Json{{"users", Json::array({with("providerUserInfo", providers(1, std::string(129, 'p')))})}}),
         "invalid_response"},
        {"provider not an object", dumpJson(Json{{"users", Json::array({with("providerUserInfo", Json::array({"p"}))})}}),
         "invalid_response"},
        // A missing field is an AuthFailure with a Turkish text, not a plain error.
        {"no users", R"({"kind":"x"})", "invalid_response"},
        {"two users", dumpJson(Json{{"users", Json::array({good, good})}}), "invalid_response"},
        {"user not an object", R"({"users":["u"]})", "invalid_response"},
        {"no localId", dumpJson(Json{{"users", Json::array({without("localId")})}}), "invalid_response"},
        {"numeric localId", dumpJson(Json{{"users", Json::array({with("localId", 5)})}}), "invalid_response"},
        {"numeric email", dumpJson(Json{{"users", Json::array({with("email", 5)})}}), "invalid_response"},
    };
    for (const auto& c : cases) {
        service.failNext("lookup", FakeHttpReply::json(200, c.body));
        EXPECT_EQ(failureCode(api.lookup("token")), c.code) << c.name;
    }

    service.failNext("lookup", lookupAnswer(with("providerUserInfo", Json::array({Json{{"providerId", "password"}},
                                                                                    Json{{"providerId", "google.com"}},
                                                                                    Json{{"providerId", "password"}}}))));
    auto session = runTask(api.lookup("token-1"));
    EXPECT_EQ(session.providers(), (std::vector<std::string>{"password", "google.com"}));
    EXPECT_TRUE(session.idToken() == "token-1");
    EXPECT_FALSE(session.refreshToken().has_value());

    service.failNext("lookup", lookupAnswer(with("email", nullptr)));
    session = runTask(api.lookup("t"));
    EXPECT_EQ(session.email(), "");
    EXPECT_TRUE(session.providers().empty()) << "no list gives an empty set";

    service.failNext("lookup", lookupAnswer(with("emailVerified", "true")));
    EXPECT_FALSE(runTask(api.lookup("t")).verified()) << "only a JSON true verifies";
}

TEST_F(AuthApiTest, ServiceErrorsAndStatuses)
{
    struct Case {
        std::string name;
        FakeHttpReply reply;
        std::string code;
    } cases[] = {
        {"message with explanation", FakeAccountService::errorReply("WEAK_PASSWORD : Password should be longer"),
         "WEAK_PASSWORD"},
        {"error without message", FakeHttpReply::json(400, R"({"error":{"code":400}})"), "auth_error"},
        {"no error object", FakeHttpReply::json(403, R"({"status":"denied"})"), "auth_error"},
        {"503 with JSON", FakeAccountService::errorReply("BACKEND_DOWN", 503), "network_error"},
        {"500 with JSON", FakeHttpReply::json(500, "{}"), "network_error"},
        {"429 with JSON", FakeAccountService::errorReply("TOO_MANY_ATTEMPTS_TRY_LATER", 429), "network_error"},
        {"503 with HTML", FakeHttpReply::html(503, "<html><body>down</body></html>"), "invalid_response"},
        {"429 with HTML", FakeHttpReply::html(429, "<html>slow down</html>"), "invalid_response"},
        {"200 with a list", FakeHttpReply::json(200, "[]"), "invalid_response"},
        {"200 with a number", FakeHttpReply::json(200, "42"), "invalid_response"},
        {"200 with bad UTF-8", FakeHttpReply::json(200, "{\"a\":\"\xC3\"}"), "invalid_response"},
        {"400 with text", FakeHttpReply::html(400, "bad"), "invalid_response"},
        {"empty 200", FakeHttpReply::json(200, ""), "invalid_response"},
    };
    for (auto& c : cases) {
        service.failNext("lookup", c.reply);
        EXPECT_EQ(failureCode(api.lookup("token")), c.code) << c.name;
    }
}

TEST_F(AuthApiTest, ConnectionClosedWithoutAnswerIsNetworkError)
{
    // Qt's client itself may send the request again on a fresh connection when the first one
    // closes before any answer; every attempt is closed here.
    service.setOverride("lookup", [](const test::RecordedRequest&) -> std::optional<FakeHttpReply> {
        return FakeHttpReply::withFault(FakeHttpReply::Fault::close);
    });
    EXPECT_EQ(failureCode(api.lookup("token")), "network_error");
}

TEST_F(AuthApiTest, RedirectsAreNotFollowed)
{
    FakeHttpReply redirect = FakeAccountService::errorReply("MOVED", 302);
    redirect.headers.push_back({"Location", QByteArray::fromStdString(service.baseUrl() + "/v1/accounts:lookup?key=x")});
    service.failNext("signInWithPassword", redirect);
    EXPECT_EQ(failureCode(api.signIn("ada@example.com", kPassword)), "MOVED");
    EXPECT_EQ(service.calls().size(), 1u);
}

TEST_F(AuthApiTest, AnswerSizeCap)
{
    // A valid lookup answer padded with white space to an exact size.
    auto padded = [](std::size_t size) {
        const std::string core = R"({"users":[{"localId":"uid-1","email":"a@b.co"}]})";
        std::string text = core;
        text.insert(1, size - core.size(), ' ');
        return text;
    };
    service.failNext("lookup", FakeHttpReply::json(200, padded(1024 * 1024)));
    EXPECT_EQ(failureCode(api.lookup("t")), "none");
    service.failNext("lookup", FakeHttpReply::json(200, padded(1024 * 1024 + 1)));
    EXPECT_EQ(failureCode(api.lookup("t")), "invalid_response");
    // Also without a declared length limit being trusted: an error body that is too large.
    FakeHttpReply huge = FakeAccountService::errorReply("X");
    huge.body = QByteArray::fromStdString(padded(4 * 1024 * 1024));
    huge.status = 400;
    service.failNext("lookup", huge);
    EXPECT_EQ(failureCode(api.lookup("t")), "invalid_response");
}

TEST_F(AuthApiTest, OverallLimitIsTwentySecondsAfterConnecting)
{
    for (auto fault : {FakeHttpReply::Fault::stall, FakeHttpReply::Fault::partialThenStall, FakeHttpReply::Fault::drip}) {
        FakeHttpReply reply = FakeHttpReply::json(200, R"({"users":[{"localId":"u"}]})");
        reply.fault = fault;
        reply.partialBytes = 5;
        reply.dripIntervalMs = 200; // data keeps arriving: an inactivity timeout would never fire
        service.failNext("lookup", reply);
        service.clearCalls();
        auto pending = test::startTask(api.lookup("t"));
        ASSERT_TRUE(test::pumpUntil([&] { return service.calls().size() == 1; }));
        test::pumpFor(std::chrono::milliseconds(30));
        clock.advance(FirebaseAuthApi::kExchangeLimitMicros - 1000);
        test::pumpFor(std::chrono::milliseconds(30));
        EXPECT_FALSE(pending.done()) << "finished before the overall limit";
        clock.advance(1000);
        EXPECT_EQ(pending.code(), "network_error");
    }
}

TEST_F(AuthApiTest, ConnectLimitIsFifteenSeconds)
{
    // A TLS peer that accepts the connection and never answers the handshake.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    auto settings = service.settings();
    settings.accountServiceUrl = "https://127.0.0.1:" + std::to_string(silent.serverPort());
    FirebaseAuthApi tlsApi(settings, clock);
    auto pending = test::startTask(tlsApi.lookup("t"));
    ASSERT_TRUE(test::pumpUntil([&] { return silent.hasPendingConnections(); }));
    test::pumpFor(std::chrono::milliseconds(30));
    clock.advance(FirebaseAuthApi::kConnectLimitMicros - 1000);
    test::pumpFor(std::chrono::milliseconds(30));
    EXPECT_FALSE(pending.done());
    clock.advance(1000);
    EXPECT_EQ(pending.code(), "network_error");
}

TEST_F(AuthApiTest, UnreachableServiceIsNetworkError)
{
    QTcpServer placeholder;
    ASSERT_TRUE(placeholder.listen(QHostAddress::LocalHost, 0));
    const auto port = placeholder.serverPort();
    placeholder.close(); // nothing listens there now
    auto settings = service.settings();
    settings.accountServiceUrl = "http://127.0.0.1:" + std::to_string(port);
    FirebaseAuthApi offline(settings, clock);
    EXPECT_EQ(failureCode(offline.lookup("t")), "network_error");
}

TEST_F(AuthApiTest, UnconfiguredServiceSendsNothing)
{
    FirebaseAuthApi empty(AuthServiceSettings{}, clock);
    EXPECT_FALSE(empty.configured());
    EXPECT_EQ(failureCode(empty.lookup("t")), "auth_not_configured");
    EXPECT_EQ(empty.persistenceKey(), accountScopeString(""));
}

TEST_F(AuthApiTest, BaseAddressWithPathPrefix)
{
    FakeAccountService prefixed("key-2", "/identity/api");
    FirebaseAuthApi prefixedApi(prefixed.settings(), clock);
    prefixed.addAccount("ada@example.com", kPassword);
    auto session = runTask(prefixedApi.signIn("ada@example.com", kPassword));
    EXPECT_EQ(prefixed.calls().at(0).request.path, "/identity/api/v1/accounts:signInWithPassword");
    auto refreshed = runTask(prefixedApi.refresh(*session.refreshToken()));
    EXPECT_EQ(refreshed.uid(), session.uid());
}

// --- federated sign-in ---

class FederatedTest : public AuthApiTest {
protected:
    FederatedCredential google(const std::string& subject, const std::string& email, bool verified = true)
    {
        return FederatedCredential(FakeAccountService::kGoogleProviderId,
                                   FakeAccountService::googleIdToken(subject, email, verified));
    }
};

TEST_F(FederatedTest, SignInWithoutConsentSendsNothing)
{
    EXPECT_EQ(failureCode(api.signInFederated(google("g1", "g@example.com"), false)), "auth_cancelled");
    EXPECT_TRUE(service.calls().empty());
}

TEST_F(FederatedTest, SignInCreatesAccountAndAddsProvider)
{
    const auto credential = google("g1", "g@example.com");
    auto session = runTask(api.signInFederated(credential, true));
    const std::string expected = R"({"requestUri":"http://localhost","postBody":"providerId=google.com&id_token=)"
        + credential.idToken() + R"(","returnSecureToken":true,"returnIdpCredential":false})";
    EXPECT_TRUE(bodyOf("signInWithIdp") == expected) << "federated body differs";
    EXPECT_EQ(session.providers(), std::vector<std::string>{"google.com"});
    EXPECT_TRUE(session.refreshToken().has_value());
    EXPECT_TRUE(session.verified());

    // Re-authentication sends "autoCreate": false and keeps the uid.
    auto again = runTask(api.reauthenticateFederated(session, credential));
    EXPECT_EQ(again.uid(), session.uid());
    EXPECT_NE(bodyOf("signInWithIdp", 1).find(R"("returnIdpCredential":false,"autoCreate":false})"), std::string::npos);
    // An account without a uid cannot be re-authenticated; another uid is refused.
    EXPECT_EQ(failureCode(api.reauthenticateFederated(AccountSession::offlinePlaceholder("", ""), credential)),
              "saved_session_invalid");
    auto other = signedIn("other@example.com");
    EXPECT_EQ(failureCode(api.reauthenticateFederated(other, credential)), "session_changed");
}

TEST_F(FederatedTest, FederatedAnswerChecks)
{
    const std::string uid = service.addAccount("ada@example.com", kPassword);
    const std::string idToken = service.issueIdToken(uid);
    const Json base = {{"providerId", "google.com"}, {"localId", uid}, {"idToken", idToken}, {"refreshToken", "rt"}};
    auto with = [&](const char* key, Json value) {
        Json answer = base;
        answer[key] = std::move(value);
        return answer;
    };
    struct Case {
        std::string name;
        Json answer;
        std::string code;
    } cases[] = {
        {"needConfirmation even with tokens", with("needConfirmation", true), "account_linking_required"},
        {"EMAIL_EXISTS", with("errorMessage", "EMAIL_EXISTS"), "account_linking_required"},
        {"already linked", with("errorMessage", "FEDERATED_USER_ID_ALREADY_LINKED"), "account_linking_required"},
        {"mfa", with("mfaPendingCredential", "abc"), "mfa_required"},
        {"other provider", with("providerId", "password"), "invalid_response"},
        {"other error message", with("errorMessage", "SOMETHING"), "invalid_response"},
        {"empty refresh token", with("refreshToken", ""), "invalid_response"},
        {"long id token", with("idToken", std::string(16385, 'a')), "invalid_response"},
        {"localId of another account", with("localId", "someone"), "session_changed"},
        {"null mfa and null error", with("mfaPendingCredential", nullptr), "none"},
    };
    for (const auto& c : cases) {
        service.failNext("signInWithIdp", FakeHttpReply::json(200, dumpJson(c.answer)));
        EXPECT_EQ(failureCode(api.signInFederated(google("g", "ada@example.com"), true)), c.code) << c.name;
    }
    // Through the service itself: a Google sign-in for an address of a password account.
    EXPECT_EQ(failureCode(api.signInFederated(google("g2", "ADA@example.com"), true)), "account_linking_required");
}

TEST_F(FederatedTest, CredentialFormAndText)
{
    const std::string token = FakeAccountService::googleIdToken("s", "e@x.co");
    FederatedCredential credential("google.com", token);
    EXPECT_EQ(credential.toString(), "FederatedCredential(google.com, redacted)");
    EXPECT_EQ(credential.postBody(), "providerId=google.com&id_token=" + token);
    for (const std::string& bad : {std::string("a.b"), std::string("a..c"), std::string("a.b.c.d"), std::string("a.b.c="),
                                  std::string(".b.c"), std::string("a.b."), std::string(8190, 'a') + ".b.c"}) {
        try {
            FederatedCredential refused("google.com", bad);
            ADD_FAILURE() << "accepted a token of length " << bad.size();
        } catch (const FormatError& e) {
            EXPECT_STREQ(e.what(), "invalid_federated_credential");
        }
    }
    EXPECT_NO_THROW(FederatedCredential("google.com", std::string(8188, 'a') + ".b.c"));
}

// --- deletion ---

TEST_F(AuthApiTest, DeleteAccountRunsCleanupFirst)
{
    auto session = signedIn();
    int cleanups = 0;
    std::vector<std::string> order;
    auto cleanup = [&](AccountSession fresh) -> QCoro::Task<void> {
        ++cleanups;
        EXPECT_EQ(fresh.uid(), session.uid());
        order.push_back("cleanup:" + std::to_string(service.callsOf("delete").size()));
        co_return;
    };
    service.clearCalls();
    EXPECT_EQ(failureCode(api.deleteAccount(session, "", cleanup)), "INVALID_LOGIN_CREDENTIALS");
    EXPECT_TRUE(service.calls().empty());
    EXPECT_EQ(cleanups, 0);

    auto failing = [&](AccountSession) -> QCoro::Task<void> {
        ++cleanups;
        throw AuthFailure("cloud_cleanup_failed");
        co_return;
    };
    EXPECT_EQ(failureCode(api.deleteAccount(session, kPassword, failing)), "cloud_cleanup_failed");
    EXPECT_TRUE(service.callsOf("delete").empty()) << "no delete after a failed clean-up";
    EXPECT_NE(service.account(session.uid()), nullptr);

    EXPECT_EQ(failureCode(api.deleteAccount(session, "wrong password", cleanup)), "INVALID_LOGIN_CREDENTIALS");
    runTask(api.deleteAccount(session, kPassword, cleanup));
    EXPECT_EQ(order, std::vector<std::string>{"cleanup:0"});
    EXPECT_EQ(service.account(session.uid()), nullptr);
    EXPECT_EQ(service.callsOf("delete").size(), 1u);
}

TEST_F(AuthApiTest, CloudEraserRunsBeforeDeletionAndIsClosed)
{
    struct Eraser final : CloudAccountEraser {
        bool fail = false;
        std::vector<std::string>* log = nullptr;
        QCoro::Task<void> eraseAccountData(AccountSession) override
        {
            log->push_back("erase");
            if (fail)
                throw AuthFailure("cloud_cleanup_failed");
            co_return;
        }
        void close() override { log->push_back("close"); }
    };
    std::vector<std::string> log;
    bool fail = true;
    auto cleanup = cloudAccountCleanup([&](const AccountSession&) {
        auto eraser = std::make_unique<Eraser>();
        eraser->fail = fail;
        eraser->log = &log;
        return eraser;
    });
    auto session = signedIn();
    EXPECT_EQ(failureCode(api.deleteAccount(session, kPassword, cleanup)), "cloud_cleanup_failed");
    EXPECT_EQ(log, (std::vector<std::string>{"erase", "close"}));
    EXPECT_NE(service.account(session.uid()), nullptr);
    fail = false;
    runTask(api.deleteAccount(session, kPassword, cleanup));
    EXPECT_EQ(service.account(session.uid()), nullptr);
    EXPECT_EQ(log.size(), 4u);
}

TEST_F(FederatedTest, DeleteFederatedAccount)
{
    const auto credential = google("g9", "nine@example.com");
    auto session = runTask(api.signInFederated(credential, true));
    bool cleaned = false;
    runTask(api.deleteFederatedAccount(session, credential, [&](AccountSession fresh) -> QCoro::Task<void> {
        cleaned = fresh.uid() == session.uid();
        co_return;
    }));
    EXPECT_TRUE(cleaned);
    EXPECT_EQ(service.account(session.uid()), nullptr);
}

// --- linking Google to a password account ---

class LinkTest : public FederatedTest {
protected:
    AccountSession session = signedIn("ada@example.com");
    int provided = 0;
    bool current = true;

    CredentialProvider provide(FederatedCredential credential)
    {
        return [this, credential]() -> QCoro::Task<FederatedCredential> {
            ++provided;
            co_return credential;
        };
    }
    CurrencyCheck isCurrent()
    {
        return [this] { return current; };
    }
};

TEST_F(LinkTest, LinksAndKeepsEveryProvider)
{
    auto linked = runTask(api.linkGoogleWithPassword(provide(google("g1", "Ada@Example.com")), session, kPassword, isCurrent()));
    EXPECT_EQ(linked.uid(), session.uid());
    EXPECT_EQ(linked.providers(), (std::vector<std::string>{"password", "google.com"}));
    EXPECT_TRUE(linked.refreshToken().has_value());
    const std::string body = bodyOf("signInWithIdp");
    auto parsed = parseJsonStrict(body);
    std::vector<std::string> keys;
    for (const auto& [key, _] : parsed.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"idToken", "requestUri", "postBody", "returnSecureToken",
                                              "returnIdpCredential", "autoCreate"}));

    // Already linked: the password is checked and nothing else happens.
    provided = 0;
    service.clearCalls();
    auto again = runTask(api.linkGoogleWithPassword(provide(google("g1", "ada@example.com")), linked, kPassword, isCurrent()));
    EXPECT_EQ(provided, 0);
    EXPECT_TRUE(service.callsOf("signInWithIdp").empty());
    EXPECT_TRUE(again.hasProvider("google.com"));
}

TEST_F(LinkTest, RefusalsBeforeAnythingIsSent)
{
    service.clearCalls();
    current = false;
    EXPECT_EQ(failureCode(api.linkGoogleWithPassword(provide(google("g", "ada@example.com")), session, kPassword, isCurrent())),
              "auth_cancelled");
    current = true;
    auto unverified = AccountSession(session.uid(), session.email(), session.idToken(), false, std::nullopt, {"password"});
    EXPECT_EQ(failureCode(api.linkGoogleWithPassword(provide(google("g", "ada@example.com")), unverified, kPassword, isCurrent())),
              "link_not_available");
    auto noPassword = AccountSession(session.uid(), session.email(), session.idToken(), true, std::nullopt, {"google.com"});
    EXPECT_EQ(failureCode(api.linkGoogleWithPassword(provide(google("g", "ada@example.com")), noPassword, kPassword, isCurrent())),
              "link_not_available");
    EXPECT_EQ(failureCode(api.linkGoogleWithPassword(provide(google("g", "ada@example.com")), session, "", isCurrent())),
              "INVALID_LOGIN_CREDENTIALS");
    EXPECT_TRUE(service.calls().empty());
    EXPECT_EQ(provided, 0);
}

TEST_F(LinkTest, GoogleEmailMustMatchAndBeVerified)
{
    for (auto credential : {google("g", "ada@example.com", false), google("g", "eve@example.com")}) {
        service.clearCalls();
        EXPECT_EQ(failureCode(api.linkGoogleWithPassword(provide(credential), session, kPassword, isCurrent())),
                  "link_email_mismatch");
        EXPECT_TRUE(service.callsOf("signInWithIdp").empty()) << "no link request may be sent";
    }
}

TEST_F(LinkTest, ConflictsAndUnconfirmedResults)
{
    const auto credential = google("g", "ada@example.com");
    struct Case {
        std::string name;
        FakeHttpReply reply;
        std::string code;
    } cases[] = {
        {"EMAIL_EXISTS refusal", FakeAccountService::errorReply("EMAIL_EXISTS"), "link_conflict"},
        {"CREDENTIAL_ALREADY_IN_USE", FakeAccountService::errorReply("CREDENTIAL_ALREADY_IN_USE"), "link_conflict"},
        {"EMAIL_EXISTS inside 200", FakeHttpReply::json(200, R"({"errorMessage":"EMAIL_EXISTS"})"), "link_conflict"},
        {"needConfirmation", FakeHttpReply::json(200, R"({"needConfirmation":true})"), "link_conflict"},
        {"503", FakeAccountService::errorReply("DOWN", 503), "link_confirmation_unknown"},
        {"not JSON", FakeHttpReply::html(200, "<html>"), "link_confirmation_unknown"},
        {"other uid", FakeHttpReply::json(200, R"({"providerId":"google.com","localId":"x","idToken":"a","refreshToken":"b"})"),
         "link_confirmation_unknown"},
        {"other refusal passes", FakeAccountService::errorReply("INVALID_ID_TOKEN"), "INVALID_ID_TOKEN"},
    };
    for (auto& c : cases) {
        service.failNext("signInWithIdp", c.reply);
        EXPECT_EQ(failureCode(api.linkGoogleWithPassword(provide(credential), session, kPassword, isCurrent())), c.code)
            << c.name;
    }
}

TEST_F(LinkTest, ScreenGoneAfterTheLinkRequest)
{
    service.setOverride("signInWithIdp", [&](const test::RecordedRequest&) -> std::optional<FakeHttpReply> {
        current = false; // the screen closed while the request was out
        return std::nullopt;
    });
    EXPECT_EQ(failureCode(api.linkGoogleWithPassword(provide(google("g", "ada@example.com")), session, kPassword, isCurrent())),
              "link_confirmation_unknown");
}

TEST_F(LinkTest, TimeLimits)
{
    // The Google account choice is awaited at most 120 seconds.
    // The bound's timer is set just before the chooser is asked: the clock moves once it was.
    SharedResult<FederatedCredential> never;
    auto asked = std::make_shared<bool>(false);
    CredentialProvider waiting = [never, asked]() -> QCoro::Task<FederatedCredential> {
        *asked = true;
        co_return co_await never;
    };
    auto pending = test::startTask(api.linkGoogleWithPassword(waiting, session, kPassword, isCurrent()));
    ASSERT_TRUE(test::pumpUntil([&] { return *asked; })) << "the Google account choice was never asked for";
    clock.advance(FirebaseAuthApi::kGoogleCredentialLimitMicros - 1);
    test::pumpFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(pending.done());
    clock.advance(1);
    EXPECT_EQ(pending.code(), "google_timeout");
    // The chooser that outlived the bound finishes later; its credential is dropped.
    never.reject(std::make_exception_ptr(AuthFailure("auth_cancelled")));

    // A link request that runs out of time is unconfirmed, not a network error.
    service.failNext("signInWithIdp", FakeHttpReply::withFault(FakeHttpReply::Fault::stall));
    auto linking =
        test::startTask(api.linkGoogleWithPassword(provide(google("g", "ada@example.com")), session, kPassword, isCurrent()));
    ASSERT_TRUE(test::pumpUntil([&] { return !service.callsOf("signInWithIdp").empty(); }));
    clock.advance(FirebaseAuthApi::kExchangeLimitMicros);
    EXPECT_EQ(linking.code(), "link_confirmation_unknown");
}

// --- texts ---

TEST(AuthTexts, MessagesByCode)
{
    struct Case {
        std::string code;
        std::string turkish;
    } cases[] = {
        {"EMAIL_EXISTS", "Bu e-posta ile bir hesap zaten var. Giriş yapmayı deneyin."},
        {"WEAK_PASSWORD", "Şifre en az 12 karakter olmalı."},
        {"weak_password", "Şifre en az 12 karakter olmalı."},
        {"network_error", "Hesap servisine ulaşılamadı. Bağlantınızı kontrol edin."},
        {"saved_session_invalid", "Kayıtlı oturum sona erdi. Yeniden giriş yapın."},
        {"offline_unavailable", "Çevrimdışı hesap kaydı kullanılamıyor. İnternete bağlanıp yeniden giriş yapın."},
        {"auth_cancelled", "Hesap seçimi iptal edildi."},
        {"google_timeout", "Google hesap seçimi zaman aşımına uğradı. Yeniden deneyin."},
        {"invalid_response", "İşlem tamamlanamadı. Bilgilerinizi kontrol edip yeniden deneyin."},
        {"INVALID_LOGIN_CREDENTIALS", "İşlem tamamlanamadı. Bilgilerinizi kontrol edip yeniden deneyin."},
        {"email_exists", "İşlem tamamlanamadı. Bilgilerinizi kontrol edip yeniden deneyin."}, // case matters
    };
    for (const auto& c : cases)
        EXPECT_EQ(AuthFailure(c.code).message(), c.turkish) << c.code;
    EXPECT_EQ(AuthFailure("link_conflict").englishMessage(),
              "This Google account is linked to another Quenlo account. Accounts were not merged.");
    EXPECT_EQ(AuthFailure("network_error").toString(), "AuthFailure(network_error)");
}

TEST_F(AuthApiTest, TextsAndFailuresNeverCarrySecrets)
{
    auto session = signedIn();
    ASSERT_TRUE(session.refreshToken().has_value());
    EXPECT_EQ(session.toString(), "AccountSession(verified: true)");
    std::ostringstream printed;
    printed << session << AuthFailure("x");
    EXPECT_EQ(printed.str().find(session.idToken()), std::string::npos);
    EXPECT_EQ(session.withRefreshToken(std::nullopt).toString(), "AccountSession(verified: true)");

    // Every failure text is a code: never the password or a token that was sent.
    const std::vector<std::string> secrets = {kPassword, session.idToken(), *session.refreshToken()};
    auto check = [&](auto task) {
        try {
            runTask(std::move(task));
        } catch (const std::exception& e) {
            for (const auto& secret : secrets)
                EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << "a failure text holds a secret";
        }
    };
    service.failNext("lookup", FakeHttpReply::html(400, *session.refreshToken()));
    check(api.lookup(session.idToken()));
    service.failNext("token", FakeAccountService::errorReply("INVALID_REFRESH_TOKEN"));
    check(api.refresh(*session.refreshToken()));
    service.failNext("signInWithPassword", FakeHttpReply::withFault(FakeHttpReply::Fault::close));
    check(api.signIn("ada@example.com", kPassword));
}

} // namespace
} // namespace quenlo::auth
