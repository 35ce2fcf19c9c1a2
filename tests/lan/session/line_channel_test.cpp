// LineChannel over real TLS sockets on loopback. The test's client writes chunks one at a time
// and waits until the server socket has signalled each one, so chunk boundaries on the receiving
// side are the ones the test chose.
#include "core/errors.h"
#include "lan/session/line_channel.h"
#include "support/fake_clock.h"
#include "support/run_task.h"
#include "support/test_tls.h"

#include <QPointer>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <thread>

namespace quenlo {
namespace {

using namespace std::chrono_literals;
using test::pumpUntil;

// Output this side holds for a peer that does not read, well under the channel's bound.
constexpr std::int64_t kBacklogBytes = 256 * 1024;

class LineChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pair = test::makeTlsPair();
        client = pair.client.get();
        server = pair.server.get();
        // Connected before the channel's own handlers, so it sees each chunk first.
        QObject::connect(server, &QIODevice::readyRead, server,
                         [this] { received.push_back(server->peek(server->bytesAvailable())); });
    }

    void TearDown() override
    {
        channel.reset();
        pair.server.reset();
        pair.client.reset();
        // Sockets the channel released are deleted on the next turn of the loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        EXPECT_TRUE(server.isNull()) << "the channel leaked its socket";
    }

    void makeChannel(Clock& clock = systemClock())
    {
        channel = std::make_unique<LineChannel>(
            pair.server.release(), [this] { ++ends; },
            [this](const std::string& line) {
                lines.push_back(line);
                if (onLine)
                    onLine(line);
            },
            clock);
    }

    // Writes one chunk and waits until the server socket has it (or the channel has ended).
    void sendChunk(const QByteArray& bytes)
    {
        const auto before = received.size();
        client->write(bytes);
        client->flush();
        ASSERT_TRUE(pumpUntil([&] { return received.size() > before || ends > 0; }, 10s)) << "chunk never arrived";
    }

    bool waitClientEnded()
    {
        return pumpUntil([&] { return client->state() == QAbstractSocket::UnconnectedState; }, 10s);
    }

    QByteArray readClient()
    {
        return client->readAll();
    }

    // Writes 8000-byte lines, letting the socket work between them, until the loopback buffers of
    // a peer that stopped reading are full and this side holds kBacklogBytes unsent.
    void fillBacklog()
    {
        for (int i = 0; i < 10000 && channel->unsentBytes() < kBacklogBytes; ++i) {
            channel->sendLine(std::string(8000, 'b'));
            if (channel->unsentBytes() < kBacklogBytes)
                test::pumpFor(1ms);
        }
        ASSERT_GE(channel->unsentBytes(), kBacklogBytes);
        ASSERT_FALSE(channel->isClosed());
    }

    test::TlsPair pair;
    QSslSocket* client = nullptr;
    QPointer<QSslSocket> server;
    std::unique_ptr<LineChannel> channel;
    std::vector<QByteArray> received;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> onLine;
    int ends = 0;
};

TEST_F(LineChannelTest, JoinsLinesSplitAcrossChunks)
{
    makeChannel();
    sendChunk(R"({"kind":)");
    EXPECT_TRUE(lines.empty());
    sendChunk(R"("hello"}
{"kind")");
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"kind":"hello"})"}));
    sendChunk(":\"x\xC3");
    sendChunk("\xA9\"}\n\r\n");
    EXPECT_EQ(received.size(), 4u) << "chunks were merged on the way";
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"kind":"hello"})", "{\"kind\":\"x\xC3\xA9\"}", "\r"}));
    EXPECT_EQ(ends, 0);
    EXPECT_FALSE(channel->isClosed());
}

TEST_F(LineChannelTest, ThreeLinesInOneChunkWithTheSecondFailing)
{
    makeChannel();
    onLine = [](const std::string& line) {
        if (line == "two")
            throw std::runtime_error("handler refused the line");
    };
    sendChunk("one\ntwo\nthree\n");
    ASSERT_TRUE(pumpUntil([&] { return ends > 0; }, 10s));
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(channel->isClosed());
    EXPECT_TRUE(channel->isReleased());
    EXPECT_EQ(channel->socket(), nullptr);
    EXPECT_TRUE(waitClientEnded());
    test::pumpFor(50ms);
    EXPECT_EQ(ends, 1);
}

TEST_F(LineChannelTest, BadInputEndsTheChannelOnce)
{
    struct Case {
        const char* name;
        std::vector<QByteArray> chunks;
        std::vector<std::string> lines;
    } cases[] = {
        {"empty line", {"a\n\nb\n"}, {"a"}},
        {"empty line at the start", {"\n"}, {}},
        {"invalid UTF-8", {"ok\n", "\xFF\xFE\n"}, {"ok"}},
        {"8193 bytes", {QByteArray(8193, 'x') + "\n"}, {}},
        {"8193rd byte in its own chunk", {QByteArray(8192, 'x'), "y"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!pair.server) { // every case after the first needs a fresh connection
            TearDown();
            received.clear();
            lines.clear();
            ends = 0;
            SetUp();
        }
        makeChannel();
        for (const auto& chunk : c.chunks)
            sendChunk(chunk);
        ASSERT_TRUE(pumpUntil([&] { return ends > 0; }, 10s));
        EXPECT_EQ(lines, c.lines);
        EXPECT_TRUE(waitClientEnded());
        channel->close();
        EXPECT_EQ(ends, 1);
    }
}

TEST_F(LineChannelTest, LongestLineIsDelivered)
{
    makeChannel();
    const std::string longest(8192, 'z');
    sendChunk(QByteArray::fromStdString(longest + "\n"));
    ASSERT_TRUE(pumpUntil([&] { return !lines.empty(); }, 10s));
    EXPECT_EQ(lines.front(), longest);
    EXPECT_EQ(ends, 0);
}

TEST_F(LineChannelTest, PeerEndIsReportedOnceAfterItsLastLine)
{
    makeChannel();
    client->write("last words\n");
    client->disconnectFromHost();
    ASSERT_TRUE(pumpUntil([&] { return ends > 0; }, 10s));
    EXPECT_EQ(lines, (std::vector<std::string>{"last words"}));
    test::pumpFor(50ms);
    channel->close();
    channel->close();
    EXPECT_EQ(ends, 1);
}

TEST_F(LineChannelTest, PeerAbortIsReportedOnce)
{
    makeChannel();
    client->abort();
    ASSERT_TRUE(pumpUntil([&] { return ends > 0; }, 10s));
    test::pumpFor(50ms);
    EXPECT_EQ(ends, 1);
}

TEST_F(LineChannelTest, CloseIsIdempotentAndDropsLaterLines)
{
    makeChannel();
    onLine = [this](const std::string&) { channel->close(); };
    sendChunk("first\nsecond\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"first"}));
    channel->close();
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(waitClientEnded());
    // Sending on a closed channel is silently ignored.
    EXPECT_NO_THROW(channel->send(Json{{"kind", "late"}}));
    EXPECT_NO_THROW(channel->sendLine("late"));
    test::runTask(channel->sendAndClose(Json{{"kind", "late"}}));
    EXPECT_EQ(ends, 1);
}

TEST_F(LineChannelTest, BytesThatArrivedBeforeTheChannelAreDelivered)
{
    client->write("early\n");
    client->flush();
    ASSERT_TRUE(pumpUntil([&] { return !received.empty(); }, 10s));
    makeChannel();
    EXPECT_TRUE(lines.empty()) << "no callback may run inside the constructor";
    ASSERT_TRUE(pumpUntil([&] { return !lines.empty(); }, 10s));
    EXPECT_EQ(lines, (std::vector<std::string>{"early"}));
}

TEST_F(LineChannelTest, SendWritesCompactJsonLines)
{
    makeChannel();
    Json message = Json::object();
    message["kind"] = "welcome";
    message["name"] = "Çalışma \xF0\x9F\x98\x80";
    message["n"] = 1;
    channel->send(message);
    channel->sendLine("plain");
    const QByteArray expected = "{\"kind\":\"welcome\",\"name\":\"\xC3\x87" "al\xC4\xB1\xC5\x9F" "ma \xF0\x9F\x98\x80\",\"n\":1}\nplain\n";
    QByteArray got;
    ASSERT_TRUE(pumpUntil([&] { got += readClient(); return got.size() >= expected.size(); }, 10s));
    EXPECT_EQ(got, expected);
}

TEST_F(LineChannelTest, OversizedOutgoingLineIsRefusedAndWritesNothing)
{
    makeChannel();
    const std::string longest(8192, 'a');
    for (const std::string& bad : {longest + "a", std::string("two\nlines"), std::string("\n")}) {
        try {
            channel->sendLine(bad);
            ADD_FAILURE() << "sent a bad line";
        } catch (const FormatError& e) {
            EXPECT_EQ(e.code(), "message_too_large");
        }
    }
    EXPECT_THROW(channel->send(Json{{"pad", std::string(8200, 'p')}}), FormatError);
    EXPECT_FALSE(channel->isClosed());
    channel->sendLine(longest);
    QByteArray got;
    ASSERT_TRUE(pumpUntil([&] { got += readClient(); return got.size() >= 8193; }, 10s));
    EXPECT_EQ(got, QByteArray::fromStdString(longest + "\n"));
}

TEST_F(LineChannelTest, SendAndCloseDeliversTheLastMessageThenEnds)
{
    // With a clock that never moves, only the socket's own close can end the wait.
    test::FakeClock frozen;
    const auto start = frozen.nowMicros();
    makeChannel(frozen);
    QByteArray got;
    QObject::connect(client, &QIODevice::readyRead, client, [&] { got += readClient(); });
    test::runTask(channel->sendAndClose(Json{{"kind", "protocol_mismatch"}}));
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(channel->isReleased());
    EXPECT_TRUE(waitClientEnded());
    got += readClient();
    EXPECT_EQ(got, "{\"kind\":\"protocol_mismatch\"}\n");
    EXPECT_EQ(frozen.nowMicros(), start);
    channel->close();
    EXPECT_EQ(ends, 1);
}

TEST_F(LineChannelTest, SendAndCloseStopsDeliveringAtOnce)
{
    makeChannel();
    auto task = channel->sendAndClose(Json{{"kind", "bye"}});
    EXPECT_TRUE(channel->isClosed());
    EXPECT_NO_THROW(channel->sendLine("after"));
    client->write("ignored\n");
    test::runTask(std::move(task));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(ends, 1);
}

TEST_F(LineChannelTest, SendAndCloseGivesUpAfter250Milliseconds)
{
    // A peer that stops reading: the server's output backs up and the flush cannot complete.
    client->setReadBufferSize(1);
    test::FakeClock clock;
    makeChannel(clock);
    fillBacklog();
    bool finished = false;
    const Json bye = {{"kind", "bye"}};
    auto run = [&]() -> QCoro::Task<void> {
        auto closing = channel->sendAndClose(bye);
        co_await std::move(closing);
        finished = true;
    };
    auto task = run();
    test::pumpFor(200ms);
    EXPECT_GT(server->bytesToWrite() + server->encryptedBytesToWrite(), 0) << "the backlog drained; the peer was meant to stall";
    EXPECT_FALSE(finished);
    EXPECT_TRUE(channel->isClosed());
    EXPECT_FALSE(channel->isReleased());
    clock.advance(LineChannel::kCloseFlushMicros - 1);
    EXPECT_FALSE(finished);
    EXPECT_EQ(ends, 0);
    clock.advance(1);
    EXPECT_TRUE(finished);
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(channel->isReleased());
}

TEST_F(LineChannelTest, OversizedLastMessageJustCloses)
{
    makeChannel();
    test::runTask(channel->sendAndClose(Json{{"pad", std::string(9000, 'p')}}));
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(waitClientEnded());
    EXPECT_TRUE(readClient().isEmpty());
}

TEST_F(LineChannelTest, OwnerMayDeleteTheChannelInsideItsCallbacks)
{
    makeChannel();
    onLine = [this](const std::string&) { channel.reset(); };
    sendChunk("one\ntwo\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"one"}));
    EXPECT_EQ(ends, 0) << "destroying the channel is not an end it reports";
    EXPECT_TRUE(waitClientEnded());
}

TEST_F(LineChannelTest, OwnerMayDeleteTheChannelWhenItEnds)
{
    channel = std::make_unique<LineChannel>(
        pair.server.release(), [this] { ++ends; channel.reset(); }, [](const std::string&) {});
    auto task = channel->sendAndClose(Json{{"kind", "bye"}});
    test::runTask(std::move(task));
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(channel, nullptr);
}

TEST_F(LineChannelTest, DestroyingAPendingSendAndCloseCompletesIt)
{
    client->setReadBufferSize(1);
    test::FakeClock frozen;
    makeChannel(frozen);
    fillBacklog();
    auto task = channel->sendAndClose(Json{{"kind", "bye"}});
    channel.reset();
    test::runTask(std::move(task));
    EXPECT_EQ(ends, 0);
}

// A peer that stops reading while its lines keep being answered: once the output it has not taken
// passes the bound, the line ends through close() on the next turn (never inside the send), and
// nothing more is written or delivered meanwhile.
TEST_F(LineChannelTest, UnsentOutputBeyondTheBoundEndsTheLine)
{
    client->setReadBufferSize(1);
    makeChannel();
    std::int64_t most = 0;
    int sent = 0;
    while (!channel->isClosed() && sent < 20000) {
        channel->sendLine(std::string(8000, 'b'));
        ++sent;
        most = std::max(most, channel->unsentBytes());
        if (channel->isClosed())
            break;
        test::pumpFor(1ms);
    }
    ASSERT_TRUE(channel->isClosed()) << "the backlog never passed the bound";
    EXPECT_EQ(ends, 0) << "the end is reported on a later turn, not inside the send";
    EXPECT_LE(most, static_cast<std::int64_t>(LineChannel::kMaxUnsentBytes) + 8001);
    EXPECT_GT(most, static_cast<std::int64_t>(LineChannel::kMaxUnsentBytes));
    channel->sendLine("after");
    client->write("late line\n");
    client->flush();
    ASSERT_TRUE(pumpUntil([&] { return ends > 0; }, 10s));
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(channel->isReleased());
    EXPECT_TRUE(lines.empty());
}

// A peer that reads is never cut off, however much goes through: 4 MiB in 64 KiB bursts.
TEST_F(LineChannelTest, ReadingPeerTakesManyMegabytes)
{
    makeChannel();
    std::int64_t taken = 0;
    QObject::connect(client, &QIODevice::readyRead, client, [&] { taken += client->readAll().size(); });
    const std::int64_t total = 4 * 1024 * 1024;
    std::int64_t written = 0;
    while (written < total) {
        for (int i = 0; i < 8; ++i) {
            channel->sendLine(std::string(8191, 'r'));
            written += 8192;
        }
        ASSERT_TRUE(pumpUntil([&] { return taken >= written || ends > 0; }, 10s));
    }
    EXPECT_EQ(ends, 0);
    EXPECT_FALSE(channel->isClosed());
    EXPECT_EQ(taken, written);
}

// Lines are read as soon as they arrive but handed on a few per turn of the event loop, each
// stamped with the moment it was read; the order is kept.
TEST_F(LineChannelTest, LinesAreHandedOnAFewPerTurnWithTheirReadingTime)
{
    test::FakeClock clock;
    makeChannel(clock);
    std::vector<std::int64_t> readAt;
    onLine = [&](const std::string&) {
        readAt.push_back(channel->lineReadAtMicros());
        clock.advance(1000); // handling takes time; the stamp stays the reading time
    };
    const std::int64_t sentAt = clock.nowMicros();
    QByteArray burst;
    for (int i = 0; i < 100; ++i)
        burst += "line " + QByteArray::number(i) + "\n";
    sendChunk(burst);
    EXPECT_EQ(lines.size(), LineChannel::kLinesPerTurn) << "only one turn's share is handed on at once";
    EXPECT_EQ(channel->pendingLines(), 100 - LineChannel::kLinesPerTurn);
    ASSERT_TRUE(pumpUntil([&] { return lines.size() == 100; }, 10s));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], "line " + std::to_string(i));
        EXPECT_EQ(readAt[i], sentAt) << "line " << i;
    }
    EXPECT_EQ(ends, 0);
}

// A peer's backlog does not sit in front of another peer's line: the second channel's one line
// is handed on while the first still has most of its burst waiting.
TEST_F(LineChannelTest, AnotherPeersLineDoesNotWaitBehindABacklog)
{
    makeChannel();
    // Each of the first peer's lines takes a moment, so its backlog lasts many turns.
    onLine = [](const std::string&) { std::this_thread::sleep_for(std::chrono::microseconds(300)); };
    auto second = test::makeTlsPair();
    std::vector<std::string> secondLines;
    std::size_t firstWhenSecondArrived = 0;
    LineChannel other(
        second.server.release(), [] {},
        [&](const std::string& line) {
            secondLines.push_back(line);
            firstWhenSecondArrived = lines.size();
        });
    QByteArray burst;
    for (int i = 0; i < 1000; ++i)
        burst += "{\"n\":" + QByteArray::number(i) + "}\n";
    client->write(burst);
    client->flush();
    ASSERT_TRUE(pumpUntil([&] { return lines.size() >= LineChannel::kLinesPerTurn; }, 10s));
    second.client->write("{\"kind\":\"heartbeat\"}\n");
    second.client->flush();
    ASSERT_TRUE(pumpUntil([&] { return !secondLines.empty(); }, 10s));
    EXPECT_LT(firstWhenSecondArrived, 1000u - 4 * LineChannel::kLinesPerTurn)
        << "the other peer's line waited for the whole backlog";
    ASSERT_TRUE(pumpUntil([&] { return lines.size() == 1000; }, 20s));
    EXPECT_EQ(ends, 0);
}

TEST(LineChannelPlain, WorksOverPlainTcp)
{
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    ASSERT_TRUE(pumpUntil([&] { return listener.hasPendingConnections(); }, 10s));
    QTcpSocket* accepted = listener.nextPendingConnection();
    std::vector<std::string> lines;
    int ends = 0;
    LineChannel channel(accepted, [&] { ++ends; }, [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(channel.sslSocket(), nullptr);
    client.write("ping\n");
    ASSERT_TRUE(pumpUntil([&] { return !lines.empty(); }, 10s));
    channel.send(Json{{"kind", "pong"}});
    QByteArray got;
    ASSERT_TRUE(pumpUntil([&] { got += client.readAll(); return got.endsWith('\n'); }, 10s));
    EXPECT_EQ(got, "{\"kind\":\"pong\"}\n");
    client.disconnectFromHost();
    ASSERT_TRUE(pumpUntil([&] { return ends > 0; }, 10s));
    EXPECT_EQ(ends, 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace
} // namespace quenlo
