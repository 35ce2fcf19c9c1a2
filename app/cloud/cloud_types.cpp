#include "cloud/cloud_types.h"

#include <algorithm>

namespace quenlo::cloud {

std::string_view cloudKindName(CloudKind kind)
{
    switch (kind) {
    case CloudKind::profile:
        return "profile";
    case CloudKind::controlProfiles:
        return "controlProfiles";
    case CloudKind::deviceSettings:
        return "deviceSettings";
    case CloudKind::usage:
        return "usage";
    case CloudKind::state:
        return "state";
    }
    return "state";
}

std::optional<std::size_t> cloudPayloadLimit(CloudKind kind)
{
    switch (kind) {
    case CloudKind::profile:
        return 110'000;
    case CloudKind::controlProfiles:
        return 65'536;
    case CloudKind::deviceSettings:
        return 8192;
    case CloudKind::usage:
        return 65'536;
    case CloudKind::state:
        return std::nullopt;
    }
    return std::nullopt;
}

bool cloudKindHasPayload(CloudKind kind)
{
    return kind != CloudKind::state;
}

bool cloudKindHasEpoch(CloudKind kind)
{
    return kind == CloudKind::usage || kind == CloudKind::state;
}

namespace {
bool isLowerHex(std::string_view text, std::size_t length)
{
    return text.size() == length
        && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
} // namespace

bool isCloudDeviceId(std::string_view text)
{
    return isLowerHex(text, 64);
}

bool isCloudEpoch(std::string_view text)
{
    return isLowerHex(text, 48);
}

std::string_view cloudFailureCodeName(CloudFailureCode code)
{
    switch (code) {
    case CloudFailureCode::network:
        return "network";
    case CloudFailureCode::authentication:
        return "authentication";
    case CloudFailureCode::denied:
        return "denied";
    case CloudFailureCode::quota:
        return "quota";
    case CloudFailureCode::conflict:
        return "conflict";
    case CloudFailureCode::invalidData:
        return "invalidData";
    case CloudFailureCode::closed:
        return "closed";
    }
    return "network";
}

std::string CloudFailure::toString() const
{
    return "Cloud synchronization failed (" + std::string(cloudFailureCodeName(kind_)) + ")";
}

CloudAddress::CloudAddress(CloudKind kind, std::optional<std::string> device) : kind_(kind), device_(std::move(device))
{
    const bool needsDevice = kind == CloudKind::deviceSettings || kind == CloudKind::usage;
    if (needsDevice != device_.has_value() || (device_ && !isCloudDeviceId(*device_)))
        throw CloudFailure(CloudFailureCode::invalidData);
}

std::string CloudAddress::path() const
{
    switch (kind_) {
    case CloudKind::profile:
        return "profile/main";
    case CloudKind::controlProfiles:
        return "controlProfiles/main";
    case CloudKind::deviceSettings:
        return "deviceSettings/" + *device_;
    case CloudKind::usage:
        return "usage/" + *device_;
    case CloudKind::state:
        return "sync/state";
    }
    return {};
}

} // namespace quenlo::cloud
