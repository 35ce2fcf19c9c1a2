#pragma once
// The narrow part of the account service that the phone connections' trust and lease code needs:
// the account scope string and the lookup of an ID token. The session host hands in an adapter
// over the shared account client; tests hand in a scripted fake.
#include <string>

namespace quenlo::auth {
class FirebaseAuthApi;
}

#include <qcoro/qcorotask.h>

namespace quenlo::lan {

// What a lookup tells: the account's uid and whether its e-mail address is verified.
struct LookedUpAccount {
    std::string uid;
    bool verified = false;
};

class AccountLookup {
public:
    virtual ~AccountLookup() = default;
    // The account scope string ("quenlo.auth.v1." + SHA-256 of the web API key).
    virtual std::string persistenceKey() const = 0;
    // Looks the ID token up at the account service; failures are the service client's own
    // (auth::AuthFailure, with the code "network_error" when the service is unreachable).
    virtual QCoro::Task<LookedUpAccount> lookup(std::string idToken) = 0;
};

// The shared account client behind the narrow view.
class FirebaseAccountLookup final : public AccountLookup {
public:
    explicit FirebaseAccountLookup(auth::FirebaseAuthApi& api) : api_(&api) {}
    std::string persistenceKey() const override;
    // Failures pass on unchanged (auth::AuthFailure, "network_error" when unreachable).
    QCoro::Task<LookedUpAccount> lookup(std::string idToken) override;

private:
    auth::FirebaseAuthApi* api_;
};

} // namespace quenlo::lan
