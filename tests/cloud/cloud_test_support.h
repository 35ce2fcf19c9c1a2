#pragma once
// Shared by the cloud tests: an account on the fake account service with a document database
// beside it, stores for that account, and failure codes of cloud tasks (never a secret).
#include "auth/auth_test_support.h"
#include "cloud/firestore_store.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_document_service.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <memory>
#include <string>

namespace quenlo::test {

// "none", the CloudFailure code name, or "other:<code>" / "other".
template <typename T>
std::string cloudCode(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const cloud::CloudFailure& e) {
        return e.code();
    } catch (const QuenloError& e) {
        return "other:" + e.code();
    } catch (const TaskTimeout&) {
        return "timeout";
    } catch (const std::exception&) {
        return "other";
    }
    return "none";
}

inline std::string hex64(int n)
{
    char text[65];
    std::snprintf(text, sizeof text, "%064x", n);
    return text;
}

inline std::string epoch48(char c)
{
    return std::string(48, c);
}

class CloudFixture : public ::testing::Test {
protected:
    FakeClock clock;
    FakeAccountService accounts;
    FakeDocumentService docs{accounts};
    std::string uid = accounts.addAccount("ada@example.com", "correct horse battery");
    std::string token = accounts.issueIdToken(uid);

    auth::AccountSession session() const
    {
        return auth::AccountSession(uid, "ada@example.com", token, true, std::nullopt, {"password"});
    }

    cloud::AccountProvider provider() const
    {
        auto held = session();
        return [held]() -> QCoro::Task<auth::AccountSession> {
            auth::AccountSession copy = held;
            co_return copy;
        };
    }

    std::unique_ptr<cloud::FirestoreStore> makeStore()
    {
        return std::make_unique<cloud::FirestoreStore>(docs.settings(), provider(), uid, clock);
    }
    std::shared_ptr<cloud::FirestoreStore> makeStoreShared()
    {
        return std::make_shared<cloud::FirestoreStore>(docs.settings(), provider(), uid, clock);
    }

    // "accounts/<uid>/" + relative
    std::string path(const std::string& relative) const { return FakeDocumentService::accountPath(uid, relative); }
};

} // namespace quenlo::test
