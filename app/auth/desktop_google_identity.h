#pragma once
// Google sign-in through the user's default browser: each attempt serves a one-time page on the
// loopback interface, opens the browser on it and waits (at most 120 seconds) for the page to
// post the chosen account's ID token back. The token is verified here before the credential is
// handed to the caller, which signs in with it, re-authenticates or links Google to an account.
#include "auth/google_key_set.h"
#include "auth/google_portal.h"
#include "auth/auth_failure.h"
#include "auth/federated_credential.h"
#include "core/app_config.h"
#include "core/clock.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::auth {

// The Google sign-in configuration; nothing of it is built in.
struct GoogleSignInSettings {
    std::string clientId;             // the desktop OAuth client identifier
    std::string clientIdSuffix;       // the provider's fixed client-identifier suffix (".apps." ...)
    std::string identityServicesBase; // HTTPS origin of Google Identity Services
    std::vector<std::string> issuers; // the two forms of the ID tokens' "iss"
    std::string keySetAddress;        // HTTPS address of the issuer's JSON Web Key Set
    std::string googleProviderId;     // the account service's identifier of Google sign-in
};

// The Google sign-in settings of the program's configuration (missing ones stay empty, which
// makes the identity unavailable or refuses attempts as unconfigured).
GoogleSignInSettings googleSignInSettings(const AppConfig& config);

// Opens an address in the default browser; throws AuthFailure "google_unavailable" on failure.
using BrowserLauncher = std::function<void(const QString& address)>;

// The loopback page address form a launcher accepts: scheme "http", host "localhost", no user
// information.
bool isLoopbackPageAddress(const QString& address);
// The default launcher: checks the address and opens it with the desktop's URL handler (no shell
// command line is ever built).
void launchSystemBrowser(const QString& address);

class GoogleIdentity {
public:
    virtual ~GoogleIdentity() = default;
    virtual bool available() const = 0;
    // The credential, or nothing when the attempt was cancelled. Fails with AuthFailure
    // "google_configuration_missing", "auth_in_progress", "google_unavailable" or "google_timeout".
    virtual QCoro::Task<std::optional<FederatedCredential>> authenticate() = 0;
    virtual void cancel() = 0;
    virtual QCoro::Task<void> clearState() = 0;
};

class DesktopGoogleIdentity final : public GoogleIdentity {
public:
    static constexpr std::uint16_t kPort = 53741;
    static constexpr std::int64_t kAttemptMicros = 120 * kMicrosPerSecond;

    // port: 53741 in the program; tests pass 0 for a free port.
    DesktopGoogleIdentity(Clock& clock, GoogleSignInSettings settings, std::uint16_t port, BrowserLauncher launcher,
                          std::shared_ptr<GoogleKeySet> keys);
    ~DesktopGoogleIdentity() override;

    bool available() const override;
    QCoro::Task<std::optional<FederatedCredential>> authenticate() override;
    void cancel() override;
    QCoro::Task<void> clearState() override;

    // Verifies an ID token for this client and the expected nonce at the given wall-clock time.
    // Fails with FormatError "invalid_federated_credential" for a text that is no token and with
    // AuthFailure "invalid_response" for every other refusal.
    QCoro::Task<FederatedCredential> checkGoogleTokenFlow(std::string idToken, std::string expectedNonce,
                                                          std::int64_t nowWallMillis);

    // Whether the client identifier has the required form.
    static bool clientIdAvailable(const GoogleSignInSettings& settings);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The identity of the program: the configured settings, port 53741, the system browser and the
// issuer's key set fetched from its configured address.
std::unique_ptr<DesktopGoogleIdentity> createGoogleIdentity(const AppConfig& config);

} // namespace quenlo::auth
