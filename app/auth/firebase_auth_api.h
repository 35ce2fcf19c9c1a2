#pragma once
// Client of the hosted account service (Firebase Authentication over its REST interface). One
// instance is made at start-up with the configured settings and shared by everything that needs
// the account. It keeps no state between calls: every operation sends its own bounded requests
// (15 s to connect, 20 s in all, at most 1 MiB of answer, no redirects) over a client of its own.
// Every failure reaches the caller as an AuthFailure; texts never carry a token or a password.
#include "auth/account_session.h"
#include "auth/auth_failure.h"
#include "auth/federated_credential.h"
#include "core/app_config.h"
#include "core/clock.h"
#include "core/json.h"

#include <cstdint>
#include <functional>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::auth {

// The clean-up step of an account deletion: takes the freshly re-authenticated session and
// completes once the account's cloud documents are erased; fails with AuthFailure
// "cloud_cleanup_failed" when the document database refused or could not be reached. The account
// is deleted only after it completed.
using AccountCleanup = std::function<QCoro::Task<void>(AccountSession)>;
// Runs one Google sign-in and gives its credential; fails with "auth_cancelled" when the user gave up.
using CredentialProvider = std::function<QCoro::Task<FederatedCredential>()>;
// Whether the screen that started an operation still waits for this very attempt.
using CurrencyCheck = std::function<bool()>;

class FirebaseAuthApi {
public:
    static constexpr std::int64_t kConnectLimitMicros = 15 * kMicrosPerSecond;
    static constexpr std::int64_t kExchangeLimitMicros = 20 * kMicrosPerSecond;
    static constexpr std::int64_t kMaxAnswerBytes = 1024 * 1024;
    static constexpr std::int64_t kGoogleCredentialLimitMicros = 120 * kMicrosPerSecond;
    static constexpr std::size_t kMinPasswordLength = 12;
    // Pauses before the two further tries of the final "delete" after the cloud was erased.
    static constexpr std::int64_t kDeleteRetryDelaysMicros[] = {1 * kMicrosPerSecond, 2 * kMicrosPerSecond};

    // Settings with an empty field make every request fail with "auth_not_configured";
    // persistenceKey() still works.
    explicit FirebaseAuthApi(AuthServiceSettings settings, Clock& clock = systemClock());

    // "quenlo.auth.v1." + lower-case hex SHA-256 of the web API key, computed on each call.
    std::string persistenceKey() const;
    const std::string& googleProviderId() const { return settings_.googleProviderId; }
    bool configured() const;

    QCoro::Task<AccountSession> lookup(std::string idToken);
    QCoro::Task<AccountSession> refresh(std::string refreshToken);
    QCoro::Task<AccountSession> signIn(std::string email, std::string password);
    QCoro::Task<AccountSession> signUp(std::string email, std::string password);
    QCoro::Task<void> sendVerification(AccountSession session);
    QCoro::Task<void> resetPassword(std::string email);
    QCoro::Task<AccountSession> signInFederated(FederatedCredential credential, bool consent);
    QCoro::Task<AccountSession> reauthenticateFederated(AccountSession session, FederatedCredential credential);
    QCoro::Task<void> deleteAccount(AccountSession session, std::string password, AccountCleanup cleanup);
    QCoro::Task<void> deleteFederatedAccount(AccountSession session, FederatedCredential credential,
                                             AccountCleanup cleanup);
    QCoro::Task<AccountSession> linkGoogleWithPassword(CredentialProvider credentials, AccountSession session,
                                                       std::string password, CurrencyCheck isCurrent);

private:
    QCoro::Task<Json> accountRequest(std::string operation, Json body);
    QCoro::Task<Json> tokenRequest(std::string formBody);
    QCoro::Task<Json> send(std::string url, QByteArray contentType, QByteArray body);
    QCoro::Task<AccountSession> passwordSignIn(std::string operation, std::string email, std::string password,
                                               bool addPasswordProvider);
    QCoro::Task<AccountSession> federatedExchange(FederatedCredential credential, bool withoutCreation);
    QCoro::Task<AccountSession> linkRequest(FederatedCredential credential, AccountSession fresh,
                                            CurrencyCheck isCurrent);
    QCoro::Task<void> deleteWith(AccountSession fresh, AccountCleanup cleanup);

    AuthServiceSettings settings_;
    Clock* clock_;
};

// The session of a lookup answer (exposed for tests): exactly one user, not disabled, at most 16
// provider entries, uid of 1 to 128 characters. Throws AuthFailure "USER_DISABLED" or
// "invalid_response".
AccountSession sessionFromLookup(const Json& answer, const std::string& idToken);

} // namespace quenlo::auth
