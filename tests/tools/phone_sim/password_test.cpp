// The phone's password, as a person gives it: from a file, every character but the line ending
// (a password may begin or end with a space); at the prompt on a terminal, with the echo off and
// back on however the prompt ends (Ctrl+C included); and without a terminal and without the
// variable or the file, a refusal that names both, never the first command line taken as the
// password. The real simulator, its real sign-in against the development services, a real
// pseudo-terminal.
#include "dev_service_set.h"

#include "support/child_program.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace quenlo::phonesim::test {
namespace {

using Child = quenlo::test::ChildProgram;
using quenlo::test::toolPath;

constexpr const char* kEmail = "you@example.com";
// Only stops a hung child; the verdicts rest on what it printed and how it ended.
constexpr int kDeadlineMillis = 60000;

// The simulator's arguments up to the sign-in: a computer nobody listens at (the sign-in comes
// first, then the connection fails), the account's e-mail address.
QStringList phoneArguments(const QString& identity)
{
    return {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QStringLiteral("1"),
            QStringLiteral("--fingerprint"), QStringLiteral("ab"), QStringLiteral("--code"), QStringLiteral("123456"),
            QStringLiteral("--email"), QString::fromLatin1(kEmail), QStringLiteral("--identity"), identity};
}

QProcessEnvironment phoneEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& name : env.keys()) {
        if (name.startsWith(QStringLiteral("QUENLO_")))
            env.remove(name);
    }
    return env;
}

// The built simulator and a folder of the case's own (its identity, the password file).
class PhonePassword : public ::testing::Test {
protected:
    void SetUp() override
    {
        program = toolPath(QStringLiteral("phone_sim/quenlo-phone-sim"));
        if (program.isEmpty())
            GTEST_SKIP() << "quenlo-phone-sim is not built";
        ASSERT_TRUE(work.isValid());
    }

    QString program;
    QTemporaryDir work;
};

// Before, the file's line was trimmed: " spaced password " signed in as "spaced password" and the
// account service refused it.
TEST_F(PhonePassword, AFileGivesEveryCharacterButTheLineEnding)
{
    const std::string password = " spaced password ";
    devsvc::DevServiceSet services(work.filePath(QStringLiteral("services")), [](const std::string&) {});
    services.accounts().addAccount(kEmail, password, true);
    struct Case {
        const char* name;
        QByteArray content;
    };
    const std::vector<Case> cases = {
        {"line feed", QByteArray::fromStdString(password) + "\n"},
        {"carriage return and line feed", QByteArray::fromStdString(password) + "\r\n"},
        {"no line ending", QByteArray::fromStdString(password)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = work.filePath(QStringLiteral("password"));
        {
            QFile out(file);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            out.write(c.content);
        }
        QProcessEnvironment env = phoneEnvironment();
        env.insert(QStringLiteral("QUENLO_CONFIG_FILE"), services.settingsFile());
        Child phone;
        phone.process.setProcessEnvironment(env);
        phone.process.setProcessChannelMode(QProcess::MergedChannels);
        phone.process.start(program, phoneArguments(work.filePath(QStringLiteral("phone")))
                                         << QStringLiteral("--password-file") << file);
        EXPECT_FALSE(phone.waitFor("* signed in", kDeadlineMillis).empty())
            << "not signed in; the phone printed:\n"
            << [&] {
                   std::string all;
                   for (const auto& line : phone.lines)
                       all += line + '\n';
                   return all;
               }();
        phone.process.kill();
        phone.process.waitForFinished(kDeadlineMillis);
    }
}

// Without a terminal, and without QUENLO_PHONE_SIM_PASSWORD or --password-file, the phone says how
// to give the password and ends. Before, it took the first command line as the password.
TEST_F(PhonePassword, WithoutATerminalItRefusesAndNamesTheVariableAndTheFile)
{
    QProcess phone;
    phone.setProcessEnvironment(phoneEnvironment());
    phone.start(program, phoneArguments(work.filePath(QStringLiteral("phone"))));
    ASSERT_TRUE(phone.waitForStarted(kDeadlineMillis));
    phone.write("activate mouse\n");
    phone.closeWriteChannel();
    ASSERT_TRUE(phone.waitForFinished(kDeadlineMillis));
    const std::string said = phone.readAllStandardError().toStdString();
    EXPECT_EQ(phone.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(phone.exitCode(), 2) << said;
    EXPECT_NE(said.find("QUENLO_PHONE_SIM_PASSWORD"), std::string::npos) << said;
    EXPECT_NE(said.find("--password-file"), std::string::npos) << said;
    EXPECT_EQ(said.find("Password for"), std::string::npos) << "it asked nobody: " << said;
}

// Reads what the terminal's other end shows until `text` came, the child ended or the deadline.
bool readUntil(int master, const std::string& text, std::string& shown)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMillis);
    while (shown.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[512];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Reads what is there, waiting a moment: the terminal's buffer stays drained while the test waits.
void drain(int master)
{
    pollfd ready{master, POLLIN, 0};
    char buffer[512];
    if (::poll(&ready, 1, 100) > 0 && ::read(master, buffer, sizeof buffer) < 0)
        return;
}

bool echoes(int terminal)
{
    termios now{};
    return ::tcgetattr(terminal, &now) == 0 && (now.c_lflag & ECHO) != 0;
}

// Ctrl+C at the prompt ends the phone as Ctrl+C does, and the terminal echoes again: before, the
// shell was left with the echo off (nothing typed showed until "stty echo").
TEST_F(PhonePassword, CtrlCAtThePromptLeavesTheTerminalEchoing)
{
    int master = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(echoes(terminal));

    // Everything the child needs is made before the fork: after it, only exec-safe calls.
    std::vector<std::string> arguments{QFile::encodeName(program).toStdString()};
    for (const QString& argument : phoneArguments(work.filePath(QStringLiteral("phone"))))
        arguments.push_back(argument.toStdString());
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    const QProcessEnvironment env = phoneEnvironment();
    for (const QString& name : env.keys())
        environment.push_back((name + QLatin1Char('=') + env.value(name)).toStdString());
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The terminal becomes the child's controlling terminal, so Ctrl+C reaches it as a signal.
        ::setsid();
        ::ioctl(terminal, TIOCSCTTY, 0);
        ::dup2(terminal, STDIN_FILENO);
        ::dup2(terminal, STDOUT_FILENO);
        ::dup2(terminal, STDERR_FILENO);
        ::close(master);
        ::close(terminal);
        ::signal(SIGINT, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    std::string shown;
    const bool prompted = readUntil(master, "Password for", shown);
    EXPECT_TRUE(prompted) << "no prompt; the terminal showed: " << shown;
    if (prompted) {
        EXPECT_FALSE(echoes(terminal)) << "the prompt echoes the password";
        ASSERT_EQ(::write(master, "\x03", 1), 1);
    } else {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMillis);
    pid_t ended = 0;
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        drain(master);
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ADD_FAILURE() << "Ctrl+C did not end the phone";
    } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    }
    EXPECT_TRUE(echoes(terminal)) << "Ctrl+C at the prompt left the terminal without echo";
    ::close(master);
    ::close(terminal);
}

} // namespace
} // namespace quenlo::phonesim::test
