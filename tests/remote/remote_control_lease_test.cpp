// The remote-control lease: its scope checks, the one token valid for at most two minutes and only
// while the view and the borrowed input hold, strictly rising sequences, and a release step that is
// run again until it reports everything released.
#include "core/random_id.h"
#include "remote/remote_control_lease.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>

namespace quenlo::test {
namespace {

using remote::RemoteControlLease;

struct LeaseRig {
    FakeClock clock;
    std::int64_t clockOffset = 0;
    bool view = true;
    bool input = true;
    std::function<void()> duringViewCheck;
    std::deque<bool> releaseAnswers; // empty: the release succeeds
    bool releaseThrows = false;
    int releaseCalls = 0;
    std::string session = "phone-1";
    std::string epoch = randomId();
    std::string source = "screen-1";
    std::unique_ptr<RemoteControlLease> lease = make();

    std::unique_ptr<RemoteControlLease> make()
    {
        return std::make_unique<RemoteControlLease>(
            session, epoch, source, [this] { return clock.nowMicros() + clockOffset; },
            [this] {
                if (duringViewCheck)
                    duringViewCheck();
                return view;
            },
            [this] { return input; },
            [this] {
                ++releaseCalls;
                if (releaseThrows)
                    throw std::runtime_error("release failed");
                if (releaseAnswers.empty())
                    return true;
                const bool answer = releaseAnswers.front();
                releaseAnswers.pop_front();
                return answer;
            });
    }
    std::string grant() { return lease->grant().value(); }
    bool accept(std::int64_t sequence, const std::string& token)
    {
        return lease->accept(epoch, sequence, source, token, session);
    }
};

std::string scopeFailure(const std::string& session, const std::string& epoch, const std::string& source)
{
    try {
        RemoteControlLease lease(session, epoch, source, [] { return 0; }, [] { return true; }, [] { return true; },
                                 [] { return true; });
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "";
}

TEST(RemoteControlLeaseTest, ConstructorChecksTheScope)
{
    const std::string epoch = randomId();
    std::string turkish128;
    for (int i = 0; i < 128; ++i)
        turkish128 += "ş"; // two bytes, one UTF-16 unit
    struct Case {
        const char* name;
        std::string session;
        std::string epoch;
        std::string source;
        bool valid;
    };
    const Case cases[] = {
        {"plain", "phone-1", epoch, "screen-1", true},
        {"session of 128", std::string(128, 's'), epoch, "screen-1", true},
        {"session of 128 two-byte letters", turkish128, epoch, "screen-1", true},
        {"source of 256", "phone-1", epoch, std::string(256, 'x'), true},
        {"empty session", "", epoch, "screen-1", false},
        {"session of 129", std::string(129, 's'), epoch, "screen-1", false},
        {"empty source", "phone-1", epoch, "", false},
        {"source of 257", "phone-1", epoch, std::string(257, 'x'), false},
        {"newline in session", "phone\n1", epoch, "screen-1", false},
        {"DEL in source", "phone-1", epoch, "screen\x7f", false},
        {"NUL in source", "phone-1", epoch, std::string("scr\0een", 7), false},
        {"broken UTF-8 in session", "phone\xc3", epoch, "screen-1", false},
        {"upper-case epoch", "phone-1", std::string(48, 'A'), "screen-1", false},
        {"epoch of 47", "phone-1", epoch.substr(1), "screen-1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scopeFailure(c.session, c.epoch, c.source), c.valid ? "" : "Invalid remote control scope") << c.name;
}

TEST(RemoteControlLeaseTest, GrantsOneTokenOnlyWhileViewAndInputHold)
{
    struct Case {
        const char* name;
        bool view;
        bool input;
    };
    for (const auto& c : {Case{"view lapsed", false, true}, Case{"input gone", true, false}}) {
        LeaseRig rig;
        rig.view = c.view;
        rig.input = c.input;
        EXPECT_FALSE(rig.lease->grant()) << c.name;
        EXPECT_FALSE(rig.lease->hasToken()) << c.name;
        EXPECT_TRUE(rig.lease->revoke()) << c.name;
        EXPECT_EQ(rig.releaseCalls, 0) << "a lease without a token has nothing to release: " << c.name;
    }

    LeaseRig rig;
    const auto token = rig.grant();
    EXPECT_TRUE(isRandomId(token));
    EXPECT_FALSE(rig.lease->grant()) << "a lease grants once";
    EXPECT_NE(rig.make()->grant().value(), token);
}

TEST(RemoteControlLeaseTest, TokenLastsAtMost120Seconds)
{
    LeaseRig rig;
    rig.clock.advance(5'000'000);
    const auto token = rig.grant();
    EXPECT_EQ(rig.lease->remainingLifetime(), 120'000'000);
    rig.clock.advance(120'000'000 - 1);
    EXPECT_EQ(rig.lease->remainingLifetime(), 1);
    EXPECT_TRUE(rig.lease->recognizes(rig.epoch, rig.source, token, rig.session));
    rig.clock.advance(1);
    EXPECT_FALSE(rig.lease->recognizes(rig.epoch, rig.source, token, rig.session));
    EXPECT_TRUE(rig.lease->revoked());
    EXPECT_EQ(rig.releaseCalls, 1);
    EXPECT_FALSE(rig.lease->remainingLifetime());
}

TEST(RemoteControlLeaseTest, LapsedViewOrInputRevokesAtTheNextCheck)
{
    struct Case {
        const char* name;
        std::function<void(LeaseRig&)> lapse;
    };
    const Case cases[] = {
        {"view lapsed", [](LeaseRig& r) { r.view = false; }},
        {"input taken back", [](LeaseRig& r) { r.input = false; }},
        {"view check throws", [](LeaseRig& r) { r.duringViewCheck = [] { throw std::runtime_error("boom"); }; }},
        {"view check revokes the lease", [](LeaseRig& r) { r.duringViewCheck = [&r] { r.lease->revoke(); }; }},
        {"clock went back", [](LeaseRig& r) { r.clockOffset = -1; }},
    };
    for (const auto& c : cases) {
        LeaseRig rig;
        rig.clock.advance(1'000'000);
        const auto token = rig.grant();
        ASSERT_TRUE(rig.lease->check()) << c.name;
        c.lapse(rig);
        rig.lease->tick();
        EXPECT_TRUE(rig.lease->revoked()) << c.name;
        EXPECT_EQ(rig.releaseCalls, 1) << c.name;
        // Never valid again, even when everything holds once more.
        rig.view = rig.input = true;
        rig.duringViewCheck = nullptr;
        rig.clockOffset = 0;
        EXPECT_FALSE(rig.lease->check()) << c.name;
        EXPECT_FALSE(rig.accept(1, token)) << c.name;
        EXPECT_FALSE(rig.lease->grant()) << c.name;
    }
}

TEST(RemoteControlLeaseTest, SequencesRiseStrictlyAndForeignInputsLeaveTheLeaseAlone)
{
    LeaseRig rig;
    const auto token = rig.grant();
    ASSERT_TRUE(rig.accept(5, token));
    struct Case {
        const char* name;
        std::string epoch;
        std::int64_t sequence;
        std::string source;
        std::string token;
        std::string session;
    };
    const Case refused[] = {
        {"same sequence again", rig.epoch, 5, rig.source, token, rig.session},
        {"lower sequence", rig.epoch, 4, rig.source, token, rig.session},
        {"sequence 0", rig.epoch, 0, rig.source, token, rig.session},
        {"sequence 2^31", rig.epoch, 2'147'483'648, rig.source, token, rig.session},
        {"other token", rig.epoch, 6, rig.source, randomId(), rig.session},
        {"token prefix", rig.epoch, 6, rig.source, token.substr(0, 47), rig.session},
        {"other session", rig.epoch, 6, rig.source, token, "phone-2"},
        {"other epoch", randomId(), 6, rig.source, token, rig.session},
        {"other source", rig.epoch, 6, "screen-2", token, rig.session},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(rig.lease->accept(c.epoch, c.sequence, c.source, c.token, c.session)) << c.name;
        EXPECT_EQ(rig.lease->lastSequence(), 5) << c.name;
        EXPECT_FALSE(rig.lease->revoked()) << c.name;
    }
    EXPECT_FALSE(rig.lease->recognizes(rig.epoch, rig.source, randomId(), rig.session));
    EXPECT_TRUE(rig.accept(6, token));
    EXPECT_TRUE(rig.accept(2'147'483'647, token));
    EXPECT_FALSE(rig.lease->revoked());

    rig.lease->revoke();
    EXPECT_EQ(rig.lease->lastSequence(), 0);
    EXPECT_FALSE(rig.accept(1, token)) << "a revoked lease takes nothing";
    EXPECT_FALSE(rig.lease->recognizes(rig.epoch, rig.source, token, rig.session));
}

TEST(RemoteControlLeaseTest, SequenceRefusedByALapsedCheckIsNotConsumed)
{
    LeaseRig rig;
    const auto token = rig.grant();
    rig.input = false;
    EXPECT_FALSE(rig.accept(1, token));
    EXPECT_EQ(rig.lease->lastSequence(), 0);
    EXPECT_TRUE(rig.lease->revoked());
}

TEST(RemoteControlLeaseTest, ReleaseIsRetriedUntilItReportsEverythingReleased)
{
    LeaseRig rig;
    rig.grant();
    rig.releaseAnswers = {false, false, true};
    EXPECT_FALSE(rig.lease->revoke());
    EXPECT_TRUE(rig.lease->releasePending());
    rig.lease->tick();
    EXPECT_EQ(rig.releaseCalls, 2);
    EXPECT_TRUE(rig.lease->releasePending());
    rig.lease->tick();
    EXPECT_EQ(rig.releaseCalls, 3);
    EXPECT_FALSE(rig.lease->releasePending());
    rig.lease->tick();
    EXPECT_TRUE(rig.lease->revoke());
    EXPECT_EQ(rig.releaseCalls, 3) << "a finished release is not run again";
}

TEST(RemoteControlLeaseTest, ThrowingReleaseStaysPending)
{
    LeaseRig rig;
    rig.grant();
    rig.releaseThrows = true;
    EXPECT_FALSE(rig.lease->revoke());
    EXPECT_TRUE(rig.lease->releasePending());
    rig.releaseThrows = false;
    EXPECT_TRUE(rig.lease->revoke());
    EXPECT_EQ(rig.releaseCalls, 2);
}

TEST(RemoteControlLeaseTest, ReleaseStepRevokingAgainDoesNotRunItself)
{
    FakeClock clock;
    int calls = 0;
    bool nested = true;
    std::unique_ptr<RemoteControlLease> lease;
    lease = std::make_unique<RemoteControlLease>(
        "phone-1", randomId(), "screen-1", [&] { return clock.nowMicros(); }, [] { return true; },
        [] { return true; },
        [&] {
            ++calls;
            nested = lease->revoke(); // the share's revoke path reaches the lease again
            return true;
        });
    ASSERT_TRUE(lease->grant());
    EXPECT_TRUE(lease->revoke());
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(nested) << "a nested revoke answers false while the release runs";
    EXPECT_FALSE(lease->releasePending());
}

} // namespace
} // namespace quenlo::test
