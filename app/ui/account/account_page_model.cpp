#include "ui/account/account_page_model.h"

#include "auth/auth_failure.h"
#include "cloud/cloud_account_eraser.h"
#include "cloud/control_device_sync.h"
#include "cloud/local_account_erase.h"
#include "core/app_config.h"
#include "core/settings/control_profiles_store.h"
#include "core/storage/session_vault.h"

#include <QRegularExpression>

namespace quenlo::ui {

using auth::AccountSession;
using auth::AuthFailure;

namespace {

constexpr const char* kPasswordProvider = "password";

QCoro::Task<AccountSession> failedSession(std::string code)
{
    throw AuthFailure(std::move(code));
    co_return AccountSession::offlinePlaceholder({}, {});
}

QCoro::Task<AccountSession> readySession(AccountSession session)
{
    co_return session;
}

QCoro::Task<void> failedVoid(std::string code)
{
    throw AuthFailure(std::move(code));
    co_return;
}

QCoro::Task<std::optional<std::string>> failedLink(std::string code)
{
    throw AuthFailure(std::move(code));
    co_return std::nullopt;
}

QCoro::Task<auth::FederatedCredential> googleCredential(std::shared_ptr<auth::GoogleIdentity> google)
{
    auto attempt = google->authenticate();
    std::optional<auth::FederatedCredential> credential = co_await std::move(attempt);
    if (!credential)
        throw AuthFailure("auth_cancelled");
    co_return *credential;
}

QString fromStd(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

// What the page's operations share with their coroutines: a coroutine still waiting when the page
// is deleted keeps these alive until it resumes and sees the page gone.
struct AccountPageModel::Shared {
    Shared(Services services)
        : auth(&services.auth),
          store(&services.store),
          clock(&services.clock),
          vault(services.store),
          remembered(std::make_shared<auth::RememberedSession>(services.auth, vault, services.clock)),
          createGoogle(std::move(services.createGoogleIdentity)),
          cloudEraser(std::move(services.cloudEraser)),
          storagePrefix(services.auth.persistenceKey())
    {
    }

    std::shared_ptr<auth::GoogleIdentity> google()
    {
        if (!googleMade) {
            googleMade = true;
            if (createGoogle)
                googleIdentity = createGoogle();
        }
        return googleIdentity;
    }
    bool googleAvailable()
    {
        auto identity = google();
        return identity && identity->available();
    }

    auth::FirebaseAuthApi* auth;
    EncryptedStore* store;
    Clock* clock;
    SecureSessionVault vault;
    std::shared_ptr<auth::RememberedSession> remembered;
    std::function<std::unique_ptr<auth::GoogleIdentity>()> createGoogle;
    std::shared_ptr<auth::GoogleIdentity> googleIdentity;
    bool googleMade = false;
    auth::CloudAccountEraserFactory cloudEraser;
    std::string storagePrefix;
};

AccountPageModel::Services AccountPageModel::programServices(const AppConfig& config, auth::FirebaseAuthApi& auth,
                                                             EncryptedStore& store, Clock& clock)
{
    cloud::CloudSettings cloudSettings;
    cloudSettings.documentServiceUrl = config.value(Setting::documentServiceUrl).value_or(std::string());
    cloudSettings.projectId = config.value(Setting::cloudProjectId).value_or(std::string());
    return Services{
        auth,
        store,
        clock,
        [config]() -> std::unique_ptr<auth::GoogleIdentity> { return auth::createGoogleIdentity(config); },
        cloud::firestoreEraserFactory(std::move(cloudSettings), clock),
    };
}

AccountPageModel::AccountPageModel(Services services, QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>(std::move(services)))
{
    restoring_ = true;
    auto restoring = restore();
    (void)restoring;
}

AccountPageModel::~AccountPageModel()
{
    dispose();
    workspace_.reset();
}

void AccountPageModel::dispose()
{
    if (!mounted_)
        return;
    ++generation_;
    mounted_ = false;
    shared_->remembered->cancelRestore();
    email_.clear();
    password_.clear();
    confirm_.clear();
    if (googleRunning_ || googleCancel_) {
        if (shared_->googleIdentity)
            shared_->googleIdentity->cancel();
        if (googleCancel_) {
            auto cancel = *googleCancel_;
            cancel.resolve(std::nullopt);
        }
    }
}

// --- state helpers ---------------------------------------------------------------------------

bool AccountPageModel::current(const Self& self, std::uint64_t generation)
{
    return self && self->mounted_ && self->generation_ == generation;
}

QString AccountPageModel::mode() const
{
    if (restoring_)
        return QStringLiteral("restoring");
    if ((session_ && session_->verified()) || offline_)
        return QStringLiteral("workspace");
    if (session_)
        return QStringLiteral("verification");
    return QStringLiteral("form");
}

QString AccountPageModel::workspaceKey() const
{
    return mode() == QLatin1String("workspace") ? fromStd(workspaceKey_) : QString();
}

QString AccountPageModel::accountEmail() const
{
    if (offline_)
        return fromStd(offline_->email);
    return session_ ? fromStd(session_->email()) : QString();
}

void AccountPageModel::setShowPassword(bool shown)
{
    if (showPassword_ != shown) {
        showPassword_ = shown;
        changed();
    }
}

void AccountPageModel::setNoticeAccepted(bool accepted)
{
    if (noticeAccepted_ != accepted) {
        noticeAccepted_ = accepted;
        changed();
    }
}

void AccountPageModel::setRemember(bool remember)
{
    if (remember_ != remember) {
        remember_ = remember;
        changed();
    }
}

void AccountPageModel::setEmail(const QString& text)
{
    if (email_ != text) {
        email_ = text;
        Q_EMIT fieldsChanged();
    }
}

void AccountPageModel::setPassword(const QString& text)
{
    if (password_ != text) {
        password_ = text;
        Q_EMIT fieldsChanged();
    }
}

void AccountPageModel::setConfirm(const QString& text)
{
    if (confirm_ != text) {
        confirm_ = text;
        Q_EMIT fieldsChanged();
    }
}

bool AccountPageModel::googleAvailable()
{
    return shared_->googleAvailable();
}

void AccountPageModel::setMessage(const QString& turkish, bool error, const QString& english)
{
    message_ = turkish;
    messageEnglish_ = english;
    messageIsError_ = error;
    changed();
}

void AccountPageModel::setFailureMessage(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const AuthFailure& e) {
        setMessage(fromStd(e.message()), true, fromStd(e.englishMessage()));
    } catch (...) {
        setMessage(QString::fromUtf8(kFailed), true);
    }
}

void AccountPageModel::clearMessage()
{
    message_.clear();
    messageEnglish_.clear();
    messageIsError_ = false;
    changed();
}

void AccountPageModel::setSession(std::optional<AccountSession> session)
{
    session_ = std::move(session);
    changed();
    updateWorkspace();
}

void AccountPageModel::setOffline(std::optional<auth::OfflineAccountIdentity> identity)
{
    offline_ = std::move(identity);
    changed();
    updateWorkspace();
}

void AccountPageModel::clearSecretFields()
{
    password_.clear();
    confirm_.clear();
    Q_EMIT fieldsChanged();
}

void AccountPageModel::closeAccountRoutes()
{
    if (mounted_)
        Q_EMIT accountRoutesClosing();
}

bool AccountPageModel::isPasswordAccount(const AccountSession& session) const
{
    return session.hasProvider(kPasswordProvider);
}

bool AccountPageModel::isGoogleAccount(const AccountSession& session) const
{
    const std::string& google = shared_->auth->googleProviderId();
    return !google.empty() && session.hasProvider(google);
}

bool AccountPageModel::isGoogleOnly(const AccountSession& session) const
{
    return isGoogleAccount(session) && !isPasswordAccount(session);
}

// --- the workspace ---------------------------------------------------------------------------

namespace {

// The stores above the erase's own folder erase their records themselves: the phone-settings
// cache raises its generation first (an update under way then writes nothing back) and deletes in
// its queue; the control profiles are erased in their store's queue, after any save under way.
cloud::LocalAccountErasers localErasers(EncryptedStore& store)
{
    cloud::LocalAccountErasers erasers;
    erasers.controlDeviceCache = [&store](std::string scope, std::string uid) {
        return cloud::ControlDeviceCacheStore::eraseAccount(store, std::move(scope), std::move(uid));
    };
    erasers.controlProfiles = [&store](std::string scope, std::string uid) -> QCoro::Task<void> {
        SecureSessionVault vault(store);
        ControlProfilesStore profiles(vault, scope, uid);
        auto erasing = profiles.erase();
        co_await std::move(erasing);
    };
    return erasers;
}

} // namespace

void AccountPageModel::setWorkspaceFactory(WorkspaceFactory factory)
{
    workspaceFactory_ = std::move(factory);
    workspaceKey_.clear();
    workspace_.reset();
    updateWorkspace();
}

AccountWorkspaceInputs AccountPageModel::workspaceInputs()
{
    AccountWorkspaceInputs inputs;
    inputs.auth = shared_->auth;
    const bool online = session_.has_value() && !offline_;
    if (offline_)
        inputs.session = AccountSession::offlinePlaceholder(offline_->uid, offline_->email);
    else if (session_)
        inputs.session = *session_;
    inputs.offlineIdentity = offline_;
    inputs.key = inputs.session.uid() + (offline_ ? ":offline" : ":online");

    Self self(this);
    inputs.connectionAccount = [self]() {
        return self ? self->connectionAccount() : failedSession("saved_session_invalid");
    };
    inputs.onUseOffline = [self]() { return self ? self->useOffline() : failedVoid("offline_unavailable"); };
    inputs.onRetryOnline = [self]() { return self ? self->restore() : failedVoid("saved_session_invalid"); };
    inputs.onLogout = [self]() { return self ? self->logout() : failedVoid("saved_session_invalid"); };
    const bool google = shared_->googleAvailable();
    if (online && google && isPasswordAccount(*session_) && !isGoogleAccount(*session_)) {
        inputs.onLinkGoogle = [self](std::string password) {
            return self ? self->linkGoogle(std::move(password)) : failedLink("link_not_available");
        };
    }
    if (online && isPasswordAccount(*session_)) {
        inputs.onPasswordReset = [self]() {
            return self ? self->sendPasswordResetEmail() : failedVoid("password_reset_unavailable");
        };
    }
    if (online && (!isGoogleOnly(*session_) || google)) {
        inputs.onDeleteAccount = [self](std::string password) {
            return self ? self->deleteAccount(std::move(password)) : failedVoid("saved_session_invalid");
        };
    }
    if (online && isGoogleOnly(*session_))
        inputs.providerLabel = "Google";
    inputs.current = [self, key = inputs.key](AccountWorkspaceInputs& now) {
        if (!self || self->mode() != QLatin1String("workspace"))
            return false;
        AccountWorkspaceInputs fresh = self->workspaceInputs();
        if (fresh.key != key)
            return false;
        now = std::move(fresh);
        return true;
    };
    return inputs;
}

void AccountPageModel::updateWorkspace()
{
    const bool shown = mounted_ && mode() == QLatin1String("workspace");
    std::string key;
    if (shown)
        key = offline_ ? offline_->uid + ":offline" : session_->uid() + ":online";
    if (key == workspaceKey_)
        return;
    // The old workspace goes before the new one is built (they would share ports and stores).
    workspaceKey_ = key;
    workspace_.reset();
    if (shown && workspaceFactory_)
        workspace_ = workspaceFactory_(workspaceInputs());
    Q_EMIT workspaceChanged();
}

// --- validators ------------------------------------------------------------------------------

QString AccountPageModel::validateEmail(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    return pattern.match(text.trimmed()).hasMatch() ? QString() : QString::fromUtf8(kInvalidEmail);
}

QString AccountPageModel::validatePassword(const QString& text, bool signUp)
{
    if (text.isEmpty())
        return QString::fromUtf8(kEmptyPassword);
    if (signUp && text.size() < kMinSignUpPasswordLength)
        return QString::fromUtf8(kShortPassword);
    return {};
}

QString AccountPageModel::validateConfirm(const QString& password, const QString& confirm)
{
    return confirm == password ? QString() : QString::fromUtf8(kMismatch);
}

// --- the busy action -------------------------------------------------------------------------

void AccountPageModel::startPerform(std::function<QCoro::Task<void>()> action)
{
    auto running = perform(Self(this), std::move(action));
    (void)running;
}

QCoro::Task<void> AccountPageModel::perform(Self self, std::function<QCoro::Task<void>()> action)
{
    if (!self || !self->mounted_ || self->busy_ || self->restoring_)
        co_return;
    self->busy_ = true;
    self->clearMessage();
    std::exception_ptr failure;
    try {
        auto running = action();
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !self->mounted_)
        co_return;
    if (failure)
        self->setFailureMessage(failure);
    self->clearSecretFields();
    self->busy_ = false;
    self->changed();
}

// --- form, verification, forgotten password --------------------------------------------------

void AccountPageModel::submit()
{
    if (busy_ || restoring_ || session_)
        return;
    emailError_ = validateEmail(email_);
    passwordError_ = validatePassword(password_, signUp_);
    confirmError_ = signUp_ ? validateConfirm(password_, confirm_) : QString();
    Q_EMIT fieldsChanged();
    if (!emailError_.isEmpty() || !passwordError_.isEmpty() || !confirmError_.isEmpty())
        return;
    if (signUp_ && !noticeAccepted_) {
        setMessage(QString::fromUtf8(kNoticeNotAccepted), true);
        return;
    }
    startPerform([self = Self(this), shared = shared_, email = email_.toStdString(),
                  password = password_.toStdString(), signUp = signUp_]() {
        return submitAction(self, shared, email, password, signUp);
    });
}

QCoro::Task<void> AccountPageModel::submitAction(Self self, std::shared_ptr<Shared> shared, std::string email,
                                                 std::string password, bool signUp)
{
    const std::uint64_t g = ++self->generation_;
    auto forgetting = shared->remembered->forget();
    co_await std::move(forgetting);
    auto signing = signUp ? shared->auth->signUp(email, password) : shared->auth->signIn(email, password);
    AccountSession session = co_await std::move(signing);
    if (!self)
        co_return;
    if (self->remember_) {
        auto saving = shared->remembered->save(session);
        co_await std::move(saving);
    }
    if (!current(self, g))
        co_return;
    self->restoreFailed_ = false;
    self->setSession(session);
    if (signUp && !session.verified()) {
        auto sending = shared->auth->sendVerification(session);
        co_await std::move(sending);
        if (!current(self, g))
            co_return;
        self->verificationSentAtMicros_ = shared->clock->nowMicros();
        self->setMessage(QString::fromUtf8(kVerificationSent), false);
    }
}

void AccountPageModel::switchMode()
{
    if (busy_)
        return;
    signUp_ = !signUp_;
    message_.clear();
    messageEnglish_.clear();
    messageIsError_ = false;
    emailError_.clear();
    passwordError_.clear();
    confirmError_.clear();
    clearSecretFields();
    changed();
}

void AccountPageModel::checkVerification()
{
    if (!session_)
        return;
    startPerform([self = Self(this), shared = shared_, session = *session_]() {
        return checkAction(self, shared, session);
    });
}

QCoro::Task<void> AccountPageModel::checkAction(Self self, std::shared_ptr<Shared> shared, AccountSession session)
{
    auto checking = session.refreshToken() ? shared->auth->refresh(*session.refreshToken())
                                           : shared->auth->lookup(session.idToken());
    AccountSession fresh = co_await std::move(checking);
    if (!self)
        co_return;
    if (self->remember_) {
        auto saving = shared->remembered->save(fresh);
        co_await std::move(saving);
    }
    if (!self || !self->mounted_)
        co_return;
    const bool verified = fresh.verified();
    self->setSession(std::move(fresh));
    if (verified)
        self->clearMessage();
    else
        self->setMessage(QString::fromUtf8(kNotVerifiedYet), false);
}

void AccountPageModel::resend()
{
    if (verificationSentAtMicros_ && shared_->clock->nowMicros() - *verificationSentAtMicros_ < kResendWaitMicros) {
        // The error mark stays as it was.
        setMessage(QString::fromUtf8(kResendWait), messageIsError_);
        return;
    }
    if (!session_)
        return;
    startPerform([self = Self(this), shared = shared_, session = *session_]() {
        return resendAction(self, shared, session);
    });
}

QCoro::Task<void> AccountPageModel::resendAction(Self self, std::shared_ptr<Shared> shared, AccountSession session)
{
    auto sending = shared->auth->sendVerification(session);
    co_await std::move(sending);
    if (!self || !self->mounted_)
        co_return;
    self->verificationSentAtMicros_ = shared->clock->nowMicros();
    self->setMessage(QString::fromUtf8(kVerificationSent), false);
}

void AccountPageModel::forgotPassword()
{
    if (busy_ || restoring_)
        return;
    const QString address = email_.trimmed();
    if (!address.contains(QLatin1Char('@'))) {
        setMessage(QString::fromUtf8(kEmailFirst), true);
        return;
    }
    startPerform([self = Self(this), shared = shared_, address = address.toStdString()]() {
        return resetAction(self, shared, address);
    });
}

QCoro::Task<void> AccountPageModel::resetAction(Self self, std::shared_ptr<Shared> shared, std::string email)
{
    auto sending = shared->auth->resetPassword(email);
    co_await std::move(sending);
    if (self && self->mounted_)
        self->setMessage(QString::fromUtf8(kResetSent), false);
}

// --- restore, forget, offline ----------------------------------------------------------------

QCoro::Task<void> AccountPageModel::restore()
{
    return restoreFlow(Self(this), shared_);
}

void AccountPageModel::retryRestore()
{
    if (busy_)
        return;
    auto running = restore();
    (void)running;
}

QCoro::Task<void> AccountPageModel::restoreFlow(Self self, std::shared_ptr<Shared> shared)
{
    if (!self)
        co_return;
    self->closeAccountRoutes();
    const std::uint64_t g = ++self->generation_;
    if (self->mounted_) {
        self->restoring_ = true;
        self->restoreFailed_ = false;
        self->offlineAvailable_ = false;
        self->message_.clear();
        self->messageEnglish_.clear();
        self->messageIsError_ = false;
        self->setOffline(std::nullopt);
    }
    std::optional<AccountSession> restored;
    std::exception_ptr failure;
    try {
        auto restoring = shared->remembered->restore();
        restored = co_await std::move(restoring);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!current(self, g))
        co_return;
    if (!failure) {
        self->remember_ = restored.has_value();
        self->restoring_ = false;
        self->setSession(std::move(restored));
        co_return;
    }
    bool network = false;
    try {
        std::rethrow_exception(failure);
    } catch (const AuthFailure& e) {
        network = e.code() == "network_error";
    } catch (...) {
    }
    self->restoreFailed_ = true;
    self->offlineAvailable_ = network;
    self->restoring_ = false;
    self->setMessage(QString::fromUtf8(kRestoreFailed), true);
    self->updateWorkspace();
}

void AccountPageModel::forgetRecord()
{
    if (!(restoring_ || restoreFailed_) || forgetting_ || busy_)
        return;
    auto running = forgetFlow(Self(this), shared_);
    (void)running;
}

QCoro::Task<void> AccountPageModel::forgetFlow(Self self, std::shared_ptr<Shared> shared)
{
    const std::uint64_t g = ++self->generation_;
    shared->remembered->cancelRestore();
    self->forgetting_ = true;
    self->restoring_ = true;
    self->changed();
    self->updateWorkspace();
    bool ok = true;
    try {
        auto forgetting = shared->remembered->forget();
        co_await std::move(forgetting);
    } catch (...) {
        ok = false;
    }
    if (!current(self, g))
        co_return;
    self->forgetting_ = false;
    self->restoring_ = false;
    if (ok) {
        self->remember_ = false;
        self->restoreFailed_ = false;
        self->message_.clear();
        self->messageEnglish_.clear();
        self->messageIsError_ = false;
        self->setSession(std::nullopt);
    } else {
        self->restoreFailed_ = true;
        self->setMessage(QString::fromUtf8(kForgetFailed), true);
        self->updateWorkspace();
    }
}

QCoro::Task<void> AccountPageModel::useOffline()
{
    return offlineFlow(Self(this), shared_);
}

QCoro::Task<void> AccountPageModel::offlineFlow(Self self, std::shared_ptr<Shared> shared)
{
    if (!self)
        throw AuthFailure("offline_unavailable");
    const std::uint64_t g = ++self->generation_;
    auto reading = shared->remembered->restoreOfflineIdentity();
    std::optional<auth::OfflineAccountIdentity> identity = co_await std::move(reading);
    if (!current(self, g))
        co_return;
    if (!identity)
        throw AuthFailure("offline_unavailable");
    self->closeAccountRoutes();
    self->session_.reset();
    self->restoreFailed_ = false;
    self->offlineAvailable_ = false;
    self->message_.clear();
    self->messageEnglish_.clear();
    self->messageIsError_ = false;
    self->remember_ = true;
    self->setOffline(std::move(identity));
}

void AccountPageModel::offlineFromLogin()
{
    if (busy_)
        return;
    auto running = offlineFromLoginFlow(Self(this));
    (void)running;
}

QCoro::Task<void> AccountPageModel::offlineFromLoginFlow(Self self)
{
    self->busy_ = true;
    self->changed();
    std::exception_ptr failure;
    try {
        auto switching = self->useOffline();
        co_await std::move(switching);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !self->mounted_)
        co_return;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const AuthFailure& e) {
            self->setMessage(fromStd(e.message()), true, fromStd(e.englishMessage()));
        } catch (...) {
            const AuthFailure unavailable("offline_unavailable");
            self->setMessage(fromStd(unavailable.message()), true, fromStd(unavailable.englishMessage()));
        }
    }
    self->busy_ = false;
    self->changed();
}

// --- Google sign-in --------------------------------------------------------------------------

void AccountPageModel::submitGoogle()
{
    if (busy_ || restoring_ || googleConsentOpen_ || !googleAvailable())
        return;
    googleConsentOpen_ = true;
    changed();
}

void AccountPageModel::answerGoogleConsent(bool yes)
{
    if (!googleConsentOpen_)
        return;
    googleConsentOpen_ = false;
    changed();
    if (!yes || !mounted_)
        return;
    startPerform([self = Self(this), shared = shared_]() { return googleAction(self, shared); });
}

QCoro::Task<void> AccountPageModel::googleAction(Self self, std::shared_ptr<Shared> shared)
{
    const std::uint64_t g = ++self->generation_;
    SharedResult<std::optional<AccountSession>> first;
    self->googleCancel_ = first;
    self->googleRunning_ = true;
    self->changed();
    // The attempt settles `first` unless the cancel did already; a late result is dropped.
    [](SharedResult<std::optional<AccountSession>> first,
       QCoro::Task<std::optional<AccountSession>> attempt) -> QCoro::Task<void> {
        try {
            auto result = co_await std::move(attempt);
            first.resolve(std::move(result));
        } catch (...) {
            first.reject(std::current_exception());
        }
    }(first, googleAttempt(self, shared, g));

    std::optional<AccountSession> session;
    std::exception_ptr failure;
    try {
        session = co_await first;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        if (self->googleCancel_ && self->googleCancel_->sameAs(first))
            self->googleCancel_.reset();
        self->googleRunning_ = false;
        self->changed();
    }
    if (failure)
        std::rethrow_exception(failure);
    if (!session || !current(self, g))
        co_return;
    if (self->remember_) {
        auto saving = shared->remembered->save(*session);
        co_await std::move(saving);
    }
    if (!current(self, g))
        co_return;
    self->restoreFailed_ = false;
    self->setSession(std::move(session));
}

QCoro::Task<std::optional<AccountSession>> AccountPageModel::googleAttempt(Self self, std::shared_ptr<Shared> shared,
                                                                           std::uint64_t g)
{
    auto google = shared->google();
    if (!google)
        throw AuthFailure("google_unavailable");
    auto authenticating = google->authenticate();
    std::optional<auth::FederatedCredential> credential = co_await std::move(authenticating);
    if (!credential || !current(self, g))
        co_return std::nullopt;
    auto forgetting = shared->remembered->forget();
    co_await std::move(forgetting);
    if (!current(self, g))
        co_return std::nullopt;
    auto signing = shared->auth->signInFederated(*credential, true);
    AccountSession session = co_await std::move(signing);
    co_return session;
}

void AccountPageModel::cancelGoogleSignIn()
{
    ++generation_;
    if (auto google = shared_->google())
        google->cancel();
    if (googleCancel_) {
        auto cancel = *googleCancel_;
        cancel.resolve(std::nullopt);
    }
}

// --- sign-out --------------------------------------------------------------------------------

void AccountPageModel::signOut()
{
    auto running = logout();
    (void)running;
}

QCoro::Task<void> AccountPageModel::logout()
{
    return logoutFlow(Self(this), shared_);
}

QCoro::Task<void> AccountPageModel::logoutFlow(Self self, std::shared_ptr<Shared> shared)
{
    if (!self || self->busy_)
        co_return;
    ++self->generation_;
    self->busy_ = true;
    self->signingOut_ = true;
    self->changed();
    bool forgotten = true;
    try {
        auto forgetting = shared->remembered->forget();
        co_await std::move(forgetting);
    } catch (...) {
        forgotten = false;
    }
    if (!self)
        co_return;
    if (!forgotten) {
        // The user stays signed in; the dialog's "Tamam" ends the busy state.
        self->signingOut_ = false;
        self->signOutFailed_ = self->mounted_;
        if (!self->mounted_)
            self->busy_ = false;
        self->changed();
        co_return;
    }
    if (self->session_ && !self->offline_ && self->isGoogleAccount(*self->session_) && shared->googleAvailable()) {
        try {
            auto clearing = shared->google()->clearState();
            co_await std::move(clearing);
        } catch (...) {
        }
    }
    if (!self)
        co_return;
    self->signingOut_ = false;
    if (!self->mounted_)
        co_return;
    self->closeAccountRoutes();
    self->email_.clear();
    self->clearSecretFields();
    self->message_.clear();
    self->messageEnglish_.clear();
    self->messageIsError_ = false;
    self->verificationSentAtMicros_.reset();
    self->remember_ = false;
    self->restoreFailed_ = false;
    self->busy_ = false;
    self->session_.reset();
    self->setOffline(std::nullopt);
}

void AccountPageModel::acknowledgeSignOutFailure()
{
    if (!signOutFailed_)
        return;
    signOutFailed_ = false;
    busy_ = false;
    changed();
}

// --- the connection account ------------------------------------------------------------------

QCoro::Task<AccountSession> AccountPageModel::connectionAccount()
{
    // Only nobody signed in, a sign-out or a deletion refuses: the workspace renews the account
    // while the page is busy with a Google link, and refusing then would end every phone's line.
    if (!mounted_ || !session_ || signingOut_ || deleting_)
        return failedSession("saved_session_invalid");
    if (!session_->refreshToken()) {
        // A session that cannot be refreshed is handed on only when it is verified.
        if (!session_->verified())
            return failedSession("email_verification_required");
        return readySession(*session_);
    }
    if (!(refreshing_ && refreshGeneration_ == generation_)) {
        const std::uint64_t g = generation_;
        SharedResult<AccountSession> result;
        refreshGeneration_ = g;
        refreshing_ = result;
        auto running = refreshFlow(Self(this), shared_, g, *session_, result);
        (void)running;
        // The refresh may have settled already; a settled one is never handed out again.
        if (result.isDone() && refreshing_ && refreshing_->sameAs(result))
            refreshing_.reset();
        return result.wait();
    }
    return refreshing_->wait();
}

QCoro::Task<void> AccountPageModel::refreshFlow(Self self, std::shared_ptr<Shared> shared, std::uint64_t g,
                                                AccountSession session, SharedResult<AccountSession> result)
{
    const auto stillCurrent = [&] {
        return current(self, g) && self->session_ && self->session_->uid() == session.uid();
    };
    std::exception_ptr failure;
    std::optional<AccountSession> fresh;
    try {
        auto refreshing = shared->auth->refresh(*session.refreshToken());
        fresh = co_await std::move(refreshing);
        if (!stillCurrent())
            throw AuthFailure("session_changed");
        if (fresh->uid() != session.uid())
            throw AuthFailure("saved_session_invalid");
        if (self->remember_) {
            auto saving = shared->remembered->save(*fresh);
            co_await std::move(saving);
        }
        if (!stillCurrent())
            throw AuthFailure("session_changed");
        self->setSession(*fresh);
        if (!fresh->verified()) {
            self->closeAccountRoutes();
            throw AuthFailure("email_verification_required");
        }
    } catch (...) {
        failure = std::current_exception();
    }

    bool revoked = false;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const AuthFailure& e) {
            revoked = auth::revokedSession(e);
        } catch (...) {
        }
    }
    if (revoked && current(self, g)) {
        try {
            auto rejecting = shared->remembered->rejectSavedIdentity();
            co_await std::move(rejecting);
        } catch (...) {
        }
        if (current(self, g)) {
            self->closeAccountRoutes();
            self->setMessage(QString::fromUtf8(kSessionExpired), true);
            self->setSession(std::nullopt);
        }
    }
    if (self && self->refreshGeneration_ == g && self->refreshing_ && self->refreshing_->sameAs(result))
        self->refreshing_.reset();
    if (failure)
        result.reject(failure);
    else
        result.resolve(*fresh);
}

// --- cloud clean-up and deletion -------------------------------------------------------------

QCoro::Task<void> AccountPageModel::cleanCloudAccount(AccountSession session)
{
    auto cleanup = auth::cloudAccountCleanup(shared_->cloudEraser);
    return [](auth::AccountCleanup cleanup, AccountSession session) -> QCoro::Task<void> {
        auto erasing = cleanup(std::move(session));
        co_await std::move(erasing);
    }(std::move(cleanup), std::move(session));
}

QCoro::Task<void> AccountPageModel::deleteAccount(std::string password)
{
    if (!mounted_ || busy_ || !session_ || offline_)
        return failedVoid("saved_session_invalid");
    return deleteFlow(Self(this), shared_, std::move(password));
}

QCoro::Task<void> AccountPageModel::deleteFlow(Self self, std::shared_ptr<Shared> shared, std::string password)
{
    ++self->generation_;
    self->busy_ = true;
    self->deleting_ = true;
    self->changed();
    const AccountSession session = *self->session_;
    const bool googleOnly = self->isGoogleOnly(session);
    const bool googleAccount = self->isGoogleAccount(session);
    const auth::AccountCleanup cleanup = auth::cloudAccountCleanup(shared->cloudEraser);
    bool deleted = false;
    std::exception_ptr failure;
    try {
        if (googleOnly) {
            auto google = shared->google();
            if (!google)
                throw AuthFailure("google_unavailable");
            auto authenticating = google->authenticate();
            std::optional<auth::FederatedCredential> credential = co_await std::move(authenticating);
            if (!credential)
                throw AuthFailure("auth_cancelled");
            auto deleting = shared->auth->deleteFederatedAccount(session, *credential, cleanup);
            co_await std::move(deleting);
        } else {
            auto deleting = shared->auth->deleteAccount(session, password, cleanup);
            co_await std::move(deleting);
        }
        deleted = true;
        if (googleAccount && shared->googleAvailable()) {
            try {
                auto clearing = shared->google()->clearState();
                co_await std::move(clearing);
            } catch (...) {
            }
        }
        auto erasing =
            cloud::eraseLocalAccount(*shared->store, shared->storagePrefix, session.uid(), localErasers(*shared->store));
        bool localErased = co_await std::move(erasing);
        try {
            auto rejecting = shared->remembered->rejectSavedIdentity();
            co_await std::move(rejecting);
        } catch (...) {
            localErased = false;
        }
        if (self && self->mounted_) {
            self->remember_ = false;
            self->restoreFailed_ = false;
            self->email_.clear();
            self->clearSecretFields();
            self->setMessage(QString::fromUtf8(localErased ? kDeleted : kDeletedLocalLeft), !localErased);
            self->closeAccountRoutes();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        self->deleting_ = false;
        if (self->mounted_) {
            self->busy_ = false;
            if (deleted)
                self->session_.reset();
            self->changed();
            self->updateWorkspace();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

// --- password-reset mail and Google link -----------------------------------------------------

QCoro::Task<void> AccountPageModel::sendPasswordResetEmail()
{
    if (!mounted_ || busy_ || !session_ || !session_->verified() || offline_ || !isPasswordAccount(*session_))
        return failedVoid("password_reset_unavailable");
    return resetMailFlow(Self(this), shared_);
}

QCoro::Task<void> AccountPageModel::resetMailFlow(Self self, std::shared_ptr<Shared> shared)
{
    const std::uint64_t g = self->generation_;
    const AccountSession session = *self->session_;
    const auto stillCurrent = [&] {
        return current(self, g) && self->session_ && self->session_->uid() == session.uid() && !self->offline_;
    };
    auto fetching = session.refreshToken() ? self->connectionAccount() : shared->auth->lookup(session.idToken());
    const AccountSession fresh = co_await std::move(fetching);
    const bool sameAccount = fresh.uid() == session.uid() && fresh.verified()
        && fromStd(fresh.email()).compare(fromStd(session.email()), Qt::CaseInsensitive) == 0
        && fresh.hasProvider(kPasswordProvider);
    if (!stillCurrent() || self->busy_ || !sameAccount)
        throw AuthFailure("account_details_changed");
    self->busy_ = true;
    self->changed();
    std::exception_ptr failure;
    try {
        auto sending = shared->auth->resetPassword(fresh.email());
        co_await std::move(sending);
        if (!stillCurrent())
            throw AuthFailure("account_details_changed");
    } catch (...) {
        failure = std::current_exception();
    }
    if (current(self, g)) {
        self->busy_ = false;
        self->changed();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<std::optional<std::string>> AccountPageModel::linkGoogle(std::string password)
{
    if (!mounted_ || busy_ || restoring_ || !session_ || offline_ || !googleAvailable())
        return failedLink("link_not_available");
    return linkFlow(Self(this), shared_, std::move(password));
}

QCoro::Task<std::optional<std::string>> AccountPageModel::linkFlow(Self self, std::shared_ptr<Shared> shared,
                                                                   std::string password)
{
    const std::uint64_t g = ++self->generation_;
    self->busy_ = true;
    self->changed();
    const AccountSession session = *self->session_;
    const std::string uid = session.uid();
    const auth::CurrencyCheck isCurrent = [self, g, uid] {
        return current(self, g) && self->session_ && self->session_->uid() == uid && !self->offline_;
    };
    std::optional<std::string> notice;
    std::exception_ptr failure;
    try {
        auto google = shared->google();
        auth::CredentialProvider credentials = [google]() { return googleCredential(google); };
        auto linking = shared->auth->linkGoogleWithPassword(credentials, session, password, isCurrent);
        AccountSession linked = co_await std::move(linking);
        if (!isCurrent())
            throw AuthFailure("link_confirmation_unknown");
        self->setSession(linked);
        if (self->remember_) {
            bool saved = true;
            try {
                auto saving = shared->remembered->save(linked);
                co_await std::move(saving);
            } catch (...) {
                saved = false;
            }
            if (!isCurrent())
                throw AuthFailure("link_confirmation_unknown");
            if (!saved)
                notice = kLinkedNotSaved;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (current(self, g)) {
        self->busy_ = false;
        self->changed();
        self->updateWorkspace();
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return notice;
}

} // namespace quenlo::ui
