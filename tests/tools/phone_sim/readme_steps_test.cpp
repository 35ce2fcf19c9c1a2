// README.md's "Trying it on one machine" phone step, word for word: the command of its code block
// run by a shell (the placeholders filled in, the build folder this one) against the local
// development services, the password typed when the phone asks for it, a computer paired with it,
// and the commands the README says to type. Each
// must reach the computer, and the phone's line must stay open until "quit". Then the same road
// for the account statistics: what the phone did shows in the account's usage as the computer's
// statistics page reads it.
#include "account_store.h"
#include "dev_service_set.h"

#include "cloud/usage_stats.h"

#include "support/child_program.h"
#include "support/run_task.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quenlo::phonesim::test {
namespace {

using quenlo::test::pumpUntil;
using quenlo::test::runTask;
using Child = quenlo::test::ChildProgram;
using quenlo::test::toolPath;

constexpr const char* kPassword = "readme-password-123";

// A new user: an empty home where the development services keep their data as the README says,
// one account, and the user's environment without the project's own settings or XDG folders.
struct NewUser {
    QTemporaryDir home;
    devsvc::DevServiceSet services{home.filePath(QStringLiteral(".local/share/quenlo/dev-services")),
                                   [](const std::string&) {}};
    QProcessEnvironment env;

    NewUser() : env(QProcessEnvironment::systemEnvironment())
    {
        services.accounts().addAccount("you@example.com", kPassword, true);
        for (const QString& name : env.keys())
            if (name.startsWith(QStringLiteral("QUENLO_")))
                env.remove(name);
        env.insert(QStringLiteral("HOME"), home.path());
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    }

    // The computer: the session host on the same services, approving by itself, printing input.
    // Its connection line ("connect --port … --fingerprint … --code …"), empty when none came.
    std::string startComputer(Child& host, const QString& program)
    {
        QProcessEnvironment hostEnv = env;
        hostEnv.insert(QStringLiteral("QUENLO_CONFIG_FILE"), services.settingsFile());
        hostEnv.insert(QStringLiteral("QUENLO_TEST_HOST_PASSWORD"), QString::fromLatin1(kPassword));
        host.process.setProcessEnvironment(hostEnv);
        host.process.start(program, {QStringLiteral("--email"), QStringLiteral("you@example.com"), QStringLiteral("--folder"),
                                     home.filePath(QStringLiteral("host")), QStringLiteral("--record"),
                                     QStringLiteral("--auto-approve"), QStringLiteral("--port"), QStringLiteral("0"),
                                     QStringLiteral("--discovery-port"), QStringLiteral("off")});
        return host.waitFor("connect ", 60000);
    }
};

struct ReadmeSteps {
    QString command;           // the phone's shell command, lines joined
    QStringList typed;         // the commands the README says to type, in its order
};

// The step that starts the phone: the indented block after "second terminal" and the backticked
// commands of the paragraph under it, in its order, up to its pointer to the phone's notes.
ReadmeSteps readmeSteps()
{
    QFile file(QStringLiteral(QUENLO_TEST_README));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    const qsizetype step = text.indexOf(QStringLiteral("second terminal"));
    if (step < 0)
        return {};
    ReadmeSteps steps;
    const QStringList lines = text.mid(step).split('\n');
    qsizetype i = 0;
    while (i < lines.size() && !lines[i].startsWith(QStringLiteral("       ")))
        ++i;
    for (; i < lines.size() && lines[i].startsWith(QStringLiteral("       ")); ++i) {
        QString line = lines[i].trimmed();
        if (line.endsWith('\\'))
            line.chop(1);
        steps.command += line + ' ';
    }
    while (i < lines.size() && lines[i].trimmed().isEmpty())
        ++i;
    QString sentence;
    for (; i < lines.size() && !lines[i].trimmed().isEmpty(); ++i)
        sentence += lines[i] + ' ';
    sentence = sentence.left(sentence.indexOf(QStringLiteral("(see")));
    static const QRegularExpression code(QStringLiteral("`([^`]+)`"));
    for (auto it = code.globalMatch(sentence); it.hasNext();)
        steps.typed << it.next().captured(1);
    return steps;
}

std::string wordAfter(const std::string& line, const std::string& flag)
{
    const auto at = line.find(flag + " ");
    if (at == std::string::npos)
        return {};
    const auto start = at + flag.size() + 1;
    return line.substr(start, line.find(' ', start) - start);
}

// What a child printed from its `from`th line on, one line a line.
std::string printedSince(const Child& child, std::size_t from)
{
    std::string out;
    for (std::size_t i = from; i < child.lines.size(); ++i)
        out += child.lines[i] + '\n';
    return out;
}

TEST(ReadmeSteps, ThePhoneStepsOfTheReadmeReachTheComputer)
{
    const QString phoneProgram = toolPath(QStringLiteral("phone_sim/quenlo-phone-sim"));
    const QString hostProgram = toolPath(QStringLiteral("test_host/quenlo-test-host"));
    if (phoneProgram.isEmpty() || hostProgram.isEmpty())
        GTEST_SKIP() << "quenlo-phone-sim or quenlo-test-host is not built";
    const ReadmeSteps steps = readmeSteps();
    ASSERT_TRUE(steps.command.contains(QStringLiteral("quenlo-phone-sim"))) << "no phone command in README.md";
    ASSERT_FALSE(steps.typed.isEmpty()) << "no commands to type in README.md";

    NewUser user;
    Child host;
    const std::string connect = user.startComputer(host, hostProgram);
    ASSERT_FALSE(connect.empty()) << "the computer printed no connection line";

    // The password is typed when the phone asks for it, never put on the command line (where the
    // shell's history keeps it).
    EXPECT_FALSE(steps.command.contains(QStringLiteral("PASSWORD"))) << steps.command.toStdString();
    // The README's command with its placeholders filled in and this build's phone.
    QString command = steps.command;
    command.replace(QStringLiteral("PORT"), QString::fromStdString(wordAfter(connect, "--port")));
    command.replace(QStringLiteral("FINGERPRINT"), QString::fromStdString(wordAfter(connect, "--fingerprint")));
    command.replace(QStringLiteral("CODE"), QString::fromStdString(wordAfter(connect, "--code")));
    command.replace(QStringLiteral("build/release/tools/phone_sim/quenlo-phone-sim"), phoneProgram);
    ASSERT_TRUE(command.contains(phoneProgram)) << "the README's phone is not where the build puts it";
    // In a terminal, as the README's reader runs it (script(1) gives the command one; the phone
    // asks for the password only on a terminal).
    Child phone;
    phone.process.setProcessEnvironment(user.env);
    phone.process.start(QStringLiteral("script"), {QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("-e"),
                                                   QStringLiteral("-c"), command, QStringLiteral("/dev/null")});
    ASSERT_TRUE(phone.process.waitForStarted(30000));
    // Typed when the phone asks for it (what is typed before is dropped with the echo turned off).
    ASSERT_TRUE(quenlo::test::pumpUntil([&] { return phone.partial.contains("Password for"); }, std::chrono::seconds(60)))
        << "the phone did not ask for the password";
    phone.process.write(QByteArray(kPassword) + '\n');
    ASSERT_FALSE(host.waitFor("event paired", 120000).empty()) << "the README's phone did not pair";

    for (const QString& typed : steps.typed) {
        SCOPED_TRACE(typed.toStdString());
        const std::size_t before = host.lines.size();
        phone.process.write((typed + '\n').toUtf8());
        const QString verb = typed.section(' ', 0, 0);
        if (verb == QStringLiteral("quit"))
            break;
        // Each command shows on the computer as what it is, and the line stays open.
        const std::string expected = verb == QStringLiteral("move")   ? "input mouseDelta"
                                     : verb == QStringLiteral("text") ? "input text {\"text\":\"" + typed.section(' ', 1).toStdString() + "\"}"
                                     : verb == QStringLiteral("tap")  ? "input key {\"key\":\"" + typed.section(' ', 1).toStdString() + "\",\"down\":true}"
                                                                      : "phone ";
        EXPECT_FALSE(host.waitForAfter(before, expected, 20000).empty()) << "the computer did not get it; it printed:\n"
                                                                          << printedSince(host, before);
        EXPECT_EQ(phone.process.state(), QProcess::Running) << "the phone's line closed";
    }
    EXPECT_EQ(steps.typed.last(), QStringLiteral("quit"));
    EXPECT_EQ(phone.waitExit(), 0);
    host.process.write("quit\n");
    EXPECT_EQ(host.waitExit(), 0);
}

// A phone signed in to the account publishes its use, as a phone does, and the computer's read of
// the account's statistics (the statistics page's "Hesap özetini yenile") finds it: clicks by
// button, key presses (a held key once), today's day. Before, the simulator published nothing and
// the page showed 0 however long the phone was used.
TEST(ReadmeSteps, ThePhonesUseShowsInTheAccountStatistics)
{
    const QString phoneProgram = toolPath(QStringLiteral("phone_sim/quenlo-phone-sim"));
    const QString hostProgram = toolPath(QStringLiteral("test_host/quenlo-test-host"));
    if (phoneProgram.isEmpty() || hostProgram.isEmpty())
        GTEST_SKIP() << "quenlo-phone-sim or quenlo-test-host is not built";
    NewUser user;
    Child host;
    const std::string connect = user.startComputer(host, hostProgram);
    ASSERT_FALSE(connect.empty()) << "the computer printed no connection line";

    Child phone;
    QProcessEnvironment phoneEnv = user.env;
    phoneEnv.insert(QStringLiteral("QUENLO_CONFIG_FILE"), user.services.settingsFile());
    phoneEnv.insert(QStringLiteral("QUENLO_PHONE_SIM_PASSWORD"), QString::fromLatin1(kPassword));
    phone.process.setProcessEnvironment(phoneEnv);
    phone.process.start(phoneProgram,
                        {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                         QString::fromStdString(wordAfter(connect, "--port")), QStringLiteral("--fingerprint"),
                         QString::fromStdString(wordAfter(connect, "--fingerprint")), QStringLiteral("--code"),
                         QString::fromStdString(wordAfter(connect, "--code")), QStringLiteral("--email"),
                         QStringLiteral("you@example.com"), QStringLiteral("--identity"),
                         user.home.filePath(QStringLiteral("phone"))});
    ASSERT_FALSE(phone.waitFor("< {\"kind\":\"activated\",\"mode\":\"mouse\"", 120000).empty())
        << "the phone got no mouse";
    phone.process.write("click left\nclick right\nclick left\nactivate keyboard\n");
    ASSERT_FALSE(phone.waitFor("< {\"kind\":\"activated\",\"mode\":\"keyboard\"", 20000).empty())
        << "the phone got no keyboard";
    // A held key counts once; the name in the wrong case is not sent and not counted.
    phone.process.write("tap Enter\nkey A down\nkey A down\nkey A up\ntap enter\nquit\n");
    EXPECT_EQ(phone.waitExit(), 0);
    EXPECT_FALSE(phone.linesStarting("* usage-published mouse=3 keyboard=2 ").empty())
        << "the phone did not publish its use";
    host.process.write("quit\n");
    EXPECT_EQ(host.waitExit(), 0);

    // The computer's side: the account's statistics as the statistics page reads them.
    const auto store = signedInStore(user.services.settingsFile(), "you@example.com", kPassword);
    ASSERT_TRUE(store);
    const cloud::CloudUsageResult result = runTask(cloud::readCloudUsage(*store));
    EXPECT_EQ(result.devices, 1);
    EXPECT_EQ(result.stats.mouse, 3);
    EXPECT_EQ(result.stats.keyboard, 2);
    EXPECT_EQ(result.stats.buttons["left"], 2);
    EXPECT_EQ(result.stats.buttons["right"], 1);
    const QDate today = QDate::currentDate();
    const cloud::UsageCounts day =
        result.stats.period(cloud::UsagePeriod::today, cloud::UsageDate{today.year(), today.month(), today.day()});
    EXPECT_EQ(day.mouse, 3);
    EXPECT_EQ(day.keyboard, 2);
    store->close();
}

} // namespace
} // namespace quenlo::phonesim::test
