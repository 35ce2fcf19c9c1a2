#include "cloud/cloud_checkpoint_store.h"

#include "core/crypto.h"
#include "core/json.h"
#include "core/storage/storage_keys.h"
#include "core/text.h"

namespace quenlo::cloud {

CloudCheckpointStore::CloudCheckpointStore(ControlSettingsVault& vault, std::string accountScope, std::string uid,
                                           CloudKind kind)
    : vault_(&vault), key_(accountStorageKey(accountScope, "cloud" + std::string(cloudKindName(kind)), uid))
{
}

std::string CloudCheckpointStore::digest(const std::string& text)
{
    return sha256Hex(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

QCoro::Task<std::optional<std::string>> CloudCheckpointStore::load()
{
    auto reading = vault_->read(key_);
    std::optional<std::string> stored = co_await std::move(reading);
    if (!stored)
        co_return std::nullopt;
    if (utf16Length(*stored) > kMaxRecordLength)
        throw CloudFailure(CloudFailureCode::invalidData);
    Json record;
    try {
        record = parseJsonStrict(*stored, kDocumentJsonLimits);
    } catch (const std::exception&) {
        throw CloudFailure(CloudFailureCode::invalidData);
    }
    if (!hasExactKeys(record, {"v", "digest"}) || jsonInt64(record["v"]) != 1)
        throw CloudFailure(CloudFailureCode::invalidData);
    auto digest = jsonString(record, "digest");
    if (!digest || !isCloudDeviceId(*digest)) // 64 lower-case hex, the same shape
        throw CloudFailure(CloudFailureCode::invalidData);
    co_return digest;
}

QCoro::Task<void> CloudCheckpointStore::save(std::string text)
{
    Json record = Json::object();
    record["v"] = 1;
    record["digest"] = digest(text);
    auto writing = vault_->write(key_, dumpJson(record));
    co_await std::move(writing);
}

QCoro::Task<void> CloudCheckpointStore::clear()
{
    auto removing = vault_->remove(key_);
    co_await std::move(removing);
}

} // namespace quenlo::cloud
