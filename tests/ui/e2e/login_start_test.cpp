// Start at login as the user meets it: the program started through scripts/run (the development
// services, their data folder, the run's own bus and the store's key file) signs in with "Beni
// hatırla", changes the theme and turns start at login on in Settings; then the command of the
// autostart entry it wrote is run as a session runs it, with the same home and nothing else of the
// first run. That start must show the same program: signed in by itself, the stored theme, and the
// entry read as its own. Between the two starts the tree is half edited and its package list
// changed: the start at login must start the build that is there, installing and building nothing
// (at a login nobody answers sudo or sees a build fail). The tree's folder holds the characters the
// Exec value must escape, and the entry's command is read as the Desktop Entry rules say.
//
// scripts/run is the real script, copied with its filter into a small tree whose build step is a
// stand-in (CI builds only this tree): the stand-in "builds" this tree's development services and,
// as the program, this test program in its child role, which is the program's start-up as main()
// makes it (host::Program with no options of the test's reaching the settings or the store).
#include "program/program.h"
#include "program_test_support.h"
#include "support/ui/quick_scene.h"
#include "ui/shell/app_root.h"
#include "x_window.h"

#include "dev_service_set.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace quenlo {
namespace {

using test::QuickScene;
using test::typeInto;

constexpr const char* kLoginEmail = "ada@example.com";
constexpr const char* kLoginPassword = "login-start-password-1";
// Which start a child process is: "first" (through scripts/run) or "again" (the entry's command).
constexpr const char* kRoleVariable = "QUENLO_LOGIN_START_ROLE";
// Only stops a hung start: one takes 10-30 s on two busy cores with the sanitizers.
constexpr int kStartDeadlineMs = 300000;
constexpr const char* kTestName = "LoginStart.TheEntrysCommandStartsTheProgramSignedInWithItsSettings";

bool startAtLoginShows(QuickScene& scene, bool checked)
{
    return QuickScene::waitFor([&] {
        return scene.property("windows-startup", "enabled").toBool()
            && scene.property("windows-startup", "checked").toBool() == checked;
    }, 20000);
}

void openSettingsPage(QuickScene& scene, QQuickWindow* window)
{
    // Tall enough that the start-up row of Settings is on screen.
    window->resize(1280, 1400);
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.property("workspace-settings", "enabled").toBool(); }, 30000));
    ASSERT_TRUE(scene.click("workspace-settings"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("settings-flick"); }, 20000));
}

// The first start, through scripts/run: sign in with "Beni hatırla", the light theme, start at
// login on.
void firstStart(host::Program& program, QuickScene& scene)
{
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("account-form"); }, 60000));
    typeInto(scene, "account-email", QString::fromLatin1(kLoginEmail));
    typeInto(scene, "account-password", QString::fromLatin1(kLoginPassword));
    ASSERT_TRUE(scene.click("account-remember"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.property("account-remember", "checked").toBool(); }));
    ASSERT_TRUE(scene.click("account-submit"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("workspace-start"); }, 60000))
        << "not signed in; the page says: " << scene.property("account-notice-text", "text").toString().toStdString();
    openSettingsPage(scene, program.window());
    if (::testing::Test::HasFatalFailure())
        return;
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.property("settings-theme", "enabled").toBool(); }, 20000));
    QMetaObject::invokeMethod(scene.item(QStringLiteral("settings-theme")), "activated", Q_ARG(int, 1));
    ASSERT_TRUE(QuickScene::waitFor([&] { return program.root().themeModeValue() == static_cast<int>(ThemeMode::light); },
                                    20000))
        << "the light theme was not taken";
    ASSERT_TRUE(startAtLoginShows(scene, false));
    test::XDisplayConnection x;
    ASSERT_TRUE(x.connected());
    ASSERT_TRUE(test::clickInSettings(scene, x, QStringLiteral("windows-startup")));
    ASSERT_TRUE(startAtLoginShows(scene, true))
        << scene.property("startup-message", "text").toString().toStdString();
}

// The start at login: signed in by itself, the light theme, start at login read as its own.
void startAgain(host::Program& program, QuickScene& scene)
{
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("workspace-start") || scene.shown("account-form"); }, 60000));
    EXPECT_TRUE(QuickScene::waitFor([&] { return scene.shown("workspace-start"); }, 30000))
        << "the start at login showed the sign-in page: the remembered sign-in was not found";
    EXPECT_EQ(program.root().themeModeValue(), static_cast<int>(ThemeMode::light)) << "the stored theme was not found";
    if (!scene.shown("workspace-start"))
        return;
    openSettingsPage(scene, program.window());
    if (::testing::Test::HasFatalFailure())
        return;
    EXPECT_TRUE(startAtLoginShows(scene, true)) << "the entry that started it does not read as its own";
}

void childStart(const QByteArray& role)
{
    // As main() makes the program: its settings from the environment the launcher gave, the
    // user's encrypted store.
    host::Program program;
    ASSERT_TRUE(program.ready());
    program.start();
    QuickScene scene(program.window());
    ASSERT_TRUE(scene.errors().isEmpty()) << scene.errors().toStdString();
    if (role == "first")
        firstStart(program, scene);
    else
        startAgain(program, scene);
}

// The arguments of an Exec value as the Desktop Entry Specification reads them: first the string
// value's escapes (\s \n \t \r \\), then the arguments, separated by spaces, a quoted one with
// '"', '`', '$' and '\' escaped by a backslash, and "%%" for a percent sign. Nothing when the
// value breaks the rules (a reserved character outside quotes, another escape, a field code).
std::optional<QStringList> execArguments(const QString& value)
{
    QString text;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != u'\\') {
            text += value[i];
            continue;
        }
        if (++i == value.size())
            return std::nullopt;
        const QChar escaped = value[i];
        text += escaped == u's' ? QChar(u' ') : escaped == u'n' ? QChar(u'\n') : escaped == u't' ? QChar(u'\t')
            : escaped == u'r' ? QChar(u'\r') : escaped == u'\\' ? QChar(u'\\') : QChar();
        if (text.back().isNull())
            return std::nullopt;
    }
    QStringList arguments;
    QString current;
    bool inArgument = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u' ') {
            if (inArgument)
                arguments << current;
            current.clear();
            inArgument = false;
        } else if (c == u'"') {
            inArgument = true;
            for (++i; i < text.size() && text[i] != u'"'; ++i) {
                if (text[i] == u'\\') {
                    if (++i == text.size() || !QStringLiteral("\"`$\\").contains(text[i]))
                        return std::nullopt;
                } else if (text[i] == u'%') {
                    if (++i == text.size() || text[i] != u'%')
                        return std::nullopt;
                }
                current += text[i];
            }
            if (i == text.size())
                return std::nullopt;
        } else if (QStringLiteral("\t\n'\\><~|&;$*?#()`").contains(c)) {
            return std::nullopt;
        } else if (c == u'%') {
            if (++i == text.size() || text[i] != u'%')
                return std::nullopt;
            inArgument = true;
            current += c;
        } else {
            inArgument = true;
            current += c;
        }
    }
    if (inArgument)
        arguments << current;
    return arguments;
}

void writeTreeFile(const QString& path, const QByteArray& content, QFile::Permissions permissions)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
    file.close();
    ASSERT_TRUE(file.setPermissions(permissions));
}

const QFile::Permissions kOwnerExecutable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
const QFile::Permissions kOwnerPlain = QFile::ReadOwner | QFile::WriteOwner;

TEST(LoginStart, TheEntrysCommandStartsTheProgramSignedInWithItsSettings)
{
    if (const QByteArray role = qgetenv(kRoleVariable); !role.isEmpty()) {
        childStart(role);
        return;
    }
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    // A checkout folder with every character the Exec value escapes, and a space and a quote.
    const QString tree = work.filePath(QStringLiteral("tree $a \"b\" `c` \\d 'e'"));
    const QString home = work.filePath(QStringLiteral("home"));
    const QString runtime = work.filePath(QStringLiteral("runtime"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    ASSERT_TRUE(QFile::setPermissions(runtime, kOwnerExecutable));

    // The user's account in the development services' data folder under the home, as an earlier
    // registration left it.
    {
        devsvc::DevServiceSet services(QDir(home).filePath(QStringLiteral(".local/share/quenlo/dev-services")),
                                       [](const std::string&) {});
        services.accounts().addAccount(kLoginEmail, kLoginPassword, true);
    }

    // The tree: scripts/run and its filter as they are, its package lists and the package check
    // as done, a CMake file, and the build's stand-in.
    for (const char* name : {"run", "quiet-dbus-daemon"}) {
        QFile source(QStringLiteral(QUENLO_TEST_SCRIPTS_DIR "/") + QString::fromLatin1(name));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << name;
        writeTreeFile(QDir(tree).filePath(QStringLiteral("scripts/") + QString::fromLatin1(name)), source.readAll(),
                  kOwnerExecutable);
    }
    writeTreeFile(QDir(tree).filePath(QStringLiteral("scripts/debian-packages.txt")), "cmake\n", kOwnerPlain);
    writeTreeFile(QDir(tree).filePath(QStringLiteral("scripts/debian-runtime-packages.txt")), "xauth\n", kOwnerPlain);
    writeTreeFile(QDir(tree).filePath(QStringLiteral("scripts/install-deps")), "#!/bin/sh\n", kOwnerExecutable);
    writeTreeFile(QDir(tree).filePath(QStringLiteral("CMakeLists.txt")), "project(x)\n", kOwnerPlain);
    const QByteArray testProgram = QFile::encodeName(QCoreApplication::applicationFilePath());
    const QByteArray program = "#!/bin/sh\nexec '" + testProgram + "' --gtest_filter=" + kTestName + " \"$@\"\n";
    writeTreeFile(work.filePath(QStringLiteral("program")), program, kOwnerExecutable);
    const QByteArray cmake = "#!/bin/sh\n"
                             "if [ \"$1\" = --build ]; then\n"
                             "    mkdir -p \"$2/tools/dev_services\" \"$2/host\"\n"
                             "    ln -sf '" QUENLO_TEST_DEV_SERVICES "' \"$2/tools/dev_services/quenlo-dev-services\"\n"
                             "    cp '" + QFile::encodeName(work.filePath(QStringLiteral("program"))) + "' \"$2/host/quenlo\"\n"
                             "else\n"
                             "    mkdir -p \"$4\" && touch \"$4/build.ninja\"\n"
                             "fi\n";
    writeTreeFile(work.filePath(QStringLiteral("bin/cmake")), cmake, kOwnerExecutable);

    // The user's environment: the home, a run-time folder of their own, no session bus (so each
    // start has the run's own bus and the key file, as on this machine), none of the project's
    // settings and no display (each start brings its own X server).
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& name : env.keys()) {
        if (name.startsWith(QStringLiteral("QUENLO_")) || name.startsWith(QStringLiteral("XDG_")))
            env.remove(name);
    }
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("PATH"), work.filePath(QStringLiteral("bin")) + QLatin1Char(':') + env.value(QStringLiteral("PATH")));

    QProcessEnvironment first = env;
    first.insert(QString::fromLatin1(kRoleVariable), QStringLiteral("first"));
    std::string log;
    const QString run = QDir(tree).filePath(QStringLiteral("scripts/run"));
    ASSERT_EQ(test::runToEnd(run, {}, first, kStartDeadlineMs, &log), 0) << "the start through scripts/run failed:\n" << log;

    // The entry, read as a session reads it: the command of its Exec value.
    QFile entry(QDir(home).filePath(QStringLiteral(".config/autostart/quenlo.desktop")));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly)) << "no autostart entry was written";
    const QString text = QString::fromUtf8(entry.readAll());
    static const QRegularExpression execLine(QStringLiteral("^Exec=(.*)$"), QRegularExpression::MultilineOption);
    const QRegularExpressionMatch exec = execLine.match(text);
    ASSERT_TRUE(exec.hasMatch()) << text.toStdString();
    const auto words = execArguments(exec.captured(1));
    ASSERT_TRUE(words && !words->isEmpty()) << "the Exec value breaks the Desktop Entry rules: " << text.toStdString();
    const QString command = words->first();
    const QStringList arguments = words->mid(1);
    // Before, it named the bare executable (this test program here), which starts without the
    // development services, their key or the run's store policy: a fresh sign-in page.
    ASSERT_EQ(command, run) << "the entry does not start the program through its launcher: " << text.toStdString();
    EXPECT_EQ(arguments, QStringList{QStringLiteral("--login-start")});

    // The tree half edited and a package list changed since that build: a start from a terminal
    // would check the packages (sudo) and configure again. The package check and the build now
    // only say they were called.
    const QString called = work.filePath(QStringLiteral("called"));
    const QByteArray recorder = "#!/bin/sh\necho \"$0 $*\" >>'" + QFile::encodeName(called) + "'\nexit 1\n";
    writeTreeFile(QDir(tree).filePath(QStringLiteral("scripts/install-deps")), recorder, kOwnerExecutable);
    writeTreeFile(work.filePath(QStringLiteral("bin/cmake")), recorder, kOwnerExecutable);
    writeTreeFile(QDir(tree).filePath(QStringLiteral("CMakeLists.txt")), "project(x\n", kOwnerPlain);
    writeTreeFile(QDir(tree).filePath(QStringLiteral("scripts/debian-packages.txt")), "cmake\nninja-build\n", kOwnerPlain);

    QProcessEnvironment again = env;
    again.insert(QString::fromLatin1(kRoleVariable), QStringLiteral("again"));
    EXPECT_EQ(test::runToEnd(command, arguments, again, kStartDeadlineMs, &log), 0) << "the start at login did not show the same program:\n"
                                                            << log;
    QFile calls(called);
    EXPECT_FALSE(calls.exists()) << "the start at login installed or built: "
                                 << (calls.open(QIODevice::ReadOnly) ? calls.readAll().toStdString() : std::string());
}

} // namespace
} // namespace quenlo
