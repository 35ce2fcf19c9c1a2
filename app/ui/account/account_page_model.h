#pragma once
// The home screen's account state: restores the remembered sign-in at start, signs in and up with
// e-mail and password, checks e-mail verification, sends the forgotten-password mail, signs in
// with Google, continues offline with the stored account, signs out and deletes the account. While
// a verified online session or an offline account is present the view shows the workspace, and
// hands it the account operations the rest of the program calls (the connection account provider,
// the cloud clean-up, the password-reset mail, the Google link, offline use, retry and sign-out).
//
// Every operation that replaces the account state takes a new generation; a result that arrives
// after the generation moved on, or after dispose(), is dropped.
#ifndef Q_MOC_RUN
#include "auth/account_cleanup.h"
#include "auth/account_session.h"
#include "auth/desktop_google_identity.h"
#include "auth/firebase_auth_api.h"
#include "auth/remembered_session.h"
#include "core/clock.h"
#include "core/storage/encrypted_store.h"
#include "core/storage/session_vault.h"
#include "core/shared_result.h"
#include <qcoro/qcorotask.h>
#endif

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quenlo {
class AppConfig;
}

namespace quenlo::ui {

// What the account page hands the workspace it shows. Callbacks left empty are not offered (the
// workspace hides what would call them). Every callback is safe to call after the page is gone: it
// then fails with the account failure its contract names for a missing session.
struct AccountWorkspaceInputs {
    auth::FirebaseAuthApi* auth = nullptr;
    // The online session, or the offline placeholder (uid and e-mail, no token, not verified).
    auth::AccountSession session = auth::AccountSession::offlinePlaceholder({}, {});
    std::optional<auth::OfflineAccountIdentity> offlineIdentity;
    std::function<QCoro::Task<auth::AccountSession>()> connectionAccount;
    std::function<QCoro::Task<void>()> onUseOffline;
    std::function<QCoro::Task<void>()> onRetryOnline;
    std::function<QCoro::Task<void>()> onLogout;
    // Online, Google available, a password account without Google; gives the notice text or nothing.
    std::function<QCoro::Task<std::optional<std::string>>(std::string password)> onLinkGoogle;
    // Online password accounts.
    std::function<QCoro::Task<void>()> onPasswordReset;
    // Online accounts that are not Google-only, or any online account while Google is available.
    std::function<QCoro::Task<void>(std::string password)> onDeleteAccount;
    // "Google" for a Google-only account.
    std::optional<std::string> providerLabel;
    // uid + ":online" or ":offline": a change builds a fresh workspace.
    std::string key;
    // Fills in the inputs as they are now (a Google link changes them without a new workspace);
    // false once the page no longer shows this workspace's account and mode.
    std::function<bool(AccountWorkspaceInputs& now)> current;
};

class AccountPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application root")
    // "restoring", "workspace", "verification" or "form".
    Q_PROPERTY(QString mode READ mode NOTIFY stateChanged)
    Q_PROPERTY(bool restoring READ restoring NOTIFY stateChanged)
    Q_PROPERTY(bool forgetting READ forgetting NOTIFY stateChanged)
    Q_PROPERTY(bool restoreFailed READ restoreFailed NOTIFY stateChanged)
    Q_PROPERTY(bool offlineAvailable READ offlineAvailable NOTIFY stateChanged)
    Q_PROPERTY(bool signUp READ signUp NOTIFY stateChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(bool showPassword READ showPassword WRITE setShowPassword NOTIFY stateChanged)
    Q_PROPERTY(bool noticeAccepted READ noticeAccepted WRITE setNoticeAccepted NOTIFY stateChanged)
    Q_PROPERTY(bool remember READ remember WRITE setRemember NOTIFY stateChanged)
    // The notice card: its Turkish text (empty: no card), the English text when the text is an
    // account failure's (the view looks every other text up in the English table), error colours.
    Q_PROPERTY(QString message READ message NOTIFY stateChanged)
    Q_PROPERTY(QString messageEnglish READ messageEnglish NOTIFY stateChanged)
    Q_PROPERTY(bool messageIsError READ messageIsError NOTIFY stateChanged)
    Q_PROPERTY(bool googleAvailable READ googleAvailable NOTIFY stateChanged)
    Q_PROPERTY(bool googleConsentOpen READ googleConsentOpen NOTIFY stateChanged)
    Q_PROPERTY(bool googleRunning READ googleRunning NOTIFY stateChanged)
    // The sign-out failure dialog is open.
    Q_PROPERTY(bool signOutFailed READ signOutFailed NOTIFY stateChanged)
    // The three input fields (the view binds both ways) and their validation marks.
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY fieldsChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY fieldsChanged)
    Q_PROPERTY(QString confirm READ confirm WRITE setConfirm NOTIFY fieldsChanged)
    Q_PROPERTY(QString emailError READ emailError NOTIFY fieldsChanged)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY fieldsChanged)
    Q_PROPERTY(QString confirmError READ confirmError NOTIFY fieldsChanged)
    // The account shown by the workspace slot.
    Q_PROPERTY(QString workspaceKey READ workspaceKey NOTIFY workspaceChanged)
    Q_PROPERTY(QString accountEmail READ accountEmail NOTIFY workspaceChanged)
    Q_PROPERTY(bool offline READ offline NOTIFY workspaceChanged)
    // The workspace built by the factory (null without a factory or while none is shown).
    Q_PROPERTY(QObject* workspace READ workspace NOTIFY workspaceChanged)
public:
    static constexpr std::int64_t kResendWaitMicros = 60 * kMicrosPerSecond;
    static constexpr int kMinSignUpPasswordLength = 12;

    // Texts of the page (Turkish; keys of the English table).
    static constexpr const char* kInvalidEmail = "Geçerli bir e-posta adresi girin.";
    static constexpr const char* kEmptyPassword = "Şifrenizi girin.";
    static constexpr const char* kShortPassword = "En az 12 karakter kullanın.";
    static constexpr const char* kMismatch = "Şifreler eşleşmiyor.";
    static constexpr const char* kFailed = "İşlem tamamlanamadı. Yeniden deneyin.";
    static constexpr const char* kNoticeNotAccepted = "Geliştirme sürümü açıklamasını onaylayın.";
    static constexpr const char* kVerificationSent = "Doğrulama bağlantısı gönderildi.";
    static constexpr const char* kNotVerifiedYet = "E-posta henüz doğrulanmamış. Gelen kutunuzu kontrol edin.";
    static constexpr const char* kResendWait = "Yeniden göndermek için 60 saniye bekleyin.";
    static constexpr const char* kEmailFirst = "Önce e-posta adresinizi girin.";
    static constexpr const char* kResetSent = "Uygun bir hesap varsa şifre sıfırlama bağlantısı gönderildi.";
    static constexpr const char* kRestoreFailed =
        "Kayıtlı oturum açılamadı. İnternet bağlantısını kontrol edip yeniden deneyin veya giriş yapın.";
    static constexpr const char* kForgetFailed = "Kayıtlı oturum kaldırılamadı. Yeniden deneyin.";
    static constexpr const char* kSessionExpired = "Oturum sona erdi. Yeniden giriş yapın.";
    static constexpr const char* kDeleted = "Hesabınız silindi.";
    static constexpr const char* kDeletedLocalLeft =
        "Hesabınız silindi. Bu cihazdaki bazı yerel kayıtlar temizlenemedi; uygulama verilerini cihaz ayarlarından "
        "temizleyebilirsiniz.";
    static constexpr const char* kLinkedNotSaved =
        "Google hesabı bağlandı; güvenli oturum kaydı yenilenemedi. Sonraki açılışta yeniden giriş gerekebilir.";

    struct Services {
        auth::FirebaseAuthApi& auth;
        // The per-user encrypted store: the remembered sign-in and the account's local records.
        EncryptedStore& store;
        Clock& clock;
        // Made at first use; empty: Google sign-in is not available.
        std::function<std::unique_ptr<auth::GoogleIdentity>()> createGoogleIdentity;
        // Builds the cloud store that erases an account's documents before it is deleted.
        auth::CloudAccountEraserFactory cloudEraser;
    };
    using WorkspaceFactory = std::function<std::unique_ptr<QObject>(const AccountWorkspaceInputs&)>;

    // The program's services: Google sign-in and the cloud erase from the configuration.
    static Services programServices(const AppConfig& config, auth::FirebaseAuthApi& auth, EncryptedStore& store,
                                    Clock& clock = systemClock());

    // Starts the restore of the remembered sign-in (the page's first state is "restoring").
    explicit AccountPageModel(Services services, QObject* parent = nullptr);
    ~AccountPageModel() override;

    // Builds the workspace whenever the workspace key changes (the previous one is deleted first).
    void setWorkspaceFactory(WorkspaceFactory factory);
    // What the workspace gets now (valid while mode() is "workspace").
    AccountWorkspaceInputs workspaceInputs();

    QString mode() const;
    bool restoring() const { return restoring_; }
    bool forgetting() const { return forgetting_; }
    bool restoreFailed() const { return restoreFailed_; }
    bool offlineAvailable() const { return offlineAvailable_; }
    bool signUp() const { return signUp_; }
    bool busy() const { return busy_; }
    bool showPassword() const { return showPassword_; }
    void setShowPassword(bool shown);
    bool noticeAccepted() const { return noticeAccepted_; }
    void setNoticeAccepted(bool accepted);
    bool remember() const { return remember_; }
    void setRemember(bool remember);
    QString message() const { return message_; }
    QString messageEnglish() const { return messageEnglish_; }
    bool messageIsError() const { return messageIsError_; }
    bool googleAvailable();
    bool googleConsentOpen() const { return googleConsentOpen_; }
    bool googleRunning() const { return googleRunning_; }
    bool signOutFailed() const { return signOutFailed_; }
    QString email() const { return email_; }
    void setEmail(const QString& text);
    QString password() const { return password_; }
    void setPassword(const QString& text);
    QString confirm() const { return confirm_; }
    void setConfirm(const QString& text);
    QString emailError() const { return emailError_; }
    QString passwordError() const { return passwordError_; }
    QString confirmError() const { return confirmError_; }
    QString workspaceKey() const;
    QString accountEmail() const;
    bool offline() const { return offline_.has_value(); }
    QObject* workspace() const { return workspace_.get(); }

    const std::optional<auth::AccountSession>& session() const { return session_; }
    const std::optional<auth::OfflineAccountIdentity>& offlineIdentity() const { return offline_; }
    std::uint64_t generation() const { return generation_; }

    // The form's validators: the error text, or empty when the field is valid.
    static QString validateEmail(const QString& text);
    static QString validatePassword(const QString& text, bool signUp);
    static QString validateConfirm(const QString& password, const QString& confirm);

    // Controls of the account screen. Each does nothing while its control would be disabled.
    Q_INVOKABLE void submit();
    Q_INVOKABLE void switchMode();
    Q_INVOKABLE void checkVerification();
    Q_INVOKABLE void resend();
    Q_INVOKABLE void forgotPassword();
    Q_INVOKABLE void retryRestore();
    Q_INVOKABLE void forgetRecord();
    Q_INVOKABLE void offlineFromLogin();
    Q_INVOKABLE void submitGoogle();
    Q_INVOKABLE void answerGoogleConsent(bool yes);
    Q_INVOKABLE void cancelGoogleSignIn();
    Q_INVOKABLE void signOut();
    // "Tamam" of the sign-out failure dialog.
    Q_INVOKABLE void acknowledgeSignOutFailure();

    // The operations handed to the rest of the program (see AccountWorkspaceInputs).
    QCoro::Task<void> restore();
    QCoro::Task<void> useOffline();
    QCoro::Task<void> logout();
    // A freshly refreshed, verified session of the signed-in account. Fails "saved_session_invalid"
    // with nobody signed in or while signing out or deleting, "session_changed",
    // "email_verification_required", or with the refresh's failure. Concurrent callers of one
    // generation share one refresh.
    QCoro::Task<auth::AccountSession> connectionAccount();
    QCoro::Task<void> cleanCloudAccount(auth::AccountSession session);
    QCoro::Task<void> deleteAccount(std::string password);
    QCoro::Task<void> sendPasswordResetEmail();
    QCoro::Task<std::optional<std::string>> linkGoogle(std::string password);

    // The page is gone: every running operation's result is dropped, a Google attempt cancelled.
    void dispose();

Q_SIGNALS:
    void stateChanged();
    void fieldsChanged();
    void workspaceChanged();
    // Every page and dialog opened above the workspace closes.
    void accountRoutesClosing();

private:
    struct Shared;
    using Self = QPointer<AccountPageModel>;

    static bool current(const Self& self, std::uint64_t generation);
    static QCoro::Task<void> perform(Self self, std::function<QCoro::Task<void>()> action);
    static QCoro::Task<void> submitAction(Self self, std::shared_ptr<Shared> shared, std::string email,
                                          std::string password, bool signUp);
    static QCoro::Task<void> checkAction(Self self, std::shared_ptr<Shared> shared, auth::AccountSession session);
    static QCoro::Task<void> resendAction(Self self, std::shared_ptr<Shared> shared, auth::AccountSession session);
    static QCoro::Task<void> resetAction(Self self, std::shared_ptr<Shared> shared, std::string email);
    static QCoro::Task<void> restoreFlow(Self self, std::shared_ptr<Shared> shared);
    static QCoro::Task<void> forgetFlow(Self self, std::shared_ptr<Shared> shared);
    static QCoro::Task<void> offlineFlow(Self self, std::shared_ptr<Shared> shared);
    static QCoro::Task<void> offlineFromLoginFlow(Self self);
    static QCoro::Task<void> googleAction(Self self, std::shared_ptr<Shared> shared);
    static QCoro::Task<std::optional<auth::AccountSession>> googleAttempt(Self self, std::shared_ptr<Shared> shared,
                                                                         std::uint64_t generation);
    static QCoro::Task<void> logoutFlow(Self self, std::shared_ptr<Shared> shared);
    static QCoro::Task<void> refreshFlow(Self self, std::shared_ptr<Shared> shared, std::uint64_t generation,
                                         auth::AccountSession session, SharedResult<auth::AccountSession> result);
    static QCoro::Task<void> deleteFlow(Self self, std::shared_ptr<Shared> shared, std::string password);
    static QCoro::Task<void> resetMailFlow(Self self, std::shared_ptr<Shared> shared);
    static QCoro::Task<std::optional<std::string>> linkFlow(Self self, std::shared_ptr<Shared> shared,
                                                            std::string password);

    void startPerform(std::function<QCoro::Task<void>()> action);
    void setMessage(const QString& turkish, bool error, const QString& english = {});
    void setFailureMessage(std::exception_ptr failure);
    void clearMessage();
    void setSession(std::optional<auth::AccountSession> session);
    void setOffline(std::optional<auth::OfflineAccountIdentity> identity);
    void clearSecretFields();
    void closeAccountRoutes();
    bool isPasswordAccount(const auth::AccountSession& session) const;
    bool isGoogleAccount(const auth::AccountSession& session) const;
    bool isGoogleOnly(const auth::AccountSession& session) const;
    void updateWorkspace();
    void changed() { Q_EMIT stateChanged(); }

    std::shared_ptr<Shared> shared_;
    WorkspaceFactory workspaceFactory_;
    std::unique_ptr<QObject> workspace_;
    std::string workspaceKey_;

    QString email_, password_, confirm_;
    QString emailError_, passwordError_, confirmError_;
    std::optional<auth::AccountSession> session_;
    std::optional<auth::OfflineAccountIdentity> offline_;
    bool offlineAvailable_ = false;
    bool signUp_ = false;
    bool busy_ = false;
    bool showPassword_ = false;
    bool noticeAccepted_ = false;
    QString message_;
    QString messageEnglish_;
    bool messageIsError_ = false;
    std::optional<std::int64_t> verificationSentAtMicros_;
    bool remember_ = false;
    bool restoring_ = false;
    bool restoreFailed_ = false;
    bool forgetting_ = false;
    std::uint64_t generation_ = 0;
    std::optional<std::uint64_t> refreshGeneration_;
    std::optional<SharedResult<auth::AccountSession>> refreshing_;
    bool googleConsentOpen_ = false;
    std::optional<SharedResult<std::optional<auth::AccountSession>>> googleCancel_;
    bool googleRunning_ = false;
    bool signingOut_ = false;
    bool deleting_ = false;
    bool signOutFailed_ = false;
    bool mounted_ = true;
};

} // namespace quenlo::ui
