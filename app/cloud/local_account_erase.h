#pragma once
// Removes every record the computer keeps for one account in the encrypted store, after the
// account was deleted at the account service. Each step runs whatever happened to the ones before
// it; the result is false when any of them failed. The remembered sign-in (the bare scope) and the
// application-wide records stay.
#include "core/storage/encrypted_store.h"

#include <functional>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::cloud {

// Erasers of stores that live above this folder. Each is given the account scope and the uid.
// Left empty, the record goes straight from the encrypted store (P.<name>.H).
struct LocalAccountErasers {
    // The phone control settings cache: raises its generation, then deletes P.controlDevices.H.
    std::function<QCoro::Task<void>(std::string scope, std::string uid)> controlDeviceCache;
    // The control profiles store: erases P.controlProfiles.H through that store's serial queue.
    std::function<QCoro::Task<void>(std::string scope, std::string uid)> controlProfiles;
};

// The per-account names removed in the last step, in order.
inline constexpr const char* kLocalAccountRecordNames[] = {
    "profile", "usage", "usageDeviceId", "mouse", "keyboardLayout", "keyboardAppearance", "sounds",
    "computers", "hostDeviceId", "hostIdentity", "phoneIdentity", "gamepad", "controlProfiles",
    "cloudprofile", "cloudcontrolProfiles", "clouddeviceSettings", "cloudusage", "cloudstate", "cloudAuto",
    "cloudUsageAuto"};

// Never fails.
QCoro::Task<bool> eraseLocalAccount(EncryptedStore& store, std::string accountScope, std::string uid,
                                    LocalAccountErasers erasers = {});

} // namespace quenlo::cloud
