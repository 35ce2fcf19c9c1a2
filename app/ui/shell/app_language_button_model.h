#pragma once
// The logic of the sign-in screen's language button: one change at a time, and a failure told
// back to the view (which shows the snack bar).
#include "ui/shell/app_language_scope.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace quenlo::ui {

class AppLanguageButtonModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The nearest scope of the button (AppLanguageScope.scope), or null.
    Q_PROPERTY(quenlo::ui::AppLanguageScope* scope READ scope WRITE setScope NOTIFY scopeChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    // The scope allows changes and no change of this button runs.
    Q_PROPERTY(bool canChange READ canChange NOTIFY canChangeChanged)
public:
    explicit AppLanguageButtonModel(QObject* parent = nullptr);

    AppLanguageScope* scope() const;
    void setScope(AppLanguageScope* scope);
    bool busy() const { return busy_; }
    bool canChange() const;

    // language: AppLanguageScope.Turkish / English / System. Does nothing unless canChange.
    // Choosing the language in use saves it again.
    Q_INVOKABLE void choose(int language);

Q_SIGNALS:
    void scopeChanged();
    void busyChanged();
    void canChangeChanged();
    // The change failed; the previous language stays.
    void failed();

private:
    void setBusy(bool busy);

    // Cast on use: a scope being destroyed is no longer a scope.
    QPointer<QObject> scope_;
    QMetaObject::Connection enabledConnection_;
    bool busy_ = false;
    bool canChange_ = false;
    void updateCanChange();
};

} // namespace quenlo::ui
