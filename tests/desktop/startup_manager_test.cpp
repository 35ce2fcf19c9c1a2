// Start at login: a snapshot says whose entry is there; a change goes through only when the entry
// is still what the caller saw, never deletes a foreign entry and overwrites one only on request.
// Windows paths on a scripted registry; the real Linux autostart file in a temporary folder.
#include "desktop/startup_manager.h"

#include "support/run_task.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>

namespace quenlo::desktop {
namespace {

using platform::StartupPlatform;
using test::runTask;

const QString kExe = QStringLiteral("C:\\Program Files\\Quenlo\\quenlo.exe");
const QString kCommand = QStringLiteral("\"C:\\Program Files\\Quenlo\\quenlo.exe\"");

class ScriptedEntry final : public platform::StartupRegistry {
public:
    std::optional<std::u16string> value;
    bool failRead = false;
    bool failWrite = false;
    bool writeIgnored = false; // the system accepts the write but keeps the old value
    int writes = 0;

    std::optional<std::u16string> read() override
    {
        if (failRead)
            throw platform::StartupRegistryError("startup_entry_unreadable");
        return value;
    }
    void write(const std::optional<std::u16string>& text) override
    {
        ++writes;
        if (failWrite)
            throw platform::StartupRegistryError("startup_entry_write_failed");
        if (!writeIgnored)
            value = text;
    }
};

struct StartupFixture {
    std::shared_ptr<ScriptedEntry> entry = std::make_shared<ScriptedEntry>();
    bool exeExists = true;
    StartupManager manager{entry, kExe, StartupPlatform::Windows, [this](const QString&) { return exeExists; }};

    StartupSnapshot read() { return runTask(manager.read()); }
    StartupSnapshot set(const StartupSnapshot& s, bool enabled, bool replace = false)
    {
        return runTask(manager.setEnabled(s, enabled, replace));
    }
};

template <typename Failure, typename F>
void expectFailure(F&& f)
{
    EXPECT_THROW(f(), Failure);
}

TEST(StartupManager, SnapshotsTellWhoseEntryItIs)
{
    struct Case {
        const char* name;
        std::optional<QString> value;
        bool enabled;
        bool foreign;
    };
    const std::vector<Case> cases = {
        {"no value", std::nullopt, false, false},
        {"this copy", kCommand, true, false},
        {"other letter case", QStringLiteral("\"c:\\program files\\quenlo\\quenlo.exe\""), false, true},
        {"arguments after the path", kCommand + QStringLiteral(" --tray"), false, true},
        {"another copy", QStringLiteral("\"D:\\Quenlo\\quenlo.exe\""), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartupFixture f;
        if (c.value)
            f.entry->value = c.value->toStdU16String();
        const auto snapshot = f.read();
        EXPECT_EQ(snapshot.value, c.value);
        EXPECT_EQ(snapshot.enabled, c.enabled);
        EXPECT_EQ(snapshot.foreign, c.foreign);
    }
}

TEST(StartupManager, EnableDisableAndTheNoWriteCases)
{
    StartupFixture f;
    auto on = f.set(f.read(), true);
    EXPECT_TRUE(on.enabled);
    EXPECT_EQ(QString::fromStdU16String(*f.entry->value), kCommand);
    EXPECT_EQ(f.entry->writes, 1);

    // Enabling again returns the state without writing.
    const auto again = f.set(on, true);
    EXPECT_TRUE(again.enabled);
    EXPECT_EQ(f.entry->writes, 1);

    const auto off = f.set(again, false);
    EXPECT_FALSE(off.value.has_value());
    EXPECT_FALSE(f.entry->value.has_value());

    // A value that vanished meanwhile: the snapshot said absent, so disabling needs no write.
    EXPECT_FALSE(f.set(off, false).enabled);
    EXPECT_EQ(f.entry->writes, 2);
}

TEST(StartupManager, ForeignEntriesAreNeverDeletedAndOverwrittenOnlyOnRequest)
{
    StartupFixture f;
    const std::u16string foreign = u"\"D:\\Quenlo\\quenlo.exe\"";
    f.entry->value = foreign;
    const auto snapshot = f.read();
    expectFailure<StartupConflict>([&] { f.set(snapshot, false); });
    expectFailure<StartupConflict>([&] { f.set(snapshot, true, false); });
    EXPECT_EQ(f.entry->value, foreign);
    EXPECT_EQ(f.entry->writes, 0);

    const auto replaced = f.set(snapshot, true, true);
    EXPECT_TRUE(replaced.enabled);
    EXPECT_FALSE(replaced.foreign);
}

TEST(StartupManager, StaleOrStrangeSnapshotsConflict)
{
    StartupFixture f;
    const auto before = f.read();
    f.entry->value = u"\"D:\\Other\\quenlo.exe\""; // another copy changed it
    expectFailure<StartupConflict>([&] { f.set(before, true, true); });
    EXPECT_EQ(f.entry->writes, 0);

    StartupFixture other;
    expectFailure<StartupConflict>([&] { f.set(other.read(), true); });
}

TEST(StartupManager, FailuresWriteNothingAndDoNotBlockTheNext)
{
    {
        StartupFixture f;
        f.exeExists = false;
        expectFailure<StartupFailure>([&] { f.set(f.read(), true); });
        EXPECT_EQ(f.entry->writes, 0);
    }
    {
        StartupFixture f;
        f.entry->failWrite = true;
        const auto s = f.read();
        expectFailure<StartupFailure>([&] { f.set(s, true); });
        f.entry->failWrite = false;
        EXPECT_TRUE(f.set(s, true).enabled);
    }
    {
        StartupFixture f;
        f.entry->writeIgnored = true; // read back does not match
        expectFailure<StartupFailure>([&] { f.set(f.read(), true); });
    }
    {
        StartupFixture f;
        f.entry->failRead = true;
        expectFailure<StartupFailure>([&] { f.read(); });
    }
    {
        StartupFixture f;
        f.entry->value = std::u16string(513, u'x');
        expectFailure<StartupFailure>([&] { f.read(); });
        f.entry->value = std::u16string(u"\"C:\\a\0b.exe\"", 12);
        expectFailure<StartupFailure>([&] { f.read(); });
    }
}

TEST(StartupManager, TwoQuickTogglesNeverWriteOnAStaleView)
{
    StartupFixture f;
    const auto snapshot = f.read();
    auto first = f.manager.setEnabled(snapshot, true, false);
    auto second = f.manager.setEnabled(snapshot, false, false);
    EXPECT_TRUE(runTask(std::move(first)).enabled);
    EXPECT_THROW(runTask(std::move(second)), StartupConflict);
    EXPECT_EQ(QString::fromStdU16String(*f.entry->value), kCommand);
}

TEST(StartupCommand, PathRules)
{
    struct Case {
        const char* name;
        QString path;
        StartupPlatform rules;
        std::optional<QString> command; // nothing: unusable
    };
    const auto quoted = [](const QString& path) { return std::optional<QString>(QLatin1Char('"') + path + QLatin1Char('"')); };
    const std::vector<Case> cases = {
        {"drive path", kExe, StartupPlatform::Windows, kCommand},
        {"upper-case EXE", QStringLiteral("D:\\Q\\QUENLO.EXE"), StartupPlatform::Windows, quoted(QStringLiteral("D:\\Q\\QUENLO.EXE"))},
        {"not an exe", QStringLiteral("C:\\Quenlo\\quenlo.com"), StartupPlatform::Windows, std::nullopt},
        {"UNC", QStringLiteral("\\\\server\\q\\quenlo.exe"), StartupPlatform::Windows, std::nullopt},
        {"quote", QStringLiteral("C:\\a\"b\\quenlo.exe"), StartupPlatform::Windows, std::nullopt},
        {"258 units", QStringLiteral("C:\\") + QString(251, u'a') + QStringLiteral(".exe"), StartupPlatform::Windows,
         quoted(QStringLiteral("C:\\") + QString(251, u'a') + QStringLiteral(".exe"))},
        {"259 units", QStringLiteral("C:\\") + QString(252, u'a') + QStringLiteral(".exe"), StartupPlatform::Windows, std::nullopt},
        {"absolute Linux path", QStringLiteral("/opt/quenlo/quenlo"), StartupPlatform::Linux, quoted(QStringLiteral("/opt/quenlo/quenlo"))},
        {"relative Linux path", QStringLiteral("quenlo"), StartupPlatform::Linux, std::nullopt},
        // The Desktop Entry rules: '"', '`', '$' and '\' escaped inside the quotes, then each
        // backslash of the value escaped again; a space needs only the quotes.
        {"space", QStringLiteral("/opt/my quenlo/quenlo"), StartupPlatform::Linux, quoted(QStringLiteral("/opt/my quenlo/quenlo"))},
        {"dollar", QStringLiteral("/opt/$HOME/quenlo"), StartupPlatform::Linux, QStringLiteral(R"("/opt/\\$HOME/quenlo")")},
        {"backtick", QStringLiteral("/opt/a`b/quenlo"), StartupPlatform::Linux, QStringLiteral(R"("/opt/a\\`b/quenlo")")},
        {"double quote", QStringLiteral("/opt/a\"b/quenlo"), StartupPlatform::Linux, QStringLiteral(R"("/opt/a\\"b/quenlo")")},
        {"backslash", QStringLiteral("/opt/a\\b/quenlo"), StartupPlatform::Linux, QStringLiteral(R"("/opt/a\\\\b/quenlo")")},
        // GLib's loader would look for the program under the unexpanded "%%" and drop the entry.
        {"percent", QStringLiteral("/opt/100%/quenlo"), StartupPlatform::Linux, std::nullopt},
        {"line feed", QStringLiteral("/opt/a\nb/quenlo"), StartupPlatform::Linux, std::nullopt},
        {"escapes past the value's room", QStringLiteral("/") + QString(200, u'$'), StartupPlatform::Linux, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(startupCommandFor(c.path, c.rules), c.command);
    }
    // An unusable path fails every operation.
    auto entry = std::make_shared<ScriptedEntry>();
    StartupManager manager(entry, QStringLiteral("C:\\") + QString(252, u'a') + QStringLiteral(".exe"),
                           StartupPlatform::Windows, [](const QString&) { return true; });
    EXPECT_THROW(runTask(manager.read()), StartupFailure);
}

// A launcher (scripts/run) that started the program gives the start at login its own command on
// Linux: its path quoted by the Desktop Entry rules, its login mode, and its option once however
// often it was given. A launcher that is there but whose path or option the entry cannot carry
// gives nothing (never the bare executable, which would start without the launcher's services);
// one that is not there, not runnable or relative leaves the executable's command. Real files:
// the launcher must exist and be executable.
TEST(StartupCommand, TheLauncherThatStartedTheProgramStartsItAtLogin)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto makeFile = [&](const QString& name, QFile::Permissions permissions) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n");
        file.close();
        EXPECT_TRUE(file.setPermissions(permissions));
        return path;
    };
    const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const QString launcher = makeFile(QStringLiteral("run"), executable);
    const QString plain = makeFile(QStringLiteral("not-executable"), QFile::ReadOwner | QFile::WriteOwner);
    const QString dollar = makeFile(QStringLiteral("r$un"), executable);
    const QString percent = makeFile(QStringLiteral("r%un"), executable);
    const QString backslash = makeFile(QStringLiteral("r\\un"), executable);
    const QString quote = makeFile(QStringLiteral("r\"u`n"), executable);
    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(launcher, link));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    const QString exe = QStringLiteral("/opt/quenlo/quenlo");
    const QString exeCommand = QStringLiteral("\"/opt/quenlo/quenlo\"");
    const QString noServices = QStringLiteral("--no-dev-services");
    const QString noServicesForm = QStringLiteral(" --no-dev-services");
    // The quoted Exec argument of a file in the folder, its name as the entry holds it (written
    // out by hand: the folder's own path needs no escape).
    const auto quotedIn = [&](const QString& escapedName) {
        return QLatin1Char('"') + dir.path() + QLatin1Char('/') + escapedName + QLatin1Char('"');
    };
    const auto loginIn = [&](const QString& escapedName) { return quotedIn(escapedName) + QStringLiteral(" --login-start"); };

    struct Case {
        const char* name;
        std::optional<StartupLauncher> launcher;
        StartupPlatform rules;
        std::optional<QString> command;
        bool launcherCommands;
    };
    const std::vector<Case> cases = {
        {"no launcher", std::nullopt, StartupPlatform::Linux, exeCommand, false},
        {"launcher", StartupLauncher{launcher, {}}, StartupPlatform::Linux, loginIn(QStringLiteral("run")), true},
        {"launcher without the services", StartupLauncher{launcher, noServices}, StartupPlatform::Linux,
         loginIn(QStringLiteral("run")) + noServicesForm, true},
        {"the option twice", StartupLauncher{launcher, noServices + QLatin1Char(' ') + noServices},
         StartupPlatform::Linux, loginIn(QStringLiteral("run")) + noServicesForm, true},
        {"a link to the launcher", StartupLauncher{link, {}}, StartupPlatform::Linux, loginIn(QStringLiteral("link")), true},
        {"an option it does not have", StartupLauncher{launcher, QStringLiteral("--other")}, StartupPlatform::Linux,
         std::nullopt, false},
        {"empty path", StartupLauncher{QString(), {}}, StartupPlatform::Linux, exeCommand, false},
        {"relative path", StartupLauncher{QStringLiteral("scripts/run"), {}}, StartupPlatform::Linux, exeCommand, false},
        {"missing", StartupLauncher{dir.filePath(QStringLiteral("gone")), {}}, StartupPlatform::Linux, exeCommand, false},
        {"not executable", StartupLauncher{plain, {}}, StartupPlatform::Linux, exeCommand, false},
        {"a folder", StartupLauncher{dir.filePath(QStringLiteral("folder")), {}}, StartupPlatform::Linux, exeCommand, false},
        {"dollar", StartupLauncher{dollar, {}}, StartupPlatform::Linux, loginIn(QStringLiteral(R"(r\\$un)")), true},
        {"backslash", StartupLauncher{backslash, {}}, StartupPlatform::Linux, loginIn(QStringLiteral(R"(r\\\\un)")), true},
        {"quote and backtick", StartupLauncher{quote, noServices}, StartupPlatform::Linux,
         loginIn(QStringLiteral(R"(r\\"u\\`n)")) + noServicesForm, true},
        {"percent", StartupLauncher{percent, {}}, StartupPlatform::Linux, std::nullopt, false},
        {"Windows keeps the executable", StartupLauncher{launcher, {}}, StartupPlatform::Windows, kCommand, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString& path = c.rules == StartupPlatform::Windows ? kExe : exe;
        EXPECT_EQ(loginCommandFor(path, c.launcher, c.rules), c.command);
        const auto own = launcherCommandsFor(c.launcher, c.rules);
        if (!c.launcherCommands) {
            EXPECT_TRUE(own.empty());
            continue;
        }
        // The forms written now and the forms an earlier copy wrote (no login mode).
        ASSERT_TRUE(c.command);
        const QString login = c.command->endsWith(noServicesForm) ? c.command->chopped(noServicesForm.size()) : *c.command;
        const QString quoted = login.chopped(QStringLiteral(" --login-start").size());
        EXPECT_EQ(own, (std::vector<QString>{login, login + noServicesForm, quoted, quoted + noServicesForm}));
    }
    // A launcher does not rescue an executable path the entry cannot hold.
    EXPECT_FALSE(loginCommandFor(QStringLiteral("C:\\quenlo.com"), StartupLauncher{launcher, {}}, StartupPlatform::Windows));
}

// ---- the real Linux autostart file ----

class RealAutostart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(config_.isValid() && exeDir_.isValid());
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
            saved_ = old;
            hadSaved_ = true;
        }
        ::setenv("XDG_CONFIG_HOME", QFile::encodeName(config_.path()).constData(), 1);
        exe_ = exeDir_.filePath(QStringLiteral("quenlo"));
        QFile file(exe_);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    void TearDown() override
    {
        if (hadSaved_)
            ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }
    QString entryPath() const { return config_.filePath(QStringLiteral("autostart/quenlo.desktop")); }

    QTemporaryDir config_;
    QTemporaryDir exeDir_;
    QString exe_;
    std::string saved_;
    bool hadSaved_ = false;
};

TEST_F(RealAutostart, EnableWritesAValidEntryAndForeignFilesAreKept)
{
    StartupManager manager(platform::openUserStartupRegistry(), exe_, StartupPlatform::Linux);
    const auto off = runTask(manager.read());
    EXPECT_FALSE(off.value.has_value());

    const auto on = runTask(manager.setEnabled(off, true, false));
    EXPECT_TRUE(on.enabled);
    ASSERT_TRUE(QFile::exists(entryPath()));
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (!validator.isEmpty()) {
        QProcess check;
        check.start(validator, {entryPath()});
        ASSERT_TRUE(check.waitForFinished(30000));
        EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
    }

    // The user hides the entry by hand: it is no longer this program's shape, so it is foreign and
    // disabling must leave it.
    {
        QFile file(entryPath());
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("Hidden=true\n");
    }
    const auto edited = runTask(manager.read());
    EXPECT_TRUE(edited.foreign);
    EXPECT_THROW(runTask(manager.setEnabled(edited, false, false)), StartupConflict);
    EXPECT_TRUE(QFile::exists(entryPath()));

    // Replacing it on the user's word writes this copy's entry again; disabling then removes it.
    const auto replaced = runTask(manager.setEnabled(edited, true, true));
    EXPECT_TRUE(replaced.enabled);
    const auto removed = runTask(manager.setEnabled(replaced, false, false));
    EXPECT_FALSE(removed.value.has_value());
    EXPECT_FALSE(QFile::exists(entryPath()));
    // Removing what is already gone succeeds at the port.
    EXPECT_NO_THROW(platform::openUserStartupRegistry()->write(std::nullopt));
}

// Started through a launcher, the copy writes the launcher's command and reads it back as its own;
// the same copy started bare reads it as another entry, and so does a start through the launcher
// with another option: each would start the program differently at login.
TEST_F(RealAutostart, ALauncherStartWritesTheLaunchersCommand)
{
    const QString launcher = exeDir_.filePath(QStringLiteral("run"));
    {
        QFile file(launcher);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n");
        file.close();
        ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    const StartupLauncher through{launcher, QStringLiteral("--no-dev-services")};
    StartupManager manager(platform::openUserStartupRegistry(), exe_, StartupPlatform::Linux, {}, through);
    const auto on = runTask(manager.setEnabled(runTask(manager.read()), true, false));
    EXPECT_TRUE(on.enabled);
    QFile entry(entryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_EQ(entry.readAll(), "[Desktop Entry]\nType=Application\nName=Quenlo\nExec=\"" + QFile::encodeName(launcher)
                                   + "\" --login-start --no-dev-services\nX-GNOME-Autostart-enabled=true\n");

    StartupManager bare(platform::openUserStartupRegistry(), exe_, StartupPlatform::Linux);
    EXPECT_TRUE(runTask(bare.read()).foreign);
    StartupManager otherOption(platform::openUserStartupRegistry(), exe_, StartupPlatform::Linux, {},
                               StartupLauncher{launcher, {}});
    EXPECT_TRUE(runTask(otherOption.read()).foreign);
    EXPECT_FALSE(runTask(manager.setEnabled(on, false, false)).value.has_value());
    EXPECT_FALSE(QFile::exists(entryPath()));
}

// A checkout whose path holds every character the Exec value must escape: the entry is valid, and
// GLib's own launcher (what GNOME's and Cinnamon's autostart use) starts the launcher at that very
// path with its login mode and option. A percent sign is refused: nothing is written, and the
// entry that was there stays.
TEST_F(RealAutostart, ALauncherWhosePathNeedsEscapesIsStartedByGLib)
{
    const QString folder = exeDir_.filePath(QStringLiteral("a \"b\" $c `d` \\e 'f'"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString launcher = folder + QStringLiteral("/run");
    const QString record = config_.filePath(QStringLiteral("started"));
    const auto writeLauncher = [&](const QString& path) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >'" + QFile::encodeName(record) + ".tmp' && mv '"
                   + QFile::encodeName(record) + ".tmp' '" + QFile::encodeName(record) + "'\n");
        file.close();
        ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    };
    writeLauncher(launcher);
    StartupManager manager(platform::openUserStartupRegistry(), exe_, StartupPlatform::Linux, {},
                           StartupLauncher{launcher, QStringLiteral("--no-dev-services")});
    const auto on = runTask(manager.setEnabled(runTask(manager.read()), true, false));
    EXPECT_TRUE(on.enabled);
    QFile entry(entryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray written = entry.readAll();
    entry.close();

    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    ASSERT_FALSE(validator.isEmpty()) << "desktop-file-validate (desktop-file-utils) is not installed";
    QProcess check;
    check.start(validator, {entryPath()});
    ASSERT_TRUE(check.waitForFinished(30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString() << written.toStdString();

    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    ASSERT_FALSE(gio.isEmpty()) << "gio (libglib2.0-bin) is not installed";
    QProcess launch;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), config_.path());
    launch.setProcessEnvironment(env);
    launch.start(gio, {QStringLiteral("launch"), entryPath()});
    ASSERT_TRUE(launch.waitForFinished(30000));
    ASSERT_EQ(launch.exitCode(), 0) << launch.readAllStandardError().toStdString() << written.toStdString();
    // gio returns once the launcher is spawned; its record follows. The deadline only stops a hang.
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(record) && waited.elapsed() < 60000)
        QThread::msleep(20);
    QFile started(record);
    ASSERT_TRUE(started.open(QIODevice::ReadOnly)) << "GLib did not start the launcher: " << written.toStdString();
    EXPECT_EQ(QString::fromUtf8(started.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
              (QStringList{launcher, QStringLiteral("--login-start"), QStringLiteral("--no-dev-services")}));

    const QString percentFolder = exeDir_.filePath(QStringLiteral("100%"));
    ASSERT_TRUE(QDir().mkpath(percentFolder));
    writeLauncher(percentFolder + QStringLiteral("/run"));
    StartupManager percent(platform::openUserStartupRegistry(), exe_, StartupPlatform::Linux, {},
                           StartupLauncher{percentFolder + QStringLiteral("/run"), {}});
    EXPECT_THROW(runTask(percent.read()), StartupFailure);
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_EQ(entry.readAll(), written);
}

} // namespace
} // namespace quenlo::desktop
