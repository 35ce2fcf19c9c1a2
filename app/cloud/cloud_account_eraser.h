#pragma once
// The cloud step of an account deletion over the document store: a store for the account's uid
// whose provider always gives the freshly re-authenticated session, erased, then closed.
#include "auth/account_cleanup.h"
#include "cloud/firestore_store.h"

#include <memory>

namespace quenlo::cloud {

class FirestoreAccountEraser final : public auth::CloudAccountEraser {
public:
    FirestoreAccountEraser(CloudSettings settings, const auth::AccountSession& session, Clock& clock = systemClock());
    // A CloudFailure becomes AuthFailure "cloud_cleanup_failed"; any other failure passes.
    QCoro::Task<void> eraseAccountData(auth::AccountSession session) override;
    void close() override;
    FirestoreStore* store() { return store_.get(); }

private:
    std::unique_ptr<FirestoreStore> store_;
    bool badAccount_ = false;
};

// The factory the account page hands to cloudAccountCleanup.
auth::CloudAccountEraserFactory firestoreEraserFactory(CloudSettings settings, Clock& clock = systemClock());

} // namespace quenlo::cloud
