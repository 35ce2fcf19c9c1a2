#include "screens.h"

#include <QMetaObject>
#include <QQuickItem>
#include <QVariantMap>

namespace quenlo::screenshots {

namespace {

void openMenu(Stage& stage, const QString& name)
{
    if (QObject* menu = stage.find(name))
        QMetaObject::invokeMethod(menu, "open");
}

void showNotice(Stage& stage, const QString& turkish)
{
    if (QObject* messenger = stage.find(QStringLiteral("messenger")))
        QMetaObject::invokeMethod(messenger, "show", Q_ARG(QString, turkish), Q_ARG(QVariantMap, {}), Q_ARG(int, 600000));
}

// The sign-in screen's corner with the language button.
Screen languageButton()
{
    return {
        QStringLiteral("language-button"),
        R"QML(
import QtQuick
import QtQuick.Controls
import Quenlo.Ui

Pane {
    padding: 8
    AppLanguageButton { anchors.right: parent.right; anchors.top: parent.top }
}
)QML",
        QSize(480, 320),
        {
            {QStringLiteral("closed"), {}},
            {QStringLiteral("menu-open"), [](Stage& s) { openMenu(s, QStringLiteral("login-language-menu")); }},
            {QStringLiteral("save-failed"),
             [](Stage& s) { showNotice(s, QStringLiteral("Dil kaydedilemedi. Önceki dil korunuyor.")); }},
        },
    };
}

} // namespace

std::vector<Screen> allScreens()
{
    std::vector<Screen> screens{languageButton()};
    for (auto& screen : profileScreens())
        screens.push_back(std::move(screen));
    return screens;
}

} // namespace quenlo::screenshots
