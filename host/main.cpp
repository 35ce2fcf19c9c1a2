// Entry point of the host program: one process with a window titled "Quenlo" and the event loop.
#include <QGuiApplication>
#include <QWindow>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Quenlo"));
    QGuiApplication::setOrganizationName(QStringLiteral("Quenlo"));

    QWindow window;
    window.setTitle(QStringLiteral("Quenlo"));
    window.resize(960, 640);
    window.show();
    return app.exec();
}
