#pragma once
// The account page over the fake account service (real HTTP on loopback), the fake document
// database, the in-memory encrypted store and a scripted Google identity whose attempts the test
// answers (or never answers) by hand.
#include "auth/auth_test_support.h"
#include "auth/federated_credential.h"
#include "auth/remembered_session.h"
#include "cloud/cloud_account_eraser.h"
#include "core/shared_result.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_document_service.h"
#include "fakes/fake_encrypted_store.h"
#include "support/fake_clock.h"
#include "support/run_task.h"
#include "ui/account/account_page_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::test {

inline constexpr const char* kAccountPassword = "correct horse battery";

// A Google identity the test drives: authenticate() waits until deliver() or refuse().
class ScriptedGoogle {
public:
    bool available = true;
    int attempts = 0;
    int cancels = 0;
    int clears = 0;
    std::optional<SharedResult<std::optional<auth::FederatedCredential>>> pending;

    bool waiting() const { return pending && !pending->isDone(); }
    void deliver(const std::string& subject, const std::string& email)
    {
        auto attempt = *pending;
        attempt.resolve(auth::FederatedCredential(FakeAccountService::kGoogleProviderId,
                                                  FakeAccountService::googleIdToken(subject, email)));
    }
    void refuse()
    {
        auto attempt = *pending;
        attempt.resolve(std::nullopt);
    }

    // The identity handed to the page (the page owns it; the script outlives it).
    class Identity final : public auth::GoogleIdentity {
    public:
        explicit Identity(std::shared_ptr<ScriptedGoogle> script) : script_(std::move(script)) {}
        bool available() const override { return script_->available; }
        QCoro::Task<std::optional<auth::FederatedCredential>> authenticate() override
        {
            ++script_->attempts;
            SharedResult<std::optional<auth::FederatedCredential>> attempt;
            script_->pending = attempt;
            return attempt.wait();
        }
        // Counts only: a credential delivered after a cancel still arrives, as a late browser
        // answer would.
        void cancel() override { ++script_->cancels; }
        QCoro::Task<void> clearState() override
        {
            ++script_->clears;
            return SharedResult<void>::resolved().wait();
        }

    private:
        std::shared_ptr<ScriptedGoogle> script_;
    };
};

// Counts the workspaces the page builds and keeps what it was given.
class RecordingWorkspace final : public QObject {
public:
    RecordingWorkspace(ui::AccountWorkspaceInputs inputs, int* alive) : inputs(std::move(inputs)), alive_(alive)
    {
        ++*alive_;
    }
    ~RecordingWorkspace() override { --*alive_; }
    ui::AccountWorkspaceInputs inputs;

private:
    int* alive_;
};

// The service cannot be reached (the client reports "network_error").
inline FakeHttpReply unreachable()
{
    return FakeAccountService::errorReply("BACKEND", 503);
}

class AccountFixture : public ::testing::Test {
protected:
    FakeClock clock;
    FakeAccountService service;
    FakeDocumentService docs{service};
    auth::FirebaseAuthApi api{service.settings(), clock};
    FakeEncryptedStore store;
    std::shared_ptr<ScriptedGoogle> google = std::make_shared<ScriptedGoogle>();
    std::unique_ptr<ui::AccountPageModel> page;
    std::vector<RecordingWorkspace*> workspacesBuilt;
    int workspacesAlive = 0;
    int routeCloses = 0;

    const std::string recordKey = api.persistenceKey();

    ~AccountFixture() override
    {
        page.reset();
        // A Google attempt left waiting ends as a browser closed by the user would.
        if (google->waiting())
            google->refuse();
        // Requests a test left unanswered run into their time limit, so every coroutine the page
        // started ends before the services go.
        clock.advance(60 * kMicrosPerSecond);
        pumpFor(std::chrono::milliseconds(50));
    }

    ui::AccountPageModel::Services services()
    {
        auto script = google;
        return ui::AccountPageModel::Services{
            api,
            store,
            clock,
            [script]() -> std::unique_ptr<auth::GoogleIdentity> {
                return std::make_unique<ScriptedGoogle::Identity>(script);
            },
            cloud::firestoreEraserFactory(docs.settings(), clock),
        };
    }

    // Opens the page and waits for the start-up restore.
    void open(bool withWorkspaces = true)
    {
        page = std::make_unique<ui::AccountPageModel>(services());
        QObject::connect(page.get(), &ui::AccountPageModel::accountRoutesClosing, [this] { ++routeCloses; });
        if (withWorkspaces)
            page->setWorkspaceFactory([this](const ui::AccountWorkspaceInputs& inputs) {
                auto workspace = std::make_unique<RecordingWorkspace>(inputs, &workspacesAlive);
                workspacesBuilt.push_back(workspace.get());
                return workspace;
            });
        EXPECT_TRUE(pumpUntil([&] { return !page->restoring(); }));
    }

    bool idle()
    {
        return pumpUntil([&] { return !page->busy() && !page->restoring(); });
    }

    // A remembered record of a verified account, as an earlier sign-in with "Beni hatırla" left it.
    std::string remembered(const std::string& email = "ada@example.com", bool verified = true)
    {
        const std::string uid = service.addAccount(email, kAccountPassword, verified);
        auth::RememberedSession session(api, vault, clock);
        runTask(session.save(runTask(api.signIn(email, kAccountPassword))));
        return uid;
    }

    // Types the credentials and presses the main button.
    void signIn(const std::string& email, const std::string& password, bool remember)
    {
        page->setEmail(QString::fromStdString(email));
        page->setPassword(QString::fromStdString(password));
        page->setRemember(remember);
        page->submit();
        EXPECT_TRUE(idle());
    }

    RecordingWorkspace* workspace() const { return static_cast<RecordingWorkspace*>(page->workspace()); }

    SecureSessionVault vault{store};
};

} // namespace quenlo::test
