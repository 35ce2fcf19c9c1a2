#pragma once
// The language in effect and its change, as the app root keeps them.
//
// Starts as turkish and loading (changes refused); loadStored() takes the stored choice (an
// unreadable record keeps turkish without notice); the app root ends loading once the theme and
// the language are read. changeLanguage() refuses with StateError "language_loading" while
// loading, saves the record and waits for it (a failure leaves the language as it was and passes
// to the caller), then switches, and last tells the tray through its hook whether to speak
// English. Under `system`, a locale change of the system switches the screens and the tray too.
// moc cannot read the coroutine headers (C++20 concepts); it needs none of their types.
#ifndef Q_MOC_RUN
#include "core/settings/app_language.h"
#include <qcoro/qcorotask.h>
#endif

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

namespace quenlo::ui {

class SystemLanguageSource;

class AppLanguageController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application root")
    // AppLanguage as a number: 0 turkish, 1 english, 2 system (AppLanguageScope.Turkish ...).
    Q_PROPERTY(int language READ languageValue NOTIFY languageChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(bool isEnglish READ isEnglish NOTIFY isEnglishChanged)
public:
    // Tells the tray controller whether its menu speaks English.
    using TrayLanguageHook = std::function<void(bool english)>;

    // store: the one language store (outlives this object); source: the system's languages
    // (SystemLanguageSource::systemDefault() when null).
    explicit AppLanguageController(AppLanguageStore& store, SystemLanguageSource* source = nullptr,
                                   QObject* parent = nullptr);

    AppLanguage language() const { return language_; }
    int languageValue() const { return static_cast<int>(language_); }
    bool loading() const { return loading_; }
    // Screens show English: english, or system resolving to English.
    bool isEnglish() const;
    // The tray's language: the same rule (the resolution answers Turkish or English only).
    bool trayEnglish() const { return isEnglish(); }
    SystemLanguageSource& systemSource() const { return *source_; }

    void setTrayLanguageHook(TrayLanguageHook hook) { trayHook_ = std::move(hook); }

    // Reads the stored choice; any failure keeps turkish, silently. Loading stays on.
    QCoro::Task<void> loadStored();
    // Loading finished (successfully or not): changes are allowed from now on.
    void finishLoading();

    QCoro::Task<void> changeLanguage(AppLanguage language);

Q_SIGNALS:
    void languageChanged();
    void loadingChanged();
    void isEnglishChanged();

private:
    void setLanguage(AppLanguage language);
    void systemLanguagesChanged();

    AppLanguageStore* store_;
    SystemLanguageSource* source_;
    AppLanguage language_ = AppLanguage::turkish;
    bool loading_ = true;
    bool english_ = false;
    TrayLanguageHook trayHook_;
};

} // namespace quenlo::ui
