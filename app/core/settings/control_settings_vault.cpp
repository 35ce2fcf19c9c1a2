#include "core/settings/control_settings_vault.h"

#include "core/settings/control_profile.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/storage/storage_keys.h"
#include "core/text.h"

#include <algorithm>

namespace quenlo {

namespace {

using Fields = std::array<std::string, 5>;

[[noreturn]] void invalidRecord()
{
    throw FormatError("invalid_control_settings");
}

// The combined record, or nothing when none is stored. Never repaired here.
QCoro::Task<std::optional<Json>> readRecord(EncryptedStore* store, std::string recordKey, Fields fields)
{
    auto pending = store->read(std::move(recordKey));
    auto stored = co_await std::move(pending);
    if (!stored)
        co_return std::nullopt;
    if (utf16Length(*stored) > ControlSettingsVault::kRecordLimit)
        invalidRecord();
    Json record = parseJsonStrict(*stored); // a text that is not JSON keeps the decoder's error
    if (!hasExactKeys(record, {"v", "values"}) || !isJsonInteger(record["v"]) || jsonInt64(record["v"]) != 1
        || !record["values"].is_object())
        invalidRecord();
    for (const auto& [name, value] : record["values"].items()) {
        if (std::find(fields.begin(), fields.end(), name) == fields.end())
            invalidRecord();
        if (!value.is_string() && !value.is_null())
            invalidRecord();
    }
    co_return record;
}

} // namespace

ControlSettingsVault::ControlSettingsVault(EncryptedStore& store, std::string accountScope, std::string uid)
    : store_(&store),
      recordKey_(accountStorageKey(accountScope, store_name::controlSettings, uid)),
      fields_{accountStorageKey(accountScope, store_name::mouse, uid),
              accountStorageKey(accountScope, store_name::keyboardLayout, uid),
              accountStorageKey(accountScope, store_name::keyboardAppearance, uid),
              accountStorageKey(accountScope, store_name::sounds, uid),
              accountStorageKey(accountScope, store_name::gamepad, uid)}
{
}

bool ControlSettingsVault::isField(const std::string& key) const
{
    return std::find(fields_.begin(), fields_.end(), key) != fields_.end();
}

QCoro::Task<std::optional<std::string>> ControlSettingsVault::read(std::string key)
{
    EncryptedStore* store = store_;
    if (!isField(key)) {
        auto direct = store->read(std::move(key));
        co_return co_await std::move(direct);
    }
    auto pendingRecord = readRecord(store, recordKey_, fields_);
    auto record = co_await std::move(pendingRecord);
    if (record) {
        const Json& values = (*record)["values"];
        if (auto it = values.find(key); it != values.end()) {
            if (it->is_null())
                co_return std::nullopt;
            co_return it->get<std::string>();
        }
    }
    auto separate = store->read(std::move(key));
    co_return co_await std::move(separate);
}

QCoro::Task<void> ControlSettingsVault::write(std::string key, std::string text)
{
    EncryptedStore* store = store_;
    if (!isField(key)) {
        auto direct = store->write(std::move(key), std::move(text));
        co_await std::move(direct);
        co_return;
    }
    auto op = [store, recordKey = recordKey_, fields = fields_, key, text]() -> QCoro::Task<void> {
        auto pendingRecord = readRecord(store, recordKey, fields);
        auto record = co_await std::move(pendingRecord);
        if (!record) {
            auto separate = store->write(key, text); // no record is created here
            co_await std::move(separate);
            co_return;
        }
        (*record)["values"][key] = text;
        auto written = store->write(recordKey, dumpJson(*record));
        co_await std::move(written);
    };
    auto queued = store->storageScope().queue<ControlSettingsVault>().run(recordKey_, std::move(op));
    co_await std::move(queued);
}

QCoro::Task<void> ControlSettingsVault::remove(std::string key)
{
    EncryptedStore* store = store_;
    if (!isField(key)) {
        auto direct = store->remove(std::move(key));
        co_await std::move(direct);
        co_return;
    }
    auto op = [store, recordKey = recordKey_, fields = fields_, key]() -> QCoro::Task<void> {
        auto pendingRecord = readRecord(store, recordKey, fields);
        auto record = co_await std::move(pendingRecord);
        if (record) {
            (*record)["values"][key] = nullptr;
            auto written = store->write(recordKey, dumpJson(*record));
            co_await std::move(written);
        }
        auto removed = store->remove(key);
        co_await std::move(removed);
    };
    auto queued = store->storageScope().queue<ControlSettingsVault>().run(recordKey_, std::move(op));
    co_await std::move(queued);
}

QCoro::Task<void> ControlSettingsVault::apply(const ControlProfile& profile)
{
    EncryptedStore* store = store_;
    // Every text is made before anything is queued: the profile is not touched after this call.
    const std::array<std::string, 5> texts{
        profile.mouse().encode(),
        dumpJson(Json{{"v", 1}, {"layout", std::string(nameOf(profile.layout()))}}),
        dumpJson(Json{{"v", 1}, {"theme", std::string(nameOf(profile.appearance()))}}),
        profile.sounds().encode(),
        profile.gamepad().encode(),
    };
    auto op = [store, recordKey = recordKey_, fields = fields_, texts]() -> QCoro::Task<void> {
        auto check = readRecord(store, recordKey, fields); // an unreadable record fails the apply
        (void)co_await std::move(check);
        Json values = Json::object();
        for (std::size_t i = 0; i < fields.size(); ++i)
            values[fields[i]] = texts[i];
        Json record = Json::object();
        record["v"] = 1;
        record["values"] = std::move(values);
        auto written = store->write(recordKey, dumpJson(record));
        co_await std::move(written);
    };
    auto queued = store->storageScope().queue<ControlSettingsVault>().run(recordKey_, std::move(op));
    co_await std::move(queued);
}

QCoro::Task<void> ControlSettingsVault::erase()
{
    EncryptedStore* store = store_;
    auto op = [store, recordKey = recordKey_]() -> QCoro::Task<void> {
        auto removed = store->remove(recordKey);
        co_await std::move(removed);
    };
    auto queued = store->storageScope().queue<ControlSettingsVault>().run(recordKey_, std::move(op));
    co_await std::move(queued);
}

} // namespace quenlo
