#include "ui/shell/app_root.h"

#include "core/errors.h"

#include <QGuiApplication>
#include <QPalette>

namespace quenlo::ui {

AppRoot::AppRoot(SessionVault& vault, const std::string& storagePrefix, desktop::StartupManager& startup,
                 desktop::MethodChannelTrayBackend& trayBackend, SystemLanguageSource* languages, QObject* parent)
    : QObject(parent)
    , themes_(vault, storagePrefix)
    , languages_(vault, storagePrefix)
    , language_(std::make_unique<AppLanguageController>(languages_, languages))
    , startup_(startup)
{
    // The tray's own exit path asks the application, as the window's close does.
    tray_ = std::make_unique<desktop::DesktopTrayController>(trayBackend, vault, storagePrefix,
                                                             [this]() { return requestExit(); });
    language_->setTrayLanguageHook([this](bool english) { tray_->setEnglish(english); });
    exitModel_ = std::make_unique<DesktopExitModel>(exit_);
    startupModel_ = std::make_unique<StartupManagerModel>(startup_);
    exit_.setListener([this] {
        exitModel_->exitingMayHaveChanged();
        Q_EMIT exitingChanged();
    });
}

AppRoot::~AppRoot()
{
    close();
}

bool AppRoot::dark() const
{
    if (themeMode_ == ThemeMode::system) {
        // Qt 6.4 has no colour-scheme hint: the platform palette's window colour tells.
        return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    }
    return themeMode_ == ThemeMode::dark;
}

QCoro::Task<void> AppRoot::start()
{
    try {
        auto loading = themes_.load();
        const ThemeMode mode = co_await std::move(loading);
        if (closed_)
            co_return;
        themeMode_ = mode;
    } catch (...) {
        themeWarning_ = QString::fromUtf8(kThemeWarning);
        themeMode_ = ThemeMode::dark;
    }
    Q_EMIT themeChanged();
    auto language = language_->loadStored();
    co_await std::move(language);
    if (closed_)
        co_return;
    loading_ = false;
    language_->finishLoading();
    Q_EMIT loadingChanged();
    auto tray = tray_->initialize(language_->trayEnglish());
    co_await std::move(tray);
}

QCoro::Task<void> AppRoot::changeTheme(ThemeMode mode)
{
    if (loading_)
        throw StateError("theme_loading");
    auto saving = themes_.save(mode);
    co_await std::move(saving);
    if (closed_)
        co_return;
    themeMode_ = mode;
    themeWarning_.clear();
    Q_EMIT themeChanged();
}

QCoro::Task<bool> AppRoot::requestExit()
{
    auto run = exit_.request();
    const bool done = co_await std::move(run);
    qCDebug(desktop::exitLog) << "exit request answered" << done << (closed_ ? "after the application closed" : "");
    if (!done && !closed_)
        Q_EMIT exitFailed(QString::fromUtf8(kExitFailed));
    if (done)
        Q_EMIT exitAccepted();
    co_return done;
}

void AppRoot::close()
{
    if (closed_)
        return;
    closed_ = true;
    exit_.close();
    if (tray_)
        tray_->dispose();
    if (accountPage_)
        accountPage_->dispose();
}

void AppRoot::setAccountPage(std::unique_ptr<AccountPageModel> page)
{
    accountPage_ = std::move(page);
    Q_EMIT accountPageChanged();
}

} // namespace quenlo::ui
