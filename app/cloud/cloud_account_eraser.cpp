#include "cloud/cloud_account_eraser.h"

#include "auth/auth_failure.h"

namespace quenlo::cloud {

FirestoreAccountEraser::FirestoreAccountEraser(CloudSettings settings, const auth::AccountSession& session, Clock& clock)
{
    auth::AccountSession held = session;
    try {
        store_ = std::make_unique<FirestoreStore>(
            std::move(settings), [held]() -> QCoro::Task<auth::AccountSession> {
                auth::AccountSession copy = held;
                co_return copy;
            }, session.uid(),
            clock);
    } catch (const CloudFailure&) {
        badAccount_ = true; // a bad uid or project id: the erase reports it as a clean-up failure
    }
}

QCoro::Task<void> FirestoreAccountEraser::eraseAccountData(auth::AccountSession)
{
    if (badAccount_ || !store_)
        throw auth::AuthFailure("cloud_cleanup_failed");
    bool cloudFailed = false;
    try {
        auto erasing = store_->eraseAccountData();
        co_await std::move(erasing);
    } catch (const CloudFailure&) {
        cloudFailed = true;
    }
    if (cloudFailed)
        throw auth::AuthFailure("cloud_cleanup_failed");
}

void FirestoreAccountEraser::close()
{
    if (store_)
        store_->close();
}

auth::CloudAccountEraserFactory firestoreEraserFactory(CloudSettings settings, Clock& clock)
{
    Clock* c = &clock;
    return [settings = std::move(settings), c](const auth::AccountSession& session) {
        return std::unique_ptr<auth::CloudAccountEraser>(std::make_unique<FirestoreAccountEraser>(settings, session, *c));
    };
}

} // namespace quenlo::cloud
