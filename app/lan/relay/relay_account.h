#pragma once
// The owner's account as the relay sees it: the connector is handed a provider of fresh signed-in
// sessions (the workspace's connection-account provider), used to answer the relay server's
// account renewals. A provider failure with the code "network_error" (the account service
// unreachable) defers a renewal instead of ending the room.
#include "auth/account_session.h"

#include <functional>

#include <qcoro/qcorotask.h>

namespace quenlo::lan {

using auth::AccountSession;
using RelayAccountProvider = std::function<QCoro::Task<AccountSession>()>;

} // namespace quenlo::lan
