// Account renewal of an online session with an account lease: the owner's side is renewed and the
// phone answers a challenge before either side's verification runs out; a silent phone loses its
// line, a deferral keeps it, an unreachable account service only delays, a refused owner stops
// the host.
#include "auth/auth_failure.h"
#include "support/host_phone.h"

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using phonesim::HelloOptions;
using phonesim::PhoneSim;
using phonesim::RenewalPolicy;

QCoro::Task<auth::AccountSession> failingAccount(std::string code)
{
    throw auth::AuthFailure(code);
    co_return auth::AccountSession("", "", "", false, std::nullopt, {});
}

struct RenewalFixture {
    LanHostHarness h;
    std::unique_ptr<PhoneSim> phone;
    std::optional<Json> welcome;

    explicit RenewalFixture(RenewalPolicy policy)
    {
        h.makeHost();
        h.start();
        phone = makePhone(h, h.ownerPhone());
        phone->setRenewalPolicy(policy);
        HelloOptions hello;
        hello.accountRenewal = true;
        welcome = pairPhone(h, *phone, hello);
        EXPECT_TRUE(welcome);
    }

    // Jumps to 1501 s after the lease opened: the owner's side has less than 300 s left.
    void reachRenewal() { h.clock.advance(1501LL * kMicrosPerSecond); }
};

TEST(LanHostRenewal, AnsweredRenewalKeepsTheSessionBeyondTheFirstWindow)
{
    RenewalFixture f(RenewalPolicy::answer);
    ASSERT_TRUE(f.welcome->contains("accountRenewalEpoch"));
    EXPECT_EQ((*f.welcome)["accountRenewalEpoch"], f.phone->renewalEpoch());
    const auto lookups = f.h.accounts.callsOf("lookup").size();

    f.reachRenewal();
    const auto result = nextLine(*f.phone, "account_renew_result", 10000);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["accepted"], true);
    EXPECT_EQ(f.phone->renewalChallenges(), 1);
    EXPECT_EQ(f.h.accounts.callsOf("lookup").size(), lookups + 2) << "the owner's and the phone's tokens";

    f.h.advance(350LL * kMicrosPerSecond, 1'000'000);
    EXPECT_FALSE(f.phone->closed());
    EXPECT_TRUE(f.h.host->listening()) << "the owner's verification moved on with the renewal";
    EXPECT_EQ(f.phone->renewalChallenges(), 1) << "nothing was due again";
}

TEST(LanHostRenewal, SilentPhoneIsDisconnectedAfterSixteenSeconds)
{
    RenewalFixture f(RenewalPolicy::ignore);
    f.reachRenewal();
    ASSERT_TRUE(nextLine(*f.phone, "account_renew_challenge", 10000));
    f.h.advance(15'900'000, 500'000);
    EXPECT_FALSE(f.phone->closed());
    f.h.advance(200'000);
    EXPECT_TRUE(lineClosed(*f.phone));
    EXPECT_TRUE(f.h.host->listening());
}

TEST(LanHostRenewal, DeferredAnswerKeepsTheLine)
{
    RenewalFixture f(RenewalPolicy::defer);
    f.reachRenewal();
    const auto result = nextLine(*f.phone, "account_renew_result", 10000);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["accepted"], false);
    f.h.advance(20LL * kMicrosPerSecond, 1'000'000);
    EXPECT_FALSE(f.phone->closed());
}

TEST(LanHostRenewal, UnreachableServiceRetriesEveryThirtySeconds)
{
    RenewalFixture f(RenewalPolicy::answer);
    int attempts = 0;
    f.h.connectionAccount = [&]() {
        ++attempts;
        return failingAccount("network_error");
    };
    f.reachRenewal();
    pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(attempts, 1);
    f.h.advance(28LL * kMicrosPerSecond, 1'000'000);
    EXPECT_EQ(attempts, 1);
    f.h.advance(2LL * kMicrosPerSecond, 1'000'000);
    EXPECT_EQ(attempts, 2);
    EXPECT_FALSE(f.phone->closed());
    EXPECT_EQ(f.phone->renewalChallenges(), 0);

    // Nobody renewed anything: the owner's verification ends and with it the host.
    f.h.advance(300LL * kMicrosPerSecond, 1'000'000);
    EXPECT_TRUE(lineClosed(*f.phone));
    EXPECT_TRUE(f.h.waitFor([&] { return !f.h.host->listening(); }));
    EXPECT_EQ(f.h.host->lastError(), "reauth_required");
}

TEST(LanHostRenewal, RefusedOwnerStopsTheHost)
{
    RenewalFixture f(RenewalPolicy::answer);
    f.h.connectionAccount = []() { return failingAccount("USER_DISABLED"); };
    f.reachRenewal();
    EXPECT_TRUE(f.h.waitFor([&] { return !f.h.host->listening(); }));
    EXPECT_EQ(f.h.host->lastError(), "reauth_required");
    EXPECT_TRUE(lineClosed(*f.phone));
}

TEST(LanHostRenewal, WithoutDeviceTrustNoLease)
{
    LanHostHarness h;
    h.makeHost();
    h.start();
    auto phone = makePhone(h, h.ownerPhone());
    HelloOptions hello;
    hello.accountRenewal = true;
    hello.deviceTrust = false;
    const auto welcome = pairPhone(h, *phone, hello);
    ASSERT_TRUE(welcome);
    EXPECT_FALSE(welcome->contains("accountRenewalEpoch"));
    // Without a lease the phone's account lookup counts for 1800 s.
    h.clock.advance(1799LL * kMicrosPerSecond);
    pumpFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(phone->closed());
}

} // namespace
} // namespace quenlo::test
