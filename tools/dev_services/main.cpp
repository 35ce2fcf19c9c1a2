// quenlo-dev-services: the local development services of the run command.
//
//   quenlo-dev-services [--data-dir DIR] [--no-dev-services] [-- PROGRAM [ARGS...]]
//
// With a program: when the user gave no account setting (no environment variable, no entry in the
// settings file, read as the program reads them) and --no-dev-services is absent, it starts the
// local account and document services on free loopback ports, runs the program with the settings
// pointing at them added to its environment only, and stops the services when the program ends,
// passing on its exit code. Otherwise it runs the program unchanged in its place. Without a
// program it serves until interrupted (for the phone simulator and other tools).
#include "core/app_config.h"
#include "data_file.h"
#include "dev_service_set.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSocketNotifier>

#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace quenlo;
using namespace quenlo::devsvc;

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int number)
{
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

void catchSignals()
{
    if (::pipe(signalPipe) != 0)
        return;
    ::fcntl(signalPipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(signalPipe[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(number, &action, nullptr);
}

[[noreturn]] void runInstead(const std::vector<std::string>& command)
{
    std::vector<char*> argv;
    for (const auto& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::cerr << "quenlo-dev-services: cannot start " << command[0] << ": " << std::strerror(errno) << std::endl;
    std::_Exit(127);
}

void usage()
{
    std::cerr << "usage: quenlo-dev-services [--data-dir DIR] [--no-dev-services] [-- PROGRAM [ARGS...]]" << std::endl;
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<QString> dataDir;
    bool noDevServices = false;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") {
            command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (word == "--no-dev-services") {
            noDevServices = true;
        } else if (word == "--data-dir" && i + 1 < argc) {
            dataDir = QString::fromLocal8Bit(argv[++i]);
        } else {
            usage();
            return 2;
        }
    }
    if (!command.empty()) {
        if (noDevServices)
            runInstead(command);
        const auto given = givenAccountSettings(AppConfig::load());
        if (!given.empty()) {
            std::string names;
            for (const auto& name : given)
                names += (names.empty() ? "" : ", ") + name;
            std::cerr << "quenlo-dev-services: account settings given (" << names
                      << "); the local development services are not started." << std::endl;
            runInstead(command);
        }
    } else if (noDevServices) {
        usage();
        return 2;
    }

    QCoreApplication app(argc, argv);
    catchSignals();
    std::optional<DevServiceSet> services;
    try {
        services.emplace(dataDir.value_or(defaultDataFolder()),
                         [](const std::string& line) { std::cout << "[dev services] " << line << std::endl; });
    } catch (const std::exception& error) {
        std::cerr << "quenlo-dev-services: " << error.what()
                  << "\n(run with --no-dev-services to start without them)" << std::endl;
        return 1;
    }
    std::cout << services->banner() << std::flush;

    QProcess child;
    int exitCode = 0;
    QSocketNotifier signals(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signals, &QSocketNotifier::activated, &app, [&]() {
        char byte = 0;
        if (::read(signalPipe[0], &byte, 1) != 1)
            return;
        // The program decides how to end; the services stay up until it has.
        if (child.state() != QProcess::NotRunning)
            ::kill(static_cast<pid_t>(child.processId()), byte);
        else
            app.exit(128 + byte);
    });

    if (!command.empty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : services->environment())
            environment.insert(QString::fromStdString(name), QString::fromStdString(value));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.setInputChannelMode(QProcess::ForwardedInputChannel);
        QObject::connect(&child, &QProcess::finished, &app, [&](int code, QProcess::ExitStatus status) {
            exitCode = status == QProcess::NormalExit ? code : 1;
            app.exit(exitCode);
        });
        QStringList arguments;
        for (std::size_t i = 1; i < command.size(); ++i)
            arguments << QString::fromLocal8Bit(command[i].c_str());
        child.start(QString::fromLocal8Bit(command[0].c_str()), arguments);
        if (!child.waitForStarted(-1)) {
            std::cerr << "quenlo-dev-services: cannot start " << command[0] << std::endl;
            return 127;
        }
    }
    exitCode = app.exec();
    services.reset();
    std::cout << "[dev services] stopped" << std::endl;
    return exitCode;
}
