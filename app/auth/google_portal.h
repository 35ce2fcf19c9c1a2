#pragma once
// The loopback server and page of one Google sign-in attempt. It serves the page under the
// attempt's flow token, takes the ID token the page posts back, has it checked and settles the
// attempt's result once: with the credential, or with nothing after a cancellation.
#include "auth/loopback_http_server.h"
#include "auth/oauth_challenge.h"
#include "auth/auth_failure.h"
#include "auth/federated_credential.h"
#include "core/clock.h"
#include "core/shared_result.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quenlo::auth {

class GooglePortal : public std::enable_shared_from_this<GooglePortal> {
public:
    static constexpr int kMaxRequests = 64;
    static constexpr std::size_t kMaxBodyBytes = 12288;
    static constexpr std::int64_t kBodyGapMicros = 5 * kMicrosPerSecond;
    static constexpr std::int64_t kCloseGraceMicros = 1 * kMicrosPerSecond;

    // Checks a posted ID token against the attempt's nonce at the present wall-clock time and
    // gives the credential; throws when the token is refused.
    using TokenCheck =
        std::function<QCoro::Task<FederatedCredential>(std::string idToken, std::string nonce, std::int64_t nowWallMillis)>;

    struct Settings {
        std::string clientId;
        std::string identityServicesBase;
        std::uint16_t port = 0;
    };

    static std::shared_ptr<GooglePortal> create(Clock& clock, Settings settings, TokenCheck check);
    ~GooglePortal();
    GooglePortal(const GooglePortal&) = delete;
    GooglePortal& operator=(const GooglePortal&) = delete;

    // Binds the server (127.0.0.1 and [::1]). Throws StateError "port_unavailable" or
    // "listen_failed". Does nothing once the portal is closed.
    void start();

    // "http://localhost:<port>/<flow token>/auth"; the port is the bound one.
    std::string pageAddress() const;
    std::string origin() const;
    std::string basePath() const;
    std::uint16_t port() const;

    // Settles once: the credential, or null after a cancellation (or a close).
    using Outcome = std::shared_ptr<const FederatedCredential>;
    SharedResult<Outcome> result() const { return result_; }

    // Cancels the challenge, settles the result with nothing and closes.
    void cancel();
    // Marks the portal closed, cancels the challenge and closes the server (open connections get
    // one second, then are dropped). Idempotent.
    SharedResult<void> close();
    bool closed() const { return closed_; }

    const OAuthChallenge& challenge() const { return challenge_; }
    int requests() const { return requests_; }

private:
    GooglePortal(Clock& clock, Settings settings, TokenCheck check);
    static QCoro::Task<void> handle(std::weak_ptr<GooglePortal> weak, HttpExchange& exchange);
    QCoro::Task<void> serve(HttpExchange& exchange);
    bool answering() const { return !closed_ && !result_.isDone() && challenge_.valid(); }
    bool hostAllowed(const HttpRequest& request) const;
    bool postAllowed(const HttpRequest& request) const;

    Clock& clock_;
    Settings settings_;
    TokenCheck check_;
    OAuthChallenge challenge_;
    SharedResult<Outcome> result_;
    std::unique_ptr<LoopbackHttpServer> server_;
    std::optional<SharedResult<void>> closing_;
    bool closed_ = false;
    int requests_ = 0;
};

} // namespace quenlo::auth
