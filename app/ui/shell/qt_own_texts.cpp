#include "ui/shell/qt_own_texts.h"

#include "ui/shell/app_language_controller.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QQmlEngine>
#include <QTranslator>

#include <cstdio>

namespace quenlo::ui {

QtOwnTexts::QtOwnTexts(AppLanguageController& language, QQmlEngine* engine, QObject* parent)
    : QObject(parent), language_(&language), engine_(engine)
{
    connect(&language, &AppLanguageController::isEnglishChanged, this, &QtOwnTexts::apply);
    apply();
}

QtOwnTexts::~QtOwnTexts()
{
    if (installed_)
        QCoreApplication::removeTranslator(installed_.get());
}

void QtOwnTexts::apply()
{
    const bool turkish = language_ && !language_->isEnglish();
    if (turkish == (installed_ != nullptr))
        return;
    if (installed_) {
        QCoreApplication::removeTranslator(installed_.get());
        installed_.reset();
    } else {
        auto translator = std::make_unique<QTranslator>();
        const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        if (!translator->load(QLocale(QLocale::Turkish, QLocale::Turkey), QStringLiteral("qt"), QStringLiteral("_"), folder)) {
            // Once per change to Turkish: the dialogs then keep Qt's English buttons.
            std::fprintf(stderr, "Quenlo: Qt's Turkish texts not found in %s (Debian package qt6-translations-l10n)\n",
                         qPrintable(folder));
            return;
        }
        QCoreApplication::installTranslator(translator.get());
        installed_ = std::move(translator);
    }
    if (engine_)
        engine_->retranslate();
}

} // namespace quenlo::ui
