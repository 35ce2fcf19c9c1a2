// The Wi-Fi file worker: its own side on the test thread with a fake clock, scripted Wi-Fi sockets
// (FakeSocketWorld) and a scripted route export; the UI side against scripted workers; and both
// sides together on a real worker thread.
#include "files/file_worker.h"

#include "core/errors.h"
#include "core/random_id.h"
#include "fakes/fake_socket_api.h"
#include "file_test_support.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <deque>

namespace quenlo::files {
namespace {

using namespace quenlo::files::test;
using lan::PortMessage;
using lan::ReceivePort;
using lan::SendPort;
using quenlo::test::FakeClock;
using quenlo::test::FakeSocketWorld;
using quenlo::test::runTask;

constexpr const char* kDesk = "192.168.1.10";
constexpr const char* kPhone = "192.168.1.20";
const std::string kFingerprint(64, 'c');

// A route export that answers `interfaceId` for the pair, or nothing when it is empty.
struct RouteScript {
    std::shared_ptr<std::string> interfaceId = std::make_shared<std::string>("windows:77:7");
    WifiRouteCall call() const
    {
        auto id = interfaceId;
        return [id](std::string local, std::string peer) -> QCoro::Task<std::optional<WifiRouteAnswer>> {
            std::optional<WifiRouteAnswer> answer;
            if (!id->empty())
                answer = WifiRouteAnswer{{"interface", *id}, {"local", local}, {"peer", peer}, {"prefix", std::int64_t{24}}};
            co_return answer;
        };
    }
};

struct CoreFixture : ::testing::Test {
    FakeClock clock;
    std::shared_ptr<FakeSocketWorld> world = FakeSocketWorld::create();
    RouteScript route;
    std::vector<PortMessage> received;
    ReceivePort ui{[this](const PortMessage& m) { received.push_back(m); }};
    QTcpServer server;
    QString token = QString::fromStdString(randomId());
    std::string epoch = randomId();
    std::shared_ptr<FileWorkerCore> core;
    bool ended = false;
    qint64 sequence = 0;

    void SetUp() override { ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0)); }
    void TearDown() override
    {
        if (core && !core->ended()) {
            command("stop");
            run([&] { return ended; });
        }
    }

    void start()
    {
        FileWorkerEnvironment environment;
        environment.clock = &clock;
        auto w = world;
        environment.sockets = [w] { return w->open(); };
        auto call = route.call();
        environment.probe = [call](Clock& c) { return std::make_shared<LocalWifiRouteProbe>(c, call); };
        core = FileWorkerCore::start({QVariant::fromValue(ui.sendPort()), token, QString::fromStdString(kSession),
                                      QString::fromStdString(epoch), QString::fromStdString(kFingerprint),
                                      kDesk, kPhone, static_cast<int>(server.serverPort())},
                                     environment, [this] { ended = true; });
        ASSERT_TRUE(run([&] { return received.size() >= 2; }));
    }

    bool run(const std::function<bool()>& done, int maxSteps = 2000)
    {
        for (int i = 0; i < maxSteps; ++i) {
            QCoreApplication::processEvents();
            if (done())
                return true;
            clock.advance(1000);
        }
        return done();
    }

    SendPort workerPort() const { return received.at(0).at(0).value<SendPort>(); }
    std::optional<int> readyPort() const
    {
        const auto& ready = received.at(1);
        if (ready.size() != 2 || ready[0].toString() != "ready" || !ready[1].isValid())
            return std::nullopt;
        return ready[1].toInt();
    }

    // Sends one command with the next sequence (or the one given) and gives its reply, if any.
    std::optional<bool> command(const QString& name, QVariant argument = {}, std::optional<qint64> seq = {},
                                std::optional<QString> withToken = {})
    {
        const qint64 s = seq ? *seq : ++sequence;
        const std::size_t before = received.size();
        workerPort().send({withToken.value_or(token), s, name, argument});
        // Replies come within a few events (the clock stands still meanwhile); none after that
        // means none at all.
        for (int i = 0; i < 50 && received.size() == before; ++i) {
            QCoreApplication::processEvents();
            if (i > 40)
                quenlo::test::waitForEvents(2);
        }
        for (std::size_t i = before; i < received.size(); ++i)
            if (received[i].size() == 2 && received[i][0].toLongLong() == s)
                return received[i][1].toBool();
        return std::nullopt;
    }
};

TEST_F(CoreFixture, ListensAndServesOnlyFreshCommandsWithItsToken)
{
    start();
    ASSERT_EQ(readyPort(), world->tcpPort);
    ASSERT_TRUE(core->tunnel());
    EXPECT_EQ(command("renew"), true);
    EXPECT_EQ(command("renew", {}, sequence), std::nullopt) << "a replayed sequence is dropped";
    EXPECT_EQ(command("renew", {}, sequence - 1), std::nullopt) << "an older sequence is dropped";
    EXPECT_EQ(command("renew", {}, {}, QString::fromStdString(randomId())), std::nullopt) << "another token";
    EXPECT_EQ(command("renew"), true) << "a later sequence is served";
    EXPECT_EQ(command("dance"), false);
    EXPECT_EQ(command("claim"), false) << "a claim without an endpoint";
    EXPECT_EQ(command("claim", QVariantList{QString::fromStdString(kSession), QString::fromStdString(epoch),
                                            QString::fromStdString(kFingerprint), 1, 2}),
              false)
        << "no phone connected yet";
    EXPECT_EQ(command("stop"), true);
    EXPECT_TRUE(ended);
    EXPECT_EQ(world->openSocketCount(), 0u);
}

TEST_F(CoreFixture, StopsForGoodWhenRenewalsStayAwayForThreeQuarterSeconds)
{
    start();
    ASSERT_TRUE(readyPort());
    ASSERT_EQ(command("renew"), true);
    const std::int64_t renewedAt = clock.nowMicros();
    clock.advance(renewedAt + kWorkerLivenessMicros - 1 - clock.nowMicros());
    ASSERT_EQ(command("renew"), true) << "749,999 us after the last renewal";
    const std::int64_t again = clock.nowMicros();
    clock.advance(again + kWorkerLivenessMicros - clock.nowMicros());
    run([] { return false; }, 300); // the 200 ms check runs the cleanup
    EXPECT_TRUE(core->stopped());
    EXPECT_FALSE(core->tunnel());
    EXPECT_EQ(world->openSocketCount(), 0u);
    EXPECT_EQ(command("renew"), false) << "never live again";
    EXPECT_EQ(command("stop"), true);
    EXPECT_TRUE(ended);
}

TEST_F(CoreFixture, ARouteThatChangesStopsTheWorker)
{
    start();
    ASSERT_TRUE(readyPort());
    *route.interfaceId = "windows:78:8";
    // The next 200 ms check probes again and finds another interface.
    EXPECT_TRUE(run([&] { return core->stopped(); }, 300));
    EXPECT_EQ(world->openSocketCount(), 0u);
    EXPECT_EQ(command("renew"), false);
}

TEST_F(CoreFixture, AnInterfaceTextNotInThreePartsReportsReadyWithNothing)
{
    for (const char* id : {"windows:77", "windows:77:7:1", "windows:x:7", "windows:77:", ""}) {
        SCOPED_TRACE(id);
        TearDown();
        received.clear();
        ended = false;
        sequence = 0;
        *route.interfaceId = id;
        start();
        EXPECT_FALSE(readyPort());
        EXPECT_EQ(world->openSocketCount(), 0u);
        EXPECT_EQ(command("renew"), false);
        EXPECT_EQ(command("stop"), true) << "a worker that failed to start still ends on stop";
        EXPECT_TRUE(ended);
    }
}

TEST_F(CoreFixture, AStopWhoseCleanupFailsIsAnsweredFalseAndTheNextStopRepeatsIt)
{
    start();
    ASSERT_TRUE(readyPort());
    {
        std::lock_guard lock(world->mutex());
        world->missing.insert("closesocket");
    }
    EXPECT_EQ(command("stop"), false);
    EXPECT_FALSE(ended);
    {
        std::lock_guard lock(world->mutex());
        world->missing.clear();
    }
    EXPECT_EQ(command("stop"), true);
    EXPECT_TRUE(ended);
}

// A worker the test scripts on its own thread: it sends its port and (unless told not to) ready,
// records every command and answers as told.
struct ScriptedWorker {
    std::unique_ptr<ReceivePort> port;
    SendPort ui;
    std::vector<QString> commands;
    bool sendPort = true;
    std::optional<int> ready = 4000;
    bool sendReady = true;
    bool renewAnswer = true;
    std::deque<bool> stopAnswers;
    bool stopDefault = true;

    FileWorkerSpawn spawn()
    {
        return [this](PortMessage start) {
            ui = start[0].value<SendPort>();
            port = std::make_unique<ReceivePort>([this](const PortMessage& m) {
                commands.push_back(m[2].toString());
                bool answer = false;
                if (m[2].toString() == "renew")
                    answer = renewAnswer;
                if (m[2].toString() == "stop") {
                    answer = stopAnswers.empty() ? stopDefault : stopAnswers.front();
                    if (!stopAnswers.empty())
                        stopAnswers.pop_front();
                }
                ui.send({m[1], answer});
            });
            if (sendPort)
                ui.send({QVariant::fromValue(port->sendPort())});
            if (sendReady)
                ui.send({QStringLiteral("ready"), ready ? QVariant(*ready) : QVariant()});
            return true;
        };
    }
    int count(const char* name) const { return static_cast<int>(std::count(commands.begin(), commands.end(), name)); }
};

struct UiFixture : ::testing::Test {
    FakeClock clock;
    SwitchableBinding binding;
    ScriptedWorker script;
    std::shared_ptr<WindowsFileWorker> worker =
        std::make_shared<WindowsFileWorker>(binding.binding, clock, script.spawn());
};

TEST_F(UiFixture, RefusesABadPortAnIneligibleBindingAndASecondOpen)
{
    for (int port : {0, 65536}) {
        auto fresh = std::make_shared<WindowsFileWorker>(SwitchableBinding().binding, clock, script.spawn());
        EXPECT_THROW(runTask(fresh->open(kDesk, kPhone, port), clock), StateError);
    }
    SwitchableBinding gone;
    *gone.ok = false;
    auto ineligible = std::make_shared<WindowsFileWorker>(gone.binding, clock, script.spawn());
    EXPECT_THROW(runTask(ineligible->open(kDesk, kPhone, 443), clock), StateError);

    EXPECT_EQ(runTask(worker->open(kDesk, kPhone, 443), clock), 4000);
    try {
        runTask(worker->open(kDesk, kPhone, 443), clock);
        ADD_FAILURE() << "opened twice";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), "file_worker_start_invalid");
    }
    EXPECT_TRUE(runTask(worker->close(), clock));
}

TEST_F(UiFixture, NoReadyWithinFiveSecondsGivesNothingAndStopsTheWorker)
{
    script.sendReady = false;
    const std::int64_t start = clock.nowMicros();
    EXPECT_EQ(runTask(worker->open(kDesk, kPhone, 443), clock), std::nullopt);
    EXPECT_GE(clock.nowMicros() - start, kWorkerReadyMicros);
    ASSERT_TRUE(quenlo::test::pumpUntil([&] { return worker->closed(); }));
    EXPECT_EQ(script.count("stop"), 1);
    EXPECT_TRUE(binding.binding->invalidated());
}

TEST_F(UiFixture, RenewsEveryTwoHundredMillisecondsAndClosesOnARefusedRenewal)
{
    ASSERT_EQ(runTask(worker->open(kDesk, kPhone, 443), clock), 4000);
    for (int i = 0; i < 5; ++i) {
        clock.advance(kWorkerRenewMicros);
        for (int k = 0; k < 5; ++k)
            QCoreApplication::processEvents();
    }
    EXPECT_EQ(script.count("renew"), 5);
    EXPECT_FALSE(worker->closing());
    script.renewAnswer = false;
    clock.advance(kWorkerRenewMicros);
    ASSERT_TRUE(quenlo::test::pumpUntil([&] { return worker->closed(); }));
    EXPECT_EQ(script.count("stop"), 1);
}

TEST_F(UiFixture, AFailedStopLeavesItClosingAndALaterCloseStopsAgain)
{
    ASSERT_EQ(runTask(worker->open(kDesk, kPhone, 443), clock), 4000);
    script.stopAnswers = {false};
    EXPECT_FALSE(runTask(worker->close(), clock));
    EXPECT_TRUE(worker->closing());
    EXPECT_FALSE(worker->closed());
    EXPECT_TRUE(runTask(worker->close(), clock));
    EXPECT_TRUE(worker->closed());
    EXPECT_EQ(script.count("stop"), 2);
    EXPECT_TRUE(runTask(worker->close(), clock)) << "closed stays closed";
    EXPECT_EQ(script.count("stop"), 2);
}

TEST_F(UiFixture, AWorkerThatNeverAnswersTurnsTheStopIntoATimeOut)
{
    script.sendPort = false;
    script.sendReady = false;
    EXPECT_EQ(runTask(worker->open(kDesk, kPhone, 443), clock), std::nullopt);
    const std::int64_t before = clock.nowMicros();
    EXPECT_FALSE(runTask(worker->close(), clock));
    EXPECT_GE(clock.nowMicros() - before, kWorkerPortWaitMicros);
    EXPECT_FALSE(worker->closed());
}

TEST(FileWorkerThread, RunsOnItsOwnThreadUntilStopped)
{
    auto world = FakeSocketWorld::create();
    RouteScript route;
    FileWorkerEnvironment environment;
    environment.sockets = [world] { return world->open(); };
    auto call = route.call();
    environment.probe = [call](Clock& c) { return std::make_shared<LocalWifiRouteProbe>(c, call); };
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QPointer<QTcpSocket> loopback;
    QObject::connect(&server, &QTcpServer::newConnection, [&] { loopback = server.nextPendingConnection(); });

    SwitchableBinding binding;
    auto worker = std::make_shared<WindowsFileWorker>(binding.binding, systemClock(), threadFileWorkerSpawn(environment));
    ASSERT_EQ(runTask(worker->open(kDesk, kPhone, server.serverPort())), world->tcpPort);

    // Renewed across a second of real time, it stays alive and pipes the phone's connection.
    quenlo::test::pumpFor(std::chrono::milliseconds(1000));
    EXPECT_FALSE(worker->closing());
    {
        std::lock_guard lock(world->mutex());
        world->fileWifiAccepts.push_back(FakeSocketWorld::kNewConnection);
    }
    ASSERT_TRUE(quenlo::test::pumpUntil([&] { return !loopback.isNull(); }));
    std::shared_ptr<quenlo::test::FakeRfcommPeer> phone;
    {
        std::lock_guard lock(world->mutex());
        for (auto& [handle, socket] : world->sockets)
            if (socket.peer)
                phone = socket.peer;
    }
    ASSERT_TRUE(phone);
    phone->send("over the worker thread");
    QByteArray got;
    ASSERT_TRUE(quenlo::test::pumpUntil([&] {
        got += loopback->readAll();
        return got.size() >= 22;
    }));
    EXPECT_EQ(got, "over the worker thread");

    EXPECT_TRUE(runTask(worker->close()));
    EXPECT_TRUE(worker->closed());
    EXPECT_TRUE(phone->closedByComputer());
    EXPECT_EQ(world->openSocketCount(), 0u);
}

} // namespace
} // namespace quenlo::files
