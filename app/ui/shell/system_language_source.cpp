#include "ui/shell/system_language_source.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLocale>

namespace quenlo::ui {

SystemLanguageSource::SystemLanguageSource(Provider provider, QObject* parent)
    : QObject(parent), provider_(std::move(provider))
{
    if (auto* app = QCoreApplication::instance())
        app->installEventFilter(this);
}

SystemLanguageSource& SystemLanguageSource::systemDefault()
{
    // Parented to the application so it goes before the application does.
    static SystemLanguageSource* source = new SystemLanguageSource({}, QCoreApplication::instance());
    return *source;
}

QStringList SystemLanguageSource::preferredLanguages() const
{
    return provider_ ? provider_() : QLocale::system().uiLanguages();
}

std::vector<std::string> SystemLanguageSource::preferredLocales() const
{
    std::vector<std::string> out;
    for (const auto& name : preferredLanguages())
        out.push_back(name.toStdString());
    return out;
}

bool SystemLanguageSource::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == QCoreApplication::instance() && event->type() == QEvent::LocaleChange)
        Q_EMIT changed();
    return QObject::eventFilter(watched, event);
}

} // namespace quenlo::ui
