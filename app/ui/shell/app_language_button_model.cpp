#include "ui/shell/app_language_button_model.h"

#include "ui/shell/app_language_scope.h"
#include "ui/common/nearest_ancestor.h"

#include <qcoro/qcorotask.h>

#include <functional>

namespace quenlo::ui {

AppLanguageButtonModel::AppLanguageButtonModel(QObject* parent) : QObject(parent) {}

void AppLanguageButtonModel::setScope(AppLanguageScope* scope)
{
    if (this->scope() == scope)
        return;
    disconnect(enabledConnection_);
    scope_ = scope;
    if (scope)
        enabledConnection_ = connect(scope, &AppLanguageScope::changeEnabledChanged, this,
                                     &AppLanguageButtonModel::updateCanChange);
    Q_EMIT scopeChanged();
    updateCanChange();
}

AppLanguageScope* AppLanguageButtonModel::scope() const
{
    return LiveSet<AppLanguageScope>::get(scope_.data());
}

bool AppLanguageButtonModel::canChange() const
{
    auto* s = scope();
    return s && s->changeEnabled() && !busy_;
}

void AppLanguageButtonModel::updateCanChange()
{
    const bool now = canChange();
    if (now == canChange_)
        return;
    canChange_ = now;
    Q_EMIT canChangeChanged();
}

void AppLanguageButtonModel::setBusy(bool busy)
{
    if (busy_ == busy)
        return;
    busy_ = busy;
    Q_EMIT busyChanged();
    updateCanChange();
}

namespace {

QCoro::Task<void> runChange(QPointer<AppLanguageButtonModel> self, QPointer<AppLanguageScope> scope,
                            AppLanguage language, std::function<void(bool)> done)
{
    bool ok = true;
    try {
        auto change = scope->changeLanguage(language);
        co_await std::move(change);
    } catch (...) {
        ok = false;
    }
    if (self)
        done(ok);
}

} // namespace

void AppLanguageButtonModel::choose(int language)
{
    if (!canChange() || language < 0 || language > static_cast<int>(AppLanguage::system))
        return;
    setBusy(true);
    QPointer<AppLanguageButtonModel> self(this);
    // Started here and left to run (QCoro lets a dropped task finish): it holds guarded pointers.
    auto running = runChange(self, scope(), static_cast<AppLanguage>(language), [self](bool ok) {
        if (!ok)
            Q_EMIT self->failed();
        if (self)
            self->setBusy(false);
    });
    (void)running;
}

} // namespace quenlo::ui
