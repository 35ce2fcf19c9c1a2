// The test host's screen-share commands, run as a real process: a simulated phone pairs over TLS,
// announces its screen-share signalling and answers the host's offer with a receiving webrtcbin,
// speaking the media signalling through its own binding on its line, while the test types the
// desktop user's commands on the host's standard input and reads its "* share-…" lines.
#include "chromium_runner.h"
#include "phone_sim.h"

#include "core/json.h"
#include "core/random_id.h"
#include "fakes/fake_account_service.h"
#include "remote/remote_signaling.h"
#include "remote/webrtc_receiver.h"
#include "support/child_program.h"
#include "support/run_task.h"
#include "support/x_client_window.h"
#include "support/xvfb.h"

#include <QCoreApplication>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace quenlo::phonesim::test {
namespace {

using namespace std::chrono_literals;
using quenlo::test::pumpUntil;
using quenlo::test::runTask;
using quenlo::test::toolPath;
using quenlo::test::loopbackNamespaceScript;
using Child = quenlo::test::ChildProgram;

std::string shareWordAfter(const std::string& line, const std::string& flag)
{
    const auto at = line.find(flag + " ");
    if (at == std::string::npos)
        return {};
    const auto start = at + flag.size() + 1;
    return line.substr(start, line.find(' ', start) - start);
}

std::int64_t stopwatch()
{
    return systemClock().nowMicros();
}

// The media side of the phone on its real line: after "remote_signal_grant" its own binding
// reassembles the computer's fragment lines and cuts its own; a receiving webrtcbin answers each
// offer, decodes the video and backs each frame probe with its decoded-frame count.
class MediaPhone {
public:
    explicit MediaPhone(PhoneSim& phone) : phone_(phone)
    {
        QObject::connect(&phone_, &PhoneSim::lineReceived, &context_, [this](std::size_t index) {
            onLine(phone_.received().at(index).json);
        });
    }

    void input(std::int64_t sequence, const std::string& command, Json payload)
    {
        Json message = Json::object();
        message["type"] = "remote_input";
        message["epoch"] = binding_->epoch();
        message["source"] = source;
        message["revision"] = 1;
        message["token"] = token;
        message["sequence"] = sequence;
        message["command"] = command;
        message["payload"] = std::move(payload);
        send(message);
    }

    // A media message on the phone's line that no share asked for, cut by a binding of its own.
    void sendUnasked(const Json& message, const std::string& epoch)
    {
        remote::RemoteSignaling own(epoch, stopwatch, phone_.sessionId());
        for (const Json& line : own.encode(message))
            phone_.sendJson(line);
    }

    int count(const std::string& type) const
    {
        const auto it = received.find(type);
        return it == received.end() ? 0 : it->second;
    }
    int decoded() const { return receiver ? receiver->framesDecoded() : 0; }

    // Off: the phone never answers an offer.
    bool answerOffers = true;
    std::unique_ptr<quenlo::test::WebRtcReceiver> receiver;
    int grants = 0;
    int revokedSignals = 0;
    int brokenLines = 0;
    std::map<std::string, int> received;
    std::string source;
    std::string token;
    std::int64_t generation = 0;
    std::map<std::int64_t, bool> inputResults;
    std::vector<std::int64_t> revokedGenerations;

private:
    void onLine(const Json& line)
    {
        const std::string kind = line.is_object() ? line.value("kind", std::string()) : std::string();
        if (kind == "remote_signal_grant") {
            ++grants;
            binding_ = std::make_unique<remote::RemoteSignaling>(line.at("epoch").get<std::string>(), stopwatch,
                                                                 line.at("session").get<std::string>());
            receiver = std::make_unique<quenlo::test::WebRtcReceiver>();
            receiver->onCandidate = [this](const std::string& candidate, int mline) {
                Json message = Json::object();
                message["type"] = "ice";
                message["candidate"] = candidate;
                message["sdpMid"] = nullptr;
                message["sdpMLineIndex"] = mline;
                send(message);
            };
            lastReceipt_ = 0;
        } else if (kind == "remote_signal_revoked") {
            ++revokedSignals;
        } else if (kind == remote::kRemoteSignalKind && binding_) {
            std::optional<Json> whole;
            try {
                whole = binding_->accept(line);
            } catch (...) {
                ++brokenLines;
            }
            if (whole)
                handle(*whole);
        }
    }

    void send(const Json& message)
    {
        if (!binding_)
            return;
        for (const Json& line : binding_->encode(message))
            phone_.sendJson(line);
    }

    void handle(const Json& message)
    {
        const auto type = message.at("type").get<std::string>();
        ++received[type];
        if (type == "offer" && answerOffers) {
            auto task = answer(message.at("sdp").get<std::string>());
            (void)task;
        } else if (type == "ice") {
            const auto& index = message.at("sdpMLineIndex");
            receiver->addCandidate(message.at("candidate").get<std::string>(), index.is_null() ? 0 : index.get<int>());
        } else if (type == "frame_probe") {
            const std::int64_t decoded = receiver->framesDecoded();
            if (decoded <= lastReceipt_)
                return;
            lastReceipt_ = decoded;
            Json receipt = Json::object();
            receipt["type"] = "frame_receipt";
            receipt["nonce"] = message.at("nonce");
            receipt["decodedCount"] = decoded;
            send(receipt);
        } else if (type == "screen_info") {
            source = message.at("source").get<std::string>();
        } else if (type == "control_grant") {
            token = message.at("token").get<std::string>();
            generation = message.at("generation").get<std::int64_t>();
        } else if (type == "control_revoke") {
            revokedGenerations.push_back(message.at("generation").get<std::int64_t>());
        } else if (type == "input_result") {
            inputResults[message.at("sequence").get<std::int64_t>()] = message.at("accepted").get<bool>();
        }
    }

    QCoro::Task<void> answer(std::string offer)
    {
        quenlo::test::WebRtcReceiver* answering = receiver.get();
        auto task = answering->answer(std::move(offer));
        std::string sdp = co_await std::move(task);
        if (receiver.get() != answering || sdp.empty())
            co_return;
        Json message = Json::object();
        message["type"] = "answer";
        message["sdp"] = sdp;
        send(message);
    }

    PhoneSim& phone_;
    std::unique_ptr<remote::RemoteSignaling> binding_;
    std::int64_t lastReceipt_ = 0;
    QObject context_;
};

// The test host signed in to the fake account service, approving every phone itself, its input
// printed (the phone's line input) while the share's remote control reaches the X display.
class TestHostShare : public ::testing::Test {
protected:
    void SetUp() override
    {
        program_ = toolPath(QStringLiteral("test_host/quenlo-test-host"));
        if (program_.isEmpty())
            GTEST_SKIP() << "quenlo-test-host is not built";
        uid_ = accounts_.addAccount("owner@example.com", "owner-password-123", true);
    }

    // Starts the host; `display` empty runs it without an X display.
    void startHost(std::optional<std::string> display)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const auto settings = accounts_.settings();
        env.insert(QStringLiteral("QUENLO_WEB_API_KEY"), QString::fromStdString(settings.webApiKey));
        env.insert(QStringLiteral("QUENLO_ACCOUNT_SERVICE_URL"), QString::fromStdString(settings.accountServiceUrl));
        env.insert(QStringLiteral("QUENLO_TOKEN_SERVICE_URL"), QString::fromStdString(settings.tokenServiceUrl));
        env.insert(QStringLiteral("QUENLO_GOOGLE_PROVIDER_ID"), QString::fromStdString(settings.googleProviderId));
        env.insert(QStringLiteral("QUENLO_CONFIG_FILE"), dir_.filePath(QStringLiteral("no-settings.json")));
        env.insert(QStringLiteral("QUENLO_TEST_HOST_PASSWORD"), QStringLiteral("owner-password-123"));
        env.insert(QStringLiteral("QUENLO_WEBRTC_ICE_ADDRESSES"), QStringLiteral("127.0.0.1"));
        if (display)
            env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(*display));
        else
            env.remove(QStringLiteral("DISPLAY"));
        host.process.setProcessEnvironment(env);
        host.process.start(program_, {QStringLiteral("--email"), QStringLiteral("owner@example.com"),
                                      QStringLiteral("--folder"), dir_.filePath(QStringLiteral("host")),
                                      QStringLiteral("--record"), QStringLiteral("--auto-approve"),
                                      QStringLiteral("--port"), QStringLiteral("0"),
                                      QStringLiteral("--discovery-port"), QStringLiteral("off")});
    }

    // A phone of the owner paired over TLS, heartbeating; with `announce` it also offers its
    // screen-share signalling.
    std::unique_ptr<PhoneSim> pairPhone(bool announce)
    {
        const std::string connect = host.waitFor("connect ", 60000);
        EXPECT_FALSE(connect.empty()) << "the test host printed no connection line";
        if (connect.empty())
            return nullptr;
        PhoneSimOptions options;
        options.port = static_cast<quint16>(std::stoi(shareWordAfter(connect, "--port")));
        options.hostFingerprint = shareWordAfter(connect, "--fingerprint");
        options.identity = PhoneIdentity::shared(0);
        options.token = accounts_.issueIdToken(uid_);
        options.uid = uid_;
        options.scope = host.waitFor("scope ").substr(6);
        auto phone = std::make_unique<PhoneSim>(options);
        runTask(phone->connect());
        phone->sendHello({.code = shareWordAfter(connect, "--code")});
        auto welcome = runTask(phone->next("welcome", 30000), 40s);
        EXPECT_TRUE(welcome) << phone->lastError();
        if (!welcome)
            return nullptr;
        phone->startHeartbeats();
        if (announce)
            phone->announceRemoteSignals();
        return phone;
    }

    // Types a command; the lines it printed are those after `mark()`.
    std::size_t type(const std::string& command)
    {
        const std::size_t mark = host.lines.size();
        host.process.write((command + "\n").c_str());
        return mark;
    }
    std::string after(std::size_t mark, const std::string& prefix, int millis = 10000)
    {
        return host.waitForAfter(mark, prefix, millis);
    }

    void quit()
    {
        host.process.write("quit\n");
        EXPECT_EQ(host.waitExit(), 0);
        EXPECT_FALSE(host.waitFor("stopped ok").empty());
    }

    quenlo::test::FakeAccountService accounts_;
    std::string uid_;
    QTemporaryDir dir_;
    QString program_;
    Child host;
};

TEST_F(TestHostShare, CommandsAreCheckedAndRefusedWithAClearLine)
{
    // No display: the host runs on without its capture service and says so.
    startHost(std::nullopt);
    auto phone = pairPhone(false);
    ASSERT_TRUE(phone);
    const std::string session = phone->sessionId();
    EXPECT_EQ(host.waitFor("* share-capture ").rfind("* share-capture off ", 0), 0u);

    struct Case {
        std::string command;
        std::string answer;
    };
    const Case cases[] = {
        {"share", "share: usage: share SESSION [SCREEN [economy|balanced|detail]]"},
        {"grant", "grant: usage: grant SESSION"},
        {"stop " + session + " extra", "stop: usage: stop SESSION"},
        {"share 0123zz", "share: no phone with session 0123zz"},
        {"grant 0123zz", "grant: no phone with session 0123zz"},
        {"stop 0123zz", "stop: no phone with session 0123zz"},
        // Not a phone session: the remembered phones' revoke answers.
        {"revoke 0123zz", "revoke: no remembered phone with that pin"},
        {"share " + session.substr(0, 8) + " 1 ultra", "share: unknown quality ultra (economy, balanced or detail)"},
        // The phone never announced its screen-share signalling.
        {"share " + session, "share: the phone has not announced screen-share signalling (remote_signal_ready)"},
        {"grant " + session, "grant: no share for that phone"},
        {"revoke " + session.substr(0, 10), "revoke: no share for that phone"},
        {"stop " + session, "stop: no share for that phone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const std::size_t mark = type(c.command);
        const std::string answer = after(mark, c.answer.substr(0, c.answer.find(':') + 1));
        EXPECT_EQ(answer, c.answer);
    }

    // Announced now, but without the capture service no share can be made.
    phone->announceRemoteSignals();
    // Lines of one phone are handled in order: once a later heartbeat is answered, the host has
    // taken the announcement.
    const auto seq = phone->heartbeat();
    ASSERT_TRUE(runTask(phone->nextMatching([seq](const Json& line) {
        return line.value("kind", std::string()) == "heartbeat" && line.value("seq", 0) == seq;
    })));
    const std::size_t mark = type("share " + session);
    EXPECT_EQ(after(mark, "share:").rfind("share: screen capture is unavailable: ", 0), 0u);
    EXPECT_TRUE(host.linesStarting("* share-state").empty()) << "nothing was prepared";
    quit();
}

// The road a person takes by hand: pair, share, watch, grant, move, revoke, stop, share again.
TEST_F(TestHostShare, ADesktopUsersCommandsShareTheScreenAndLendControlToTheWatchingPhone)
{
    std::string why;
    if (!quenlo::test::WebRtcReceiver::available(&why))
        GTEST_SKIP() << why;
    // The process's own X server (1280×800); the test host captures it and injects into it.
    const auto display = quenlo::test::sharedXvfbDisplay(&why);
    if (!display)
        GTEST_SKIP() << "no X server for this test: " << why;
    startHost(*display);
    auto phone = pairPhone(true);
    ASSERT_TRUE(phone);
    MediaPhone media(*phone);
    const std::string session = phone->sessionId();
    ASSERT_EQ(host.waitFor("* share-capture "), "* share-capture on");
    ASSERT_EQ(host.waitFor("* share-available "), "* share-available " + session + " Sim Phone");
    // Consent comes only from the desktop user's commands: whatever the phone sends first, even
    // a control grant of its own making, prepares, captures and grants nothing.
    const std::string forgedEpoch = randomId();
    media.sendUnasked(Json{{"type", "frame_receipt"}, {"nonce", randomId()}, {"decodedCount", 5}}, forgedEpoch);
    media.sendUnasked(Json{{"type", "control_grant"}, {"epoch", forgedEpoch}, {"source", "screen"}, {"revision", 1},
                           {"token", randomId()}, {"generation", 1}},
                      forgedEpoch);
    const auto seq = phone->heartbeat();
    ASSERT_TRUE(runTask(phone->nextMatching([seq](const Json& line) {
        return line.value("kind", std::string()) == "heartbeat" && line.value("seq", 0) == seq;
    })));
    EXPECT_EQ(media.grants, 0) << "nothing is shared before the desktop user asks";
    EXPECT_TRUE(host.linesStarting("* share-s").empty()) << "no picker, no state";
    EXPECT_TRUE(host.linesStarting("* share-control").empty());
    EXPECT_FALSE(phone->closed()) << "an unasked media line is ignored, the line stays";

    // The picker's choice on the command line: the first screen, economy (the 1280×800 screen
    // scaled until its short side fits 540).
    std::size_t mark = type("share " + session.substr(0, 8) + " 1 economy");
    EXPECT_EQ(after(mark, "* share-screens"), "* share-screens 1");
    EXPECT_EQ(after(mark, "* share-screen 1 ").rfind("* share-screen 1 ", 0), 0u);
    EXPECT_FALSE(after(mark, "* share-state " + session + " preparing").empty());
    ASSERT_FALSE(after(mark, "* share-state " + session + " sending", 30000).empty())
        << "failure: " << after(mark, "* share-failed", 10);
    ASSERT_TRUE(pumpUntil([&] { return media.decoded() >= 10; }, 20s));
    EXPECT_EQ(media.receiver->lastWidth(), 864);
    EXPECT_EQ(media.receiver->lastHeight(), 540);
    EXPECT_FALSE(after(mark, "* share-viewer " + session + " current", 10000).empty());
    EXPECT_FALSE(after(mark, "* share-control " + session + " available", 10000).empty());
    EXPECT_FALSE(after(mark, "* share-decoded " + session + " ", 10000).empty());
    EXPECT_EQ(media.count("offer"), 1);
    EXPECT_EQ(media.count("screen_info"), 1);
    EXPECT_TRUE(media.token.empty()) << "no control before the desktop user grants it";

    // The grant: the phone learns its token and its points land on the exact X pixel.
    mark = type("grant " + session);
    ASSERT_TRUE(pumpUntil([&] { return !media.token.empty(); }, 10s));
    EXPECT_FALSE(after(mark, "* share-control " + session + " active").empty());
    quenlo::test::XClientWindow window(display->c_str(), 100, 100, 400, 300);
    std::int64_t sequence = 0;
    for (auto [x, y] : {std::pair{150, 170}, {733, 411}}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        media.input(++sequence, "point", Json{{"x", x}, {"y", y}});
        const auto answered = sequence;
        ASSERT_TRUE(pumpUntil([&] { return media.inputResults.count(answered) == 1; }, 5s));
        EXPECT_TRUE(media.inputResults[answered]);
        EXPECT_TRUE(pumpUntil([&, x = x, y = y] { return window.pointer() == std::make_pair(x, y); }, 2s));
    }
    EXPECT_EQ(host.linesStarting("grant:").size(), 0u);
    mark = type("grant " + session);
    EXPECT_EQ(after(mark, "grant:").rfind("grant: control cannot be granted now (", 0), 0u) << "control is held already";

    // Revoked: the phone hears it, its input is refused, the video goes on.
    mark = type("revoke " + session);
    ASSERT_TRUE(pumpUntil([&] { return media.revokedGenerations.size() == 1; }, 10s));
    EXPECT_EQ(media.revokedGenerations.front(), media.generation);
    EXPECT_FALSE(after(mark, "* share-control " + session + " available").empty());
    media.input(++sequence, "point", Json{{"x", 10}, {"y", 10}});
    const auto late = sequence;
    ASSERT_TRUE(pumpUntil([&] { return media.inputResults.count(late) == 1; }, 5s));
    EXPECT_FALSE(media.inputResults[late]);
    EXPECT_EQ(window.pointer(), std::make_pair(733, 411));
    const int decodedAtRevoke = media.decoded();
    EXPECT_TRUE(pumpUntil([&] { return media.decoded() > decodedAtRevoke + 5; }, 5s)) << "the video goes on";
    EXPECT_EQ(host.linesStarting("* share-failed").size(), 0u);

    // Stopped: the phone's signalling is taken back and the host's scope freed, so the same phone
    // gets a new share at once.
    mark = type("stop " + session);
    EXPECT_FALSE(after(mark, "* share-state " + session + " stopped").empty());
    ASSERT_TRUE(pumpUntil([&] { return media.revokedSignals == 1; }, 10s));
    mark = type("share " + session);
    ASSERT_FALSE(after(mark, "* share-state " + session + " sending", 30000).empty());
    EXPECT_EQ(media.grants, 2);
    ASSERT_TRUE(pumpUntil([&] { return media.decoded() >= 5; }, 20s));
    EXPECT_EQ(media.receiver->lastWidth(), 1152) << "balanced by default";
    EXPECT_EQ(media.receiver->lastHeight(), 720);
    EXPECT_EQ(media.brokenLines, 0);
    EXPECT_EQ(host.linesStarting("* share-failed").size(), 0u);
    EXPECT_TRUE(host.linesStarting("* share-message").empty());

    // Quitting ends the share before the session host.
    quit();
    EXPECT_EQ(host.linesStarting("* share-state " + session + " stopped").size(), 2u);
    EXPECT_EQ(media.revokedSignals, 2);
}

// A phone that never answers: the share fails with the code the workspace shows, the message
// follows, and the scope is freed for the next try.
TEST_F(TestHostShare, AShareThePhoneNeverAnswersFailsWithItsCodeAndFreesTheScreen)
{
    std::string why;
    if (!quenlo::test::WebRtcReceiver::available(&why))
        GTEST_SKIP() << why;
    const auto display = quenlo::test::sharedXvfbDisplay(&why);
    if (!display)
        GTEST_SKIP() << "no X server for this test: " << why;
    startHost(*display);
    auto phone = pairPhone(true);
    ASSERT_TRUE(phone);
    MediaPhone media(*phone);
    media.answerOffers = false;
    const std::string session = phone->sessionId();
    ASSERT_FALSE(host.waitFor("* share-available ").empty());

    std::size_t mark = type("share " + session);
    const std::string failed = after(mark, "* share-failed " + session + " ", 30000);
    ASSERT_FALSE(failed.empty());
    // The capture's first-frame timer runs out first, but a phone that never answered gets the
    // peer's start timeout and its network advice.
    const std::string code = failed.substr(("* share-failed " + session + " ").size());
    EXPECT_EQ(code, "RD-HOST-MEDIA peer=timeout");
    EXPECT_FALSE(after(mark, "* share-state " + session + " stopped").empty());
    const std::string message = after(mark, "* share-message ");
    EXPECT_FALSE(message.empty());
    EXPECT_NE(message.find("(RD-TIMEOUT)"), std::string::npos) << message;
    EXPECT_EQ(media.count("offer"), 1);
    EXPECT_TRUE(pumpUntil([&] { return media.revokedSignals == 1; }, 10s));

    mark = type("share " + session);
    EXPECT_EQ(after(mark, "* share-screens"), "* share-screens 1") << "the host's scope was freed";
    EXPECT_FALSE(after(mark, "* share-state " + session + " starting").empty());

    // The phone goes away while the share starts: the share ends with its line, long before its
    // own timers would end it.
    phone->disconnect();
    EXPECT_FALSE(after(mark, "* share-unavailable " + session, 5000).empty());
    EXPECT_FALSE(after(mark, "* share-state " + session + " stopped", 5000).empty());
    EXPECT_EQ(host.linesStarting("* share-failed").size(), 1u);
    quit();
}

// ---------------------------------------------------------------------------------------------
// The by-hand road with the command-line phone viewing in headless Chromium: both programs as
// real processes, inside a network namespace that holds only loopback (Chromium reaches out to
// outside hosts at start-up).

bool inShareNamespace()
{
    return qEnvironmentVariable("QUENLO_TOOLS_SHARE_NAMESPACE") == QLatin1String("1");
}

TEST(TestHostShareNamespace, TheChromiumRunInALoopbackOnlyNamespace)
{
    if (inShareNamespace())
        GTEST_SKIP() << "the launcher itself does not run inside the namespace";
    const QString unshare = QStandardPaths::findExecutable("unshare");
    const QString ip = QStandardPaths::findExecutable("ip", {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
    if (!ChromiumRunner::available())
        GTEST_SKIP() << "chromium is not installed";
    if (unshare.isEmpty() || ip.isEmpty() || ::geteuid() != 0)
        GTEST_SKIP() << "needs root, unshare and ip for a loopback-only network namespace";
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUENLO_TOOLS_SHARE_NAMESPACE", "1");
    // The namespace's own X server: the process's shared one is started inside.
    env.remove("DISPLAY");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // A mount namespace too, with the X sockets' folder of its own (loopbackNamespaceScript).
    child.start(unshare, {"-n", "-m", "sh", "-c", QString::fromStdString(loopbackNamespaceScript(ip.toStdString())),
                          QCoreApplication::applicationFilePath(),
                          QStringLiteral("--gtest_filter=TestHostShareChromium.*")});
    ASSERT_TRUE(child.waitForStarted());
    QByteArray output;
    QObject::connect(&child, &QProcess::readyRead, [&] { output += child.readAll(); });
    ASSERT_TRUE(pumpUntil([&] { return child.state() == QProcess::NotRunning; }, 300s))
        << "the namespace run did not finish";
    output += child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.right(6000).toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.right(6000).toStdString();
}

TEST(TestHostShareChromium, TheCommandLinePhoneWatchesInChromiumAndMovesThePointerOnceGranted)
{
    if (!inShareNamespace())
        GTEST_SKIP() << "runs inside the loopback-only namespace (TestHostShareNamespace)";
    const QString hostProgram = toolPath(QStringLiteral("test_host/quenlo-test-host"));
    const QString phoneProgram = toolPath(QStringLiteral("phone_sim/quenlo-phone-sim"));
    if (hostProgram.isEmpty() || phoneProgram.isEmpty())
        GTEST_SKIP() << "quenlo-test-host or quenlo-phone-sim is not built";
    std::string why;
    const auto display = quenlo::test::sharedXvfbDisplay(&why);
    if (!display)
        GTEST_SKIP() << "no X server for this test: " << why;
    quenlo::test::FakeAccountService accounts;
    const std::string uid = accounts.addAccount("owner@example.com", "owner-password-123", true);
    QTemporaryDir dir;

    Child host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const auto settings = accounts.settings();
    env.insert(QStringLiteral("QUENLO_WEB_API_KEY"), QString::fromStdString(settings.webApiKey));
    env.insert(QStringLiteral("QUENLO_ACCOUNT_SERVICE_URL"), QString::fromStdString(settings.accountServiceUrl));
    env.insert(QStringLiteral("QUENLO_TOKEN_SERVICE_URL"), QString::fromStdString(settings.tokenServiceUrl));
    env.insert(QStringLiteral("QUENLO_GOOGLE_PROVIDER_ID"), QString::fromStdString(settings.googleProviderId));
    env.insert(QStringLiteral("QUENLO_CONFIG_FILE"), dir.filePath(QStringLiteral("no-settings.json")));
    env.insert(QStringLiteral("QUENLO_WEBRTC_ICE_ADDRESSES"), QStringLiteral("127.0.0.1"));
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(*display));
    QProcessEnvironment hostEnv = env;
    hostEnv.insert(QStringLiteral("QUENLO_TEST_HOST_PASSWORD"), QStringLiteral("owner-password-123"));
    host.process.setProcessEnvironment(hostEnv);
    host.process.start(hostProgram, {QStringLiteral("--email"), QStringLiteral("owner@example.com"),
                                     QStringLiteral("--folder"), dir.filePath(QStringLiteral("host")),
                                     QStringLiteral("--record"), QStringLiteral("--auto-approve"),
                                     QStringLiteral("--port"), QStringLiteral("0"),
                                     QStringLiteral("--discovery-port"), QStringLiteral("off")});
    const std::string connect = host.waitFor("connect ", 60000);
    ASSERT_FALSE(connect.empty()) << "the test host printed no connection line";
    const std::string scope = host.waitFor("scope ").substr(6);

    // The phone as the recipe starts it: no input mode of its own, viewing in headless Chromium.
    QFile token(dir.filePath(QStringLiteral("phone-token")));
    ASSERT_TRUE(token.open(QIODevice::WriteOnly));
    token.write(QByteArray::fromStdString(accounts.issueIdToken(uid) + "\n"));
    token.close();
    Child phone;
    phone.process.setProcessEnvironment(env);
    phone.process.start(phoneProgram,
                        {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                         QString::fromStdString(shareWordAfter(connect, "--port")), QStringLiteral("--fingerprint"),
                         QString::fromStdString(shareWordAfter(connect, "--fingerprint")), QStringLiteral("--code"),
                         QString::fromStdString(shareWordAfter(connect, "--code")), QStringLiteral("--token-file"),
                         token.fileName(), QStringLiteral("--uid"), QString::fromStdString(uid),
                         QStringLiteral("--scope"), QString::fromStdString(scope), QStringLiteral("--identity"),
                         dir.filePath(QStringLiteral("phone")), QStringLiteral("--activate"), QString(),
                         QStringLiteral("--share-view"), QStringLiteral("headless")});
    const std::string available = host.waitFor("* share-available ", 60000);
    ASSERT_FALSE(available.empty()) << "the phone did not become shareable";
    const std::string session = shareWordAfter(available, "* share-available");
    ASSERT_FALSE(phone.waitFor("* share-page connected", 60000).empty()) << "Chromium did not open the page";

    const auto typeHost = [&](const std::string& command) {
        const std::size_t mark = host.lines.size();
        host.process.write((command + "\n").c_str());
        return mark;
    };
    const auto typePhone = [&](const std::string& command) {
        const std::size_t mark = phone.lines.size();
        phone.process.write((command + "\n").c_str());
        return mark;
    };

    std::size_t mark = typeHost("share " + session);
    ASSERT_FALSE(host.waitForAfter(mark, "* share-state " + session + " sending", 60000).empty())
        << host.waitForAfter(mark, "* share-failed", 10);
    EXPECT_FALSE(phone.waitFor("* share-frame-size 1152x720", 20000).empty()) << "balanced, from 1280×800";
    // Frames are decoded (the phone's status says so when asked), and no progress line came
    // unasked: "* share-frames N" every second is printed only with --show-progress.
    bool decoding = false;
    for (int look = 0; look < 40 && !decoding; ++look) {
        const std::size_t asked = typePhone("share-status");
        const std::string status = phone.waitForAfter(asked, "* share-status ", 10000);
        decoding = !status.empty() && status.find(" frames=0 ") == std::string::npos;
        if (!decoding)
            pumpUntil([] { return false; }, 500ms);
    }
    EXPECT_TRUE(decoding) << "the phone's page decoded no frame";
    EXPECT_TRUE(phone.linesStarting("* share-frames").empty()) << phone.linesStarting("* share-frames").front();
    EXPECT_FALSE(host.waitForAfter(mark, "* share-viewer " + session + " current", 20000).empty());
    EXPECT_FALSE(host.waitForAfter(mark, "* share-control " + session + " available", 20000).empty());

    // Before the grant the phone's input does not even leave it.
    std::size_t phoneMark = typePhone("share-point 10 10");
    const std::string early = shareWordAfter(phone.waitForAfter(phoneMark, "* share-input ", 10000), "* share-input");
    EXPECT_FALSE(phone.waitForAfter(phoneMark, "* share-input " + early + " not-sent", 10000).empty());

    mark = typeHost("grant " + session);
    EXPECT_FALSE(phone.waitFor("* share-control granted ", 20000).empty());
    EXPECT_FALSE(host.waitForAfter(mark, "* share-control " + session + " active").empty());
    quenlo::test::XClientWindow window(display->c_str(), 100, 100, 400, 300);
    phoneMark = typePhone("share-point 733 411");
    const std::string result = phone.waitForAfter(phoneMark, "* share-input ", 10000);
    const std::string accepted = phone.waitForAfter(phoneMark, "* share-input " + shareWordAfter(result, "* share-input") + " accepted", 10000);
    EXPECT_FALSE(accepted.empty()) << result;
    EXPECT_TRUE(pumpUntil([&] { return window.pointer() == std::make_pair(733, 411); }, 5s));

    // The phone hands control back itself; the desktop user may grant again.
    phoneMark = typePhone("share-release");
    const std::string released = phone.waitForAfter(phoneMark, "* share-release ", 10000);
    EXPECT_TRUE(released.ends_with(" cleaned=true")) << released;
    EXPECT_FALSE(host.waitForAfter(mark, "* share-control " + session + " available", 10000).empty());

    mark = typeHost("stop " + session);
    EXPECT_FALSE(host.waitForAfter(mark, "* share-state " + session + " stopped", 20000).empty());
    EXPECT_TRUE(host.linesStarting("* share-failed").empty());
    phone.process.write("quit\n");
    EXPECT_EQ(phone.waitExit(), 0);
    host.process.write("quit\n");
    EXPECT_EQ(host.waitExit(), 0);
    EXPECT_FALSE(host.waitFor("stopped ").empty());
}

} // namespace
} // namespace quenlo::phonesim::test
