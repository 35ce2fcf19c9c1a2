#include "auth/desktop_google_identity.h"

#include "auth/google_id_token.h"
#include "core/errors.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

#include <algorithm>

namespace quenlo::auth {

namespace {

bool isClientIdChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool isHttpsOrigin(const std::string& text)
{
    QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    const QString path = url.path();
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment() && (path.isEmpty() || path == "/");
}

bool isHttpsAddress(const std::string& text)
{
    QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           url.userInfo().isEmpty() && !url.hasFragment();
}

// Everything an attempt needs besides the client identifier: without it no token could ever be
// verified, so the attempt is refused as unconfigured instead of failing at the end.
bool configurationComplete(const GoogleSignInSettings& settings)
{
    const bool issuersPresent =
        !settings.issuers.empty() &&
        std::none_of(settings.issuers.begin(), settings.issuers.end(), [](const std::string& i) { return i.empty(); });
    return issuersPresent && !settings.googleProviderId.empty() && isHttpsOrigin(settings.identityServicesBase) &&
           isHttpsAddress(settings.keySetAddress);
}

template <typename T>
QCoro::Task<void> signalWhenSettled(SharedResult<T> source, SharedResult<bool> settled)
{
    try {
        co_await source;
    } catch (...) {
    }
    settled.resolve(true);
}

// The settled value of source, or nothing when the clock passes the deadline first.
template <typename T>
QCoro::Task<std::optional<T>> waitWithDeadline(SharedResult<T> source, Clock& clock, std::int64_t micros)
{
    SharedResult<bool> settled;
    TimerHandle deadline = clock.schedule(micros, [settled]() mutable { settled.resolve(false); });
    auto watching = signalWhenSettled(source, settled);
    (void)watching; // ends when the source settles (a portal settles at the latest when it closes)
    const bool inTime = co_await settled;
    deadline.cancel();
    if (!inTime)
        co_return std::nullopt;
    co_return source.get();
}

} // namespace

struct DesktopGoogleIdentity::State {
    State(Clock& c, GoogleSignInSettings s, std::uint16_t p, BrowserLauncher l, std::shared_ptr<GoogleKeySet> k)
        : clock(c), settings(std::move(s)), port(p), launcher(std::move(l)), keys(std::move(k))
    {
    }
    Clock& clock;
    GoogleSignInSettings settings;
    std::uint16_t port;
    BrowserLauncher launcher;
    std::shared_ptr<GoogleKeySet> keys;
    std::shared_ptr<GooglePortal> portal;

    static QCoro::Task<FederatedCredential> check(std::shared_ptr<GoogleKeySet> keys, GoogleTokenRules rules,
                                                  std::string providerId, std::string idToken,
                                                  std::string expectedNonce, std::int64_t nowWallMillis);
    static QCoro::Task<std::optional<FederatedCredential>> authenticate(std::shared_ptr<State> self);
};

bool isLoopbackPageAddress(const QString& address)
{
    QUrl url(address, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("http") && url.host() == QLatin1String("localhost") &&
           url.userInfo().isEmpty();
}

void launchSystemBrowser(const QString& address)
{
    if (!isLoopbackPageAddress(address))
        throw AuthFailure("google_unavailable");
    // The desktop's URL handler lives in the GUI application; without one nothing can be opened.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        throw AuthFailure("google_unavailable");
    if (!QDesktopServices::openUrl(QUrl(address, QUrl::StrictMode)))
        throw AuthFailure("google_unavailable");
}

DesktopGoogleIdentity::DesktopGoogleIdentity(Clock& clock, GoogleSignInSettings settings, std::uint16_t port,
                                             BrowserLauncher launcher, std::shared_ptr<GoogleKeySet> keys)
    : state_(std::make_shared<State>(clock, std::move(settings), port, std::move(launcher), std::move(keys)))
{
}

DesktopGoogleIdentity::~DesktopGoogleIdentity()
{
    // A running attempt ends with nothing; its coroutine keeps the state it needs.
    if (auto portal = state_->portal)
        portal->cancel();
}

bool DesktopGoogleIdentity::clientIdAvailable(const GoogleSignInSettings& settings)
{
    const std::string& id = settings.clientId;
    const std::string& suffix = settings.clientIdSuffix;
    if (suffix.empty() || id.size() <= suffix.size() || id.compare(id.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    return std::all_of(id.begin(), id.end() - static_cast<std::ptrdiff_t>(suffix.size()), isClientIdChar);
}

bool DesktopGoogleIdentity::available() const
{
    return clientIdAvailable(state_->settings);
}

QCoro::Task<std::optional<FederatedCredential>> DesktopGoogleIdentity::authenticate()
{
    return State::authenticate(state_);
}

void DesktopGoogleIdentity::cancel()
{
    if (auto portal = state_->portal)
        portal->cancel();
}

QCoro::Task<void> DesktopGoogleIdentity::clearState()
{
    auto state = state_;
    auto portal = state->portal;
    if (!portal)
        co_return;
    portal->cancel();
    auto closing = portal->close();
    co_await closing;
}

QCoro::Task<FederatedCredential> DesktopGoogleIdentity::checkGoogleTokenFlow(std::string idToken,
                                                                             std::string expectedNonce,
                                                                             std::int64_t nowWallMillis)
{
    GoogleTokenRules rules{state_->settings.clientId, state_->settings.issuers};
    return State::check(state_->keys, std::move(rules), state_->settings.googleProviderId, std::move(idToken),
                        std::move(expectedNonce), nowWallMillis);
}

QCoro::Task<FederatedCredential> DesktopGoogleIdentity::State::check(std::shared_ptr<GoogleKeySet> keys,
                                                                     GoogleTokenRules rules, std::string providerId,
                                                                     std::string idToken, std::string expectedNonce,
                                                                     std::int64_t nowWallMillis)
{
    // The credential's own form check comes first: a text that is no token is a format error.
    FederatedCredential credential(std::move(providerId), idToken);
    // Whole seconds since 1970, rounded down: a token whose expiry is this very second has expired.
    const std::int64_t nowSeconds = nowWallMillis >= 0 ? nowWallMillis / 1000 : -((-nowWallMillis + 999) / 1000);
    bool verified = false;
    try {
        auto verifying = verifyGoogleIdToken(std::move(keys), std::move(rules), std::move(idToken),
                                             std::move(expectedNonce), nowSeconds);
        co_await std::move(verifying);
        verified = true;
    } catch (...) {
    }
    if (!verified)
        throw AuthFailure("invalid_response");
    co_return credential;
}

QCoro::Task<std::optional<FederatedCredential>> DesktopGoogleIdentity::State::authenticate(std::shared_ptr<State> self)
{
    if (!clientIdAvailable(self->settings) || !configurationComplete(self->settings))
        throw AuthFailure("google_configuration_missing");
    while (self->portal) {
        if (!self->portal->closed())
            throw AuthFailure("auth_in_progress");
        auto previous = self->portal;
        auto closing = previous->close();
        co_await closing;
        if (self->portal == previous)
            self->portal.reset();
    }

    GooglePortal::Settings portalSettings{self->settings.clientId, self->settings.identityServicesBase, self->port};
    GoogleTokenRules rules{self->settings.clientId, self->settings.issuers};
    auto keys = self->keys;
    std::string providerId = self->settings.googleProviderId;
    auto portal = GooglePortal::create(
        self->clock, std::move(portalSettings),
        [keys, rules, providerId](std::string idToken, std::string nonce, std::int64_t nowWallMillis) {
            return State::check(keys, rules, providerId, std::move(idToken), std::move(nonce), nowWallMillis);
        });
    self->portal = portal;

    std::optional<FederatedCredential> credential;
    std::exception_ptr failure;
    try {
        portal->start();
        if (!portal->closed()) {
            self->launcher(QString::fromStdString(portal->pageAddress()));
            auto waiting = waitWithDeadline(portal->result(), self->clock, kAttemptMicros);
            auto outcome = co_await std::move(waiting);
            if (!outcome)
                throw AuthFailure("google_timeout");
            if (*outcome)
                credential.emplace(**outcome);
        }
    } catch (const AuthFailure&) {
        failure = std::current_exception();
    } catch (...) {
        failure = std::make_exception_ptr(AuthFailure("google_unavailable"));
    }
    auto closing = portal->close();
    co_await closing;
    if (self->portal == portal)
        self->portal.reset();
    if (failure)
        std::rethrow_exception(failure);
    co_return credential;
}

GoogleSignInSettings googleSignInSettings(const AppConfig& config)
{
    GoogleSignInSettings settings;
    settings.clientId = config.value(Setting::oauthClientId).value_or(std::string());
    settings.clientIdSuffix = config.value(Setting::oauthClientIdSuffix).value_or(std::string());
    settings.identityServicesBase = config.value(Setting::identityServicesUrl).value_or(std::string());
    if (auto issuers = config.googleIssuers())
        settings.issuers = {issuers->first, issuers->second};
    settings.keySetAddress = config.value(Setting::googleKeySetUrl).value_or(std::string());
    settings.googleProviderId = config.value(Setting::googleProviderId).value_or(std::string());
    return settings;
}

std::unique_ptr<DesktopGoogleIdentity> createGoogleIdentity(const AppConfig& config)
{
    Clock& clock = systemClock();
    GoogleSignInSettings settings = googleSignInSettings(config);
    auto fetcher = std::make_shared<HttpsKeySetFetcher>(clock, QUrl(QString::fromStdString(settings.keySetAddress)));
    return std::make_unique<DesktopGoogleIdentity>(clock, std::move(settings), DesktopGoogleIdentity::kPort,
                                                   launchSystemBrowser, GoogleKeySet::create(clock, std::move(fetcher)));
}

} // namespace quenlo::auth
