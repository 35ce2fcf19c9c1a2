#include "ui/shell/app_language_controller.h"

#include "core/errors.h"
#include "ui/shell/system_language_source.h"

namespace quenlo::ui {

AppLanguageController::AppLanguageController(AppLanguageStore& store, SystemLanguageSource* source, QObject* parent)
    : QObject(parent), store_(&store), source_(source ? source : &SystemLanguageSource::systemDefault())
{
    english_ = isEnglish();
    connect(source_, &SystemLanguageSource::changed, this, &AppLanguageController::systemLanguagesChanged);
}

bool AppLanguageController::isEnglish() const
{
    return languageIsEnglish(language_, language_ == AppLanguage::system ? source_->preferredLocales()
                                                                        : std::vector<std::string>{});
}

QCoro::Task<void> AppLanguageController::loadStored()
{
    QPointer<AppLanguageController> self(this);
    AppLanguage stored = AppLanguage::turkish;
    try {
        auto pending = store_->load();
        stored = co_await std::move(pending);
    } catch (const std::exception&) {
        // An unreadable record means Turkish, without a notice.
        co_return;
    }
    if (self)
        setLanguage(stored);
}

void AppLanguageController::finishLoading()
{
    if (!loading_)
        return;
    loading_ = false;
    Q_EMIT loadingChanged();
}

QCoro::Task<void> AppLanguageController::changeLanguage(AppLanguage language)
{
    if (loading_)
        throw StateError("language_loading");
    QPointer<AppLanguageController> self(this);
    auto saved = store_->save(language);
    co_await std::move(saved);
    if (!self)
        co_return;
    setLanguage(language);
    if (trayHook_)
        trayHook_(trayEnglish());
}

void AppLanguageController::setLanguage(AppLanguage language)
{
    const bool languageMoved = language != language_;
    language_ = language;
    const bool english = isEnglish();
    const bool englishMoved = english != english_;
    english_ = english;
    if (languageMoved)
        Q_EMIT languageChanged();
    if (englishMoved)
        Q_EMIT isEnglishChanged();
}

void AppLanguageController::systemLanguagesChanged()
{
    if (language_ != AppLanguage::system)
        return;
    const bool english = isEnglish();
    if (english != english_) {
        english_ = english;
        Q_EMIT isEnglishChanged();
    }
    if (trayHook_)
        trayHook_(english);
}

} // namespace quenlo::ui
