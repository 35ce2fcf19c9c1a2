// The two development programs run as real processes: the command-line phone against a scripted
// computer, and the test host (pointed at the fake account service, printing input instead of
// injecting it) paired by the simulated phone.
#include "fake_host.h"
#include "phone_sim.h"

#include "core/random_id.h"
#include "fakes/fake_account_service.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quenlo::phonesim::test {
namespace {

using quenlo::test::pumpUntil;
using quenlo::test::runTask;

// A program of the build tree next to this test program's folder, or empty when not built.
QString toolPath(const QString& relative)
{
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../tools/") + relative);
    return QFile::exists(path) ? QDir::cleanPath(path) : QString();
}

// Collects a child's standard output line by line.
struct Child {
    QProcess process;
    std::vector<std::string> lines;
    QByteArray partial;

    Child()
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this]() {
            partial += process.readAllStandardOutput();
            for (qsizetype at = partial.indexOf('\n'); at >= 0; at = partial.indexOf('\n')) {
                lines.push_back(partial.left(at).toStdString());
                partial.remove(0, at + 1);
            }
        });
    }
    ~Child()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // The first line starting with the prefix, waiting for it; empty when none came.
    std::string waitFor(const std::string& prefix, int millis = 30000)
    {
        std::string found;
        pumpUntil(
            [&] {
                for (const auto& line : lines) {
                    if (line.rfind(prefix, 0) == 0) {
                        found = line;
                        return true;
                    }
                }
                return process.state() == QProcess::NotRunning;
            },
            std::chrono::milliseconds(millis));
        return found;
    }
    int waitExit()
    {
        pumpUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
        return process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit
                   ? process.exitCode()
                   : -1;
    }
};

std::string wordAfter(const std::string& line, const std::string& flag)
{
    const auto at = line.find(flag + " ");
    if (at == std::string::npos)
        return {};
    const auto start = at + flag.size() + 1;
    return line.substr(start, line.find(' ', start) - start);
}

TEST(PhoneSimTools, CommandLinePhoneSendsWhatItIsTold)
{
    const QString program = toolPath(QStringLiteral("phone_sim/quenlo-phone-sim"));
    if (program.isEmpty())
        GTEST_SKIP() << "quenlo-phone-sim is not built";
    FakeHost host;
    QTemporaryDir dir;
    Child phone;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUENLO_PHONE_SIM_TOKEN"), QStringLiteral("phone-token"));
    phone.process.setProcessEnvironment(env);
    phone.process.start(program, {QStringLiteral("--port"), QString::number(host.port()), QStringLiteral("--fingerprint"),
                                  QString::fromStdString(host.fingerprint()), QStringLiteral("--code"),
                                  QStringLiteral("123456789"), QStringLiteral("--no-device-trust"),
                                  QStringLiteral("--identity"), dir.path(), QStringLiteral("--name"),
                                  QStringLiteral("Script Phone")});

    auto& line = host.connection();
    const Json hello = line.waitLine(0);
    EXPECT_EQ(hello.value("kind", ""), "hello");
    EXPECT_EQ(hello.value("code", ""), "123456789");
    EXPECT_EQ(hello.value("token", ""), "phone-token");
    EXPECT_EQ(hello.value("name", ""), "Script Phone");
    EXPECT_FALSE(hello.contains("deviceTrust"));
    const std::string session = randomId();
    line.send(welcomeLine(session, randomId()));
    EXPECT_EQ(line.waitLine(1)["payload"], Json({{"mode", "mouse"}}));

    phone.process.write("move 5 -3\ntext merhaba dünya\ntap Enter\nquit\n");
    std::vector<Json> commands;
    for (std::size_t i = 2; commands.size() < 5 && i < 200; ++i) {
        const Json next = line.waitLine(i);
        if (next.is_null())
            break;
        if (next.value("command", "") != "heartbeat")
            commands.push_back(next);
    }
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands[0]["payload"], Json({{"dx", 5.0}, {"dy", -3.0}}));
    EXPECT_EQ(commands[1]["payload"], Json({{"text", "merhaba dünya"}}));
    EXPECT_EQ(commands[2]["payload"], Json({{"key", "Enter"}, {"down", true}}));
    EXPECT_EQ(commands[3]["payload"], Json({{"key", "Enter"}, {"down", false}}));
    EXPECT_EQ(commands[4].value("command", ""), "releaseAll");
    EXPECT_EQ(phone.waitExit(), 0);
    EXPECT_TRUE(line.waitEnded());
    // The phone keeps its identity and device id for the next run.
    EXPECT_TRUE(QFile::exists(QDir(dir.path()).filePath(QStringLiteral("phone-key.pem"))));
    EXPECT_TRUE(QFile::exists(QDir(dir.path()).filePath(QStringLiteral("device-id"))));
}

TEST(PhoneSimTools, TestHostPairsASimulatedPhoneAndPrintsItsInput)
{
    const QString program = toolPath(QStringLiteral("test_host/quenlo-test-host"));
    if (program.isEmpty())
        GTEST_SKIP() << "quenlo-test-host is not built";
    quenlo::test::FakeAccountService accounts;
    const std::string password = "owner-password-123";
    const std::string uid = accounts.addAccount("owner@example.com", password, true);
    QTemporaryDir dir;

    Child host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const auto settings = accounts.settings();
    env.insert(QStringLiteral("QUENLO_WEB_API_KEY"), QString::fromStdString(settings.webApiKey));
    env.insert(QStringLiteral("QUENLO_ACCOUNT_SERVICE_URL"), QString::fromStdString(settings.accountServiceUrl));
    env.insert(QStringLiteral("QUENLO_TOKEN_SERVICE_URL"), QString::fromStdString(settings.tokenServiceUrl));
    env.insert(QStringLiteral("QUENLO_GOOGLE_PROVIDER_ID"), QString::fromStdString(settings.googleProviderId));
    env.insert(QStringLiteral("QUENLO_CONFIG_FILE"), dir.filePath(QStringLiteral("no-settings.json")));
    env.insert(QStringLiteral("QUENLO_TEST_HOST_PASSWORD"), QString::fromStdString(password));
    host.process.setProcessEnvironment(env);
    host.process.start(program, {QStringLiteral("--email"), QStringLiteral("owner@example.com"), QStringLiteral("--folder"),
                                 dir.filePath(QStringLiteral("host")), QStringLiteral("--record"),
                                 QStringLiteral("--auto-approve"), QStringLiteral("--remember"), QStringLiteral("--port"),
                                 QStringLiteral("0"), QStringLiteral("--discovery-port"), QStringLiteral("off"),
                                 QStringLiteral("--name"), QStringLiteral("Script PC")});

    const std::string connect = host.waitFor("connect ", 60000);
    ASSERT_FALSE(connect.empty()) << "the test host printed no connection line";
    EXPECT_EQ(host.waitFor("owner "), "owner " + uid);
    const std::string scope = host.waitFor("scope ").substr(6);

    PhoneSimOptions options;
    options.port = static_cast<quint16>(std::stoi(wordAfter(connect, "--port")));
    options.hostFingerprint = wordAfter(connect, "--fingerprint");
    options.identity = PhoneIdentity::shared(0);
    options.token = accounts.issueIdToken(uid);
    options.uid = uid;
    options.scope = scope;
    PhoneSim phone(options);
    runTask(phone.connect());
    phone.sendHello({.code = wordAfter(connect, "--code")});
    auto welcome = runTask(phone.next("welcome", 30000), std::chrono::seconds(40));
    ASSERT_TRUE(welcome) << phone.lastError();
    EXPECT_EQ(welcome->value("hostName", ""), "Script PC");
    EXPECT_EQ(phone.hostProofValid(), std::optional<bool>(true));
    phone.activate("mouse");
    ASSERT_TRUE(runTask(phone.next("activated")));
    phone.mouseDelta(3, 4);

    EXPECT_FALSE(host.waitFor("approve? Sim Phone <owner@example.com> " + phone.phrase()).empty());
    EXPECT_FALSE(host.waitFor("remembered").empty());
    EXPECT_FALSE(host.waitFor("event paired").empty());
    EXPECT_FALSE(host.waitFor("input mouseDelta {\"dx\":3.0,\"dy\":4.0}").empty());

    host.process.write("quit\n");
    EXPECT_EQ(host.waitExit(), 0);
    EXPECT_FALSE(host.waitFor("stopped ok").empty());
    EXPECT_TRUE(runTask(phone.waitClosed()));
}

} // namespace
} // namespace quenlo::phonesim::test
