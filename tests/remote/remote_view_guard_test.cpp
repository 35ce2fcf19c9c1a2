// The view guard: a grant's window, the freshness of per-frame challenges, the rising decoded-frame
// count, and the view lapsing one second after the issue of the last answered challenge.
#include "core/random_id.h"
#include "remote/remote_view_guard.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlo::test {
namespace {

using remote::RemoteViewGuard;

constexpr std::int64_t kGuardMs = 1000;

struct GuardRig {
    FakeClock clock;
    int ends = 0;
    RemoteViewGuard guard{[this] { return clock.nowMicros(); }, [this] { ++ends; }};
    std::string epoch = randomId();
    std::string source = "screen-1";
    std::string session = "phone-1";

    bool grant() { return guard.grant(epoch, source, session); }
    std::string challenge() { return guard.frameChallenge(epoch, source, session).value(); }
    bool receipt(std::int64_t count, const std::string& nonce)
    {
        return guard.decodedFrame(count, epoch, nonce, source, session);
    }
    // Issues a challenge and answers it after `delay`.
    bool answer(std::int64_t count, std::int64_t delay = 10 * kGuardMs)
    {
        const auto nonce = challenge();
        clock.advance(delay);
        return receipt(count, nonce);
    }
};

TEST(RemoteViewGuardTest, GrantRefusesBadScopeAndReusedEpochs)
{
    GuardRig rig;
    const std::string good = randomId();
    struct Case {
        const char* name;
        std::string epoch;
        std::string source;
        std::string session;
    };
    const Case refused[] = {
        {"empty session", good, "screen-1", ""},
        {"empty source", good, "", "phone-1"},
        {"upper-case epoch", std::string(48, 'A'), "screen-1", "phone-1"},
        {"short epoch", std::string(47, 'a'), "screen-1", "phone-1"},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(rig.guard.grant(c.epoch, c.source, c.session)) << c.name;
    EXPECT_EQ(rig.guard.usedEpochCount(), 0u);

    ASSERT_TRUE(rig.grant());
    EXPECT_FALSE(rig.guard.grant(good, "screen-1", "phone-1")) << "a grant already exists";
    rig.guard.invalidate();
    EXPECT_EQ(rig.ends, 1);
    EXPECT_FALSE(rig.grant()) << "the same epoch twice";
    EXPECT_TRUE(rig.guard.grant(good, "screen-1", "phone-1"));
}

TEST(RemoteViewGuardTest, GrantsAtMost128EpochsInItsLife)
{
    GuardRig rig;
    for (int i = 0; i < 128; ++i) {
        ASSERT_TRUE(rig.guard.grant(randomId(), rig.source, rig.session)) << i;
        rig.guard.invalidate();
    }
    EXPECT_FALSE(rig.guard.grant(randomId(), rig.source, rig.session));
    EXPECT_EQ(rig.ends, 128);
}

TEST(RemoteViewGuardTest, UnansweredGrantEndsAfter120Seconds)
{
    GuardRig rig;
    ASSERT_TRUE(rig.grant());
    rig.clock.advance(120'000'000 - 1);
    EXPECT_TRUE(rig.guard.allowsFrame(rig.epoch, rig.source, rig.session));
    EXPECT_FALSE(rig.guard.currentFrame()) << "granted but never confirmed";
    EXPECT_FALSE(rig.guard.renew()) << "only a current view renews";
    rig.clock.advance(1);
    EXPECT_FALSE(rig.guard.allowsFrame(rig.epoch, rig.source, rig.session));
    EXPECT_FALSE(rig.guard.frameChallenge(rig.epoch, rig.source, rig.session));
    EXPECT_EQ(rig.ends, 1);
    EXPECT_FALSE(rig.guard.granted());
}

TEST(RemoteViewGuardTest, ChallengeIsReusedOnlyWithinItsAnswerWindow)
{
    GuardRig rig;
    ASSERT_TRUE(rig.grant());
    const auto first = rig.challenge();
    EXPECT_TRUE(isRandomId(first));
    rig.clock.advance(499'999);
    EXPECT_EQ(rig.challenge(), first);
    rig.clock.advance(1);
    const auto second = rig.challenge();
    EXPECT_NE(second, first);

    // An accepted receipt retires its challenge at once.
    ASSERT_TRUE(rig.receipt(1, second));
    EXPECT_NE(rig.challenge(), second);
    EXPECT_FALSE(rig.guard.frameChallenge(rig.epoch, "other-screen", rig.session));
    EXPECT_FALSE(rig.guard.frameChallenge(rig.epoch, rig.source, "phone-2"));
}

TEST(RemoteViewGuardTest, ReceiptsForStaleOrUnknownChallengesAreRefused)
{
    GuardRig rig;
    ASSERT_TRUE(rig.grant());

    const auto old = rig.challenge();
    rig.clock.advance(500 * kGuardMs);
    EXPECT_FALSE(rig.receipt(1, old)) << "answered 500 ms after issue";
    const auto fresh = rig.challenge();
    EXPECT_FALSE(rig.receipt(1, old)) << "an older challenge after a new one was issued";
    EXPECT_FALSE(rig.receipt(1, std::string(48, '0'))) << "a challenge never issued";
    EXPECT_FALSE(rig.receipt(1, fresh.substr(0, 47))) << "a prefix of the challenge";
    EXPECT_FALSE(rig.guard.decodedFrame(1, rig.epoch, fresh, "other-screen", rig.session));
    EXPECT_FALSE(rig.guard.decodedFrame(1, randomId(), fresh, rig.source, rig.session));
    EXPECT_FALSE(rig.guard.decodedFrame(1, rig.epoch, fresh, rig.source, "phone-2"));
    EXPECT_FALSE(rig.guard.currentFrame()) << "no refused receipt confirms the view";

    rig.clock.advance(499'999);
    EXPECT_TRUE(rig.receipt(1, fresh)) << "answered just inside the window";
    EXPECT_FALSE(rig.receipt(2, fresh)) << "an answered challenge is never taken twice";
    EXPECT_EQ(rig.ends, 0);
}

TEST(RemoteViewGuardTest, DecodedCountMustRiseWithinTheExactRange)
{
    GuardRig rig;
    ASSERT_TRUE(rig.grant());
    struct Case {
        std::int64_t count;
        bool accepted;
    };
    const Case cases[] = {
        {0, false},
        {-1, false},
        {5, true},
        {5, false}, // equal to the last accepted
        {4, false},
        {9'007'199'254'740'992, false}, // 2^53
        {9'007'199'254'740'991, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rig.answer(c.count), c.accepted) << c.count;
        rig.clock.advance(100 * kGuardMs);
    }
    EXPECT_EQ(rig.guard.lastDecodedCount(), 9'007'199'254'740'991);
}

TEST(RemoteViewGuardTest, SilentViewLapsesOneSecondAfterTheAnsweredChallengeWasIssued)
{
    GuardRig rig;
    ASSERT_TRUE(rig.grant());
    rig.clock.advance(3 * kGuardMs);
    const std::int64_t issued = rig.clock.nowMicros();
    ASSERT_TRUE(rig.answer(1, 400 * kGuardMs)); // the receipt arrives 400 ms after the issue
    ASSERT_TRUE(rig.guard.currentFrame());
    ASSERT_TRUE(rig.guard.renew());
    // Measured from the challenge's issue, not from the receipt.
    EXPECT_EQ(rig.guard.remainingFrameLifetime(), issued + 1'000'000 - rig.clock.nowMicros());

    rig.clock.advance(issued + 999'999 - rig.clock.nowMicros());
    EXPECT_TRUE(rig.guard.currentFrame());
    EXPECT_EQ(rig.guard.remainingFrameLifetime(), 1);
    EXPECT_EQ(rig.ends, 0);
    rig.clock.advance(1);
    rig.guard.tick();
    EXPECT_FALSE(rig.guard.currentFrame());
    EXPECT_FALSE(rig.guard.remainingFrameLifetime());
    EXPECT_FALSE(rig.guard.renew());
    rig.guard.tick();
    EXPECT_EQ(rig.ends, 1) << "onEnd runs once per grant";
    EXPECT_EQ(rig.guard.lastDecodedCount(), 0);
}

TEST(RemoteViewGuardTest, AnsweringPhoneKeepsTheViewPastTheGrantWindow)
{
    GuardRig rig;
    ASSERT_TRUE(rig.grant());
    std::int64_t count = 0;
    // Five minutes of receipts every 200 ms, each renewing the window.
    for (int i = 0; i < 1500; ++i) {
        ASSERT_TRUE(rig.answer(++count, 50 * kGuardMs)) << i;
        ASSERT_TRUE(rig.guard.renew()) << i;
        rig.clock.advance(150 * kGuardMs);
    }
    EXPECT_TRUE(rig.guard.currentFrame());
    EXPECT_EQ(rig.ends, 0);
}

TEST(RemoteViewGuardTest, RemainingLifetimeIsBoundedByTheGrantWindow)
{
    GuardRig rig;
    ASSERT_TRUE(rig.grant());
    rig.clock.advance(120'000'000 - 300 * kGuardMs);
    ASSERT_TRUE(rig.answer(1, 100 * kGuardMs)); // not renewed: the window ends 200 ms from now
    EXPECT_EQ(rig.guard.remainingFrameLifetime(), 200 * kGuardMs);
    rig.clock.advance(200 * kGuardMs);
    EXPECT_FALSE(rig.guard.remainingFrameLifetime());
    EXPECT_EQ(rig.ends, 1);
}

TEST(RemoteViewGuardTest, ClockGoingBackEndsTheViewAtTheNextTick)
{
    FakeClock base;
    std::int64_t offset = 0;
    int ends = 0;
    RemoteViewGuard guard([&] { return base.nowMicros() + offset; }, [&] { ++ends; });
    const auto epoch = randomId();
    ASSERT_TRUE(guard.grant(epoch, "screen-1", "phone-1"));
    base.advance(2'000'000);
    const auto nonce = guard.frameChallenge(epoch, "screen-1", "phone-1").value();
    ASSERT_TRUE(guard.decodedFrame(1, epoch, nonce, "screen-1", "phone-1"));
    offset = -1;
    guard.tick();
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(guard.currentFrame());
}

TEST(RemoteViewGuardTest, ErrorFromOnEndReachesTheCaller)
{
    FakeClock clock;
    RemoteViewGuard guard([&] { return clock.nowMicros(); }, [] { throw std::runtime_error("end failed"); });
    ASSERT_TRUE(guard.grant(randomId(), "screen-1", "phone-1"));
    EXPECT_THROW(guard.invalidate(), std::runtime_error);
    EXPECT_FALSE(guard.granted()) << "the grant is gone even though onEnd failed";
}

} // namespace
} // namespace quenlo::test
