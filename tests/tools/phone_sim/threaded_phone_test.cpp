// The test phone on its own thread (support/threaded_phone.h) judges every fence it hears by the
// send times of its own beats: a fence that met a phone whose beats went out on time fails the
// test that met it, a fence of a phone that fell silent is the phone's own and only printed.
#include "support/host_phone.h"
#include "support/threaded_phone.h"

#include "core/clock.h"
#include "support/fake_clock.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quenlo::test {
namespace {

// The verdict on recorded times: which gaps count, and the boundary at the input deadline.
TEST(ThreadedPhoneFences, AFenceIsTheDesktopsFaultWhenEveryRecentGapOfTheBeatsWasWithinTheDeadline)
{
    struct Case {
        const char* name;
        std::string reason;
        std::vector<std::int64_t> beatsMillis; // send times, oldest first
        std::int64_t heardMillis;
        bool desktopsFault;
    };
    const Case cases[] = {
        {"beats every 150 ms up to the fence", "timeout", {0, 150, 300, 450, 600}, 650, true},
        {"gaps of exactly the deadline", "timeout", {0, 400, 800}, 1200, true},
        {"a gap between beats just past the deadline", "timeout", {0, 150, 551, 700}, 750, false},
        {"silent from its last beat to the fence just past the deadline", "timeout", {0, 150, 300}, 701, false},
        {"a gap that ended before the look-back excuses nothing", "timeout",
         {0, 2000, 2150, 2300, 2450, 2600, 2750, 2900, 3050}, 3100, true},
        {"a gap that ended within the look-back", "timeout", {0, 2200, 2350}, 2400, false},
        {"no beat before the fence", "timeout", {}, 500, false},
        {"a suspension for another reason is no fence", "host_paused", {0, 150, 300}, 350, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeardSuspension heard;
        heard.reason = c.reason;
        heard.heardAtMicros = c.heardMillis * 1000;
        for (const auto at : c.beatsMillis)
            heard.beatsAtMicros.push_back(at * 1000);
        EXPECT_EQ(heard.fencedOnTime(), c.desktopsFault) << heard.describe();
    }
}

// Against the real session host on loopback. Both clocks are stepped: the host's (the harness's)
// is moved past its input deadline, and the phone's beats go out as the phone's own clock is
// moved, so the gaps the verdict reads are the steps, however loaded the machine.
TEST(ThreadedPhoneFences, AFenceOfAPhoneThatBeatOnTimeFailsTheTestAndOneAfterItFellSilentDoesNot)
{
    struct Case {
        const char* name;
        // Beats the phone sends on its clock after its activation, one a period.
        int beats;
        // Then its beats stop and its clock moves on this long before the host fences it.
        std::int64_t silentMillis;
        // The failures the fence brings, and what the failure tells.
        std::size_t failures;
        const char* told;
    };
    const Case cases[] = {
        {"the phone beat on time", 3, 0, 1, "its last beats went out 300, 150, 0 ms before it heard that"},
        {"the phone fell silent", 3, 600, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LanHostHarness h;
        h.makeHost();
        h.start();
        FakeClock phoneClock(systemClock().wallMillis());
        auto options = phoneOptions(h, h.ownerPhone());
        options.clock = &phoneClock;
        ThreadedPhone phone(options);
        phone.connect();
        phonesim::HelloOptions hello;
        hello.deviceTrust = false;
        hello.code = h.host->invite().code();
        phone.sendHello(hello);
        ASSERT_TRUE(phone.welcomeThenBeat(10000)) << phone.heard();
        ASSERT_TRUE(phone.activateUntilActive("mouse", 10000)) << phone.heard();

        // The phone's clock belongs to its thread: it moves there.
        phone.with([&](phonesim::PhoneSim*) {
            for (int i = 0; i < c.beats; ++i)
                phoneClock.advance(phonesim::kDefaultHeartbeatMicros);
        });
        if (c.silentMillis > 0) {
            phone.stopHeartbeats();
            phone.with([&](phonesim::PhoneSim*) { phoneClock.advance(c.silentMillis * 1000); });
        }
        // The host hears nothing more while its clock goes on in ticks, until it fences the phone.
        for (int step = 0; step < 40 && phone.countOfKind("suspended") == 0; ++step)
            h.advance(50'000, 50'000);
        ASSERT_EQ(phone.countOfKind("suspended"), 1u) << phone.heard();

        ::testing::TestPartResultArray failures;
        {
            ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            phone.judgeFences();
        }
        ASSERT_EQ(static_cast<std::size_t>(failures.size()), c.failures);
        if (c.failures > 0) {
            const std::string message = failures.GetTestPartResult(0).message();
            EXPECT_NE(message.find("while its beats went out on time"), std::string::npos) << message;
            EXPECT_NE(message.find(c.told), std::string::npos) << message;
        }
        // Judged once: the phone's end finds nothing new.
        ::testing::TestPartResultArray later;
        {
            ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &later);
            phone.judgeFences();
        }
        EXPECT_EQ(later.size(), 0);
    }
}

} // namespace
} // namespace quenlo::test
