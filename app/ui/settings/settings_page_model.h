#pragma once
// The Settings page: language and theme, the start-at-login and tray controls (their own models,
// placed by the view), the entries to the audio credits, the guide, the support centre and cloud
// sync, the account's sign-in methods with the Google link, the password-reset mail, account
// deletion and the two resets of this computer. The page owns nothing and stores nothing: every
// change goes through an operation the workspace hands in (or the app's language scope); it runs
// one action at a time, keeps its controls disabled meanwhile and refuses to close while busy.
//
// Results that arrive after the page has left its navigator are dropped. Texts are Turkish keys of
// the English table, shown through the text lookup; an account failure's own text comes with its
// English text.
#ifndef Q_MOC_RUN
#include "core/settings/app_theme_store.h"
#include "core/clock.h"
#include "help/release_index_api.h"
#include "help/release_update_controller.h"
#include "lan/identity/connection_diagnostics.h"
#include <qcoro/qcorotask.h>
#endif

#include "ui/shell/app_language_scope.h"
#include "ui/help/download_site.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::ui {

class PageNavigator;
class StartupSettingsTileModel;

// What the workspace hands the page when it opens it, in the workspace's order. Fixed for the
// page's life. An empty callback is not offered (its row is hidden or disabled).
struct SettingsPageInputs {
    // The app theme when the page opened, and the app root's change (saves, then re-themes; fails
    // with "theme_loading" while the app root is still loading).
    ThemeMode themeMode = ThemeMode::dark;
    std::function<QCoro::Task<void>(ThemeMode)> onChangeTheme;
    // Deletes the account with the entered password (empty for a Google-only account).
    std::function<QCoro::Task<void>(std::string password)> onDeleteAccount;
    // The app root's notice about an unreadable saved theme.
    std::optional<std::string> themeWarning;
    // Computer-label reset and connection-identity reset.
    std::function<QCoro::Task<void>()> onResetDevice;
    std::function<QCoro::Task<void>()> onResetIdentity;
    // "Google" when the account signs in with Google only; nothing otherwise.
    std::optional<std::string> reauthProvider;
    // The account has cloud data (the workspace always says so; the deletion warning names it).
    bool cloudData = true;
    // Opens the cloud sync page and completes when it has closed.
    std::function<QCoro::Task<void>()> onOpenCloudSync;
    // Handed unchanged to the support centre (must outlive the page).
    const lan::ConnectionDiagnostics* diagnostics = nullptr;
    // The workspace's guard before the download page opens; handed to the support screens.
    BeforeDownloads beforeDownloads;
    // Links Google with the password; the notice text or nothing.
    std::function<QCoro::Task<std::optional<std::string>>(std::string password)> onLinkGoogle;
    // The provider set holds the Google provider.
    bool googleLinked = false;
    std::string email;
    // The account's sign-in provider identifiers ("password", the Google provider's).
    std::vector<std::string> providers;
    // Sends the password-reset e-mail.
    std::function<QCoro::Task<void>()> onSendPasswordReset;
};

// What the page needs from the program besides the workspace's inputs: the download site for the
// support screens and how the Google link page's model is made.
struct SettingsPageServices {
    using LinkGoogle = std::function<QCoro::Task<std::optional<std::string>>(std::string password)>;
    // Builds the model of the page "GoogleAccountLinkPage" for the e-mail and the link operation
    // (a GoogleAccountLinkModel when empty); the settings page owns it while the page is open. The
    // page's result is the notice text (a QString) or nothing.
    using GoogleLinkPageFactory = std::function<QObject*(const std::string& email, LinkGoogle link)>;

    DownloadSite site;
    Clock* clock = &systemClock();
    help::HttpsClientFactory clientFactory = help::systemHttpsClient;
    // Replaces the HTTPS load of the release index (previews and page tests).
    help::ReleaseIndexLoader releaseLoader;
    GoogleLinkPageFactory googleLinkPage;
};

class SettingsPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the workspace")
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(bool resetMailPending READ resetMailPending NOTIFY stateChanged)
    // 0 system, 1 light, 2 dark.
    Q_PROPERTY(int themeMode READ themeModeValue NOTIFY stateChanged)
    Q_PROPERTY(QString themeWarning READ themeWarning NOTIFY stateChanged)
    // The nearest language scope of the page (the view sets AppLanguageScope.scope).
    Q_PROPERTY(quenlo::ui::AppLanguageScope* languageScope READ languageScope WRITE setLanguageScope NOTIFY languageChanged)
    Q_PROPERTY(bool languageShown READ languageShown NOTIFY languageChanged)
    Q_PROPERTY(bool languageEnabled READ languageEnabled NOTIFY languageChanged)
    // The start-at-login tile of the page while shown: a change there keeps the page open.
    Q_PROPERTY(QObject* startupTile READ startupTile WRITE setStartupTile NOTIFY startupTileChanged)
    Q_PROPERTY(bool cloudSyncShown READ cloudSyncShown CONSTANT)
    Q_PROPERTY(bool methodsShown READ methodsShown NOTIFY stateChanged)
    Q_PROPERTY(bool passwordMethod READ passwordMethod CONSTANT)
    Q_PROPERTY(bool googleLinked READ googleLinked NOTIFY stateChanged)
    Q_PROPERTY(bool googleEntryShown READ googleEntryShown NOTIFY stateChanged)
    Q_PROPERTY(bool googleEntryEnabled READ googleEntryEnabled NOTIFY stateChanged)
    Q_PROPERTY(bool passwordResetShown READ passwordResetShown CONSTANT)
    // Empty when the account re-authenticates with its password.
    Q_PROPERTY(QString reauthProvider READ reauthProvider CONSTANT)
    Q_PROPERTY(bool deleteOffered READ deleteOffered CONSTANT)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    // The two message lines: a Turkish key (looked up) or an account failure's text with its
    // English text in *English (then shown as given).
    Q_PROPERTY(QString error READ error NOTIFY stateChanged)
    Q_PROPERTY(QString errorEnglish READ errorEnglish NOTIFY stateChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY stateChanged)
    Q_PROPERTY(QString noticeEnglish READ noticeEnglish NOTIFY stateChanged)
    // The open confirmation: "" (none), "reset-mail", "delete", "reset-identity", "reset-device".
    Q_PROPERTY(QString dialog READ dialog NOTIFY stateChanged)
    Q_PROPERTY(QString maskedEmail READ maskedEmail CONSTANT)
public:
    // Texts of the page (Turkish keys of the English table).
    static constexpr const char* kThemeFailed = "Tema kaydedilemedi. Önceki tema korunuyor.";
    static constexpr const char* kLanguageFailed = "Dil kaydedilemedi. Önceki dil korunuyor.";
    static constexpr const char* kCloudFailed = "Bulut ekranı açılamadı. Yeniden deneyin.";
    static constexpr const char* kIdentityReset = "Bağlantı kimliği kaldırıldı. Sonraki açılışta yeniden eşleştirin.";
    static constexpr const char* kIdentityFailed = "Bağlantı kimliği yenilenemedi. Yeniden deneyin.";
    static constexpr const char* kDeviceReset = "Etiket kaydı kaldırıldı. Dinleyiciyi açtığınızda yeni etiket oluşacak.";
    static constexpr const char* kDeviceFailed = "Bilgisayar etiketi yenilenemedi. Yeniden deneyin.";
    static constexpr const char* kResetMailSent =
        "Şifre yenileme isteği gönderildi. E-postanızı ve spam klasörünü kontrol edin. Şifreniz bağlantıdaki adımı "
        "tamamlayınca değişir.";
    static constexpr const char* kResetMailFailed = "Şifre yenileme isteği gönderilemedi. Yeniden deneyin.";
    static constexpr const char* kPasswordMissing = "Silme işlemi için mevcut şifrenizi girin.";
    static constexpr const char* kDeleteFailed = "Hesap silinemedi. Yeniden deneyin.";

    // The navigator the page is pushed on (results are dropped once the page has left it).
    SettingsPageModel(SettingsPageInputs inputs, PageNavigator* navigator, SettingsPageServices services = {},
                      QObject* parent = nullptr);
    ~SettingsPageModel() override;

    bool busy() const { return busy_; }
    bool resetMailPending() const { return resetMail_; }
    ThemeMode themeMode() const { return mode_; }
    int themeModeValue() const { return static_cast<int>(mode_); }
    QString themeWarning() const { return warning_; }
    AppLanguageScope* languageScope() const;
    void setLanguageScope(AppLanguageScope* scope);
    bool languageShown() const { return languageScope() != nullptr; }
    bool languageEnabled() const;
    QObject* startupTile() const { return startupTile_.data(); }
    void setStartupTile(QObject* tile);
    bool cloudSyncShown() const { return bool(inputs_.onOpenCloudSync); }
    bool passwordMethod() const;
    bool methodsShown() const { return passwordMethod() || googleLinked_; }
    bool googleLinked() const { return googleLinked_; }
    bool googleEntryShown() const { return googleLinked_ || bool(inputs_.onLinkGoogle); }
    bool googleEntryEnabled() const { return !busy_ && !googleLinked_ && bool(inputs_.onLinkGoogle); }
    bool passwordResetShown() const { return bool(inputs_.onSendPasswordReset); }
    QString reauthProvider() const;
    bool deleteOffered() const { return bool(inputs_.onDeleteAccount); }
    QString password() const { return password_; }
    void setPassword(const QString& password);
    QString error() const { return error_; }
    QString errorEnglish() const { return errorEnglish_; }
    QString notice() const { return notice_; }
    QString noticeEnglish() const { return noticeEnglish_; }
    QString dialog() const { return dialog_; }
    QString maskedEmail() const;
    PageNavigator* navigator() const { return navigator_.data(); }

    // The view's actions; each does nothing while it may not run.
    // mode: 0 system, 1 light, 2 dark.
    Q_INVOKABLE void chooseTheme(int mode);
    // language: AppLanguageScope.Turkish / English / System.
    Q_INVOKABLE void chooseLanguage(int language);
    Q_INVOKABLE void openCloudSync();
    Q_INVOKABLE void openGoogleLink();
    Q_INVOKABLE void openHelp();
    Q_INVOKABLE void openSupport();
    Q_INVOKABLE void requestPasswordEmail();
    Q_INVOKABLE void requestDelete();
    Q_INVOKABLE void requestResetIdentity();
    Q_INVOKABLE void requestResetDevice();
    // The answer of the open confirmation (dismissing it answers false).
    Q_INVOKABLE void answerDialog(bool yes);
    // System back: refused while busy or while the start-up tile changes; otherwise the page closes.
    Q_INVOKABLE bool requestClose();

    // The same actions, awaitable (tests). The request* tasks end when their dialog was answered
    // and the action ran.
    QCoro::Task<void> themeTask(ThemeMode mode);
    QCoro::Task<void> languageTask(AppLanguage language);
    QCoro::Task<void> cloudSyncTask();
    QCoro::Task<void> googleLinkTask();
    QCoro::Task<void> helpTask();
    QCoro::Task<void> supportTask();
    QCoro::Task<void> passwordEmailTask();
    QCoro::Task<void> deleteTask();
    QCoro::Task<void> resetIdentityTask();
    QCoro::Task<void> resetDeviceTask();

Q_SIGNALS:
    void stateChanged();
    void languageChanged();
    void startupTileChanged();
    void passwordChanged();

private:
    using Self = QPointer<SettingsPageModel>;
    struct Message {
        QString turkish;
        QString english; // empty: looked up
    };
    static Message failureMessage(const std::exception_ptr& failure, const char* fallback);

    static bool alive(const Self& self);
    bool shown() const;
    void setBusy(bool busy);
    void setError(Message message);
    void setNotice(Message message);
    QCoro::Task<bool> ask(QString dialog);

    static QCoro::Task<void> themeFlow(Self self, ThemeMode mode);
    static QCoro::Task<void> languageFlow(Self self, AppLanguage language);
    static QCoro::Task<void> cloudFlow(Self self);
    static QCoro::Task<void> googleFlow(Self self);
    static QCoro::Task<void> pageFlow(Self self, QString component, QObject* model);
    static QCoro::Task<void> passwordEmailFlow(Self self);
    static QCoro::Task<void> deleteFlow(Self self);
    static QCoro::Task<void> resetFlow(Self self, QString dialog, std::function<QCoro::Task<void>()> operation,
                                       const char* success, const char* failure);

    SettingsPageInputs inputs_;
    QPointer<PageNavigator> navigator_;
    bool navigatorGiven_;
    bool disposing_ = false;
    SettingsPageServices services_;
    ThemeMode mode_;
    QString warning_;
    bool googleLinked_;
    bool busy_ = false;
    bool resetMail_ = false;
    QString password_;
    QString error_, errorEnglish_;
    QString notice_, noticeEnglish_;
    QString dialog_;
    std::function<void(bool)> answer_;
    QPointer<QObject> languageScope_;
    QMetaObject::Connection languageConnection_;
    QPointer<QObject> startupTile_;
};

} // namespace quenlo::ui
