// Entry point of the host program: one process with a window titled "Quenlo" and the event loop.
#include "command_line.h"
#include "core/app_config.h"

#include <QGuiApplication>
#include <QWindow>

#include <cstdio>

int main(int argc, char** argv)
{
    // The clean-up switch runs alone, before any toolkit, window or console exists.
    const std::vector<std::string> arguments = quenlo::host::ReadCommandLineArguments(argc, argv);
    if (const auto code = quenlo::host::startupCleanupExitCode(arguments))
        return *code;

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Quenlo"));
    QGuiApplication::setOrganizationName(QStringLiteral("Quenlo"));

    // Service settings are never built in; without them the program still starts, and says which
    // are missing (the features that need them stay off).
    const quenlo::AppConfig config = quenlo::AppConfig::load();
    if (!config.problems().empty())
        std::fprintf(stderr, "Quenlo: service settings missing or refused (settings file: %s):\n%s",
                     config.filePath().c_str(), config.problemSummary().c_str());

    QWindow window;
    window.setTitle(QStringLiteral("Quenlo"));
    window.resize(960, 640);
    window.show();
    return app.exec();
}
