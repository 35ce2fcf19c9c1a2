#pragma once
// A stand-in for the hosted account service and its token service, served over real HTTP on
// 127.0.0.1 by FakeHttpServer. It keeps accounts and the tokens it issued, answers the account
// operations ("signUp", "signInWithPassword", "lookup", "sendOobCode", "signInWithIdp",
// "delete") and the token refresh with the service's request and answer shapes and error codes,
// records every request (raw body, so tests can check key order and that nothing was sent), and
// can be told to answer the next request of an operation with any reply or network fault.
// Google ID tokens it accepts are unsigned test tokens made by googleIdToken().
#include "auth/firebase_auth_api.h"
#include "core/json.h"
#include "fakes/fake_http_server.h"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::test {

class FakeAccountService {
public:
    struct Account {
        std::string uid;
        std::string email;
        std::string password;
        bool verified = false;
        bool disabled = false;
        std::vector<std::string> providers;
        std::string googleSubject; // empty when Google is not linked
    };

    struct Mail {
        std::string type; // "VERIFY_EMAIL" or "PASSWORD_RESET"
        std::string email;
    };

    // pathPrefix is put between the origin and "/v1/..." (a base address with a path).
    explicit FakeAccountService(std::string webApiKey = "test-web-api-key", std::string pathPrefix = {});

    static constexpr const char* kGoogleProviderId = "google.com";

    // Settings pointing the client at this service.
    AuthServiceSettings settings() const;
    std::string baseUrl() const;
    FakeHttpServer& http() { return server_; }

    // Accounts and tokens.
    std::string addAccount(const std::string& email, const std::string& password, bool verified = true,
                           std::vector<std::string> providers = {"password"});
    Account* account(const std::string& uid);
    Account* accountByEmail(const std::string& email);
    std::size_t accountCount() const { return accounts_.size(); }
    std::string issueIdToken(const std::string& uid);
    std::string issueRefreshToken(const std::string& uid);
    void revokeRefreshTokens(const std::string& uid);
    bool isRefreshTokenValid(const std::string& token) const { return refreshTokens_.count(token) != 0; }
    // The uid of an account's live ID token (other services of the fake project check bearer
    // tokens through it); nothing for an unknown token or one of a deleted account.
    std::optional<std::string> uidOfIdToken(const std::string& token) const;
    // Deletes an account as the service's "delete" does (its tokens then answer USER_NOT_FOUND).
    void removeAccount(std::string uid);
    // An unsigned Google ID token ("header.claims.signature") with these claims.
    static std::string googleIdToken(const std::string& subject, const std::string& email, bool emailVerified = true);

    // Faults: the next request of the operation ("lookup", "token", ...; empty: any) gets this reply.
    void failNext(const std::string& operation, FakeHttpReply reply);
    // Replaces the service's own answer for an operation while set (nothing: answer normally).
    void setOverride(const std::string& operation,
                     std::function<std::optional<FakeHttpReply>(const RecordedRequest&)> override);
    void clearOverrides() { overrides_.clear(); }

    // Recording. The operation of a request is the name after "accounts:" or "token".
    struct Call {
        std::string operation;
        RecordedRequest request;
    };
    const std::vector<Call>& calls() const { return calls_; }
    std::vector<Call> callsOf(const std::string& operation) const;
    void clearCalls() { calls_.clear(); }
    const std::vector<Mail>& mails() const { return mails_; }

    // A service error answer: status 400, {"error":{"code":400,"message":...,"errors":[...]}}.
    static FakeHttpReply errorReply(const std::string& message, int status = 400);

private:
    FakeHttpReply handle(const RecordedRequest& request);
    FakeHttpReply dispatch(const std::string& operation, const RecordedRequest& request);
    FakeHttpReply signUp(const Json& body);
    FakeHttpReply signInWithPassword(const Json& body);
    FakeHttpReply lookup(const Json& body);
    FakeHttpReply sendOobCode(const Json& body);
    FakeHttpReply signInWithIdp(const Json& body);
    FakeHttpReply deleteAccount(const Json& body);
    FakeHttpReply token(const RecordedRequest& request);
    Json signedInAnswer(const Account& account, bool registered);
    const Account* ownerOfIdToken(const Json& body, const char* key);

    std::string apiKey_;
    std::string prefix_;
    FakeHttpServer server_;
    std::map<std::string, Account> accounts_;
    std::map<std::string, std::string> idTokens_;      // token -> uid
    std::map<std::string, std::string> refreshTokens_; // token -> uid
    std::map<std::string, std::string> deletedTokens_; // ID tokens of deleted accounts -> uid
    std::deque<std::pair<std::string, FakeHttpReply>> faults_;
    std::map<std::string, std::function<std::optional<FakeHttpReply>(const RecordedRequest&)>> overrides_;
    std::vector<Call> calls_;
    std::vector<Mail> mails_;
    int nextId_ = 1;
};

} // namespace quenlo::test
