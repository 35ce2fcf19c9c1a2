#pragma once
// The values shared by every cloud module: which document of the account is meant (CloudAddress),
// a document as fetched or written (CloudSnapshot), and the one failure type of cloud work
// (CloudFailure with its CloudFailureCode).
#include "core/errors.h"

#include <optional>
#include <string>
#include <string_view>

namespace quenlo::cloud {

// Index order is fixed.
enum class CloudKind { profile, controlProfiles, deviceSettings, usage, state };

// "profile", "controlProfiles", "deviceSettings", "usage", "state"
std::string_view cloudKindName(CloudKind kind);

// The largest payload (UTF-8 bytes) a kind's document may carry; nothing for state (no payload).
std::optional<std::size_t> cloudPayloadLimit(CloudKind kind);
bool cloudKindHasPayload(CloudKind kind);
bool cloudKindHasEpoch(CloudKind kind);

// 48 "0": a "sync/state" document carrying it marks an account whose cloud data is (being) erased.
inline constexpr std::string_view kErasureEpoch = "000000000000000000000000000000000000000000000000";

// 64 lower-case hex characters (a device id).
bool isCloudDeviceId(std::string_view text);
// 48 lower-case hex characters (an epoch).
bool isCloudEpoch(std::string_view text);

enum class CloudFailureCode { network, authentication, denied, quota, conflict, invalidData, closed };

std::string_view cloudFailureCodeName(CloudFailureCode code);

class CloudFailure : public QuenloError {
public:
    explicit CloudFailure(CloudFailureCode code) : QuenloError(std::string(cloudFailureCodeName(code))), kind_(code) {}
    CloudFailureCode failureCode() const { return kind_; }
    // "Cloud synchronization failed (" + code name + ")"
    std::string toString() const;

private:
    CloudFailureCode kind_;
};

class CloudAddress {
public:
    // Device settings and usage need a device id (64 lower-case hex); the other kinds must have
    // none. Anything else throws CloudFailure invalidData.
    explicit CloudAddress(CloudKind kind, std::optional<std::string> device = std::nullopt);

    CloudKind kind() const { return kind_; }
    const std::optional<std::string>& device() const { return device_; }
    // The document path below the account: "profile/main", "controlProfiles/main",
    // "deviceSettings/<id>", "usage/<id>", "sync/state".
    std::string path() const;

    friend bool operator==(const CloudAddress&, const CloudAddress&) = default;

private:
    CloudKind kind_;
    std::optional<std::string> device_;
};

struct CloudSnapshot {
    CloudAddress address;
    std::string name;       // the full document name
    std::string updateTime; // exactly as the service wrote it; used for preconditions
    std::optional<std::string> payload; // nothing for state
    std::optional<std::string> epoch;   // usage and state only

    friend bool operator==(const CloudSnapshot&, const CloudSnapshot&) = default;
};

} // namespace quenlo::cloud
