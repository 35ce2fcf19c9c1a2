// Entry point of the host program: the clean-up switch (alone, before anything else), then the
// program's start-up (program/program.h: the window "Quenlo" with the application root, the tray
// over "quenlo/desktop_tray" and the window's close guard) and the event loop.
#include "command_line.h"
#include "program/program.h"

#include "quenlo/platform/host_window.h"

#include <QApplication>

int main(int argc, char** argv)
{
    // The clean-up switch runs alone, before any toolkit, window or console exists.
    const std::vector<std::string> arguments = quenlo::host::ReadCommandLineArguments(argc, argv);
    if (const auto code = quenlo::host::startupCleanupExitCode(arguments))
        return *code;

    // A debugging session without a console of its own gets one (a GUI program has none); then
    // COM for this thread as a single-threaded apartment, held until the loop has ended. Both do
    // nothing outside Windows.
    quenlo::platform::attachConsoleWhenWanted();
    const quenlo::platform::ThreadComApartment com(quenlo::platform::ThreadComApartment::Kind::singleThreaded);

    // A QApplication, not a QGuiApplication: the tray's menu is a widget.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quenlo"));
    QApplication::setOrganizationName(QStringLiteral("Quenlo"));
    QApplication::setQuitOnLastWindowClosed(false);

    quenlo::host::Program program;
    if (!program.ready())
        return 1;
    return program.exec();
}
