#include "ui/shell/app_language_scope.h"

#include "core/settings/english_table.h"
#include "core/errors.h"
#include "ui/shell/app_language_controller.h"
#include "ui/common/nearest_ancestor.h"

namespace quenlo::ui {

AppLanguageScope::AppLanguageScope(QQuickItem* parent) : QQuickItem(parent)
{
    LiveSet<AppLanguageScope>::enter(this);
}

AppLanguageScope::~AppLanguageScope()
{
    LiveSet<AppLanguageScope>::leave(this);
}

void AppLanguageScope::setController(AppLanguageController* controller)
{
    if (this->controller() == controller)
        return;
    const AppLanguage oldLanguage = language();
    const bool oldEnabled = changeEnabled();
    const bool oldEnglish = isEnglish();
    for (auto* c : {&languageConnection_, &loadingConnection_, &englishConnection_})
        disconnect(*c);
    controller_ = controller;
    if (controller) {
        languageConnection_ = connect(controller, &AppLanguageController::languageChanged, this,
                                      &AppLanguageScope::languageChanged);
        loadingConnection_ = connect(controller, &AppLanguageController::loadingChanged, this,
                                     &AppLanguageScope::changeEnabledChanged);
        englishConnection_ = connect(controller, &AppLanguageController::isEnglishChanged, this,
                                     &AppLanguageScope::isEnglishChanged);
    }
    Q_EMIT controllerChanged();
    if (oldLanguage != language())
        Q_EMIT languageChanged();
    if (oldEnabled != changeEnabled())
        Q_EMIT changeEnabledChanged();
    if (oldEnglish != isEnglish())
        Q_EMIT isEnglishChanged();
}

AppLanguage AppLanguageScope::language() const
{
    auto* c = controller();
    return c ? c->language() : AppLanguage::turkish;
}

bool AppLanguageScope::changeEnabled() const
{
    auto* c = controller();
    return c && !c->loading();
}

bool AppLanguageScope::isEnglish() const
{
    auto* c = controller();
    return c && c->isEnglish();
}

QCoro::Task<void> AppLanguageScope::changeLanguage(AppLanguage language)
{
    QPointer<AppLanguageController> controller = this->controller();
    if (!controller)
        throw StateError("language_loading");
    auto change = controller->changeLanguage(language);
    co_await std::move(change);
}

AppLanguageScopeAttached* AppLanguageScope::qmlAttachedProperties(QObject* object)
{
    return new AppLanguageScopeAttached(object);
}

AppLanguageScopeAttached::AppLanguageScopeAttached(QObject* attachee)
    : QObject(attachee),
      watch_(new NearestAncestorWatch(
          attachee, [](QObject* o) { return LiveSet<AppLanguageScope>::contains(o); }, this))
{
    connect(watch_, &NearestAncestorWatch::foundChanged, this, &AppLanguageScopeAttached::scopeMoved);
    scopeMoved();
}

void AppLanguageScopeAttached::scopeMoved()
{
    auto* scope = LiveSet<AppLanguageScope>::get(watch_->found());
    if (scope == this->scope())
        return;
    for (auto* c : {&languageConnection_, &enabledConnection_, &englishConnection_})
        disconnect(*c);
    scope_ = scope;
    if (scope) {
        languageConnection_ = connect(scope, &AppLanguageScope::languageChanged, this, &AppLanguageScopeAttached::refresh);
        enabledConnection_ = connect(scope, &AppLanguageScope::changeEnabledChanged, this, &AppLanguageScopeAttached::refresh);
        englishConnection_ = connect(scope, &AppLanguageScope::isEnglishChanged, this, &AppLanguageScopeAttached::refresh);
    }
    Q_EMIT scopeChanged();
    refresh();
}

void AppLanguageScopeAttached::refresh()
{
    // Dependants hear of a change only when what they read differs.
    AppLanguageScope* scope = this->scope();
    const AppLanguage language = scope ? scope->language() : AppLanguage::turkish;
    const bool enabled = scope && scope->changeEnabled();
    const bool english = scope && scope->isEnglish();
    const bool languageMoved = language != language_, enabledMoved = enabled != enabled_, englishMoved = english != english_;
    language_ = language;
    enabled_ = enabled;
    english_ = english;
    if (languageMoved)
        Q_EMIT languageChanged();
    if (enabledMoved)
        Q_EMIT enabledChanged();
    if (englishMoved)
        Q_EMIT isEnglishChanged();
}

AppLanguageScope* AppLanguageScopeAttached::scope() const
{
    return LiveSet<AppLanguageScope>::get(scope_.data());
}

AppLanguage AppLanguageScopeAttached::language() const
{
    return language_;
}

bool AppLanguageScopeAttached::enabled() const
{
    return enabled_;
}

bool AppLanguageScopeAttached::isEnglish() const
{
    return english_;
}

QString AppLanguageScopeAttached::get(const QString& turkish) const
{
    return translateAppText(english_, turkish);
}

QString AppLanguageScopeAttached::fill(const QString& turkish, const QVariantMap& values) const
{
    return fillPlaceholders(translateAppText(english_, turkish), values);
}

AppLanguageScope* appLanguageScopeOf(QObject* context)
{
    for (QObject* o = context; o; o = logicalParent(o))
        if (auto* scope = LiveSet<AppLanguageScope>::get(o))
            return scope;
    return nullptr;
}

bool appLanguageIsEnglish(QObject* context)
{
    auto* scope = appLanguageScopeOf(context);
    return scope && scope->isEnglish();
}

QString appText(QObject* context, const QString& turkish)
{
    return translateAppText(appLanguageIsEnglish(context), turkish);
}

} // namespace quenlo::ui
