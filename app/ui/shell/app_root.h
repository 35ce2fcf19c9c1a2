#pragma once
// The application root: loads the stored theme and language, starts the tray, carries the safe
// exit, and gives the root view (QuenloApp.qml) what it binds to. One per process, made by the
// host program with the long-lived services it shares.
#ifndef Q_MOC_RUN
#include "core/settings/app_language.h"
#include "core/settings/app_theme_store.h"
#include "core/storage/session_vault.h"
#include "desktop/desktop_exit_controller.h"
#include "desktop/desktop_tray_controller.h"
#include "desktop/startup_manager.h"
#include <qcoro/qcorotask.h>
#endif

#include "ui/account/account_page_model.h"
#include "ui/shell/app_language_controller.h"
#include "ui/shell/desktop_scopes.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace quenlo::ui {

class SystemLanguageSource;

class AppRoot : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the host program")
    // 0 system, 1 light, 2 dark (the stored theme mode).
    Q_PROPERTY(int themeMode READ themeModeValue NOTIFY themeChanged)
    // The theme in force: dark, or light (system resolves through the platform's colour scheme).
    Q_PROPERTY(bool dark READ dark NOTIFY themeChanged)
    Q_PROPERTY(QString themeWarning READ themeWarning NOTIFY themeChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(bool exiting READ exiting NOTIFY exitingChanged)
    Q_PROPERTY(quenlo::ui::AppLanguageController* languageController READ languageController CONSTANT)
    // What the scopes around every screen carry (DesktopExitScope, DesktopTrayScope,
    // DesktopPreferencesScope).
    Q_PROPERTY(quenlo::ui::DesktopExitModel* exitModel READ exitModel CONSTANT)
    Q_PROPERTY(QObject* trayController READ trayObject CONSTANT)
    Q_PROPERTY(quenlo::ui::StartupManagerModel* startupModel READ startupModel CONSTANT)
    // The home screen's account page (null until the host program gives it one).
    Q_PROPERTY(quenlo::ui::AccountPageModel* accountPage READ accountPage NOTIFY accountPageChanged)
public:
    static constexpr const char* kThemeWarning =
        "Kayıtlı tema okunamadı. Koyu tema kullanılıyor; yeniden seçim yapabilirsiniz.";
    static constexpr const char* kExitFailed =
        "Çıkış temizliği tamamlanamadı. Bağlantılar durduruldu; çıkışı yeniden deneyin.";

    // vault: the secure store's vault; storagePrefix: the account scope string of the web API key.
    AppRoot(SessionVault& vault, const std::string& storagePrefix, desktop::StartupManager& startup,
            desktop::MethodChannelTrayBackend& trayBackend, SystemLanguageSource* languages = nullptr,
            QObject* parent = nullptr);
    ~AppRoot() override;

    // The loading sequence: theme, then language, then the tray (not awaited by the caller).
    QCoro::Task<void> start();
    // Theme change: "theme_loading" while loading; a failed save passes to the caller.
    QCoro::Task<void> changeTheme(ThemeMode mode);
    // The application was asked to end (window closed, tray exit): true when every clean-up ran,
    // and exitAccepted() is emitted. False shows the exit notice; the window stays.
    QCoro::Task<bool> requestExit();

    int themeModeValue() const { return static_cast<int>(themeMode_); }
    bool dark() const;
    QString themeWarning() const { return themeWarning_; }
    bool loading() const { return loading_; }
    bool exiting() const { return exit_.exiting(); }
    AppLanguageController* languageController() const { return language_.get(); }
    desktop::DesktopExitController& exitController() { return exit_; }
    desktop::DesktopTrayController& tray() { return *tray_; }
    desktop::StartupManager& startup() { return startup_; }
    DesktopExitModel* exitModel() const { return exitModel_.get(); }
    QObject* trayObject() const { return tray_.get(); }
    StartupManagerModel* startupModel() const { return startupModel_.get(); }
    AccountPageModel* accountPage() const { return accountPage_.get(); }
    // The home route's account page; the root owns it and ends it in close().
    void setAccountPage(std::unique_ptr<AccountPageModel> page);

    // Ends the root: no more exit runs, the tray disposed.
    void close();

Q_SIGNALS:
    void themeChanged();
    void loadingChanged();
    void exitingChanged();
    void accountPageChanged();
    // The exit notice, for the root view's snack-bar messenger.
    void exitFailed(const QString& turkish);
    // Every clean-up ran: the application may end now (the host program quits on it), whoever
    // asked (the window's close or the tray's exit item).
    void exitAccepted();

private:
    AppThemeStore themes_;
    AppLanguageStore languages_;
    std::unique_ptr<AppLanguageController> language_;
    desktop::StartupManager& startup_;
    std::unique_ptr<desktop::DesktopTrayController> tray_;
    desktop::DesktopExitController exit_;
    std::unique_ptr<DesktopExitModel> exitModel_;
    std::unique_ptr<StartupManagerModel> startupModel_;
    ThemeMode themeMode_ = ThemeMode::dark;
    QString themeWarning_;
    bool loading_ = true;
    bool closed_ = false;
    std::unique_ptr<AccountPageModel> accountPage_;
};

} // namespace quenlo::ui
