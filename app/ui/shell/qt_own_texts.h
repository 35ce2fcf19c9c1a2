#pragma once
// Qt's own texts (the standard buttons, the file and folder dialogs' labels) in the application's
// language. The screens are written in Turkish and Qt speaks English by itself, so Turkish loads
// Qt's Turkish catalogue (Debian's qt6-translations-l10n, "qt_tr" in Qt's translations folder)
// and English removes it. Follows the language controller for as long as both live; the engine,
// when given, is asked to show the new texts at once.
#include <QObject>
#include <QPointer>

#include <memory>

class QQmlEngine;
class QTranslator;

namespace quenlo::ui {

class AppLanguageController;

class QtOwnTexts : public QObject {
    Q_OBJECT

public:
    QtOwnTexts(AppLanguageController& language, QQmlEngine* engine, QObject* parent = nullptr);
    ~QtOwnTexts() override;

    // Whether Qt's Turkish catalogue is installed now (false in English, or when it is missing).
    bool turkishInstalled() const { return installed_ != nullptr; }

private:
    void apply();

    QPointer<AppLanguageController> language_;
    QPointer<QQmlEngine> engine_;
    std::unique_ptr<QTranslator> installed_;
};

} // namespace quenlo::ui
