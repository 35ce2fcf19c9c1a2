// The account page's state and flows over the fake account service: the form's rules, the
// remembered sign-in, verification and its resend window, the connection account, Google sign-in
// and its cancel, the Google link, sign-out and deletion.
#include "account_fixture.h"

#include "auth/auth_failure.h"
#include "cloud/control_device_sync.h"
#include "core/settings/control_profiles_store.h"
#include "core/storage/storage_keys.h"

#include <gtest/gtest.h>

namespace quenlo {
namespace {

using quenlo::test::AccountFixture;
using quenlo::test::FakeAccountService;
using quenlo::test::FakeDocumentService;
using quenlo::test::FakeHttpReply;
using quenlo::test::RecordingWorkspace;
using quenlo::test::StoreOp;
using quenlo::test::failureCode;
using quenlo::test::kAccountPassword;
using quenlo::test::pumpFor;
using quenlo::test::pumpUntil;
using quenlo::test::runTask;
using quenlo::test::startTask;
using quenlo::test::unreachable;
using ui::AccountPageModel;

QString tr(const char* text)
{
    return QString::fromUtf8(text);
}

using AccountPageTest = AccountFixture;

TEST(AccountPageRules, FormValidators)
{
    struct Case {
        const char* email;
        const char* password;
        const char* confirm;
        bool signUp;
        const char* emailError;
        const char* passwordError;
        const char* confirmError;
    };
    const Case cases[] = {
        {"ada@example.com", "", "", false, "", AccountPageModel::kEmptyPassword, ""},
        {"  ada@example.com  ", "x", "", false, "", "", ""},
        {"ada@example", "x", "", false, AccountPageModel::kInvalidEmail, "", ""},
        {"ada @example.com", "x", "", false, AccountPageModel::kInvalidEmail, "", ""},
        {"@example.com", "x", "", false, AccountPageModel::kInvalidEmail, "", ""},
        {"ada@@example.com", "x", "", false, AccountPageModel::kInvalidEmail, "", ""},
        // Eleven characters: refused at sign-up, let through at sign-in.
        {"ada@example.com", "abcdefghijk", "abcdefghijk", true, "", AccountPageModel::kShortPassword, ""},
        {"ada@example.com", "abcdefghijk", "", false, "", "", ""},
        {"ada@example.com", "abcdefghijkl", "abcdefghijkl", true, "", "", ""},
        // Twelve UTF-16 units, six of them Turkish letters.
        {"ada@example.com", "ğüşıöçabcdef", "ğüşıöçabcdef", true, "", "", ""},
        {"ada@example.com", "abcdefghijkl", "abcdefghijkL", true, "", "", AccountPageModel::kMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.email) + " / " + c.password);
        EXPECT_EQ(AccountPageModel::validateEmail(tr(c.email)), tr(c.emailError));
        EXPECT_EQ(AccountPageModel::validatePassword(tr(c.password), c.signUp), tr(c.passwordError));
        if (c.signUp) {
            EXPECT_EQ(AccountPageModel::validateConfirm(tr(c.password), tr(c.confirm)), tr(c.confirmError));
        }
    }
}

TEST_F(AccountPageTest, ElevenCharactersAreRefusedAtSignUpButSentAtSignIn)
{
    open();
    ASSERT_EQ(page->mode(), "form");
    page->switchMode();
    page->setNoticeAccepted(true);
    page->setEmail("ada@example.com");
    page->setPassword("abcdefghijk");
    page->setConfirm("abcdefghijk");
    page->submit();
    EXPECT_EQ(page->passwordError(), tr(AccountPageModel::kShortPassword));
    EXPECT_FALSE(page->busy());
    EXPECT_TRUE(service.calls().empty()) << "a refused form sends nothing";

    // The mode switch clears the marks and both password fields, and keeps the e-mail.
    page->switchMode();
    EXPECT_TRUE(page->passwordError().isEmpty());
    EXPECT_TRUE(page->password().isEmpty());
    EXPECT_TRUE(page->confirm().isEmpty());
    EXPECT_EQ(page->email(), "ada@example.com");

    page->setPassword("abcdefghijk");
    page->submit();
    EXPECT_TRUE(idle());
    EXPECT_EQ(service.callsOf("signInWithPassword").size(), 1u);
    // Unknown account: the service's refusal is the notice, in error colours; the password is gone.
    EXPECT_TRUE(page->messageIsError());
    EXPECT_FALSE(page->message().isEmpty());
    EXPECT_TRUE(page->password().isEmpty());
    EXPECT_EQ(page->mode(), "form");
}

TEST_F(AccountPageTest, SignUpNeedsTheNoticeThenSendsTheVerificationMail)
{
    open();
    page->switchMode();
    page->setEmail("new@example.com");
    page->setPassword("a long enough password");
    page->setConfirm("a long enough password");
    page->submit();
    EXPECT_EQ(page->message(), tr(AccountPageModel::kNoticeNotAccepted));
    EXPECT_TRUE(page->messageIsError());
    EXPECT_EQ(service.accountCount(), 0u);

    page->setNoticeAccepted(true);
    page->submit();
    ASSERT_TRUE(idle());
    EXPECT_EQ(service.accountCount(), 1u);
    EXPECT_EQ(page->mode(), "verification");
    EXPECT_EQ(page->message(), tr(AccountPageModel::kVerificationSent));
    EXPECT_FALSE(page->messageIsError());
    ASSERT_EQ(service.mails().size(), 1u);
    EXPECT_EQ(service.mails()[0].type, "VERIFY_EMAIL");
    EXPECT_EQ(workspacesAlive, 0) << "an unverified account never reaches the workspace";
}

TEST_F(AccountPageTest, ResendWaitsSixtySecondsOnThePagesClock)
{
    open();
    page->switchMode();
    page->setNoticeAccepted(true);
    page->setEmail("new@example.com");
    page->setPassword("a long enough password");
    page->setConfirm("a long enough password");
    page->submit();
    ASSERT_TRUE(idle());
    ASSERT_EQ(service.mails().size(), 1u);

    clock.advance(59 * kMicrosPerSecond);
    page->resend();
    EXPECT_FALSE(page->busy());
    EXPECT_EQ(page->message(), tr(AccountPageModel::kResendWait));
    EXPECT_EQ(service.mails().size(), 1u) << "nothing is sent inside the window";

    clock.advance(1 * kMicrosPerSecond);
    page->resend();
    ASSERT_TRUE(idle());
    EXPECT_EQ(service.mails().size(), 2u) << "at exactly 60 seconds sending is allowed";
    EXPECT_EQ(page->message(), tr(AccountPageModel::kVerificationSent));

    // The window starts again from the last send.
    clock.advance(30 * kMicrosPerSecond);
    page->resend();
    EXPECT_EQ(service.mails().size(), 2u);
}

TEST_F(AccountPageTest, CheckingVerificationShowsTheWorkspaceOnceVerified)
{
    open();
    page->switchMode();
    page->setNoticeAccepted(true);
    page->setEmail("new@example.com");
    page->setPassword("a long enough password");
    page->setConfirm("a long enough password");
    page->submit();
    ASSERT_TRUE(idle());

    page->checkVerification();
    ASSERT_TRUE(idle());
    EXPECT_EQ(page->mode(), "verification");
    EXPECT_EQ(page->message(), tr(AccountPageModel::kNotVerifiedYet));
    EXPECT_FALSE(page->messageIsError());

    service.accountByEmail("new@example.com")->verified = true;
    page->checkVerification();
    ASSERT_TRUE(idle());
    EXPECT_EQ(page->mode(), "workspace");
    EXPECT_TRUE(page->message().isEmpty());
    EXPECT_EQ(workspacesAlive, 1);
}

TEST_F(AccountPageTest, RememberDecidesWhetherTheRecordIsWritten)
{
    service.addAccount("ada@example.com", kAccountPassword);
    open();
    ASSERT_EQ(page->mode(), "form");

    // A record left from before: signing in without "Beni hatırla" removes it and writes none.
    store.set(recordKey, R"({"v":1,"uid":"someone-else","refresh":"old-token"})");
    signIn("ada@example.com", kAccountPassword, false);
    EXPECT_EQ(page->mode(), "workspace");
    EXPECT_FALSE(store.value(recordKey)) << "remember off leaves no record";
    EXPECT_EQ(store.count(StoreOp::write, recordKey), 0u);

    page->signOut();
    ASSERT_TRUE(idle());
    ASSERT_EQ(page->mode(), "form");
    EXPECT_TRUE(page->email().isEmpty());

    signIn("ada@example.com", kAccountPassword, true);
    ASSERT_TRUE(store.value(recordKey));
    const Json record = parseJsonStrict(*store.value(recordKey));
    EXPECT_EQ(record["uid"], page->session()->uid());
}

TEST_F(AccountPageTest, AStoredSignInIsRestoredAtStart)
{
    const std::string uid = remembered();
    open();
    EXPECT_EQ(page->mode(), "workspace");
    EXPECT_TRUE(page->remember());
    EXPECT_EQ(page->workspaceKey(), QString::fromStdString(uid + ":online"));
    ASSERT_EQ(workspacesBuilt.size(), 1u);
    EXPECT_EQ(workspace()->inputs.key, uid + ":online");
    EXPECT_FALSE(workspace()->inputs.offlineIdentity);
}

TEST_F(AccountPageTest, RestoreFailureOffersOfflineOnlyForNetworkFailures)
{
    struct Case {
        const char* name;
        bool network;
    };
    for (const Case c : {Case{"network", true}, Case{"revoked", false}}) {
        SCOPED_TRACE(c.name);
        const std::string uid = remembered(std::string(c.name) + "@example.com");
        if (c.network)
            service.failNext("token", unreachable());
        else
            service.revokeRefreshTokens(uid);
        workspacesBuilt.clear();
        open();
        EXPECT_EQ(page->mode(), "form");
        EXPECT_TRUE(page->restoreFailed());
        EXPECT_EQ(page->offlineAvailable(), c.network);
        EXPECT_EQ(page->message(), tr(AccountPageModel::kRestoreFailed));
        EXPECT_TRUE(page->messageIsError());
        // The record is kept for a network failure and gone for a dead sign-in.
        EXPECT_EQ(store.value(recordKey).has_value(), c.network);

        page->offlineFromLogin();
        ASSERT_TRUE(idle());
        if (c.network) {
            EXPECT_EQ(page->mode(), "workspace");
            EXPECT_TRUE(page->offline());
            EXPECT_EQ(page->workspaceKey(), QString::fromStdString(uid + ":offline"));
            ASSERT_EQ(workspacesBuilt.size(), 1u);
            const auto& inputs = workspacesBuilt.back()->inputs;
            EXPECT_EQ(inputs.session.uid(), uid);
            EXPECT_TRUE(inputs.session.idToken().empty());
            EXPECT_FALSE(inputs.session.verified());
            EXPECT_TRUE(inputs.offlineIdentity);
            // Offline: no account operations that need the service.
            EXPECT_FALSE(inputs.onLinkGoogle);
            EXPECT_FALSE(inputs.onPasswordReset);
            EXPECT_FALSE(inputs.onDeleteAccount);
            EXPECT_EQ(failureCode(inputs.connectionAccount()), "saved_session_invalid");
        } else {
            EXPECT_EQ(page->mode(), "form");
            EXPECT_EQ(page->message(), QString::fromStdString(auth::authFailureMessage("offline_unavailable")));
            EXPECT_TRUE(workspacesBuilt.empty());
        }
        page.reset();
    }
}

TEST_F(AccountPageTest, RetryOnlineLeavesOfflineForTheRestoredSession)
{
    const std::string uid = remembered();
    service.failNext("token", unreachable());
    open();
    page->offlineFromLogin();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(page->offline());
    RecordingWorkspace* offlineWorkspace = workspace();
    ASSERT_NE(offlineWorkspace, nullptr);

    auto retry = offlineWorkspace->inputs.onRetryOnline;
    EXPECT_EQ(failureCode(retry()), "none");
    EXPECT_EQ(page->mode(), "workspace");
    EXPECT_FALSE(page->offline());
    EXPECT_EQ(page->workspaceKey(), QString::fromStdString(uid + ":online"));
    EXPECT_EQ(workspacesAlive, 1) << "the offline workspace was replaced";
    EXPECT_EQ(workspacesBuilt.size(), 2u);
}

TEST_F(AccountPageTest, ForgettingTheRecordWhileRestoring)
{
    remembered();
    // The restore's refresh never answers: the page stays on its check until the record is forgotten.
    service.failNext("token", FakeHttpReply::withFault(FakeHttpReply::Fault::stall));
    page = std::make_unique<AccountPageModel>(services());
    ASSERT_TRUE(pumpUntil([&] { return !service.callsOf("token").empty(); }));
    EXPECT_EQ(page->mode(), "restoring");

    store.setDeferred(true);
    page->forgetRecord();
    EXPECT_TRUE(page->forgetting());
    EXPECT_EQ(page->mode(), "restoring");
    ASSERT_TRUE(pumpUntil([&] { return !page->restoring(); }));
    EXPECT_EQ(page->mode(), "form");
    EXPECT_FALSE(store.value(recordKey));
    EXPECT_TRUE(page->message().isEmpty());

    // A failed removal says so and offers the options again.
    remembered("eve@example.com");
    service.failNext("token", unreachable());
    page->retryRestore();
    ASSERT_TRUE(pumpUntil([&] { return !page->restoring(); }));
    store.fail({StoreOp::remove, recordKey});
    page->forgetRecord();
    ASSERT_TRUE(pumpUntil([&] { return !page->forgetting(); }));
    EXPECT_TRUE(page->restoreFailed());
    EXPECT_EQ(page->message(), tr(AccountPageModel::kForgetFailed));
    EXPECT_TRUE(store.value(recordKey));
}

TEST_F(AccountPageTest, ThreeCallersShareOneRefresh)
{
    service.addAccount("ada@example.com", kAccountPassword);
    open();
    signIn("ada@example.com", kAccountPassword, true);
    ASSERT_EQ(page->mode(), "workspace");
    service.clearCalls();

    auto provider = workspace()->inputs.connectionAccount;
    auto first = startTask(provider());
    auto second = startTask(provider());
    auto third = startTask(page->connectionAccount());
    EXPECT_EQ(first.code(), "none");
    EXPECT_EQ(second.code(), "none");
    EXPECT_EQ(third.code(), "none");
    EXPECT_EQ(service.callsOf("token").size(), 1u) << "one refresh for the three callers";
    EXPECT_EQ(first.state->value->idToken(), third.state->value->idToken());
    EXPECT_EQ(page->session()->idToken(), first.state->value->idToken());
    // Remembering is on: the refreshed token is the stored one.
    EXPECT_EQ(parseJsonStrict(*store.value(recordKey))["refresh"], *first.state->value->refreshToken());

    // A later call refreshes again.
    EXPECT_EQ(failureCode(provider()), "none");
    EXPECT_EQ(service.callsOf("token").size(), 2u);

    page->signOut();
    ASSERT_TRUE(idle());
    EXPECT_EQ(failureCode(provider()), "saved_session_invalid");
    EXPECT_EQ(workspacesAlive, 0);
}

TEST_F(AccountPageTest, AnAccountTurnedUnverifiedDuringARefreshShowsTheVerificationView)
{
    service.addAccount("ada@example.com", kAccountPassword);
    open();
    signIn("ada@example.com", kAccountPassword, false);
    ASSERT_EQ(workspacesAlive, 1);
    const int closesBefore = routeCloses;

    service.accountByEmail("ada@example.com")->verified = false;
    EXPECT_EQ(failureCode(page->connectionAccount()), "email_verification_required");
    EXPECT_EQ(page->mode(), "verification");
    EXPECT_EQ(workspacesAlive, 0) << "the workspace closed";
    EXPECT_GT(routeCloses, closesBefore);
}

TEST_F(AccountPageTest, ADeadSessionFoundByARefreshSignsOut)
{
    const std::string uid = remembered();
    open();
    ASSERT_EQ(page->mode(), "workspace");
    service.revokeRefreshTokens(uid);

    const std::string code = failureCode(workspace() ? workspace()->inputs.connectionAccount() : page->connectionAccount());
    EXPECT_TRUE(auth::isRevokedCode(code)) << code;
    EXPECT_EQ(page->mode(), "form");
    EXPECT_EQ(page->message(), tr(AccountPageModel::kSessionExpired));
    EXPECT_TRUE(page->messageIsError());
    EXPECT_FALSE(store.value(recordKey)) << "the dead record is rejected";
    EXPECT_EQ(workspacesAlive, 0);
}

TEST_F(AccountPageTest, ANetworkFailureOfARefreshKeepsTheSession)
{
    service.addAccount("ada@example.com", kAccountPassword);
    open();
    signIn("ada@example.com", kAccountPassword, false);
    service.failNext("token", unreachable());
    EXPECT_EQ(failureCode(page->connectionAccount()), "network_error");
    EXPECT_EQ(page->mode(), "workspace");
    EXPECT_EQ(workspacesAlive, 1);
    EXPECT_EQ(failureCode(page->connectionAccount()), "none");
}

TEST_F(AccountPageTest, GoogleSignInAfterConsent)
{
    open();
    page->submitGoogle();
    EXPECT_TRUE(page->googleConsentOpen());
    page->answerGoogleConsent(false);
    EXPECT_FALSE(page->googleConsentOpen());
    EXPECT_EQ(google->attempts, 0) << "no attempt without consent";

    page->submitGoogle();
    page->answerGoogleConsent(true);
    ASSERT_TRUE(pumpUntil([&] { return google->waiting(); }));
    EXPECT_TRUE(page->busy());
    EXPECT_TRUE(page->googleRunning());
    google->deliver("g-ada", "ada@example.com");
    ASSERT_TRUE(idle());
    EXPECT_FALSE(page->googleRunning());
    EXPECT_EQ(page->mode(), "workspace");
    ASSERT_EQ(workspacesBuilt.size(), 1u);
    EXPECT_EQ(workspace()->inputs.providerLabel, "Google");
    EXPECT_FALSE(workspace()->inputs.onPasswordReset);
    EXPECT_FALSE(workspace()->inputs.onLinkGoogle);
    EXPECT_TRUE(workspace()->inputs.onDeleteAccount) << "Google is available, so a Google-only account may delete";
}

TEST_F(AccountPageTest, CancellingGoogleDropsALateCredential)
{
    open();
    page->submitGoogle();
    page->answerGoogleConsent(true);
    ASSERT_TRUE(pumpUntil([&] { return google->waiting(); }));

    page->cancelGoogleSignIn();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(page->googleRunning()) << "the cancel button disappears";
    EXPECT_EQ(google->cancels, 1);
    EXPECT_EQ(page->mode(), "form");

    // The browser answers after all: nothing is signed in, nothing is sent.
    google->deliver("g-ada", "ada@example.com");
    pumpFor(std::chrono::milliseconds(200));
    EXPECT_FALSE(page->session());
    EXPECT_TRUE(service.callsOf("signInWithIdp").empty());
    EXPECT_EQ(service.accountCount(), 0u);
}

TEST_F(AccountPageTest, ARenewalDuringAGoogleLinkKeepsTheWorkspace)
{
    service.addAccount("ada@example.com", kAccountPassword);
    open();
    signIn("ada@example.com", kAccountPassword, true);
    ASSERT_EQ(workspacesBuilt.size(), 1u);
    RecordingWorkspace* shown = workspace();
    ASSERT_TRUE(shown->inputs.onLinkGoogle);

    auto linking = startTask(shown->inputs.onLinkGoogle(kAccountPassword));
    ASSERT_TRUE(pumpUntil([&] { return google->waiting(); }));
    EXPECT_TRUE(page->busy());

    // The session host renews its owner's account while the link waits for Google.
    auto renewal = startTask(shown->inputs.connectionAccount());
    EXPECT_EQ(renewal.code(), "none") << "a renewal during a link must not end the phones' lines";

    google->deliver("g-ada", "ada@example.com");
    EXPECT_EQ(linking.code(), "none");
    EXPECT_FALSE(linking.state->value->has_value()) << "full success gives no notice";
    EXPECT_TRUE(page->session()->hasProvider(FakeAccountService::kGoogleProviderId));
    EXPECT_FALSE(page->busy());
    EXPECT_EQ(workspacesBuilt.size(), 1u) << "the same workspace stays";
    EXPECT_EQ(workspace(), shown);
    EXPECT_EQ(workspacesAlive, 1);
}

TEST_F(AccountPageTest, LinkGivesTheNoticeWhenTheRecordCannotBeRewritten)
{
    service.addAccount("ada@example.com", kAccountPassword);
    open();
    signIn("ada@example.com", kAccountPassword, true);
    auto linking = startTask(page->linkGoogle(kAccountPassword));
    ASSERT_TRUE(pumpUntil([&] { return google->waiting(); }));
    store.fail({StoreOp::write, recordKey});
    google->deliver("g-ada", "ada@example.com");
    EXPECT_EQ(linking.code(), "none");
    ASSERT_TRUE(linking.state->value->has_value());
    EXPECT_EQ(**linking.state->value, AccountPageModel::kLinkedNotSaved);
    EXPECT_FALSE(page->busy());

    // Refused preconditions.
    google->available = false;
    EXPECT_EQ(failureCode(page->linkGoogle(kAccountPassword)), "link_not_available");
}

TEST_F(AccountPageTest, SignOutThatCannotRemoveTheRecordKeepsTheUserSignedIn)
{
    remembered();
    open();
    ASSERT_EQ(page->mode(), "workspace");
    store.fail({StoreOp::remove, recordKey});
    page->signOut();
    ASSERT_TRUE(pumpUntil([&] { return page->signOutFailed(); }));
    EXPECT_TRUE(page->busy());
    EXPECT_EQ(page->mode(), "workspace");
    EXPECT_EQ(workspacesAlive, 1);
    // Signing out is over: the owner's account may be asked for again.
    EXPECT_EQ(failureCode(page->connectionAccount()), "none");

    page->acknowledgeSignOutFailure();
    EXPECT_FALSE(page->busy());
    EXPECT_FALSE(page->signOutFailed());

    page->signOut();
    ASSERT_TRUE(idle());
    EXPECT_EQ(page->mode(), "form");
    EXPECT_FALSE(page->remember());
    EXPECT_FALSE(store.value(recordKey));
}

TEST_F(AccountPageTest, ConnectionAccountIsRefusedWhileSigningOutOrDeleting)
{
    remembered();
    open();
    store.holdNext(StoreOp::remove, recordKey);
    page->signOut();
    ASSERT_TRUE(pumpUntil([&] { return store.heldCount() == 1; }));
    EXPECT_EQ(failureCode(page->connectionAccount()), "saved_session_invalid");
    store.releaseHeld(true);
    ASSERT_TRUE(idle());
}

TEST_F(AccountPageTest, DeletionErasesCloudAndLocalRecords)
{
    const std::string uid = remembered();
    open();
    const std::string suffixKey = api.persistenceKey() + ".mouse." + accountKeySuffix(uid);
    store.set(suffixKey, R"({"v":1})");
    auto remove = workspace()->inputs.onDeleteAccount;
    ASSERT_TRUE(remove);

    EXPECT_EQ(failureCode(remove("wrong password")), "INVALID_LOGIN_CREDENTIALS");
    EXPECT_TRUE(service.account(uid)) << "nothing is deleted on a refused password";
    EXPECT_FALSE(page->busy());
    EXPECT_EQ(page->mode(), "workspace");

    EXPECT_EQ(failureCode(remove(kAccountPassword)), "none");
    EXPECT_FALSE(service.account(uid));
    EXPECT_FALSE(store.value(suffixKey));
    EXPECT_FALSE(store.value(recordKey));
    EXPECT_EQ(page->mode(), "form");
    EXPECT_EQ(page->message(), tr(AccountPageModel::kDeleted));
    EXPECT_FALSE(page->messageIsError());
    EXPECT_EQ(workspacesAlive, 0);
}

// The deletion erases the phone-settings cache and the control profiles through their own stores:
// a cache update or a profiles save under way when the account goes must not write the deleted
// account's records back.
TEST_F(AccountPageTest, DeletionLeavesNoRecordForAWriteUnderWay)
{
    const ControlProfile profile(std::string(32, 'c'), "Masaüstü", MouseSettings(), TextKeyboardLayout::turkishQ,
                                 KeyboardAppearance::dark, SoundPreferences(), GamepadPreferences());
    struct Case {
        const char* name;
        const char* email;
        // Starts the write and holds it in the store; gives the key it writes.
        std::function<std::pair<std::string, std::function<bool()>>(const std::string& uid)> start;
    };
    std::optional<QCoro::Task<cloud::ControlDeviceCacheData>> update;
    std::optional<QCoro::Task<ControlProfileCollection>> save;
    std::optional<cloud::ControlDeviceCacheStore> cache;
    std::optional<ControlProfilesStore> profiles;
    const Case cases[] = {
        {"phone settings cache", "cache@example.com",
         [&](const std::string& uid) {
             cache.emplace(store, api.persistenceKey(), uid);
             runTask(cache->queue(std::string(64, 'a'), cloud::ControlDeviceRecord("Telefon", profile), profile,
                                  "Masaüstü"));
             store.holdNext(StoreOp::read, cache->key());
             update.emplace(cache->queue(std::string(64, 'b'), cloud::ControlDeviceRecord("Tablet", profile), profile,
                                         "Masaüstü"));
             return std::pair<std::string, std::function<bool()>>(cache->key(), [&] { return update->isReady(); });
         }},
        {"control profiles", "profiles@example.com",
         [&](const std::string& uid) {
             profiles.emplace(vault, api.persistenceKey(), uid);
             store.holdNext(StoreOp::write, profiles->key());
             save.emplace(profiles->save({profile}, 0));
             return std::pair<std::string, std::function<bool()>>(profiles->key(), [&] { return save->isReady(); });
         }},
    };
    for (const auto& c : cases) {
        const std::string uid = remembered(c.email);
        open();
        ASSERT_EQ(page->mode(), "workspace") << c.name;
        auto [key, writeEnded] = c.start(uid);
        ASSERT_TRUE(pumpUntil([&] { return store.heldCount() == 1; })) << c.name;

        auto deleting = startTask(page->deleteAccount(kAccountPassword));
        // The erase waits behind the write in the store's own queue, or has passed the key.
        pumpUntil([&] { return deleting.state->done; }, std::chrono::milliseconds(1500));
        store.releaseHeld(true);
        EXPECT_EQ(deleting.code(), "none") << c.name;
        ASSERT_TRUE(pumpUntil(writeEnded)) << c.name;
        pumpFor(std::chrono::milliseconds(20));
        EXPECT_FALSE(store.value(key).has_value()) << c.name << ": the deleted account's record was written back";
        EXPECT_EQ(page->message(), tr(AccountPageModel::kDeleted)) << c.name;
        update.reset();
        save.reset();
        cache.reset();
        profiles.reset();
        page.reset();
    }
}

TEST_F(AccountPageTest, AFailedCloudEraseDeletesNothing)
{
    const std::string uid = remembered();
    open();
    FakeHttpReply denied;
    denied.status = 403;
    denied.body = R"({"error":{"code":403,"status":"PERMISSION_DENIED","message":"denied"}})";
    docs.failNext(FakeDocumentService::RequestKind::commit, denied);
    EXPECT_EQ(failureCode(page->deleteAccount(kAccountPassword)), "cloud_cleanup_failed");
    EXPECT_TRUE(service.account(uid));
    EXPECT_TRUE(store.value(recordKey)) << "nothing local is erased either";
    EXPECT_EQ(page->mode(), "workspace");
    EXPECT_FALSE(page->busy());
    // Signing out or deleting is over: the owner's account is handed out again.
    EXPECT_EQ(failureCode(page->connectionAccount()), "none");
}

TEST_F(AccountPageTest, DeletionWithALocalLeftoverSaysSoInErrorColours)
{
    const std::string uid = remembered();
    open();
    const std::string suffixKey = api.persistenceKey() + ".mouse." + accountKeySuffix(uid);
    store.set(suffixKey, R"({"v":1})");
    store.fail({StoreOp::remove, suffixKey});
    EXPECT_EQ(failureCode(page->deleteAccount(kAccountPassword)), "none");
    EXPECT_FALSE(service.account(uid));
    EXPECT_EQ(page->message(), tr(AccountPageModel::kDeletedLocalLeft));
    EXPECT_TRUE(page->messageIsError());
    EXPECT_FALSE(page->session());
}

TEST_F(AccountPageTest, DeletingAGoogleOnlyAccountAsksGoogleAgain)
{
    open();
    page->submitGoogle();
    page->answerGoogleConsent(true);
    ASSERT_TRUE(pumpUntil([&] { return google->waiting(); }));
    google->deliver("g-ada", "ada@example.com");
    ASSERT_TRUE(idle());
    const std::string uid = page->session()->uid();

    auto cancelled = startTask(page->deleteAccount(""));
    ASSERT_TRUE(pumpUntil([&] { return google->waiting(); }));
    google->refuse();
    EXPECT_EQ(cancelled.code(), "auth_cancelled");
    EXPECT_TRUE(service.account(uid)) << "nothing deleted";
    EXPECT_EQ(page->mode(), "workspace");
    EXPECT_FALSE(page->busy());

    auto confirmed = startTask(page->deleteAccount(""));
    ASSERT_TRUE(pumpUntil([&] { return google->waiting(); }));
    google->deliver("g-ada", "ada@example.com");
    EXPECT_EQ(confirmed.code(), "none");
    EXPECT_FALSE(service.account(uid));
    EXPECT_EQ(page->mode(), "form");
}

TEST_F(AccountPageTest, PasswordResetMailForTheSignedInAccount)
{
    service.addAccount("ada@example.com", kAccountPassword);
    open();
    // From the form: an address is needed first.
    page->forgotPassword();
    EXPECT_EQ(page->message(), tr(AccountPageModel::kEmailFirst));
    page->setEmail("  nobody@example.com ");
    page->forgotPassword();
    ASSERT_TRUE(idle());
    EXPECT_EQ(page->message(), tr(AccountPageModel::kResetSent)) << "an unknown address is no failure";

    signIn("ada@example.com", kAccountPassword, false);
    auto reset = workspace()->inputs.onPasswordReset;
    ASSERT_TRUE(reset);
    const std::size_t before = service.mails().size();
    EXPECT_EQ(failureCode(reset()), "none");
    ASSERT_EQ(service.mails().size(), before + 1);
    EXPECT_EQ(service.mails().back().type, "PASSWORD_RESET");
    EXPECT_EQ(service.mails().back().email, "ada@example.com");
    EXPECT_FALSE(page->busy());

    // The e-mail changed at the service meanwhile: nothing is sent.
    service.accountByEmail("ada@example.com")->email = "other@example.com";
    EXPECT_EQ(failureCode(reset()), "account_details_changed");
    EXPECT_EQ(service.mails().size(), before + 1);
}

TEST_F(AccountPageTest, ResultsArrivingAfterDisposalAreDropped)
{
    service.addAccount("ada@example.com", kAccountPassword);
    open();
    service.failNext("signInWithPassword", FakeHttpReply::withFault(FakeHttpReply::Fault::stall));
    page->setEmail("ada@example.com");
    page->setPassword(kAccountPassword);
    page->submit();
    ASSERT_TRUE(pumpUntil([&] { return !service.callsOf("signInWithPassword").empty(); }));
    page->dispose();
    EXPECT_TRUE(page->email().isEmpty());
    EXPECT_EQ(failureCode(page->connectionAccount()), "saved_session_invalid");
    page.reset(); // the stalled request ends with the page gone
    pumpFor(std::chrono::milliseconds(50));
}

} // namespace
} // namespace quenlo
