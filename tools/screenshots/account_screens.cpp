// The account page in each of its modes, driven through its real flows against the fake account
// service on loopback (the same fake the tests use), so every picture shows a state the page can
// really reach.
#include "screens.h"

#include "auth/federated_credential.h"
#include "auth/remembered_session.h"
#include "cloud/cloud_account_eraser.h"
#include "core/shared_result.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_encrypted_store.h"
#include "support/fake_clock.h"
#include "support/run_task.h"
#include "ui/account/account_page_model.h"

#include <QQuickItem>

#include <deque>
#include <memory>

namespace quenlo::screenshots {

namespace {

constexpr const char* kPassword = "correct horse battery";

// A Google sign-in that never answers (the pictures show the consent and the running attempt).
class WaitingGoogle final : public auth::GoogleIdentity {
public:
    explicit WaitingGoogle(bool available) : available_(available) {}
    bool available() const override { return available_; }
    QCoro::Task<std::optional<auth::FederatedCredential>> authenticate() override { return waitFor(pending_); }
    void cancel() override { pending_.resolve(); }
    QCoro::Task<void> clearState() override { return SharedResult<void>::resolved().wait(); }

private:
    static QCoro::Task<std::optional<auth::FederatedCredential>> waitFor(SharedResult<void> pending)
    {
        co_await pending;
        co_return std::nullopt;
    }

    bool available_;
    SharedResult<void> pending_;
};

// The services of the pictures, made once and kept for the program's life. Each page gets a
// store of its own, so one picture's records never reach the next.
struct Services {
    test::FakeClock clock;
    test::FakeAccountService service;
    auth::FirebaseAuthApi api{service.settings(), clock};
    std::deque<test::FakeEncryptedStore> stores;
    int accounts = 0;

    static Services& get()
    {
        static Services services;
        return services;
    }

    // Operations held for an earlier picture go on first, so nothing waits at exit.
    test::FakeEncryptedStore& freshStore()
    {
        for (auto& store : stores)
            store.releaseHeld(true);
        return stores.emplace_back();
    }

    // An account of its own for each picture; the address stays the same on screen.
    std::string newAccount(bool verified)
    {
        const std::string email = "ada" + std::to_string(++accounts) + "@example.com";
        service.addAccount(email, kPassword, verified);
        return email;
    }

    void remember(test::FakeEncryptedStore& store, const std::string& email)
    {
        SecureSessionVault vault(store);
        auth::RememberedSession remembered(api, vault, clock);
        auto session = test::runTask(api.signIn(email, kPassword));
        test::runTask(remembered.save(session));
    }

    ui::AccountPageModel* page(Stage& stage, test::FakeEncryptedStore& store, bool google = true)
    {
        ui::AccountPageModel::Services deps{
            api,
            store,
            clock,
            [google]() -> std::unique_ptr<auth::GoogleIdentity> { return std::make_unique<WaitingGoogle>(google); },
            [](const auth::AccountSession&) -> std::unique_ptr<auth::CloudAccountEraser> { return nullptr; },
        };
        auto* model = new ui::AccountPageModel(std::move(deps), stage.screen);
        stage.screen->setProperty("model", QVariant::fromValue(model));
        return model;
    }
};

ui::AccountPageModel* formPage(Stage& stage, bool google = true)
{
    auto& s = Services::get();
    auto* page = s.page(stage, s.freshStore(), google);
    test::pumpUntil([&] { return !page->restoring(); });
    return page;
}

ui::AccountPageModel* signedInPage(Stage& stage)
{
    auto& s = Services::get();
    auto& store = s.freshStore();
    s.remember(store, s.newAccount(true));
    auto* page = s.page(stage, store);
    test::pumpUntil([&] { return !page->restoring(); });
    return page;
}

void waitIdle(ui::AccountPageModel* page)
{
    test::pumpUntil([&] { return !page->busy() && !page->restoring(); });
}

} // namespace

std::vector<Screen> accountScreens()
{
    return {{
        QStringLiteral("account"),
        R"QML(
import QtQuick
import Quenlo.Ui

AccountPage {}
)QML",
        QSize(960, 900),
        {
            {QStringLiteral("restoring"),
             [](Stage& stage) {
                 auto& s = Services::get();
                 auto& store = s.freshStore();
                 store.holdNext(test::StoreOp::read);
                 s.page(stage, store);
             }},
            {QStringLiteral("sign-in"), [](Stage& stage) { formPage(stage); }},
            {QStringLiteral("sign-in-google-unavailable"), [](Stage& stage) { formPage(stage, false); }},
            {QStringLiteral("sign-in-refused"),
             [](Stage& stage) {
                 auto* page = formPage(stage);
                 page->setEmail(QStringLiteral("nobody@example.com"));
                 page->setPassword(QStringLiteral("not the password"));
                 page->submit();
                 waitIdle(page);
             }},
            {QStringLiteral("sign-up-marks"),
             [](Stage& stage) {
                 auto* page = formPage(stage);
                 page->switchMode();
                 page->setEmail(QStringLiteral("ada@example"));
                 page->setPassword(QStringLiteral("abcdefghijk"));
                 page->setConfirm(QStringLiteral("abcdefghij"));
                 page->submit();
             }},
            {QStringLiteral("sign-up-notice"),
             [](Stage& stage) {
                 auto* page = formPage(stage);
                 page->switchMode();
                 page->setEmail(QStringLiteral("ada@example.com"));
                 page->setPassword(QStringLiteral("a long enough password"));
                 page->setConfirm(QStringLiteral("a long enough password"));
                 page->submit();
             }},
            {QStringLiteral("restore-failed-offline"),
             [](Stage& stage) {
                 auto& s = Services::get();
                 auto& store = s.freshStore();
                 s.remember(store, s.newAccount(true));
                 s.service.failNext("token", test::FakeAccountService::errorReply("BACKEND", 503));
                 auto* page = s.page(stage, store);
                 waitIdle(page);
             }},
            {QStringLiteral("verification"),
             [](Stage& stage) {
                 auto& s = Services::get();
                 auto* page = formPage(stage);
                 page->switchMode();
                 page->setNoticeAccepted(true);
                 page->setEmail(QString::fromStdString("new" + std::to_string(++s.accounts) + "@example.com"));
                 page->setPassword(QStringLiteral("a long enough password"));
                 page->setConfirm(QStringLiteral("a long enough password"));
                 page->submit();
                 waitIdle(page);
             }},
            {QStringLiteral("google-consent"), [](Stage& stage) { formPage(stage)->submitGoogle(); }},
            {QStringLiteral("google-running"),
             [](Stage& stage) {
                 auto* page = formPage(stage);
                 page->submitGoogle();
                 page->answerGoogleConsent(true);
             }},
            {QStringLiteral("signed-in"), [](Stage& stage) { signedInPage(stage); }},
            {QStringLiteral("offline"),
             [](Stage& stage) {
                 auto& s = Services::get();
                 auto& store = s.freshStore();
                 s.remember(store, s.newAccount(true));
                 s.service.failNext("token", test::FakeAccountService::errorReply("BACKEND", 503));
                 auto* page = s.page(stage, store);
                 waitIdle(page);
                 page->offlineFromLogin();
                 waitIdle(page);
             }},
            {QStringLiteral("sign-out-failed"),
             [](Stage& stage) {
                 auto& s = Services::get();
                 auto* page = signedInPage(stage);
                 s.stores.back().fail({test::StoreOp::remove, std::nullopt});
                 page->signOut();
                 test::pumpUntil([&] { return page->signOutFailed(); });
             }},
        },
    }};
}

} // namespace quenlo::screenshots
