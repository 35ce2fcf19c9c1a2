#include "ui/ui_setup.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>

// The module is linked statically; this pulls its plugin (type registration, resources) in.
Q_IMPORT_QML_PLUGIN(Quenlo_UiPlugin)

namespace quenlo::ui {

void initializeUi()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // The icon font travels in the resources, so icons never depend on what the system has.
    QFontDatabase::addApplicationFont(QStringLiteral(":/Quenlo/Ui/fonts/MaterialIcons-Regular.ttf"));
}

void configureEngine(QQmlEngine& engine)
{
    engine.addImportPath(QStringLiteral("qrc:/"));
}

} // namespace quenlo::ui
