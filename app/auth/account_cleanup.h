#pragma once
// The cloud step of an account deletion. Before the account service deletes an account, every
// cloud document of that account is erased with the freshly re-authenticated session; the
// deletion goes ahead only when that completed. The document store provides the eraser; this
// header only fixes what the deletion expects of it.
#include "auth/firebase_auth_api.h"

#include <functional>
#include <memory>

namespace quenlo::auth {

class CloudAccountEraser {
public:
    virtual ~CloudAccountEraser() = default;
    // Erases every cloud document of the session's account (the erasure mark first). Fails with
    // AuthFailure "cloud_cleanup_failed" when the document database refused or could not be
    // reached; any other failure passes unchanged.
    virtual QCoro::Task<void> eraseAccountData(AccountSession session) = 0;
    // Releases what the eraser holds; called in every case after the erase.
    virtual void close() {}
};

// Makes an eraser for one account (the account page builds a cloud store for the uid whose
// account provider always gives this session).
using CloudAccountEraserFactory = std::function<std::unique_ptr<CloudAccountEraser>(const AccountSession&)>;

// The clean-up callback handed to FirebaseAuthApi::deleteAccount and deleteFederatedAccount.
inline AccountCleanup cloudAccountCleanup(CloudAccountEraserFactory factory)
{
    return [factory = std::move(factory)](AccountSession session) -> QCoro::Task<void> {
        std::unique_ptr<CloudAccountEraser> eraser = factory(session);
        std::exception_ptr failure;
        try {
            auto erasing = eraser->eraseAccountData(session);
            co_await std::move(erasing);
        } catch (...) {
            failure = std::current_exception();
        }
        eraser->close();
        if (failure)
            std::rethrow_exception(failure);
    };
}

} // namespace quenlo::auth
