// A phone on a link whose round trip is longer than the input deadline (the phone simulator holds
// each of its lines back by 450 ms): the session is fenced once after approval and once after a
// silence, and each time a heartbeat on the new epoch lifts the fence and the phone takes control
// again. A phone on a fast link beside it is never fenced.
#include "support/host_phone.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quenlo::test {
namespace {

using namespace std::chrono_literals;
using phonesim::HelloOptions;
using phonesim::PhoneSim;

constexpr std::int64_t kRoundTripMicros = 450'000;

// Moves the shared fake clock in 10 ms steps, letting the sockets work between steps, until the
// condition holds or `limitMicros` of virtual time went by.
bool advanceUntil(LanHostHarness& h, const std::function<bool()>& done, std::int64_t limitMicros)
{
    for (std::int64_t passed = 0; passed <= limitMicros; passed += 10'000) {
        if (done())
            return true;
        h.advance(10'000, 10'000);
        pumpFor(2ms);
    }
    return done();
}

std::size_t timeouts(const PhoneSim& phone)
{
    std::size_t count = 0;
    for (const Json& line : phone.receivedOfKind("suspended"))
        count += line.value("reason", std::string()) == "timeout";
    return count;
}

TEST(LanHostSlowLink, PhoneWithA450MillisecondRoundTripRegainsControl)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    h.approval = LanHostHarness::Approval::allow;

    auto fast = makePhone(h, h.ownerPhone(), 0, "Fast");
    HelloOptions hello;
    hello.deviceTrust = false;
    ASSERT_TRUE(pairPhone(h, *fast, hello));
    fast->announceActivationDenials();
    fast->startHeartbeats();

    phonesim::PhoneSimOptions options = makePhone(h, h.ownerPhone(), 0, "Slow")->options();
    options.writeDelayMicros = kRoundTripMicros;
    auto slow = std::make_unique<PhoneSim>(options);
    connectPhone(*slow);
    h.host->renewInvite();
    hello.code = h.host->invite().code();
    slow->sendHello(hello);
    ASSERT_TRUE(advanceUntil(h, [&] { return slow->welcomed(); }, 2'000'000));
    slow->startHeartbeats();

    // The first heartbeat arrives after the first window: one fence, then the heartbeat on the
    // new epoch lifts it although it comes 450 ms or more after the fence.
    ASSERT_TRUE(advanceUntil(h, [&] { return timeouts(*slow) >= 1; }, 1'000'000));
    advanceUntil(h, [] { return false; }, 1'500'000);
    EXPECT_EQ(timeouts(*slow), 1u) << "fenced again while its heartbeat was on the way";
    const std::string epoch = slow->epoch();

    auto takeControl = [&](const char* when) {
        SCOPED_TRACE(when);
        slow->activate("mouse");
        ASSERT_TRUE(advanceUntil(h, [&] { return slow->countOfKind("activated") > 0; }, 2'000'000));
        slow->skipReceived();
        const auto before = h.port.attempts.size();
        slow->mouseDelta(7, -3);
        ASSERT_TRUE(advanceUntil(h, [&] { return h.port.attempts.size() > before; }, 2'000'000))
            << "the move never reached the desktop";
        EXPECT_EQ(h.host->currentControlOwnerName(), "Slow");
    };
    takeControl("after approval");
    EXPECT_EQ(slow->epoch(), epoch);

    // A silence fences the live session once more; the phone recovers the same way.
    slow->stopHeartbeats();
    const std::size_t fencesBefore = timeouts(*slow);
    ASSERT_TRUE(advanceUntil(h, [&] { return timeouts(*slow) > fencesBefore; }, 1'500'000));
    EXPECT_EQ(h.host->currentControlOwnerName(), std::nullopt);
    slow->startHeartbeats();
    advanceUntil(h, [] { return false; }, 1'500'000);
    EXPECT_EQ(timeouts(*slow), fencesBefore + 1);
    takeControl("after a fence");

    EXPECT_EQ(timeouts(*fast), 0u) << "the fast phone kept its window";
    EXPECT_FALSE(fast->closed());
    EXPECT_FALSE(slow->closed());
}

} // namespace
} // namespace quenlo::test
