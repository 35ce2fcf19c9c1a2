#pragma once
// AppLanguageScope: the language in effect for everything placed inside it.
//
//   AppLanguageScope {               // placed by the app root above every screen
//       controller: languageController
//       AccountPage { ... }
//   }
//
// Anything inside reads the nearest scope through the attached properties:
//   AppLanguageScope.isEnglish       English or Turkish here (Turkish with no scope)
//   AppLanguageScope.language        AppLanguageScope.Turkish / English / System
//   AppLanguageScope.enabled         the language may be changed now
//   AppLanguageScope.scope           the nearest scope, or null (maybeOf)
//   AppLanguageScope.texts.get(t)    appText: the English entry of t when English, else t
//   AppLanguageScope.texts.fill(t, values)   the same, with {placeholders} filled in
// Bindings that read them are re-evaluated when the scope's language, its enabled state, the
// system's languages (under System) or the item's place in the scene change.
// moc cannot read the coroutine headers (C++20 concepts); it needs none of their types.
#ifndef Q_MOC_RUN
#include "core/settings/app_language.h"
#include <qcoro/qcorotask.h>
#endif

#include "ui/shell/app_language_controller.h"

#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace quenlo::ui {

class AppLanguageScopeAttached;
class NearestAncestorWatch;

class AppLanguageScope : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    QML_ATTACHED(quenlo::ui::AppLanguageScopeAttached)
    Q_PROPERTY(quenlo::ui::AppLanguageController* controller READ controller WRITE setController NOTIFY controllerChanged)
    Q_PROPERTY(int language READ languageValue NOTIFY languageChanged)
    // Whether the language may be changed now (AppLanguageScope.enabled for the items inside);
    // named apart so it does not hide the item's own input switch.
    Q_PROPERTY(bool changeEnabled READ changeEnabled NOTIFY changeEnabledChanged)
    Q_PROPERTY(bool isEnglish READ isEnglish NOTIFY isEnglishChanged)
public:
    enum Language { Turkish = 0, English = 1, System = 2 };
    Q_ENUM(Language)

    explicit AppLanguageScope(QQuickItem* parent = nullptr);
    ~AppLanguageScope() override;

    AppLanguageController* controller() const { return qobject_cast<AppLanguageController*>(controller_.data()); }
    void setController(AppLanguageController* controller);

    AppLanguage language() const;
    int languageValue() const { return static_cast<int>(language()); }
    bool changeEnabled() const;
    bool isEnglish() const;

    // The app root's change operation (fails "language_loading" while loading, or with the
    // store's error; the language stays as it was then).
    QCoro::Task<void> changeLanguage(AppLanguage language);

    static AppLanguageScopeAttached* qmlAttachedProperties(QObject* object);

Q_SIGNALS:
    void controllerChanged();
    void languageChanged();
    void changeEnabledChanged();
    void isEnglishChanged();

private:
    QPointer<QObject> controller_;
    QMetaObject::Connection languageConnection_, loadingConnection_, englishConnection_;
};

// The nearest scope seen from one object of the scene.
class AppLanguageScopeAttached : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(quenlo::ui::AppLanguageScope* scope READ scope NOTIFY scopeChanged)
    Q_PROPERTY(int language READ languageValue NOTIFY languageChanged)
    Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)
    Q_PROPERTY(bool isEnglish READ isEnglish NOTIFY isEnglishChanged)
    // This object again; reading it makes a binding follow the language (see get and fill).
    Q_PROPERTY(QObject* texts READ texts NOTIFY isEnglishChanged)
public:
    explicit AppLanguageScopeAttached(QObject* attachee);

    AppLanguageScope* scope() const;
    AppLanguage language() const;
    int languageValue() const { return static_cast<int>(language()); }
    bool enabled() const;
    bool isEnglish() const;
    QObject* texts() { return this; }

    Q_INVOKABLE QString get(const QString& turkish) const;
    Q_INVOKABLE QString fill(const QString& turkish, const QVariantMap& values) const;

Q_SIGNALS:
    void scopeChanged();
    void languageChanged();
    void enabledChanged();
    void isEnglishChanged();

private:
    void scopeMoved();
    void refresh();

    NearestAncestorWatch* watch_;
    // Kept as a plain QObject and cast on use: a scope being destroyed is no longer a scope, and
    // the walk may look at it then.
    QPointer<QObject> scope_;
    QMetaObject::Connection languageConnection_, enabledConnection_, englishConnection_;
    AppLanguage language_ = AppLanguage::turkish;
    bool enabled_ = false;
    bool english_ = false;
};

// The nearest scope of an object of the scene, or nothing (AppLanguageScope.maybeOf).
AppLanguageScope* appLanguageScopeOf(QObject* context);
// AppLanguageScope.isEnglish for an object of the scene: false with no scope.
bool appLanguageIsEnglish(QObject* context);
// appText: the English entry of a Turkish text when the context's scope speaks English and the
// table holds it, otherwise the text unchanged (placeholders left as they are).
QString appText(QObject* context, const QString& turkish);

} // namespace quenlo::ui
