#include "cloud/control_device_sync.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/storage/storage_keys.h"
#include "core/text.h"

#include <QString>

#include <exception>

namespace quenlo::cloud {

namespace {

std::string sha256Of(const std::string& text)
{
    return sha256Hex(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

bool isOfferId(std::string_view text)
{
    return isLowerHex(text, 32);
}

// Parsed with the document bounds: a cache holds up to 128 records, each several levels deep.
Json parseDocument(std::string_view text)
{
    return parseJsonStrict(text, kDocumentJsonLimits);
}

} // namespace

std::string controlDeviceLabel(std::string_view text)
{
    if (!isValidUtf8(text) || hasControlCodePoint(text) || utf16Length(text) > kControlDeviceLabelLength)
        throw FormatError("invalid_control_device");
    const QString trimmed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
    if (trimmed.isEmpty())
        throw FormatError("invalid_control_device");
    return trimmed.toStdString();
}

ControlDeviceOffer::ControlDeviceOffer(std::string offerId, std::string_view offerSource, ControlProfile offered)
    : id(std::move(offerId)), source(controlDeviceLabel(offerSource)), profile(std::move(offered))
{
    if (!isOfferId(id))
        throw FormatError("invalid_device_offer");
}

Json ControlDeviceOffer::toJson() const
{
    Json value = Json::object();
    value["id"] = id;
    value["source"] = source;
    value["profile"] = profile.toJson();
    return value;
}

ControlDeviceOffer ControlDeviceOffer::fromJson(const Json& value)
{
    if (!hasExactKeys(value, {"id", "source", "profile"}) || !value["id"].is_string() || !value["source"].is_string()
        || !isOfferId(value["id"].get<std::string>()))
        throw FormatError("invalid_device_offer");
    std::string source = controlDeviceLabel(value["source"].get<std::string>());
    return ControlDeviceOffer(value["id"].get<std::string>(), source, ControlProfile::fromJson(value["profile"]));
}

Json ControlDeviceResolution::toJson() const
{
    Json value = Json::object();
    value["id"] = id;
    value["applied"] = applied;
    return value;
}

ControlDeviceResolution ControlDeviceResolution::fromJson(const Json& value)
{
    if (!hasExactKeys(value, {"id", "applied"}) || !value["id"].is_string() || !value["applied"].is_boolean()
        || !isOfferId(value["id"].get<std::string>()))
        throw FormatError("invalid_device_resolution");
    return ControlDeviceResolution{value["id"].get<std::string>(), value["applied"].get<bool>()};
}

ControlDeviceRecord::ControlDeviceRecord(std::string_view name, ControlProfile current,
                                         std::optional<ControlDeviceOffer> offer,
                                         std::optional<ControlDeviceResolution> resolution)
    : name_(controlDeviceLabel(name)), current_(std::move(current)), offer_(std::move(offer)),
      resolution_(std::move(resolution))
{
}

Json ControlDeviceRecord::toJson() const
{
    Json value = Json::object();
    value["v"] = 1;
    value["name"] = name_;
    value["current"] = current_.toJson();
    value["offer"] = offer_ ? offer_->toJson() : Json(nullptr);
    value["resolution"] = resolution_ ? resolution_->toJson() : Json(nullptr);
    return value;
}

std::string ControlDeviceRecord::encode() const
{
    return dumpJson(toJson());
}

std::string ControlDeviceRecord::digest() const
{
    return sha256Of(encode());
}

ControlDeviceRecord ControlDeviceRecord::decode(std::string_view text)
{
    if (text.size() > kControlDeviceRecordBytes)
        throw FormatError("device_record_too_large");
    const Json value = parseDocument(text);
    if (!hasExactKeys(value, {"v", "name", "current", "offer", "resolution"}) || !isJsonInteger(value["v"])
        || jsonInt64(value["v"]) != 1 || !value["name"].is_string()
        || !(value["offer"].is_null() || value["offer"].is_object())
        || !(value["resolution"].is_null() || value["resolution"].is_object()))
        throw FormatError("invalid_control_device");
    const std::string name = controlDeviceLabel(value["name"].get<std::string>());
    ControlProfile current = ControlProfile::fromJson(value["current"]);
    std::optional<ControlDeviceOffer> offer;
    if (!value["offer"].is_null())
        offer = ControlDeviceOffer::fromJson(value["offer"]);
    std::optional<ControlDeviceResolution> resolution;
    if (!value["resolution"].is_null())
        resolution = ControlDeviceResolution::fromJson(value["resolution"]);
    return ControlDeviceRecord(name, std::move(current), std::move(offer), std::move(resolution));
}

PendingControlDeviceEdit::PendingControlDeviceEdit(std::string base, ControlProfile profile, std::string source)
    : base_(std::move(base)), profile_(std::move(profile)), source_(std::move(source))
{
    if (!isLowerHex(base_, 64))
        throw FormatError("invalid_device_draft");
    (void)controlDeviceLabel(source_);
}

Json PendingControlDeviceEdit::toJson() const
{
    Json value = Json::object();
    value["base"] = base_;
    value["profile"] = profile_.toJson();
    value["source"] = source_;
    return value;
}

std::string PendingControlDeviceEdit::encode() const
{
    return dumpJson(toJson());
}

std::string PendingControlDeviceEdit::digest() const
{
    return sha256Of(encode());
}

std::string PendingControlDeviceEdit::offerId() const
{
    return digest().substr(0, 32);
}

PendingControlDeviceEdit PendingControlDeviceEdit::fromJson(const Json& value)
{
    if (!hasExactKeys(value, {"base", "profile", "source"}) || !value["base"].is_string() || !value["source"].is_string()
        || !isLowerHex(value["base"].get<std::string>(), 64))
        throw FormatError("invalid_device_draft");
    return PendingControlDeviceEdit(value["base"].get<std::string>(), ControlProfile::fromJson(value["profile"]),
                                    value["source"].get<std::string>());
}

void ControlDeviceCacheData::check() const
{
    if (records.size() > kMaxCachedDevices || pending.size() > kMaxPendingEdits)
        throw FormatError("invalid_device_cache");
    for (const auto& [device, record] : records) {
        (void)record;
        if (!isCloudDeviceId(device))
            throw FormatError("invalid_device_cache");
    }
    for (const auto& [device, edit] : pending) {
        (void)edit;
        if (!isCloudDeviceId(device) || !records.contains(device))
            throw FormatError("invalid_device_cache");
    }
}

std::string ControlDeviceCacheData::encode() const
{
    Json value = Json::object();
    value["v"] = 1;
    Json recordsJson = Json::object();
    for (const auto& [device, record] : records)
        recordsJson[device] = record.toJson();
    Json pendingJson = Json::object();
    for (const auto& [device, edit] : pending)
        pendingJson[device] = edit.toJson();
    value["records"] = std::move(recordsJson);
    value["pending"] = std::move(pendingJson);
    return dumpJson(value);
}

ControlDeviceCacheData ControlDeviceCacheData::decode(std::string_view text)
{
    if (text.size() > kControlDeviceCacheBytes)
        throw FormatError("device_cache_too_large");
    const Json value = parseDocument(text);
    if (!hasExactKeys(value, {"v", "records", "pending"}) || !isJsonInteger(value["v"]) || jsonInt64(value["v"]) != 1
        || !value["records"].is_object() || !value["pending"].is_object())
        throw FormatError("invalid_device_cache");
    // The map rules are checked first: they bound how much is decoded below.
    if (value["records"].size() > kMaxCachedDevices || value["pending"].size() > kMaxPendingEdits)
        throw FormatError("invalid_device_cache");
    ControlDeviceCacheData data;
    for (const auto& [device, record] : value["records"].items())
        data.records.emplace(device, ControlDeviceRecord::decode(dumpJson(record)));
    for (const auto& [device, edit] : value["pending"].items())
        data.pending.emplace(device, PendingControlDeviceEdit::fromJson(edit));
    data.check();
    return data;
}

// ---- ControlDeviceSync ----

ControlDeviceSync::ControlDeviceSync(std::shared_ptr<FirestoreStore> store) : core_(std::make_shared<Core>())
{
    core_->store = std::move(store);
}

ControlDeviceSync::~ControlDeviceSync() = default;

template <typename T>
QCoro::Task<T> ControlDeviceSync::track(std::shared_ptr<Core> core, QCoro::Task<T> operation)
{
    const std::uint64_t id = core->nextId++;
    SharedResult<void> done;
    core->inFlight.emplace(id, done);
    struct Leave {
        Core* core;
        std::uint64_t id;
        SharedResult<void> done;
        ~Leave()
        {
            core->inFlight.erase(id);
            done.resolve();
        }
    };
    Leave leave{core.get(), id, done};
    co_return co_await std::move(operation);
}

ControlDeviceSnapshot ControlDeviceSync::parse(const Core& core, CloudSnapshot snapshot)
{
    if (!snapshot.payload)
        throw CloudFailure(CloudFailureCode::invalidData);
    try {
        ControlDeviceRecord record = ControlDeviceRecord::decode(*snapshot.payload);
        return ControlDeviceSnapshot{&core, std::move(snapshot), std::move(record)};
    } catch (const CloudFailure&) {
        throw;
    } catch (const std::exception&) {
        throw CloudFailure(CloudFailureCode::invalidData);
    }
}

QCoro::Task<std::vector<ControlDeviceSnapshot>> ControlDeviceSync::list()
{
    auto core = core_;
    if (core->closed)
        throw CloudFailure(CloudFailureCode::closed);
    auto operation = [](std::shared_ptr<Core> c) -> QCoro::Task<std::vector<ControlDeviceSnapshot>> {
        auto listing = c->store->listDevices(CloudKind::deviceSettings);
        std::vector<CloudSnapshot> documents = co_await std::move(listing);
        if (c->closed)
            throw CloudFailure(CloudFailureCode::closed);
        std::vector<ControlDeviceSnapshot> snapshots;
        snapshots.reserve(documents.size());
        for (auto& document : documents)
            snapshots.push_back(parse(*c, std::move(document)));
        co_return snapshots;
    }(core);
    auto tracked = track(core, std::move(operation));
    co_return co_await std::move(tracked);
}

QCoro::Task<void> ControlDeviceSync::checkNotErased(std::shared_ptr<Core> core)
{
    auto reading = core->store->read(CloudAddress(CloudKind::state));
    std::optional<CloudSnapshot> state = co_await std::move(reading);
    if (state && state->epoch == std::string(kErasureEpoch))
        throw CloudFailure(CloudFailureCode::denied);
}

QCoro::Task<ControlDeviceSnapshot> ControlDeviceSync::deliver(std::string baseDigest, std::string device,
                                                              std::string offerId, ControlProfile profile,
                                                              std::string source)
{
    auto core = core_;
    if (core->closed)
        throw CloudFailure(CloudFailureCode::closed);
    auto operation = deliverNow(core, std::move(baseDigest), std::move(device), std::move(offerId),
                                std::move(profile), std::move(source));
    auto tracked = track(core, std::move(operation));
    co_return co_await std::move(tracked);
}

QCoro::Task<ControlDeviceSnapshot> ControlDeviceSync::deliverNow(std::shared_ptr<Core> core, std::string baseDigest,
                                                                 std::string device, std::string offerId,
                                                                 ControlProfile profile, std::string source)
{
    if (!isLowerHex(baseDigest, 64) || !isOfferId(offerId))
        throw CloudFailure(CloudFailureCode::invalidData);
    auto checking = checkNotErased(core);
    co_await std::move(checking);
    std::optional<CloudAddress> address;
    try {
        address.emplace(CloudKind::deviceSettings, device);
    } catch (...) {
        throw CloudFailure(CloudFailureCode::invalidData);
    }
    auto reading = core->store->read(*address);
    std::optional<CloudSnapshot> document = co_await std::move(reading);
    if (core->closed)
        throw CloudFailure(CloudFailureCode::closed);
    if (!document)
        throw CloudFailure(CloudFailureCode::conflict); // the phone's document is gone
    ControlDeviceSnapshot current = parse(*core, std::move(*document));
    const auto& record = current.record;
    if (record.offer() && record.offer()->id == offerId) {
        // Delivered before (a repeated delivery): the same offer, or an id clash.
        std::string trimmed;
        try {
            trimmed = controlDeviceLabel(source);
        } catch (...) {
            throw CloudFailure(CloudFailureCode::invalidData);
        }
        if (dumpJson(record.offer()->profile.toJson()) == dumpJson(profile.toJson()) && record.offer()->source == trimmed)
            co_return current;
        throw CloudFailure(CloudFailureCode::invalidData);
    }
    if (record.resolution() && record.resolution()->id == offerId)
        co_return current; // the phone has answered it already
    if (record.digest() != baseDigest)
        throw CloudFailure(CloudFailureCode::conflict); // the phone changed its settings since the edit
    auto proposing = proposeNow(core, std::move(current), std::move(profile), std::move(source), std::move(offerId));
    co_return co_await std::move(proposing);
}

QCoro::Task<ControlDeviceSnapshot> ControlDeviceSync::propose(ControlDeviceSnapshot snapshot, ControlProfile profile,
                                                              std::string source, std::string offerId)
{
    auto core = core_;
    if (core->closed)
        throw CloudFailure(CloudFailureCode::closed);
    auto operation = proposeNow(core, std::move(snapshot), std::move(profile), std::move(source), std::move(offerId));
    auto tracked = track(core, std::move(operation));
    co_return co_await std::move(tracked);
}

QCoro::Task<ControlDeviceSnapshot> ControlDeviceSync::proposeNow(std::shared_ptr<Core> core,
                                                                 ControlDeviceSnapshot snapshot, ControlProfile profile,
                                                                 std::string source, std::string offerId)
{
    if (snapshot.sync != core.get())
        throw CloudFailure(CloudFailureCode::invalidData);
    auto checking = checkNotErased(core);
    co_await std::move(checking);
    ControlDeviceOffer offer(std::move(offerId), source, std::move(profile));
    const ControlDeviceRecord& old = snapshot.record;
    const ControlDeviceRecord next(old.name(), old.current(), std::move(offer), old.resolution());
    auto writing = core->store->write(snapshot.snapshot.address, snapshot.snapshot, next.encode());
    CloudSnapshot written = co_await std::move(writing);
    if (core->closed)
        throw CloudFailure(CloudFailureCode::closed);
    co_return parse(*core, std::move(written));
}

QCoro::Task<void> ControlDeviceSync::settled()
{
    auto core = core_;
    while (!core->inFlight.empty()) {
        SharedResult<void> first = core->inFlight.begin()->second;
        co_await first;
    }
}

void ControlDeviceSync::close()
{
    core_->closed = true;
    core_->store->close();
}

// ---- ControlDeviceCacheStore ----

ControlDeviceCacheStore::ControlDeviceCacheStore(EncryptedStore& store, std::string accountScope, std::string uid)
    : store_(&store), key_(keyFor(accountScope, uid))
{
}

std::string ControlDeviceCacheStore::keyFor(std::string_view accountScope, std::string_view uid)
{
    return accountStorageKey(accountScope, store_name::controlDevices, uid);
}

QCoro::Task<void> ControlDeviceCacheStore::eraseAccount(EncryptedStore& store, std::string accountScope,
                                                        std::string uid)
{
    const std::string key = keyFor(accountScope, uid);
    store.storageScope().generations<ControlDeviceCacheStore>().raise(key);
    EncryptedStore* target = &store;
    auto queued = store.storageScope().queue<ControlDeviceCacheStore>().run(
        key, [target, key]() -> QCoro::Task<void> {
            auto removing = target->remove(key);
            co_await std::move(removing);
        });
    co_await std::move(queued);
}

QCoro::Task<ControlDeviceCacheData> ControlDeviceCacheStore::load()
{
    auto reading = store_->read(key_);
    std::optional<std::string> stored = co_await std::move(reading);
    if (!stored)
        co_return ControlDeviceCacheData{};
    co_return ControlDeviceCacheData::decode(*stored);
}

QCoro::Task<ControlDeviceCacheData> ControlDeviceCacheStore::update(
    std::function<ControlDeviceCacheData(ControlDeviceCacheData)> change)
{
    EncryptedStore* store = store_;
    const std::string key = key_;
    GenerationTable& generations = store->storageScope().generations<ControlDeviceCacheStore>();
    const std::uint64_t generation = generations.current(key);
    auto queued = store->storageScope().queue<ControlDeviceCacheStore>().run(
        key, [store, key, generation, &generations, change]() -> QCoro::Task<ControlDeviceCacheData> {
            if (generations.current(key) != generation)
                throw StateError("account_erased");
            auto reading = store->read(key);
            std::optional<std::string> stored = co_await std::move(reading);
            if (generations.current(key) != generation)
                throw StateError("account_erased");
            ControlDeviceCacheData data = stored ? ControlDeviceCacheData::decode(*stored) : ControlDeviceCacheData{};
            ControlDeviceCacheData next = change(std::move(data));
            next.check();
            std::string text = next.encode();
            if (text.size() > kControlDeviceCacheBytes)
                throw FormatError("device_cache_too_large");
            auto writing = store->write(key, std::move(text));
            co_await std::move(writing);
            if (generations.current(key) != generation)
                throw StateError("account_erased");
            co_return next;
        });
    co_return co_await std::move(queued);
}

QCoro::Task<ControlDeviceCacheData> ControlDeviceCacheStore::queue(std::string device, ControlDeviceRecord record,
                                                                   ControlProfile profile, std::string source)
{
    // Built before anything is queued: a bad source fails at once.
    PendingControlDeviceEdit edit(record.digest(), std::move(profile), std::move(source));
    auto updating = update([device, record, edit](ControlDeviceCacheData data) {
        data.records.insert_or_assign(device, record);
        data.pending.insert_or_assign(device, edit);
        return data;
    });
    co_return co_await std::move(updating);
}

QCoro::Task<ControlDeviceCacheData> ControlDeviceCacheStore::complete(std::string device, std::string digest,
                                                                      std::optional<ControlDeviceRecord> remote)
{
    auto updating = update([device, digest, remote](ControlDeviceCacheData data) {
        if (auto it = data.pending.find(device); it != data.pending.end() && it->second.digest() == digest)
            data.pending.erase(it);
        if (remote)
            data.records.insert_or_assign(device, *remote);
        return data;
    });
    co_return co_await std::move(updating);
}

QCoro::Task<ControlDeviceCacheData> ControlDeviceCacheStore::remember(std::map<std::string, ControlDeviceRecord> records)
{
    auto updating = update([records](ControlDeviceCacheData data) {
        std::map<std::string, ControlDeviceRecord> next = records;
        for (const auto& [device, edit] : data.pending) {
            (void)edit;
            if (!next.contains(device))
                next.insert_or_assign(device, data.records.at(device));
        }
        data.records = std::move(next);
        return data;
    });
    co_return co_await std::move(updating);
}

QCoro::Task<bool> ControlDeviceCacheStore::resetUnreadable()
{
    EncryptedStore* store = store_;
    const std::string key = key_;
    auto queued = store->storageScope().queue<ControlDeviceCacheStore>().run(key, [store, key]() -> QCoro::Task<bool> {
        auto reading = store->read(key);
        std::optional<std::string> stored = co_await std::move(reading);
        if (!stored)
            co_return false;
        try {
            (void)ControlDeviceCacheData::decode(*stored);
            co_return false;
        } catch (const FormatError&) {
        }
        auto writing = store->write(key, ControlDeviceCacheData{}.encode());
        co_await std::move(writing);
        co_return true;
    });
    co_return co_await std::move(queued);
}

} // namespace quenlo::cloud
