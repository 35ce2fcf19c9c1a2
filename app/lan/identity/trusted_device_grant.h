#pragma once
// One remembered phone of an account: the pin of its certificate, when the proof that led to the
// grant was verified, when the grant ends (at most 30 days later), when it was revoked, and what
// it may control without the account service. Times are UTC milliseconds.
#include "lan/identity/control_mode.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quenlo::lan {

inline constexpr std::int64_t kMaxGrantMillis = 30LL * 24 * 60 * 60 * 1000;

struct TrustedDeviceGrant {
    std::string pin; // normalised certificate fingerprint of the phone
    std::int64_t verified = 0;
    std::int64_t expires = 0;
    std::optional<std::int64_t> revoked;
    ControlModes modes;

    // Not revoked, verified not after t, and t before expires.
    bool usableAt(std::int64_t t) const { return !revoked && verified <= t && t < expires; }

    bool operator==(const TrustedDeviceGrant&) const = default;
};

} // namespace quenlo::lan
