#include "ui/ui_setup.h"

#include <QFont>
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
    // The text font "QnlSans" travels in the resources too, and every text uses it: plain Text
    // items take the application's font, controls take the window's (QuenloApp.qml sets it).
    for (const char* style : {"Regular", "Bold"})
        QFontDatabase::addApplicationFont(QStringLiteral(":/Quenlo/Ui/fonts/QnlSans-%1.ttf").arg(QLatin1String(style)));
    QFont font = QGuiApplication::font();
    font.setFamilies({QString::fromLatin1(kTextFontFamily)});
    QGuiApplication::setFont(font);
}

void configureEngine(QQmlEngine& engine)
{
    engine.addImportPath(QStringLiteral("qrc:/"));
}

} // namespace quenlo::ui
