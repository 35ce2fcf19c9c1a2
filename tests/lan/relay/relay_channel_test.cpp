// Relay byte channels over a real WebSocket pair on loopback.
#include "core/errors.h"
#include "lan/relay/relay_channel.h"
#include "support/fake_clock.h"
#include "support/run_task.h"
#include "relay_test_util.h"

#include <QHostAddress>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quenlo::lan {
namespace {

using test::pumpUntil;

using testing::failureCode;

std::string errorCode(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const QuenloError& e) {
        return e.code();
    } catch (...) {
        return "other";
    }
}

// A connected WebSocket pair: `client` becomes the channel under test, `peer` plays the relay.
class WebSocketPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<QWebSocketServer>(QStringLiteral("peer"), QWebSocketServer::NonSecureMode);
        ASSERT_TRUE(server_->listen(QHostAddress(QHostAddress::LocalHost), 0));
        QObject::connect(server_.get(), &QWebSocketServer::newConnection, server_.get(), [this]() {
            peer_.reset(server_->nextPendingConnection());
            QObject::connect(peer_.get(), &QWebSocket::binaryMessageReceived, peer_.get(),
                             [this](const QByteArray& m) { received_.push_back(m); });
        });
        auto* client = new QWebSocket();
        client->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server_->serverPort())));
        ASSERT_TRUE(pumpUntil([&] { return peer_ && client->state() == QAbstractSocket::ConnectedState; }));
        channel_ = WebSocketRelayChannel::create(QtOwned<QWebSocket>(client), clock_);
    }

    void TearDown() override
    {
        if (framed_)
            framed_->destroy();
        channel_->destroy();
        framed_.reset();
        channel_.reset();
        peer_.reset();
        server_.reset();
        test::pumpFor(std::chrono::milliseconds(20));
    }

    std::shared_ptr<FramedRelayChannel> makeFramed()
    {
        framed_ = FramedRelayChannel::create(channel_, clock_);
        return framed_;
    }

    qint64 receivedBytes() const
    {
        qint64 n = 0;
        for (const auto& m : received_)
            n += m.size();
        return n;
    }

    test::FakeClock clock_;
    std::unique_ptr<QWebSocketServer> server_;
    std::unique_ptr<QWebSocket> peer_;
    std::shared_ptr<WebSocketRelayChannel> channel_;
    std::shared_ptr<FramedRelayChannel> framed_;
    std::vector<QByteArray> received_;
};

// What a stream reported (shared with the handlers, which may outlive the test's scope).
template <typename Event>
struct Recorder {
    std::vector<Event> events;
    std::vector<std::string> errors;
    bool done = false;
    static std::shared_ptr<Recorder> attach(RelayStream<Event>& stream)
    {
        auto r = std::make_shared<Recorder>();
        stream.listen([r](Event e) { r->events.push_back(std::move(e)); },
                      [r](std::exception_ptr e) { r->errors.push_back(errorCode(e)); }, [r]() { r->done = true; });
        return r;
    }
};

TEST_F(WebSocketPair, FramedAddCutsIntoPacketsAndReserves)
{
    auto framed = makeFramed();
    const QByteArray payload(131072, 'd');
    framed->add(payload);
    // Reserved until written: the bytes plus two headers, two packets.
    EXPECT_EQ(framed->reservedBytes(), 131072 + 10);
    EXPECT_EQ(framed->reservedPackets(), 2);
    ASSERT_TRUE(pumpUntil([&] { return received_.size() == 2 && framed->reservedPackets() == 0; }));
    EXPECT_EQ(received_[0].size(), 65536 + 5);
    EXPECT_EQ(received_[0].left(5), QByteArray::fromHex("0000010000"));
    EXPECT_EQ(received_[1].size(), 65536 + 5);
    EXPECT_EQ(framed->reservedBytes(), 0);
}

TEST_F(WebSocketPair, FramedAddRefusalsSendNothing)
{
    auto framed = makeFramed();
    EXPECT_EQ(failureCode<StateError>([&] { framed->add(QByteArray(131073, 'd')); }), "relay_backpressure");
    framed->add(QByteArray()); // empty: nothing sent, nothing reserved
    EXPECT_EQ(framed->reservedBytes(), 0);
    EXPECT_EQ(framed->reservedPackets(), 0);
    test::pumpFor(std::chrono::milliseconds(30));
    EXPECT_TRUE(received_.empty());
    // Two full adds fill the reservation (2 x 131082 bytes > 262144): the second is refused whole.
    framed->add(QByteArray(131072, 'a'));
    EXPECT_EQ(failureCode<StateError>([&] { framed->add(QByteArray(131072, 'b')); }), "relay_backpressure");
    EXPECT_EQ(framed->reservedPackets(), 2);
    ASSERT_TRUE(pumpUntil([&] { return framed->reservedPackets() == 0; }));
    ASSERT_TRUE(pumpUntil([&] { return receivedBytes() >= 131072 + 10; })) << "the first packet never arrived";
    test::pumpFor(std::chrono::milliseconds(30));
    EXPECT_EQ(receivedBytes(), 131072 + 10) << "the refused packet was sent after all";
    framed->destroy();
    EXPECT_EQ(failureCode<StateError>([&] { framed->add(QByteArray(1, 'x')); }), "relay_closed");
    EXPECT_EQ(failureCode<StateError>([&] { framed->sendControl({{"kind", "x"}}); }), "relay_closed");
}

TEST_F(WebSocketPair, FramedDeliversDataAndControl)
{
    auto framed = makeFramed();
    auto data = Recorder<QByteArray>::attach(framed->incoming());
    auto controls = Recorder<RelayControlMessage>::attach(framed->controls());
    // A control and a data packet in one message, then one data packet split over two messages.
    const QByteArray two = RelayPacket::control({{"kind", "waiting"}}) + RelayPacket::encode(RelayPacketKind::data, "hello");
    peer_->sendBinaryMessage(two);
    const QByteArray split = RelayPacket::encode(RelayPacketKind::data, "world");
    peer_->sendBinaryMessage(split.left(3));
    peer_->sendBinaryMessage(split.mid(3));
    ASSERT_TRUE(pumpUntil([&] { return data->events.size() == 2; }));
    ASSERT_EQ(controls->events.size(), 1u);
    EXPECT_EQ(controls->events[0].bytes, 18);
    EXPECT_EQ(controls->events[0].message["kind"], "waiting");
    EXPECT_EQ(data->events[0], QByteArray("hello"));
    EXPECT_EQ(data->events[1], QByteArray("world"));
    EXPECT_EQ(framed->waitingDataBytes(), 0);
}

TEST_F(WebSocketPair, InboundViolationsFailBothStreams)
{
    struct Case {
        const char* name;
        std::function<void(QWebSocket&)> send;
    } cases[] = {
        {"kind 2", [](QWebSocket& p) { p.sendBinaryMessage(QByteArray::fromHex("020000000141")); }},
        {"zero length", [](QWebSocket& p) { p.sendBinaryMessage(QByteArray::fromHex("0000000000")); }},
        {"text message", [](QWebSocket& p) { p.sendTextMessage(QStringLiteral("hi")); }},
        {"bad control json", [](QWebSocket& p) { p.sendBinaryMessage(RelayPacket::encode(RelayPacketKind::control, "[1]")); }},
        {"cut-off packet", [](QWebSocket& p) {
             p.sendBinaryMessage(QByteArray::fromHex("000000"));
             p.close();
         }},
        {"oversize message", [](QWebSocket& p) { p.sendBinaryMessage(QByteArray(131073, 'x')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto framed = makeFramed();
        auto data = Recorder<QByteArray>::attach(framed->incoming());
        auto controls = Recorder<RelayControlMessage>::attach(framed->controls());
        c.send(*peer_);
        ASSERT_TRUE(pumpUntil([&] { return data->done && controls->done; }));
        EXPECT_EQ(data->errors, std::vector<std::string>{"relay_framed_channel_failed"});
        EXPECT_EQ(controls->errors, std::vector<std::string>{"relay_framed_channel_failed"});
        EXPECT_TRUE(data->events.empty());
        EXPECT_TRUE(framed->ended());
        EXPECT_TRUE(channel_->destroyed());
    }
}

TEST_F(WebSocketPair, CleanEndClosesStreamsWithoutError)
{
    auto framed = makeFramed();
    auto data = Recorder<QByteArray>::attach(framed->incoming());
    auto controls = Recorder<RelayControlMessage>::attach(framed->controls());
    peer_->sendBinaryMessage(RelayPacket::encode(RelayPacketKind::data, "last"));
    peer_->close();
    ASSERT_TRUE(pumpUntil([&] { return data->done && controls->done; }));
    EXPECT_TRUE(data->errors.empty());
    EXPECT_EQ(data->events, std::vector<QByteArray>{QByteArray("last")});
}

TEST_F(WebSocketPair, PausedDataListenerHasBoundedBacklog)
{
    struct Case {
        const char* name;
        int packets;
        int size;
        bool fails;
    } cases[] = {
        {"256 packets wait", 256, 10, false},
        {"257th packet fails", 257, 10, true},
        {"131072 bytes wait", 2, 65536, false},
        {"131073 bytes fail", 3, 43691, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto framed = makeFramed();
        auto data = Recorder<QByteArray>::attach(framed->incoming());
        auto controls = Recorder<RelayControlMessage>::attach(framed->controls());
        framed->incoming().pause();
        QByteArray burst;
        for (int i = 0; i < c.packets; ++i)
            burst += RelayPacket::encode(RelayPacketKind::data, QByteArray(c.size, 'p'));
        for (qsizetype at = 0; at < burst.size(); at += 100000)
            peer_->sendBinaryMessage(burst.mid(at, 100000));
        if (c.fails) {
            ASSERT_TRUE(pumpUntil([&] { return controls->done; }));
            EXPECT_EQ(controls->errors, std::vector<std::string>{"relay_framed_channel_failed"});
            framed->incoming().resume();
            ASSERT_TRUE(pumpUntil([&] { return data->done; }));
            EXPECT_TRUE(data->events.empty()); // waiting events of a failed channel are dropped
        } else {
            ASSERT_TRUE(pumpUntil([&] { return framed->waitingDataPackets() == c.packets; }));
            test::pumpFor(std::chrono::milliseconds(20));
            EXPECT_FALSE(framed->ended());
            framed->incoming().resume();
            ASSERT_TRUE(pumpUntil([&] { return static_cast<int>(data->events.size()) == c.packets; }));
            EXPECT_EQ(framed->waitingDataBytes(), 0);
        }
    }
}

TEST_F(WebSocketPair, CancellingAListenerDestroysTheChannel)
{
    auto framed = makeFramed();
    framed->controls().cancel();
    EXPECT_TRUE(framed->ended());
    EXPECT_TRUE(channel_->destroyed());
    ASSERT_TRUE(pumpUntil([&] { return peer_->state() == QAbstractSocket::UnconnectedState; }));
}

TEST_F(WebSocketPair, WebSocketChannelLimits)
{
    EXPECT_EQ(failureCode<StateError>([&] { channel_->add(QByteArray(131073, 'x')); }), "relay_backpressure");
    channel_->add(QByteArray(100000, 'x'));
    EXPECT_EQ(failureCode<StateError>([&] { channel_->add(QByteArray(40000, 'y')); }), "relay_backpressure");
    EXPECT_EQ(channel_->queuedBytes(), 100000);
    auto flushed = channel_->flushed();
    test::runTask(std::move(flushed));
    EXPECT_EQ(channel_->queuedBytes(), 0);
    ASSERT_TRUE(pumpUntil([&] { return received_.size() == 1; }));
    channel_->destroy();
    EXPECT_EQ(failureCode<StateError>([&] { channel_->add(QByteArray(1, 'x')); }), "relay_backpressure");
    ASSERT_TRUE(pumpUntil([&] { return peer_->state() == QAbstractSocket::UnconnectedState; }));
}

TEST_F(WebSocketPair, SendsQueuedBeforeDestroyStillArriveInOrder)
{
    channel_->add("one");
    channel_->add("two");
    channel_->destroy();
    ASSERT_TRUE(pumpUntil([&] { return peer_->state() == QAbstractSocket::UnconnectedState; }));
    // The first send was already running; the second started after destroy and failed.
    ASSERT_GE(received_.size(), 1u);
    EXPECT_EQ(received_[0], QByteArray("one"));
}

} // namespace
} // namespace quenlo::lan
