// The baseline of the start-up benchmark: the smallest Qt Quick Material window, the same size
// and title as the program's, with one label.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlApplicationEngine engine;
    engine.loadData(R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
ApplicationWindow {
    title: "Quenlo"
    x: 10; y: 10; width: 1280; height: 720
    visible: true
    Material.theme: Material.Dark
    Label { anchors.centerIn: parent; text: "Quenlo" }
}
)QML");
    if (engine.rootObjects().isEmpty())
        return 1;
    return QGuiApplication::exec();
}
