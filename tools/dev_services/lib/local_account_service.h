#pragma once
// A stand-in for the hosted account service and its token service, served over real HTTP on
// 127.0.0.1 by LocalHttpServer. It keeps accounts and the tokens it issued, answers the account
// operations ("signUp", "signInWithPassword", "lookup", "sendOobCode", "signInWithIdp",
// "delete") and the token refresh with the service's request and answer shapes and error codes,
// records every request (raw body, so tests can check key order and that nothing was sent), and
// can be told to answer the next request of an operation with any reply or network fault.
//
// The tests use it as their fake account service (memory only, cheap password records, unsigned
// Google test tokens made by googleIdToken()). The local development service is the same class
// with developmentOptions(): accounts kept in an owner-only file, slow salted password records,
// refresh tokens and e-mail link codes kept only as hashes, no Google sign-in (it cannot check a
// Google token), no request recording, and the mails it would send given to a notice callback as
// links to its own pages: "/dev/verify?oobCode=..." verifies the address, "/dev/reset?oobCode=..."
// shows a form that sets a new password.
#include "auth/firebase_auth_api.h"
#include "core/json.h"
#include "local_http_server.h"
#include "password_hash.h"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::devsvc {

class LocalAccountService {
public:
    struct Account {
        std::string uid;
        std::string email;
        std::string passwordRecord; // empty for an account without a password (Google only)
        bool verified = false;
        bool disabled = false;
        std::vector<std::string> providers;
        std::string googleSubject; // empty when Google is not linked
    };

    struct Mail {
        std::string type; // "VERIFY_EMAIL" or "PASSWORD_RESET"
        std::string email;
        std::string link; // the page that completes it ("/dev/verify?..." or "/dev/reset?...")
    };

    struct Options {
        int passwordIterations = kTestPasswordIterations;
        // Empty: memory only. Otherwise accounts, refresh-token hashes and link-code hashes are
        // read from this file at start and written back after every change.
        QString dataFile;
        bool recordRequests = true;
        // Unsigned Google ID tokens are only for tests: a real service checks Google's signature.
        bool acceptUnsignedGoogleTokens = true;
        // Each mail the service would send, as one line holding its link.
        std::function<void(const std::string&)> notice;
    };
    static Options developmentOptions(QString dataFile, std::function<void(const std::string&)> notice);

    // How long an e-mail link works.
    static constexpr std::int64_t kLinkLifetimeMillis = 60 * 60 * 1000;

    // pathPrefix is put between the origin and "/v1/..." (a base address with a path). Throws
    // DataFileError when the data file exists but cannot be read.
    explicit LocalAccountService(std::string webApiKey = "test-web-api-key", std::string pathPrefix = {});
    LocalAccountService(std::string webApiKey, std::string pathPrefix, Options options);

    static constexpr const char* kGoogleProviderId = "google.com";

    // Settings pointing the client at this service.
    AuthServiceSettings settings() const;
    std::string baseUrl() const;
    LocalHttpServer& http() { return server_; }

    // Accounts and tokens.
    std::string addAccount(const std::string& email, const std::string& password, bool verified = true,
                           std::vector<std::string> providers = {"password"});
    Account* account(const std::string& uid);
    Account* accountByEmail(const std::string& email);
    std::size_t accountCount() const { return accounts_.size(); }
    std::string issueIdToken(const std::string& uid);
    std::string issueRefreshToken(const std::string& uid);
    void revokeRefreshTokens(const std::string& uid);
    bool isRefreshTokenValid(const std::string& token) const { return refreshTokens_.count(tokenHash(token)) != 0; }
    bool passwordMatches(const Account& account, const std::string& password) const;
    // The uid of an account's live ID token (the document service checks bearer
    // tokens through it); nothing for an unknown token or one of a deleted account.
    std::optional<std::string> uidOfIdToken(const std::string& token) const;
    // Deletes an account as the service's "delete" does (its tokens then answer USER_NOT_FOUND).
    void removeAccount(std::string uid);
    // An unsigned Google ID token ("header.claims.signature") with these claims.
    static std::string googleIdToken(const std::string& subject, const std::string& email, bool emailVerified = true);

    // Faults: the next request of the operation ("lookup", "token", ...; empty: any) gets this reply.
    void failNext(const std::string& operation, HttpReply reply);
    // Replaces the service's own answer for an operation while set (nothing: answer normally).
    void setOverride(const std::string& operation,
                     std::function<std::optional<HttpReply>(const HttpRequest&)> override);
    void clearOverrides() { overrides_.clear(); }

    // Recording. The operation of a request is the name after "accounts:" or "token".
    struct Call {
        std::string operation;
        HttpRequest request;
    };
    const std::vector<Call>& calls() const { return calls_; }
    std::vector<Call> callsOf(const std::string& operation) const;
    void clearCalls() { calls_.clear(); }
    const std::vector<Mail>& mails() const { return mails_; }

    // A service error answer: status 400, {"error":{"code":400,"message":...,"errors":[...]}}.
    static HttpReply errorReply(const std::string& message, int status = 400);

private:
    HttpReply handle(const HttpRequest& request);
    HttpReply dispatch(const std::string& operation, const HttpRequest& request);
    HttpReply signUp(const Json& body);
    HttpReply signInWithPassword(const Json& body);
    HttpReply lookup(const Json& body);
    HttpReply sendOobCode(const Json& body);
    HttpReply signInWithIdp(const Json& body);
    HttpReply deleteAccount(const Json& body);
    HttpReply token(const HttpRequest& request);
    HttpReply page(const HttpRequest& request);
    std::string issueLink(const std::string& type, const std::string& uid);
    // The uid a live link code of this type belongs to; consume removes the code.
    std::optional<std::string> linkOwner(const std::string& type, const std::string& code, bool consume);
    void load();
    void save();
    Json signedInAnswer(const Account& account, bool registered);
    const Account* ownerOfIdToken(const Json& body, const char* key);

    struct LinkCode {
        std::string type;
        std::string uid;
        std::int64_t expiresMillis = 0;
    };

    std::string apiKey_;
    Options options_;
    std::string prefix_;
    LocalHttpServer server_;
    std::map<std::string, Account> accounts_;
    std::map<std::string, std::string> idTokens_;      // token -> uid
    std::map<std::string, std::string> refreshTokens_; // hash of the token -> uid
    std::map<std::string, LinkCode> linkCodes_;        // hash of the code -> what it completes
    std::map<std::string, std::string> deletedTokens_; // ID tokens of deleted accounts -> uid
    std::deque<std::pair<std::string, HttpReply>> faults_;
    std::map<std::string, std::function<std::optional<HttpReply>(const HttpRequest&)>> overrides_;
    std::vector<Call> calls_;
    std::vector<Mail> mails_;
    int nextId_ = 1;
};

} // namespace quenlo::devsvc
