#pragma once
// What the relay needs of the signed-in owner's account: the uid, a fresh ID token and whether the
// account is verified. The workspace adapts its account session to this and hands the connector a
// provider of fresh ones (used to answer the relay server's account renewals).
#include <functional>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::lan {

struct RelayAccount {
    std::string uid;
    std::string idToken; // a secret: never logged or shown
    bool verified = false;
};

// Gives a fresh account of the owner. A failure carrying the code "network_error" (a QuenloError,
// or the account service's failure translated to one) means "try again later": the relay renewal
// is deferred instead of ending the room.
using RelayAccountProvider = std::function<QCoro::Task<RelayAccount>()>;

} // namespace quenlo::lan
