// The input queue and lease on a fake microsecond clock: capacity, stale jobs, sequences,
// deadlines, tokens, generations, expiry and the still-allowed check.
#include "remote_capture/native_input_queue.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quenlo::test {
namespace {

using host::NativeInputLease;
using host::NativeInputQueue;

const std::string kToken(48, 'c');

struct Clock {
    std::atomic<std::int64_t> now{5'000'000};
    host::InputClock fn()
    {
        return [this] { return now.load(); };
    }
};

bool ready(std::future<bool>& f)
{
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

const auto yes = [] { return true; };

TEST(NativeInputLease, EdgeTable)
{
    Clock clock;
    struct Case {
        const char* what;
        std::function<void(NativeInputLease&, Clock&)> run;
    };
    const Case cases[] = {
        {"a clock is required", [](NativeInputLease&, Clock&) {
             EXPECT_THROW(NativeInputLease(nullptr), std::invalid_argument);
         }},
        {"an upper-case token is refused", [](NativeInputLease& lease, Clock&) {
             EXPECT_FALSE(lease.Grant(std::string(48, 'C'), 1, true, yes));
             EXPECT_FALSE(lease.Grant(std::string(47, 'c'), 1, true, yes));
             EXPECT_TRUE(lease.Grant(kToken, 1, true, yes));
         }},
        {"generations only rise, also after a revoke", [](NativeInputLease& lease, Clock&) {
             ASSERT_TRUE(lease.Grant(kToken, 3, true, yes));
             lease.Revoke();
             EXPECT_FALSE(lease.Grant(kToken, 3, true, yes));
             EXPECT_FALSE(lease.Grant(kToken, 2, true, yes));
             EXPECT_TRUE(lease.Grant(kToken, 4, true, yes));
             // An unexpired grant is never replaced before it is revoked.
             EXPECT_FALSE(lease.Grant(kToken, 5, true, yes));
         }},
        {"the same sequence is refused and the grant stays", [](NativeInputLease& lease, Clock& c) {
             ASSERT_TRUE(lease.Grant(kToken, 1, true, yes));
             EXPECT_TRUE(lease.Dispatch(kToken, 1, 1, c.now, yes, yes, 0));
             EXPECT_FALSE(lease.Dispatch(kToken, 1, 1, c.now, yes, yes, 0));
             EXPECT_FALSE(lease.Dispatch(kToken, 2, 2, c.now, yes, yes, 0)); // other generation
             EXPECT_TRUE(lease.Dispatch(kToken, 1, 2, c.now, yes, yes, 0));
         }},
        {"deadline 0 means request + 250 ms; +1,000,001 is refused without revoking", [](NativeInputLease& lease, Clock& c) {
             ASSERT_TRUE(lease.Grant(kToken, 1, true, yes));
             const std::int64_t request = c.now;
             EXPECT_FALSE(lease.Dispatch(kToken, 1, 1, request, yes, yes, request + 1'000'001));
             EXPECT_FALSE(lease.Dispatch(kToken, 1, 1, request, yes, yes, request));
             EXPECT_TRUE(lease.Dispatch(kToken, 1, 1, request, yes, yes, request + 1'000'000));
             c.now += 249'999;
             EXPECT_TRUE(lease.Dispatch(kToken, 1, 2, request, yes, yes, 0));
             c.now += 1;
             // 250 ms after the request is late: refused and revoked.
             EXPECT_FALSE(lease.Dispatch(kToken, 1, 3, request, yes, yes, 0));
             EXPECT_EQ(lease.RevokedGeneration(), 1u);
         }},
        {"a guard saying no or a failed action revokes", [](NativeInputLease& lease, Clock& c) {
             ASSERT_TRUE(lease.Grant(kToken, 1, true, yes));
             EXPECT_FALSE(lease.Dispatch(kToken, 1, 1, c.now, yes, [] { return false; }, 0));
             EXPECT_EQ(lease.RevokedGeneration(), 1u);
             ASSERT_TRUE(lease.Grant(kToken, 2, true, yes));
             EXPECT_FALSE(lease.Dispatch(kToken, 2, 1, c.now, [] { return false; }, yes, 0));
             EXPECT_EQ(lease.RevokedGeneration(), 2u);
             EXPECT_FALSE(lease.Grant(kToken, 3, true, [] { return false; }));
         }},
        {"120 s after the grant it has expired", [](NativeInputLease& lease, Clock& c) {
             ASSERT_TRUE(lease.Grant(kToken, 1, true, yes));
             c.now += 119'999'999;
             EXPECT_FALSE(lease.RevokedGeneration());
             c.now += 1;
             EXPECT_EQ(lease.RevokedGeneration(), 1u);
             EXPECT_FALSE(lease.Dispatch(kToken, 1, 1, c.now, yes, yes, 0));
         }},
        {"after a revoke nothing is settled and the generation is reported", [](NativeInputLease& lease, Clock& c) {
             ASSERT_TRUE(lease.Grant(kToken, 6, true, yes));
             EXPECT_TRUE(lease.Dispatch(kToken, 6, 9, c.now, yes, yes, c.now + 10));
             c.now += 10;
             auto settled = lease.SettledAction();
             ASSERT_TRUE(settled);
             EXPECT_EQ(*settled, std::make_pair(6u, 9u));
             lease.Revoke();
             EXPECT_FALSE(lease.SettledAction());
             EXPECT_EQ(lease.RevokedGeneration(), 6u);
         }},
        {"typing past 250 ms is stopped by the still-allowed check", [](NativeInputLease& lease, Clock& c) {
             ASSERT_TRUE(lease.Grant(kToken, 1, true, yes));
             int typed = 0;
             const bool ok = lease.DispatchChecked(kToken, 1, 1, c.now, yes,
                                                   [&](const host::StillAllowed& allowed) {
                                                       for (int unit = 0; unit < 32; ++unit) {
                                                           if (!allowed())
                                                               return false;
                                                           ++typed;
                                                           c.now += 10'000;
                                                       }
                                                       return true;
                                                   },
                                                   c.now + 1'000'000);
             EXPECT_FALSE(ok);
             EXPECT_EQ(typed, 25);
             EXPECT_EQ(lease.RevokedGeneration(), 1u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NativeInputLease lease(clock.fn());
        c.run(lease, clock);
    }
}

TEST(NativeInputQueue, TheThirtyThirdJobCancelsThePending)
{
    Clock clock;
    NativeInputQueue queue(clock.fn());
    auto grant = queue.EnqueueGrant(kToken, 1, true);
    ASSERT_TRUE(queue.RunOne(yes));
    ASSERT_TRUE(grant.get());
    std::vector<std::future<bool>> pending;
    std::optional<std::future<bool>> excess;
    auto first = queue.EnqueueMove(kToken, 1, 1,
                                   [&] {
                                       // Running: 31 more fit, the next one does not.
                                       for (std::uint32_t s = 2; s <= 32; ++s)
                                           pending.push_back(queue.EnqueueMove(kToken, 1, s, yes, 0));
                                       for (auto& f : pending)
                                           EXPECT_FALSE(ready(f));
                                       excess = queue.EnqueueMove(kToken, 1, 33, yes, 0);
                                       return true;
                                   },
                                   0);
    ASSERT_TRUE(queue.RunOne(yes));
    ASSERT_TRUE(excess);
    EXPECT_FALSE(excess->get());
    for (auto& f : pending) {
        ASSERT_TRUE(ready(f));
        EXPECT_FALSE(f.get());
    }
    EXPECT_TRUE(first.get()); // its action ran to the end
    EXPECT_EQ(queue.RevokedGeneration(), 1u); // but the cancel revoked the grant under it
    while (queue.RunOne(yes)) {
    }
    EXPECT_TRUE(queue.Idle());
}

TEST(NativeInputQueue, GrantGenerationsStaleJobsAndClosing)
{
    Clock clock;
    NativeInputQueue queue(clock.fn());
    auto refusedGrant = queue.EnqueueGrant(kToken, 1, true);
    ASSERT_TRUE(queue.RunOne([] { return false; }));
    EXPECT_FALSE(refusedGrant.get());
    // The same generation again is refused at once, even though the first failed.
    auto again = queue.EnqueueGrant(kToken, 1, true);
    ASSERT_TRUE(ready(again));
    EXPECT_FALSE(again.get());
    auto notPermitted = queue.EnqueueGrant(kToken, 2, false);
    EXPECT_FALSE(notPermitted.get());

    auto grant = queue.EnqueueGrant(kToken, 3, true);
    ASSERT_TRUE(queue.RunOne(yes));
    ASSERT_TRUE(grant.get());
    // A job reached 250 ms after it was queued cancels the queue.
    auto late = queue.EnqueueMove(kToken, 3, 1, yes, 0);
    auto behind = queue.EnqueueMove(kToken, 3, 2, yes, 0);
    clock.now += 250'000;
    ASSERT_TRUE(queue.RunOne(yes));
    EXPECT_FALSE(late.get());
    ASSERT_TRUE(ready(behind));
    EXPECT_FALSE(behind.get());
    EXPECT_EQ(queue.RevokedGeneration(), 3u);
    EXPECT_TRUE(queue.RunOne(yes)); // the stale job is taken and dropped
    EXPECT_FALSE(queue.RunOne(yes));

    queue.Close();
    auto closed = queue.EnqueueGrant(kToken, 9, true);
    EXPECT_FALSE(closed.get());
    EXPECT_FALSE(queue.IsCurrent(1));
}

} // namespace
} // namespace quenlo::test
