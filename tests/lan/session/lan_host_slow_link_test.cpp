// A phone on a link whose round trip is longer than the input deadline (the phone simulator holds
// each of its lines back by 450 ms): the session is fenced once after approval and once after a
// silence, and each time a heartbeat on the new epoch lifts the fence and the phone takes control
// again. A phone on a fast link beside it is never fenced. A pause is a phone's one suspension.
// When the host's own loop stalls, the frames a phone sent meanwhile are not late: the stall is the
// host's silence, not the phone's. A phone that sent nothing meanwhile was silent too, and loses
// control as on time, however late the loop keeps running.
#include "support/host_phone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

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

// A heartbeat that is in the host's socket when this returns, as a beat that arrives while the
// host's loop is not running: written and flushed at once, without a turn of the event loop.
std::int64_t beatIntoSocket(PhoneSim& phone)
{
    const Json frame = phone.buildFrame("heartbeat");
    // One chunk: written and flushed before sendRaw returns.
    auto writing = phone.sendRaw(QByteArray::fromStdString(dumpJson(frame) + "\n"), {});
    (void)writing;
    return frame.at("seq").get<std::int64_t>();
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

// Pausing tells each phone once ("host_paused"); a phone that keeps its heartbeats and one that
// falls silent while it may not send input both hear nothing more until the resume. After the
// resume the talking phone takes control again, and only a silence then is a timeout.
TEST(LanHostSlowLink, PauseIsThePhonesOneSuspension)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    h.approval = LanHostHarness::Approval::allow;
    HelloOptions hello;
    hello.deviceTrust = false;
    auto talking = makePhone(h, h.ownerPhone(), 0, "Talking");
    ASSERT_TRUE(pairPhone(h, *talking, hello));
    auto silent = makePhone(h, h.ownerPhone(), 0, "Silent");
    h.host->renewInvite(); // the first code is spent
    ASSERT_TRUE(pairPhone(h, *silent, hello));
    talking->startHeartbeats(300'000);
    silent->startHeartbeats(300'000);
    // Fences from before the heartbeats started are not this test's business.
    advanceUntil(h, [] { return false; }, 1'000'000);
    talking->activate("mouse");
    ASSERT_TRUE(advanceUntil(h, [&] { return talking->countOfKind("activated") > 0; }, 1'000'000));
    const std::size_t talkingBefore = talking->countOfKind("suspended");
    const std::size_t silentBefore = silent->countOfKind("suspended");
    const std::size_t silentTimeouts = timeouts(*silent);
    const std::size_t talkingTimeouts = timeouts(*talking);
    // The reasons of the suspensions a phone got after the first `from` of them.
    const auto reasonsSince = [](const PhoneSim& phone, std::size_t from) {
        std::vector<std::string> reasons;
        const auto lines = phone.receivedOfKind("suspended");
        for (std::size_t i = from; i < lines.size(); ++i)
            reasons.push_back(lines[i].value("reason", std::string()));
        return reasons;
    };

    h.host->setInputPaused(true);
    silent->stopHeartbeats();
    advanceUntil(h, [] { return false; }, 3'000'000);
    EXPECT_EQ(reasonsSince(*talking, talkingBefore), std::vector<std::string>{"host_paused"});
    EXPECT_EQ(reasonsSince(*silent, silentBefore), std::vector<std::string>{"host_paused"});

    h.host->setInputPaused(false);
    ASSERT_TRUE(advanceUntil(h, [&] { return talking->countOfKind("suspended") == talkingBefore + 2; }, 1'000'000));
    EXPECT_EQ(reasonsSince(*talking, talkingBefore), (std::vector<std::string>{"host_paused", "host_resumed"}));
    talking->activate("mouse");
    ASSERT_TRUE(advanceUntil(h, [&] { return talking->countOfKind("activated") > 1; }, 1'000'000));
    ASSERT_TRUE(advanceUntil(h, [&] { return timeouts(*silent) == silentTimeouts + 1; }, 1'000'000))
        << "silent after the resume: a timeout, as for any silence";
    advanceUntil(h, [] { return false; }, 1'000'000);
    EXPECT_EQ(timeouts(*talking), talkingTimeouts);
    EXPECT_FALSE(talking->closed());
    EXPECT_FALSE(silent->closed());
}

TEST(LanHostStall, TheHostsOwnStallDoesNotFenceAPhoneThatTalked)
{
    // After the stall, either the phone's waiting frame or the late tick may come first.
    for (const bool tickFirst : {false, true}) {
        SCOPED_TRACE(tickFirst ? "the late tick first" : "the waiting frame first");
        LanHostHarness h;
        h.makeHost();
        h.start();
        auto phone = mousePhone(h);
        ASSERT_TRUE(phone);

        // The loop does not run for a second; the phone's beat waits in the socket meanwhile.
        h.clock.stall(1'000'000);
        const auto beat = beatIntoSocket(*phone);
        if (tickFirst)
            ASSERT_TRUE(h.clock.fireNext());
        const auto answer = nextLine(*phone, "heartbeat");
        ASSERT_TRUE(answer) << "the beat was dropped; the phone heard " << phone->countOfKind("suspended")
                            << " suspensions";
        EXPECT_EQ(*answer, (Json{{"kind", "heartbeat"}, {"active", true}, {"seq", beat}}));
        phone->mouseDelta(3, 0);
        ASSERT_TRUE(h.waitFor([&] {
            const auto log = h.port.log();
            return std::find(log.begin(), log.end(), "move 3,0") != log.end();
        })) << "the move after the stall did not reach the desktop";
        EXPECT_EQ(phone->countOfKind("suspended"), 0u);

        // A phone that then falls silent is fenced as ever, on the host's listening time.
        h.advance(SessionGuard::kInputDeadlineMicros, 10'000);
        const auto fenced = nextLine(*phone, "suspended");
        ASSERT_TRUE(fenced);
        EXPECT_EQ((*fenced)["reason"], "timeout");
    }
}

// The host's loop runs late turn after turn (a loaded machine; its process stopped and continued
// again and again): every `gap` it wakes, reads what waits in its sockets and ticks, in either
// order. A phone that beats every 100 ms is never fenced. A phone that falls silent while it holds
// a button loses control at the first look 400 ms after its last beat: within the input deadline
// and one gap, however late the loop keeps running.
TEST(LanHostStall, ALateLoopFencesTheSilentPhoneWithinTheDeadlineAndOneGap)
{
    constexpr std::int64_t kBeatMicros = 100'000;
    constexpr std::int64_t kStepMicros = 10'000;
    constexpr std::int64_t kDeadline = SessionGuard::kInputDeadlineMicros;
    for (const std::int64_t gap : {50'000, 120'000, 200'000, 500'000, 1'000'000}) {
        for (const bool tickFirst : {false, true}) {
            SCOPED_TRACE(testing::Message() << "turns " << gap / 1000 << " ms apart, "
                                            << (tickFirst ? "the late tick first" : "the waiting frames first"));
            LanHostHarness h;
            h.makeHost();
            h.start();
            h.approval = LanHostHarness::Approval::allow;
            auto silent = mousePhone(h);
            ASSERT_TRUE(silent);
            h.host->renewInvite(); // the first code is spent
            auto talking = makePhone(h, h.ownerPhone(), 0, "Talking");
            HelloOptions hello;
            hello.deviceTrust = false;
            ASSERT_TRUE(pairPhone(h, *talking, hello));
            const auto logged = [&](const char* record) {
                const auto log = h.port.log();
                return std::find(log.begin(), log.end(), record) != log.end();
            };
            silent->button("left", true);
            ASSERT_TRUE(h.waitFor([&] { return logged("left down"); }));
            const auto silentSession = h.host->guard().session(silent->sessionId());
            const auto talkingSession = h.host->guard().session(talking->sessionId());
            ASSERT_TRUE(silentSession && talkingSession);

            std::size_t beats = 0;
            const auto beat = [&](PhoneSim& phone) {
                beatIntoSocket(phone);
                ++beats;
            };
            // One turn of the host's loop, now: its overdue tick runs, and what waits in its
            // sockets is read (every beat answered, or a phone told it was suspended).
            const auto turn = [&] {
                if (tickFirst)
                    h.clock.advance(0);
                const bool read = h.waitFor([&] {
                    return talking->countOfKind("heartbeat") + silent->countOfKind("heartbeat") == beats
                        || talking->countOfKind("suspended") > 0;
                });
                if (!tickFirst)
                    h.clock.advance(0);
                return read;
            };

            // Both phones beat and the host reads the beats at once: the silent phone's last.
            beat(*talking);
            beat(*silent);
            ASSERT_TRUE(turn());
            ASSERT_FALSE(silentSession->fencedAtMicros());
            std::optional<std::int64_t> fencedAfter;
            // At least 2 s and three gaps past the deadline, ending on a turn.
            const std::int64_t turns = (std::max<std::int64_t>(2'000'000, kDeadline + 3 * gap) + gap - 1) / gap;
            const std::int64_t span = turns * gap;
            for (std::int64_t t = kStepMicros; t <= span; t += kStepMicros) {
                h.clock.stall(kStepMicros);
                if (t % kBeatMicros == 0)
                    beat(*talking);
                if (t % gap != 0)
                    continue;
                ASSERT_TRUE(turn()) << "the beats were not read";
                ASSERT_FALSE(talkingSession->fencedAtMicros()) << "the phone that beat on time was fenced after "
                                                               << t / 1000 << " ms";
                if (!fencedAfter && silentSession->fencedAtMicros())
                    fencedAfter = t;
            }
            ASSERT_TRUE(fencedAfter) << "the silent phone kept control";
            std::printf("turns %4lld ms apart, %-24s: silent phone fenced %4lld ms after its last beat\n",
                        static_cast<long long>(gap / 1000), tickFirst ? "the late tick first" : "the waiting frames first",
                        static_cast<long long>(*fencedAfter / 1000));
            EXPECT_GE(*fencedAfter, kDeadline) << "fenced before its deadline";
            EXPECT_LE(*fencedAfter, kDeadline + gap) << "fenced later than its deadline and one gap";
            EXPECT_TRUE(h.waitFor([&] { return logged("left up"); })) << "the held button was not let go";
            EXPECT_EQ(talking->countOfKind("heartbeat"), beats - 1) << "a beat of the talking phone went unanswered";
            EXPECT_EQ(talking->countOfKind("suspended"), 0u);
            EXPECT_FALSE(talking->closed());
        }
    }
}

} // namespace
} // namespace quenlo::test
