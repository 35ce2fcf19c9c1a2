#pragma once
// The checkpoint of one mirrored document: the SHA-256 of the last text on which the local record
// and the cloud document agreed, kept per account and kind under P.cloud<kind>.H.
#include "cloud/cloud_types.h"
#include "core/settings/control_settings_vault.h"

#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::cloud {

class CloudCheckpointStore {
public:
    static constexpr std::size_t kMaxRecordLength = 128;

    CloudCheckpointStore(ControlSettingsVault& vault, std::string accountScope, std::string uid, CloudKind kind);

    // The stored digest (64 lower-case hex), or nothing. A malformed record fails with
    // CloudFailure invalidData; failures of the encrypted store pass unchanged.
    QCoro::Task<std::optional<std::string>> load();
    // Stores the digest of the text.
    QCoro::Task<void> save(std::string text);
    // Removes the checkpoint (the next run decides as on a first run).
    QCoro::Task<void> clear();

    const std::string& key() const { return key_; }
    // Lower-case hex SHA-256 of the UTF-8 text.
    static std::string digest(const std::string& text);

private:
    ControlSettingsVault* vault_;
    std::string key_;
};

} // namespace quenlo::cloud
