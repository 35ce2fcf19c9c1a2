#include "file_test_support.h"
#include "files/file_control_channel.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

namespace quenlo::files {
namespace {

using namespace quenlo::files::test;
using quenlo::test::FakeClock;

struct ChannelFixture : ::testing::Test {
    FakeClock clock;
    SwitchableBinding bound;
    std::vector<Json> sent;
    std::vector<std::shared_ptr<FileOfferExchange>> offers;
    std::vector<bool> decisions;
    int cancels = 0;
    std::shared_ptr<FileControlChannel> channel = std::make_shared<FileControlChannel>(
        bound.binding, [this](auto) { ++cancels; }, [this](auto, bool a) { decisions.push_back(a); },
        [this](auto e) { offers.push_back(e); }, [this](const Json& m) { sent.push_back(m); }, clock);

    LocalFileOffer offer() { return makeOffer(*bound.binding, 3); }
    Json head(const std::string& kind, const LocalFileOffer& o)
    {
        return Json{{"kind", kind}, {"v", 1}, {"session", o.session}, {"epoch", o.epoch}, {"id", o.id}};
    }
};

TEST_F(ChannelFixture, OneActiveExchangeAndAtMost128Ids)
{
    const LocalFileOffer first = offer();
    EXPECT_TRUE(channel->receive(first.toMessage()));
    EXPECT_FALSE(channel->receive(offer().toMessage())) << "a second offer while one is active";
    EXPECT_EQ(offers.size(), 1u);
    EXPECT_TRUE(sent.empty()) << "no reply";
    EXPECT_TRUE(channel->finish(offers[0]));
    EXPECT_EQ(sent.back(), head("file_cancel", first));
    EXPECT_FALSE(channel->receive(first.toMessage())) << "the old id is refused for good";
    for (int i = 1; i < 128; ++i) {
        ASSERT_TRUE(channel->receive(offer().toMessage())) << i;
        channel->finish(channel->active());
    }
    EXPECT_FALSE(channel->receive(offer().toMessage())) << "the 129th id";
    EXPECT_TRUE(channel->available());

    Json bad = offer().toMessage();
    bad["size"] = -1;
    EXPECT_FALSE(channel->receive(bad));
    EXPECT_TRUE(channel->closed()) << "a malformed offer closes the channel";
}

TEST_F(ChannelFixture, DecisionsOnADesktopOffer)
{
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"valid acceptance", [](Json&) {}, true},
        {"upper-case nonce", [](Json& m) { m["nonce"] = std::string(48, 'A'); }, false},
        {"v 1.0", [](Json& m) { m["v"] = 1.0; }, false},
        {"extra key", [](Json& m) { m["x"] = 1; }, false},
        {"refusal", [](Json& m) { m["accepted"] = false; m.erase("nonce"); }, false},
    };
    for (const auto& c : cases) {
        decisions.clear();
        const LocalFileOffer o = offer();
        auto exchange = channel->offer(o);
        ASSERT_TRUE(exchange) << c.what;
        EXPECT_EQ(sent.back(), o.toMessage());
        Json decision = head("file_decision", o);
        decision["accepted"] = true;
        decision["nonce"] = randomId();
        c.change(decision);
        EXPECT_EQ(channel->receive(decision), c.accepted) << c.what;
        ASSERT_EQ(decisions, std::vector<bool>{c.accepted}) << c.what;
        EXPECT_EQ(exchange->live(), c.accepted) << c.what;
        EXPECT_FALSE(channel->receive(decision)) << c.what << ": a second decision is ignored";
        EXPECT_EQ(decisions.size(), 1u);
        if (c.accepted) {
            EXPECT_TRUE(exchange->permit());
            EXPECT_FALSE(channel->advertisePort(exchange, 0));
            EXPECT_FALSE(channel->advertisePort(exchange, 65536));
            EXPECT_TRUE(channel->advertisePort(exchange, 40000));
            EXPECT_EQ(sent.back()["port"], 40000);
            EXPECT_FALSE(channel->advertisePort(exchange, 40001)) << "once per exchange";
            clock.advance(kSocketWindowMicros);
            EXPECT_FALSE(exchange->live()) << "30 s for the socket";
        }
        channel->finish(channel->active());
    }
}

TEST_F(ChannelFixture, CancelsAndWindows)
{
    const LocalFileOffer o = offer();
    channel->receive(o.toMessage());
    auto exchange = offers.back();
    Json cancel = head("file_cancel", o);
    cancel["x"] = 1;
    EXPECT_FALSE(channel->receive(cancel)) << "an extra key is ignored";
    EXPECT_TRUE(exchange->live());
    clock.advance(kDecisionWindowMicros - 1'000'000);
    EXPECT_EQ(exchange->remainingDecisionLifetime(), 1'000'000);
    EXPECT_TRUE(channel->receive(head("file_cancel", o)));
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(exchange->live());
    EXPECT_FALSE(channel->active());

    const LocalFileOffer p = offer();
    channel->receive(p.toMessage());
    clock.advance(kDecisionWindowMicros);
    EXPECT_FALSE(offers.back()->remainingDecisionLifetime());
    EXPECT_FALSE(channel->active()) << "a dead exchange is dropped";

    // After acceptance the exchange lives 30 s without a socket.
    const LocalFileOffer q = offer();
    channel->receive(q.toMessage());
    auto accepted = offers.back();
    EXPECT_TRUE(channel->decide(accepted, true));
    EXPECT_TRUE(isRandomId(sent.back()["nonce"].get<std::string>()));
    clock.advance(kSocketWindowMicros - 1);
    EXPECT_TRUE(accepted->live());
    clock.advance(1);
    EXPECT_FALSE(accepted->live());
}

TEST_F(ChannelFixture, PromptExpiresWithTheDecisionWindow)
{
    const LocalFileOffer o = offer();
    channel->receive(o.toMessage());
    auto exchange = offers.back();
    clock.advance(100'000'000);
    bool expired = false;
    IncomingFilePrompt prompt(channel, exchange, [&] { expired = true; });
    clock.advance(20'000'000 - 1);
    EXPECT_FALSE(expired);
    clock.advance(1);
    EXPECT_TRUE(expired);
    EXPECT_EQ(sent.back(), head("file_cancel", o));

    const LocalFileOffer p = offer();
    channel->receive(p.toMessage());
    const std::size_t before = sent.size();
    {
        IncomingFilePrompt closedFirst(channel, offers.back(), [&] { ADD_FAILURE(); });
        closedFirst.close();
        clock.advance(kDecisionWindowMicros);
    }
    EXPECT_EQ(sent.size(), before) << "closing the prompt first sends nothing";
    EXPECT_THROW(IncomingFilePrompt(channel, offers.back(), {}), IncomingFilePromptError);

    // The binding chain: a lost session binding closes the channel and its exchange.
    channel->receive(offer().toMessage());
    auto last = offers.back();
    *bound.ok = false;
    EXPECT_FALSE(channel->available());
    EXPECT_FALSE(last->live());
}

} // namespace
} // namespace quenlo::files
