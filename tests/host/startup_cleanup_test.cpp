// The start-up clean-up: only this copy's own entries go, every other value stays, and failures are
// counted without stopping the visit. Windows rules on a scripted registry; Linux rules on real
// autostart files; and the real program run with its switch.
#include "startup_cleanup.h"

#include "command_line.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

namespace quenlo::host {
namespace {

using platform::RunValueRecord;
using platform::RunValueStatus;
using platform::StartupDeleteResult;
using platform::StartupPlatform;

constexpr char16_t kOwnPath[] = u"C:\\Program Files\\Quenlo\\quenlo.exe";
constexpr char16_t kOwnCommand[] = u"\"C:\\Program Files\\Quenlo\\quenlo.exe\"";
constexpr char16_t kUserA[] = u"S-1-5-21-1111111111-2222222222-3333333333-1001";
constexpr char16_t kUserB[] = u"S-1-5-21-1111111111-2222222222-3333333333-1002";
constexpr char16_t kAzureUser[] = u"S-1-12-1-1111111111-2222222222-3333333333-4444444444";

// HKEY_USERS as a map, with the system's SID check and failures on demand.
class ScriptedRegistry final : public platform::StartupCleanupRegistry {
public:
    bool listOk = true;
    std::vector<std::u16string> users;
    std::map<std::u16string, RunValueRecord> values;
    std::set<std::u16string> invalidSids;
    std::set<std::u16string> failingDeletes;
    // A value another program writes between the clean-up's read and its delete.
    std::map<std::u16string, RunValueRecord> changedBeforeDelete;
    std::vector<std::u16string> reads;

    bool ListUserSids(std::vector<std::u16string>& names) override
    {
        names = users;
        return listOk;
    }
    RunValueRecord ReadRunValue(const std::u16string& sid) override
    {
        reads.push_back(sid);
        const auto it = values.find(sid);
        return it == values.end() ? RunValueRecord{} : it->second;
    }
    StartupDeleteResult DeleteRunValueIfMatches(const std::u16string& sid, const std::u16string& ownCommand) override
    {
        if (const auto it = changedBeforeDelete.find(sid); it != changedBeforeDelete.end())
            values[sid] = it->second;
        if (failingDeletes.count(sid))
            return StartupDeleteResult::Failure;
        const auto it = values.find(sid);
        if (it == values.end() || it->second.status != RunValueStatus::Present || it->second.text.size() != ownCommand.size())
            return StartupDeleteResult::NothingToDo;
        for (std::size_t i = 0; i < ownCommand.size(); ++i) {
            if (QChar(it->second.text[i]).toUpper() != QChar(ownCommand[i]).toUpper())
                return StartupDeleteResult::NothingToDo;
        }
        values.erase(it);
        return StartupDeleteResult::Deleted;
    }
    bool IsValidUser(const std::u16string& sid) override { return !invalidSids.count(sid); }

    bool holds(const std::u16string& sid) const { return values.count(sid) != 0; }
};

RunValueRecord present(std::u16string text)
{
    return {RunValueStatus::Present, std::move(text)};
}

struct ValueCase {
    const char* name;
    RunValueRecord value;
    bool deleted;
};

TEST(CleanStartupEntries, OnlyThisCopysCommandIsDeleted)
{
    const std::vector<ValueCase> cases = {
        {"own command", present(kOwnCommand), true},
        {"own command in other letter case", present(u"\"c:\\PROGRAM FILES\\quenlo\\QUENLO.EXE\""), true},
        {"another folder", present(u"\"D:\\Quenlo\\quenlo.exe\""), false},
        {"arguments after the path", present(u"\"C:\\Program Files\\Quenlo\\quenlo.exe\" --tray"), false},
        {"unquoted path", present(kOwnPath), false},
        {"expandable string or too long", {RunValueStatus::Malformed, {}}, false},
        {"no Run key or no value", {RunValueStatus::Absent, {}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRegistry registry;
        registry.users = {kUserA};
        if (c.value.status != RunValueStatus::Absent)
            registry.values[kUserA] = c.value;
        const auto tally = CleanStartupEntries(registry, kOwnPath, StartupPlatform::Windows);
        EXPECT_EQ(tally.failures, 0u);
        EXPECT_EQ(tally.deleted, c.deleted ? 1u : 0u);
        EXPECT_EQ(registry.holds(kUserA), c.value.status != RunValueStatus::Absent && !c.deleted);
    }
}

TEST(CleanStartupEntries, SystemProfilesAndUnusableNamesAreSkipped)
{
    ScriptedRegistry registry;
    const std::u16string classes = std::u16string(kUserB) + u"_Classes";
    const std::u16string tooLong = u"S-1-5-21-" + std::u16string(176, u'1');
    registry.users = {u".DEFAULT", u"S-1-5-18", u"S-1-5-19", classes, tooLong, kUserA, kAzureUser};
    registry.invalidSids = {classes};
    for (const auto& user : registry.users)
        registry.values[user] = present(kOwnCommand);
    const auto tally = CleanStartupEntries(registry, kOwnPath, StartupPlatform::Windows);
    EXPECT_EQ(tally.deleted, 2u);
    EXPECT_EQ(tally.failures, 0u);
    EXPECT_EQ(registry.reads, (std::vector<std::u16string>{kUserA, kAzureUser}));
    EXPECT_TRUE(registry.holds(u".DEFAULT"));
    EXPECT_TRUE(registry.holds(u"S-1-5-18"));
    EXPECT_TRUE(registry.holds(classes));
    EXPECT_TRUE(registry.holds(tooLong));
}

TEST(CleanStartupEntries, FailuresAreCountedAndTheOthersStillVisited)
{
    ScriptedRegistry registry;
    registry.users = {kUserA, kUserB, kAzureUser};
    registry.values[kUserA] = {RunValueStatus::Error, {}}; // access denied
    registry.values[kUserB] = present(kOwnCommand);
    registry.values[kAzureUser] = present(kOwnCommand);
    registry.failingDeletes = {kAzureUser};
    const auto tally = CleanStartupEntries(registry, kOwnPath, StartupPlatform::Windows);
    EXPECT_EQ(tally.failures, 2u);
    EXPECT_EQ(tally.deleted, 1u);
    EXPECT_FALSE(registry.holds(kUserB));
}

TEST(CleanStartupEntries, AValueChangedBeforeTheDeleteStays)
{
    ScriptedRegistry registry;
    registry.users = {kUserA};
    registry.values[kUserA] = present(kOwnCommand);
    registry.changedBeforeDelete[kUserA] = present(u"\"D:\\Other\\quenlo.exe\"");
    const auto tally = CleanStartupEntries(registry, kOwnPath, StartupPlatform::Windows);
    EXPECT_EQ(tally.deleted, 0u);
    EXPECT_EQ(tally.failures, 0u);
    EXPECT_TRUE(registry.holds(kUserA));
}

TEST(CleanStartupEntries, UnusableOwnPathOrUserListTouchesNothing)
{
    struct Case {
        const char* name;
        std::u16string path;
        bool listOk;
        std::size_t users;
    };
    const std::vector<Case> cases = {
        {"UNC path", u"\\\\server\\share\\quenlo.exe", true, 1},
        {"relative path", u"quenlo.exe", true, 1},
        {"quote in the path", u"C:\\Qu\"enlo\\quenlo.exe", true, 1},
        {"line feed in the path", u"C:\\Quenlo\nx\\quenlo.exe", true, 1},
        {"too short", u"C:\\", true, 1},
        {"261 units", u"C:\\" + std::u16string(254, u'a') + u".exe", true, 1},
        {"enumeration fails", kOwnPath, false, 1},
        {"1025 profiles", kOwnPath, true, 1025},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRegistry registry;
        registry.listOk = c.listOk;
        for (std::size_t i = 0; i < c.users; ++i) {
            const std::u16string sid = std::u16string(kUserA) + std::u16string(1, char16_t(u'a' + i % 26));
            registry.users.push_back(sid);
            registry.values[sid] = present(kOwnCommand);
        }
        const auto tally = CleanStartupEntries(registry, c.path, StartupPlatform::Windows);
        EXPECT_EQ(tally.failures, 1u);
        EXPECT_EQ(tally.deleted, 0u);
        EXPECT_TRUE(registry.reads.empty());
    }
    // 260 units is still a usable path.
    ScriptedRegistry registry;
    EXPECT_EQ(CleanStartupEntries(registry, u"C:\\" + std::u16string(253, u'a') + u".exe", StartupPlatform::Windows).failures, 0u);
}

TEST(ConvertToUtf8, StrictConversion)
{
    EXPECT_EQ(ConvertToUtf8(nullptr), "");
    EXPECT_EQ(ConvertToUtf8(u""), "");
    EXPECT_EQ(ConvertToUtf8(u"Kayıt çalıştır"), "Kay\xc4\xb1t \xc3\xa7" "al\xc4\xb1\xc5\x9f" "t\xc4\xb1r");
    EXPECT_EQ(ConvertToUtf8(u"\U0001F600"), "\xf0\x9f\x98\x80");
    const char16_t loneHigh[] = {u'a', 0xD800, u'b', 0};
    const char16_t loneLow[] = {0xDC00, 0};
    EXPECT_EQ(ConvertToUtf8(loneHigh), "");
    EXPECT_EQ(ConvertToUtf8(loneLow), "");
    const std::u16string long32768(32768, u'x');
    EXPECT_EQ(ConvertToUtf8(long32768.c_str()).size(), 32767u);
}

TEST(CommandLine, ArgumentsAndTheSwitch)
{
    char program[] = "quenlo";
    char good[] = "--start";
    char bad[] = "\xff\xfe";
    char* argv[] = {program, good, bad, nullptr};
    EXPECT_EQ(ReadCommandLineArguments(3, argv), (std::vector<std::string>{"--start", ""}));
    EXPECT_TRUE(ReadCommandLineArguments(1, argv).empty());

    EXPECT_FALSE(startupCleanupExitCode({}).has_value());
    EXPECT_FALSE(startupCleanupExitCode({"--QUENLO-CLEANUP-STARTUP"}).has_value());
    EXPECT_EQ(startupCleanupExitCode({kCleanupStartupSwitch, "--other"}), 1);
    EXPECT_EQ(startupCleanupExitCode({"x", kCleanupStartupSwitch}), 1);
}

// ---- Linux: real autostart files ----

class AutostartFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home_.isValid());
        const char* old = std::getenv("XDG_CONFIG_HOME");
        if (old)
            savedConfig_ = old;
        hadConfig_ = old != nullptr;
        ::setenv("XDG_CONFIG_HOME", QFile::encodeName(home_.path()).constData(), 1);
        QDir(home_.path()).mkpath(QStringLiteral("autostart"));
    }
    void TearDown() override
    {
        if (hadConfig_)
            ::setenv("XDG_CONFIG_HOME", savedConfig_.c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }
    QString entryPath() const { return home_.filePath(QStringLiteral("autostart/quenlo.desktop")); }
    void writeEntry(const QByteArray& content)
    {
        QFile file(entryPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    static QByteArray ourEntry(const QByteArray& command)
    {
        return "[Desktop Entry]\nType=Application\nName=Quenlo\nExec=" + command + "\nX-GNOME-Autostart-enabled=true\n";
    }

    QTemporaryDir home_;
    std::string savedConfig_;
    bool hadConfig_ = false;
};

TEST_F(AutostartFolder, LinuxRulesKeepForeignAndOtherCaseEntries)
{
    struct Case {
        const char* name;
        QByteArray content;
        bool deleted;
    };
    const std::vector<Case> cases = {
        {"own entry", ourEntry("\"/opt/quenlo/quenlo\""), true},
        {"other letter case is another copy here", ourEntry("\"/opt/Quenlo/quenlo\""), false},
        {"hidden", ourEntry("\"/opt/quenlo/quenlo\"") + "Hidden=true\n", false},
        {"another Exec form", ourEntry("/opt/quenlo/quenlo --tray"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeEntry(c.content);
        const auto registry = platform::openNativeStartupCleanupRegistry();
        const auto tally = CleanStartupEntries(*registry, u"/opt/quenlo/quenlo", StartupPlatform::Linux);
        EXPECT_EQ(tally.failures, 0u);
        EXPECT_EQ(tally.deleted, c.deleted ? 1u : 0u);
        EXPECT_EQ(QFile::exists(entryPath()), !c.deleted);
    }
    // A path with characters the Exec value escapes: its entry, written by the Desktop Entry
    // rules, is this copy's. A percent sign, which no entry of this program holds, counts as a
    // failure and touches nothing.
    writeEntry(ourEntry(R"("/opt/\\$q \\"u\\" \\`e\\` \\\\n/quenlo")"));
    const auto registry = platform::openNativeStartupCleanupRegistry();
    const auto escaped = CleanStartupEntries(*registry, u"/opt/$q \"u\" `e` \\n/quenlo", StartupPlatform::Linux);
    EXPECT_EQ(escaped.failures, 0u);
    EXPECT_EQ(escaped.deleted, 1u);
    EXPECT_FALSE(QFile::exists(entryPath()));
    writeEntry(ourEntry("\"/opt/100%/quenlo\""));
    EXPECT_EQ(CleanStartupEntries(*registry, u"/opt/100%/quenlo", StartupPlatform::Linux).failures, 1u);
    EXPECT_TRUE(QFile::exists(entryPath()));
}

// The commands of the launcher this copy was started through are this copy's too: both go, and
// the entry of another launcher or another form stays.
TEST_F(AutostartFolder, TheLaunchersCommandsAreThisCopysToo)
{
    const std::vector<std::u16string> launcher = {u"\"/src/quenlo/scripts/run\"",
                                                  u"\"/src/quenlo/scripts/run\" --no-dev-services"};
    struct Case {
        const char* name;
        QByteArray content;
        bool deleted;
    };
    const std::vector<Case> cases = {
        {"the executable", ourEntry("\"/opt/quenlo/quenlo\""), true},
        {"the launcher", ourEntry("\"/src/quenlo/scripts/run\""), true},
        {"the launcher without the services", ourEntry("\"/src/quenlo/scripts/run\" --no-dev-services"), true},
        {"another launcher", ourEntry("\"/src/other/scripts/run\""), false},
        {"the launcher with another argument", ourEntry("\"/src/quenlo/scripts/run\" --tray"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeEntry(c.content);
        const auto registry = platform::openNativeStartupCleanupRegistry();
        const auto tally = CleanStartupEntries(*registry, u"/opt/quenlo/quenlo", StartupPlatform::Linux, launcher);
        EXPECT_EQ(tally.failures, 0u);
        EXPECT_EQ(tally.deleted, c.deleted ? 1u : 0u);
        EXPECT_EQ(QFile::exists(entryPath()), !c.deleted);
    }
}

// ---- the real program ----

QString cleanupProgramPath()
{
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../host/quenlo"));
    return QFile::exists(path) ? QFileInfo(path).canonicalFilePath() : QString();
}

int runProgram(const QString& program, const QStringList& arguments, const QString& configHome,
               const QString& launcher = {})
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QUENLO_LAUNCHER"));
    env.remove(QStringLiteral("QUENLO_LAUNCHER_OPTIONS"));
    if (!launcher.isEmpty())
        env.insert(QStringLiteral("QUENLO_LAUNCHER"), launcher);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    if (!process.waitForFinished(30000))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

TEST_F(AutostartFolder, TheProgramsSwitchRunsAloneWithoutADisplay)
{
    const QString program = cleanupProgramPath();
    if (program.isEmpty())
        GTEST_SKIP() << "the quenlo program is not built";
    const QByteArray own = ourEntry("\"" + QFile::encodeName(program) + "\"");

    writeEntry(own);
    EXPECT_EQ(runProgram(program, {QStringLiteral("--quenlo-cleanup-startup"), QStringLiteral("x")}, home_.path()), 1);
    EXPECT_TRUE(QFile::exists(entryPath())) << "an extra argument must touch nothing";

    EXPECT_EQ(runProgram(program, {QStringLiteral("--quenlo-cleanup-startup")}, home_.path()), 0);
    EXPECT_FALSE(QFile::exists(entryPath()));

    const QByteArray foreign = ourEntry("\"/usr/local/bin/other-quenlo\"");
    writeEntry(foreign);
    EXPECT_EQ(runProgram(program, {QStringLiteral("--quenlo-cleanup-startup")}, home_.path()), 0);
    QFile kept(entryPath());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), foreign);
    kept.close();

    // Started through its launcher (as scripts/run starts it), the switch removes the entry that
    // launcher wrote, in either form, and still keeps another launcher's.
    const QString launcher = home_.filePath(QStringLiteral("run"));
    {
        QFile file(launcher);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n");
        file.close();
        ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    const QByteArray quotedLauncher = "\"" + QFile::encodeName(launcher) + "\"";
    // As written now (the login mode) and as an earlier copy wrote it.
    for (const QByteArray& command : {quotedLauncher + " --login-start", quotedLauncher + " --login-start --no-dev-services",
                                      quotedLauncher, quotedLauncher + " --no-dev-services"}) {
        SCOPED_TRACE(command.toStdString());
        writeEntry(ourEntry(command));
        EXPECT_EQ(runProgram(program, {QStringLiteral("--quenlo-cleanup-startup")}, home_.path()), 0);
        EXPECT_TRUE(QFile::exists(entryPath())) << "started bare, the program cannot know the launcher's entry";
        EXPECT_EQ(runProgram(program, {QStringLiteral("--quenlo-cleanup-startup")}, home_.path(), launcher), 0);
        EXPECT_FALSE(QFile::exists(entryPath()));
    }
    writeEntry(foreign);
    EXPECT_EQ(runProgram(program, {QStringLiteral("--quenlo-cleanup-startup")}, home_.path(), launcher), 0);
    EXPECT_TRUE(QFile::exists(entryPath()));

    // A checkout whose path the Exec value escapes: the launcher's entry there goes too.
    const QString folder = home_.filePath(QStringLiteral("a $b \"c\" `d` \\e"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString escapedLauncher = folder + QStringLiteral("/run");
    ASSERT_TRUE(QFile::copy(launcher, escapedLauncher));
    writeEntry(ourEntry("\"" + QFile::encodeName(home_.path()) + R"(/a \\$b \\"c\\" \\`d\\` \\\\e/run" --login-start)"));
    EXPECT_EQ(runProgram(program, {QStringLiteral("--quenlo-cleanup-startup")}, home_.path(), escapedLauncher), 0);
    EXPECT_FALSE(QFile::exists(entryPath())) << "the escaped launcher's entry was not recognised";
}

} // namespace
} // namespace quenlo::host
