// The computer's side of a version-1 relay room fed line by line: what the relay server's lines
// do must not depend on how the bytes were cut into chunks.
#include "lan/relay/relay_channel.h"
#include "lan/relay/relay_handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlo::lan {
namespace {

// A relay connection without a socket: the test pushes the relay's bytes in.
class ScriptedChannel final : public RelayByteChannel {
public:
    RelayStream<QByteArray>& incoming() override { return incoming_; }
    void add(QByteArray) override {}
    QCoro::Task<void> flushed() override { co_return; }
    void destroy() override
    {
        destroyed = true;
        incoming_.stop();
    }
    bool destroyed = false;

private:
    RelayStream<QByteArray> incoming_;
};

struct Outcome {
    bool joined = false;
    bool closed = false;
};

Outcome feed(const std::vector<std::string>& chunks)
{
    auto channel = std::make_shared<ScriptedChannel>();
    auto handshake = RelayHandshake::create(systemClock(), channel, nullptr,
                                            "0123456789abcdef0123456789abcdef0123456789abcdef", "owner", {});
    for (const auto& chunk : chunks)
        channel->incoming().add(QByteArray::fromStdString(chunk));
    Outcome out;
    out.joined = handshake->joined().isDone() && !handshake->joined().failed() && handshake->joined().get();
    out.closed = handshake->closed();
    EXPECT_EQ(out.closed, channel->destroyed);
    return out;
}

// A "waiting" line followed by a bad line acknowledges the room and then closes the handshake,
// whether both lines came in one chunk or in two.
TEST(RelayHandshakeLines, LinesBeforeABadLineCountHoweverTheyWereChunked)
{
    const std::string waiting = "{\"kind\":\"waiting\"}\n";
    for (const std::string& bad : std::vector<std::string>{"{\"kind\":\"paire\"}\n", "not json\n", std::string(600, 'x')}) {
        const Outcome together = feed({waiting + bad});
        const Outcome apart = feed({waiting, bad});
        EXPECT_TRUE(together.joined) << bad;
        EXPECT_TRUE(apart.joined) << bad;
        EXPECT_TRUE(together.closed) << bad;
        EXPECT_TRUE(apart.closed) << bad;
    }
}

} // namespace
} // namespace quenlo::lan
