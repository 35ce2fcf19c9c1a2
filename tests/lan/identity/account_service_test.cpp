// The trust store and the account lease against the real account client, talking HTTP to the
// fake account service on loopback.
#include "auth/auth_failure.h"
#include "auth/firebase_auth_api.h"
#include "core/random_id.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_encrypted_store.h"
#include "lan/identity/connection_account_lease.h"
#include "lan/identity/trusted_device_store.h"
#include "support/fake_clock.h"
#include "support/run_task.h"
#include "test_identities.h"

#include <gtest/gtest.h>

namespace quenlo::lan {
namespace {

using quenlo::test::FakeAccountService;
using quenlo::test::FakeHttpReply;
using quenlo::test::runTask;

constexpr std::int64_t kNow = 1'800'000'000'000;

class AccountServiceTest : public ::testing::Test {
protected:
    quenlo::test::FakeClock clock{kNow};
    FakeAccountService service;
    auth::FirebaseAuthApi api{service.settings(), clock};
    FirebaseAccountLookup accounts{api};
    quenlo::test::FakeEncryptedStore encrypted;
    SecureSessionVault vault{encrypted};
    HostIdentity host = fx::hostIdentityAt(kNow, 0);
    std::string owner = service.addAccount("owner@example.com", "correct horse battery", true);
    std::string phoneUser = service.addAccount("phone@example.com", "correct horse battery", true);
};

TEST_F(AccountServiceTest, ApproveLooksTheOwnerUp)
{
    EXPECT_EQ(accounts.persistenceKey(), api.persistenceKey());
    TrustedDeviceStore store(vault, accounts, host, DeviceTrustRole::host, owner, clock);
    VerifiedDevicePeer peer{DeviceTrustContext(host.fingerprint(), std::string(64, 'b'), api.persistenceKey(), owner),
                            DeviceTrustRole::phone, clock.wallMillis(), kNow + 86'400'000};
    auto wanted = [] { return true; };

    EXPECT_THROW(runTask(store.approve(service.issueIdToken(phoneUser), {ControlMode::mouse}, peer, wanted)),
                 DeviceTrustUnavailable)
        << "another account's token";
    EXPECT_THROW(runTask(store.approve("not-a-token", {ControlMode::mouse}, peer, wanted)), DeviceTrustUnavailable);
    service.account(owner)->verified = false;
    EXPECT_THROW(runTask(store.approve(service.issueIdToken(owner), {ControlMode::mouse}, peer, wanted)),
                 DeviceTrustUnavailable);
    service.account(owner)->verified = true;
    runTask(store.approve(service.issueIdToken(owner), {ControlMode::mouse}, peer, wanted));
    auto grants = runTask(store.list());
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].pin, std::string(64, 'b'));
}

TEST_F(AccountServiceTest, LeaseOpensAndRenewsThroughTheService)
{
    std::vector<AccountLeaseEnd> ends;
    AccountClock accountClock = [this] { return clock.nowMicros(); };
    auto open = [&](std::string localToken) {
        return runTask(ConnectionAccountLease::open(accounts, std::move(localToken), owner, accountClock, clock,
                                                    [&](AccountLeaseEnd e) { ends.push_back(e); },
                                                    service.issueIdToken(phoneUser), phoneUser));
    };
    try {
        open(service.issueIdToken(phoneUser));
        ADD_FAILURE();
    } catch (const auth::AuthFailure& failure) {
        EXPECT_EQ(failure.code(), "account_lease_unavailable");
    }

    auto lease = open(service.issueIdToken(owner));
    // The service is down (503): the renewal answers false and the lease runs on.
    service.failNext("lookup", FakeAccountService::errorReply("BACKEND_DOWN", 503));
    EXPECT_FALSE(runTask(lease->renew(AccountLeaseSide::peer, service.issueIdToken(phoneUser))));
    EXPECT_FALSE(lease->end());
    EXPECT_TRUE(runTask(lease->renew(AccountLeaseSide::peer, service.issueIdToken(phoneUser))));
    // The service refuses the account: the lease ends as rejected.
    service.account(phoneUser)->disabled = true;
    EXPECT_FALSE(runTask(lease->renew(AccountLeaseSide::peer, service.issueIdToken(phoneUser))));
    EXPECT_EQ(lease->end(), AccountLeaseEnd::rejected);
    EXPECT_EQ(ends, std::vector<AccountLeaseEnd>{AccountLeaseEnd::rejected});
}

} // namespace
} // namespace quenlo::lan
