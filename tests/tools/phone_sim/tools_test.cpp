// The two development programs run as real processes: the command-line phone against a scripted
// computer, and the test host (pointed at the fake account service, printing input instead of
// injecting it) paired by the simulated phone.
#include "fake_host.h"
#include "phone_sim.h"

#include "core/random_id.h"
#include "fakes/fake_account_service.h"
#include "support/child_program.h"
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

using Child = quenlo::test::ChildProgram;
using quenlo::test::toolPath;

std::string toolsWordAfter(const std::string& line, const std::string& flag)
{
    const auto at = line.find(flag + " ");
    if (at == std::string::npos)
        return {};
    const auto start = at + flag.size() + 1;
    return line.substr(start, line.find(' ', start) - start);
}

// The command-line phone against the fake computer with its token and pairing code, no device
// trust, its identity kept in `identity`, and `extra` arguments.
void startPhone(Child& phone, const QString& program, FakeHost& host, const QString& identity,
                const QStringList& extra = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUENLO_PHONE_SIM_TOKEN"), QStringLiteral("phone-token"));
    phone.process.setProcessEnvironment(env);
    phone.process.start(program, QStringList{QStringLiteral("--port"), QString::number(host.port()),
                                             QStringLiteral("--fingerprint"), QString::fromStdString(host.fingerprint()),
                                             QStringLiteral("--code"), QStringLiteral("123456789"),
                                             QStringLiteral("--no-device-trust"), QStringLiteral("--identity"), identity}
                                     + extra);
}

TEST(PhoneSimTools, CommandLinePhoneSendsWhatItIsTold)
{
    const QString program = toolPath(QStringLiteral("phone_sim/quenlo-phone-sim"));
    if (program.isEmpty())
        GTEST_SKIP() << "quenlo-phone-sim is not built";
    FakeHost host;
    QTemporaryDir dir;
    Child phone;
    startPhone(phone, program, host, dir.path(), {QStringLiteral("--name"), QStringLiteral("Script Phone")});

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

// Names the computer does not know never leave the phone (a key frame with one ends the phone's
// line): a key in the wrong case, a button or a mode that does not exist are refused on the phone
// with the right name and the list, the line stays open, and the right name goes out. The
// computer's heartbeat answers (six a second) are printed only with --show-heartbeats, the screen
// share's signalling lines (several a second, long) only with --show-signals. The command list
// after the welcome names the release and the file commands.
TEST(PhoneSimTools, CommandLinePhoneRefusesNamesTheComputerDoesNotKnowAndKeepsHeartbeatsQuiet)
{
    const QString program = toolPath(QStringLiteral("phone_sim/quenlo-phone-sim"));
    if (program.isEmpty())
        GTEST_SKIP() << "quenlo-phone-sim is not built";
    struct Case {
        const char* option;
        bool heartbeatsShown;
        bool signalsShown;
    };
    for (const Case& c : {Case{nullptr, false, false}, Case{"--show-heartbeats", true, false},
                          Case{"--show-signals", false, true}}) {
        SCOPED_TRACE(c.option ? c.option : "default");
        FakeHost host;
        QTemporaryDir dir;
        Child phone;
        startPhone(phone, program, host, dir.path(),
                   c.option ? QStringList{QString::fromLatin1(c.option)} : QStringList{});
        auto& line = host.connection();
        ASSERT_EQ(line.waitLine(0).value("kind", ""), "hello");
        line.send(welcomeLine(randomId(), randomId()));
        EXPECT_EQ(line.waitLine(1)["payload"], Json({{"mode", "mouse"}}));
        line.send(Json{{"kind", "heartbeat"}, {"active", true}, {"seq", 1}});
        line.send(Json{{"kind", "remote_signal_v1"}, {"v", 1}, {"seq", 2}, {"signal", {{"type", "ice"}}}});
        line.send(Json{{"kind", "activated"}, {"mode", "mouse"}, {"seq", 3}});
        ASSERT_FALSE(phone.waitFor("< {\"kind\":\"activated\"").empty());
        EXPECT_EQ(phone.linesStarting("< {\"kind\":\"heartbeat\"").size(), c.heartbeatsShown ? 1u : 0u);
        EXPECT_EQ(phone.linesStarting("< {\"kind\":\"remote_signal_v1\"").size(), c.signalsShown ? 1u : 0u);
        const auto welcomed = phone.linesStarting("* welcomed; commands:");
        ASSERT_EQ(welcomed.size(), 1u);
        for (const char* command : {"release", "send-file PATH", "receive-files DIR", "decline-files", "cancel-file"})
            EXPECT_NE(welcomed.front().find(command), std::string::npos) << command << " in: " << welcomed.front();

        phone.process.write("tap enter\nclick Left\nactivate mice\ntap Enter\nquit\n");
        EXPECT_EQ(phone.waitExit(), 0);
        std::vector<Json> commands;
        for (std::size_t i = 2; i < 200; ++i) {
            const Json next = line.waitLine(i);
            if (next.is_null())
                break;
            if (next.value("command", "") != "heartbeat")
                commands.push_back(next);
        }
        ASSERT_EQ(commands.size(), 3u) << "only the known names go out, then the release";
        EXPECT_EQ(commands[0]["payload"], Json({{"key", "Enter"}, {"down", true}}));
        EXPECT_EQ(commands[1]["payload"], Json({{"key", "Enter"}, {"down", false}}));
        EXPECT_EQ(commands[2].value("command", ""), "releaseAll");
        const auto refused = phone.linesStarting("* not sent: unknown ");
        ASSERT_EQ(refused.size(), 3u);
        EXPECT_NE(refused[0].find("key \"enter\" (did you mean Enter?)"), std::string::npos) << refused[0];
        EXPECT_NE(refused[0].find(" F12"), std::string::npos) << "the key names are listed";
        EXPECT_NE(refused[1].find("button \"Left\" (did you mean left?)"), std::string::npos) << refused[1];
        EXPECT_NE(refused[2].find("mode \"mice\""), std::string::npos) << refused[2];
        // The line stayed open through the refusals: the release went out at the quit (above), and
        // the exit code is 0 only when the quit, not a closed line, ended the phone. (The phone
        // reports its own graceful close at the quit as "* line closed" too.)
    }
}

// The file commands: confirming file control, offering a file (a refusal and a fault), answering
// the computer's offer into a folder, and the events printed for each.
TEST(PhoneSimTools, CommandLinePhoneOffersAndAnswersFiles)
{
    const QString program = toolPath(QStringLiteral("phone_sim/quenlo-phone-sim"));
    if (program.isEmpty())
        GTEST_SKIP() << "quenlo-phone-sim is not built";
    FakeHost host;
    QTemporaryDir dir;
    QTemporaryDir inbox;
    const QString path = dir.filePath(QStringLiteral("rapor 1.txt"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("merhaba");
    }
    Child phone;
    startPhone(phone, program, host, dir.path(), {QStringLiteral("--announce"), QStringLiteral("--activate"), QString()});

    auto& line = host.connection();
    std::size_t next = 0;
    // The next line of that kind the computer received (heartbeats and announcements skipped);
    // null when none came among the next few hundred.
    auto nextOfKind = [&](const std::string& kind) {
        const std::size_t limit = next + 400;
        for (Json l = line.waitLine(next); !l.is_null() && next < limit; l = line.waitLine(next)) {
            ++next;
            if (l.value("kind", "") == kind)
                return l;
        }
        return Json();
    };
    ASSERT_EQ(nextOfKind("hello").value("code", ""), "123456789");
    const std::string session = randomId();
    const std::string epoch = randomId();
    line.send(welcomeLine(session, randomId(), {}, Json{{"v", 1}, {"session", session}, {"epoch", epoch}}));
    EXPECT_EQ(nextOfKind("file_control_ready"),
              (Json{{"kind", "file_control_ready"}, {"v", 1}, {"session", session}, {"epoch", epoch}}));
    line.send(Json{{"kind", "file_control_ack"}, {"v", 1}, {"session", session}, {"epoch", epoch}});
    EXPECT_FALSE(phone.waitFor("* file-control-ready").empty());

    phone.process.write(("send-file " + path.toStdString() + "\n").c_str());
    const Json offer = nextOfKind("file_offer");
    ASSERT_TRUE(offer.is_object());
    EXPECT_EQ(offer.size(), 7u);
    EXPECT_EQ(offer.value("name", ""), "rapor 1.txt");
    EXPECT_EQ(offer.value("size", 0), 7);
    EXPECT_EQ(offer.value("session", ""), session);
    EXPECT_EQ(offer.value("epoch", ""), epoch);
    EXPECT_TRUE(isRandomId(offer.value("id", "")));
    line.send(Json{{"kind", "file_decision"}, {"v", 1}, {"session", session}, {"epoch", epoch},
                   {"id", offer["id"]}, {"accepted", false}});
    EXPECT_FALSE(phone.waitFor("* file-sent declined name=rapor 1.txt").empty());
    // The computer closes its exchange after every transfer with a cancel for the ended id: the
    // transfer's own line said how it went, so nothing more is printed (it read like an error). A
    // cancel for an id the phone never had comes after it and is printed as the computer's line,
    // so by then the first has been handled.
    const std::string unknownId = randomId();
    line.send(Json{{"kind", "file_cancel"}, {"v", 1}, {"session", session}, {"epoch", epoch}, {"id", offer["id"]}});
    line.send(Json{{"kind", "file_cancel"}, {"v", 1}, {"session", session}, {"epoch", epoch}, {"id", unknownId}});
    EXPECT_FALSE(phone.waitFor("< {\"kind\":\"file_cancel\",\"v\":1,\"session\":\"" + session + "\",\"epoch\":\""
                               + epoch + "\",\"id\":\"" + unknownId + "\"}")
                     .empty());
    EXPECT_TRUE(phone.linesStarting("* file-cancel").empty()) << phone.linesStarting("* file-cancel").front();

    phone.process.write(("file-fault eighth-key\nsend-file " + path.toStdString() + "\n").c_str());
    const Json faulty = nextOfKind("file_offer");
    EXPECT_EQ(faulty.size(), 8u) << faulty.dump();
    EXPECT_NE(faulty.value("id", ""), offer.value("id", ""));
    phone.process.write("cancel-file\nfile-fault no-such-fault\nfile-fault none\n");
    EXPECT_EQ(nextOfKind("file_cancel"), (Json{{"kind", "file_cancel"}, {"v", 1}, {"session", session},
                                               {"epoch", epoch}, {"id", faulty["id"]}}));
    EXPECT_FALSE(phone.waitFor("* file-error unknown_fault").empty());

    // The computer's offer is accepted into the folder with a fresh nonce.
    phone.process.write(("receive-files " + inbox.path().toStdString() + "\n").c_str());
    EXPECT_FALSE(phone.waitFor("* file-receive-into " + inbox.path().toStdString()).empty());
    const std::string id = randomId();
    line.send(Json{{"kind", "file_offer"}, {"v", 1}, {"session", session}, {"epoch", epoch}, {"id", id},
                   {"name", "foto.jpg"}, {"size", 3}});
    const Json decision = nextOfKind("file_decision");
    EXPECT_EQ(decision.size(), 7u);
    EXPECT_EQ(decision.value("id", ""), id);
    EXPECT_EQ(decision.value("accepted", false), true);
    EXPECT_TRUE(isRandomId(decision.value("nonce", "")));
    EXPECT_FALSE(phone.waitFor("* file-answered accepted name=foto.jpg").empty());
    line.send(Json{{"kind", "file_cancel"}, {"v", 1}, {"session", session}, {"epoch", epoch}, {"id", id}});
    EXPECT_FALSE(phone.waitFor("* file-received cancelled name=foto.jpg").empty());

    // A name the folder already holds is refused at the offer, with the computer's own refusal
    // (no nonce, nothing carried), not after every byte has arrived.
    {
        QFile held(QDir(inbox.path()).filePath(QStringLiteral("rapor.pdf")));
        ASSERT_TRUE(held.open(QIODevice::WriteOnly));
        held.write("eski");
    }
    const std::string takenId = randomId();
    line.send(Json{{"kind", "file_offer"}, {"v", 1}, {"session", session}, {"epoch", epoch}, {"id", takenId},
                   {"name", "rapor.pdf"}, {"size", 3000000}});
    EXPECT_EQ(nextOfKind("file_decision"), (Json{{"kind", "file_decision"}, {"v", 1}, {"session", session},
                                                 {"epoch", epoch}, {"id", takenId}, {"accepted", false}}));
    EXPECT_FALSE(phone.waitFor("* file-error file_name_taken name=rapor.pdf").empty());
    EXPECT_FALSE(phone.waitFor("* file-answered declined name=rapor.pdf").empty());

    phone.process.write("quit\n");
    EXPECT_EQ(phone.waitExit(), 0);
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
    options.port = static_cast<quint16>(std::stoi(toolsWordAfter(connect, "--port")));
    options.hostFingerprint = toolsWordAfter(connect, "--fingerprint");
    options.identity = PhoneIdentity::shared(0);
    options.token = accounts.issueIdToken(uid);
    options.uid = uid;
    options.scope = scope;
    PhoneSim phone(options);
    runTask(phone.connect());
    phone.sendHello({.code = toolsWordAfter(connect, "--code")});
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

// What a person would try by hand: two phones paired with remember and account renewal in one run,
// a trust query from both, a restart, an offline hello from both, and one of them revoked. Every
// account fetch after the first must still carry the owner (the second phone's grant, lease and
// remembering all depend on it).
TEST(PhoneSimTools, TestHostRemembersTwoPhonesAcrossARestartAndRevokesOne)
{
    const QString program = toolPath(QStringLiteral("test_host/quenlo-test-host"));
    if (program.isEmpty())
        GTEST_SKIP() << "quenlo-test-host is not built";
    quenlo::test::FakeAccountService accounts;
    const std::string password = "owner-password-123";
    const std::string uid = accounts.addAccount("owner@example.com", password, true);
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const auto settings = accounts.settings();
    env.insert(QStringLiteral("QUENLO_WEB_API_KEY"), QString::fromStdString(settings.webApiKey));
    env.insert(QStringLiteral("QUENLO_ACCOUNT_SERVICE_URL"), QString::fromStdString(settings.accountServiceUrl));
    env.insert(QStringLiteral("QUENLO_TOKEN_SERVICE_URL"), QString::fromStdString(settings.tokenServiceUrl));
    env.insert(QStringLiteral("QUENLO_GOOGLE_PROVIDER_ID"), QString::fromStdString(settings.googleProviderId));
    env.insert(QStringLiteral("QUENLO_CONFIG_FILE"), dir.filePath(QStringLiteral("no-settings.json")));
    env.insert(QStringLiteral("QUENLO_TEST_HOST_PASSWORD"), QString::fromStdString(password));
    auto startHost = [&](Child& host) {
        host.process.setProcessEnvironment(env);
        host.process.start(program, {QStringLiteral("--email"), QStringLiteral("owner@example.com"),
                                     QStringLiteral("--folder"), dir.filePath(QStringLiteral("host")),
                                     QStringLiteral("--record"), QStringLiteral("--auto-approve"),
                                     QStringLiteral("--remember"), QStringLiteral("--port"), QStringLiteral("0"),
                                     QStringLiteral("--discovery-port"), QStringLiteral("off")});
    };
    // The newest "connect" line once there are `count` of them.
    auto connectLine = [](Child& host, std::size_t count) {
        std::string last;
        pumpUntil(
            [&] {
                std::size_t seen = 0;
                for (const auto& line : host.lines)
                    if (line.rfind("connect ", 0) == 0) {
                        ++seen;
                        last = line;
                    }
                return seen >= count || host.process.state() == QProcess::NotRunning;
            },
            std::chrono::seconds(60));
        return last;
    };
    auto linesStarting = [](const Child& host, const std::string& prefix) { return host.linesStarting(prefix); };
    auto makePhone = [&](const std::string& connect, const std::string& scope, int identity, const char* name) {
        PhoneSimOptions options;
        options.port = static_cast<quint16>(std::stoi(toolsWordAfter(connect, "--port")));
        options.hostFingerprint = toolsWordAfter(connect, "--fingerprint");
        options.identity = PhoneIdentity::shared(identity);
        options.name = name;
        options.deviceId = std::string(47, 'a') + static_cast<char>('0' + identity);
        options.token = accounts.issueIdToken(uid);
        options.uid = uid;
        options.scope = scope;
        return std::make_unique<PhoneSim>(options);
    };
    // A beat answered. These phones beat only here, so the host fences one that was silent past
    // its deadline, on the beat itself when the host reads it first; as a phone does, a phone told
    // "suspended" has taken the new epoch and beats again on it.
    auto roundTrip = [](PhoneSim& phone) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto seq = phone.heartbeat();
            const auto answer = runTask(phone.nextMatching([seq](const Json& line) {
                const std::string kind = line.value("kind", std::string());
                return (kind == "heartbeat" && line.value("seq", 0) == seq) || kind == "suspended";
            }));
            if (!answer)
                return false;
            if (answer->value("kind", std::string()) == "heartbeat")
                return true;
        }
        return false;
    };

    std::unique_ptr<PhoneSim> phones[2];
    std::string pins[2];
    {
        Child host;
        startHost(host);
        const std::string first = connectLine(host, 1);
        ASSERT_FALSE(first.empty()) << "the test host printed no connection line";
        const std::string scope = host.waitFor("scope ").substr(6);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            if (i > 0)
                host.process.write("invite\n");
            const std::string connect = connectLine(host, static_cast<std::size_t>(i) + 1);
            phones[i] = makePhone(connect, scope, i, i == 0 ? "Phone One" : "Phone Two");
            runTask(phones[i]->connect());
            phones[i]->sendHello({.code = toolsWordAfter(connect, "--code"), .accountRenewal = true});
            auto welcome = runTask(phones[i]->next("welcome", 30000), std::chrono::seconds(40));
            ASSERT_TRUE(welcome) << phones[i]->lastError();
            EXPECT_TRUE(welcome->contains("accountRenewalEpoch")) << "an account lease for every phone";
            ASSERT_TRUE(pumpUntil([&] { return linesStarting(host, "remembered ").size() > static_cast<std::size_t>(i); },
                                  std::chrono::seconds(30)));
            pins[i] = linesStarting(host, "remembered ").back().substr(11);
        }
        EXPECT_NE(pins[0], pins[1]);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            phones[i]->sendTrustQuery();
            const auto state = runTask(phones[i]->next("device_trust_state", 15000), std::chrono::seconds(20));
            ASSERT_TRUE(state);
            EXPECT_TRUE((*state)["grant"].is_object()) << "the grant just stored: " << state->dump();
            EXPECT_TRUE(roundTrip(*phones[i]));
        }
        host.process.write("trusted\n");
        EXPECT_FALSE(host.waitFor("trusted end").empty());
        EXPECT_EQ(linesStarting(host, "trusted " + pins[0]).size(), 1u);
        EXPECT_EQ(linesStarting(host, "trusted " + pins[1]).size(), 1u);
        for (const auto& line : linesStarting(host, "trusted "))
            EXPECT_TRUE(line == "trusted end" || line.ends_with(" usable")) << line;
        host.process.write("quit\n");
        EXPECT_EQ(host.waitExit(), 0);
    }

    Child host;
    startHost(host);
    const std::string connect = connectLine(host, 1);
    ASSERT_FALSE(connect.empty());
    const std::string scope = host.waitFor("scope ").substr(6);
    auto offlineWelcome = [&](int i) {
        phones[i] = makePhone(connect, scope, i, i == 0 ? "Phone One" : "Phone Two");
        runTask(phones[i]->connect());
        phones[i]->sendOfflineHello({});
        return runTask(phones[i]->next("welcome", 15000), std::chrono::seconds(20));
    };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(offlineWelcome(i)) << phones[i]->lastError();
        EXPECT_TRUE(roundTrip(*phones[i]));
    }

    host.process.write(("revoke " + pins[0].substr(0, 12) + "\n").c_str());
    EXPECT_EQ(host.waitFor("revoked "), "revoked " + pins[0]);
    EXPECT_TRUE(runTask(phones[0]->waitClosed(10000), std::chrono::seconds(15)));
    EXPECT_FALSE(offlineWelcome(0)) << "a revoked phone has no offline hello";
    // A revocation ends every offline lease of the account that began before it, so the other
    // phone's line ends too; its own grant still stands and it comes straight back.
    EXPECT_TRUE(runTask(phones[1]->waitClosed(15000), std::chrono::seconds(20)));
    ASSERT_TRUE(offlineWelcome(1)) << phones[1]->lastError();
    EXPECT_TRUE(roundTrip(*phones[1]));
    host.process.write("trusted\n");
    EXPECT_FALSE(host.waitFor("trusted end").empty());
    const auto listed = linesStarting(host, "trusted " + pins[0]);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed.front().ends_with(" revoked"));
    host.process.write("quit\n");
    EXPECT_EQ(host.waitExit(), 0);
}

} // namespace
} // namespace quenlo::phonesim::test
