#pragma once
// The phones' control settings in the cloud. Every phone of the account publishes its settings in
// its own document "deviceSettings/<device id>"; the computer only reads it and writes one thing
// into it: an offer (a control profile the desktop user proposes for that phone), under the
// document's update time, so nothing the phone wrote meanwhile is overwritten. The phone answers
// with a resolution in the same document.
//
// ControlDeviceCacheStore keeps, per account, the last fetched records and the edits not yet
// delivered, so the phone-settings screen works offline and an edit survives a failed delivery
// or a restart.
#include "cloud/firestore_store.h"
#include "core/settings/control_profile.h"
#include "core/storage/encrypted_store.h"
#include "core/shared_result.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace quenlo::cloud {

inline constexpr std::size_t kControlDeviceLabelLength = 64; // UTF-16 code units
inline constexpr std::size_t kControlDeviceRecordBytes = 8192;
inline constexpr std::size_t kControlDeviceCacheBytes = 1'048'576;
inline constexpr std::size_t kMaxCachedDevices = 128;
inline constexpr std::size_t kMaxPendingEdits = 20;

// A device name or an offer's source: at most 64 code units, no code point below U+0020 nor
// U+007F, not empty once trimmed. Gives the trimmed text; FormatError "invalid_control_device".
std::string controlDeviceLabel(std::string_view text);

struct ControlDeviceOffer {
    std::string id; // 32 lower-case hex
    std::string source;
    ControlProfile profile;

    // FormatError "invalid_device_offer" for a bad id; the source is checked and trimmed.
    ControlDeviceOffer(std::string id, std::string_view source, ControlProfile profile);
    Json toJson() const;
    static ControlDeviceOffer fromJson(const Json& value);
    friend bool operator==(const ControlDeviceOffer&, const ControlDeviceOffer&) = default;
};

struct ControlDeviceResolution {
    std::string id; // the answered offer's id
    bool applied = false;

    Json toJson() const;
    static ControlDeviceResolution fromJson(const Json& value);
    friend bool operator==(const ControlDeviceResolution&, const ControlDeviceResolution&) = default;
};

class ControlDeviceRecord {
public:
    ControlDeviceRecord(std::string_view name, ControlProfile current, std::optional<ControlDeviceOffer> offer = {},
                        std::optional<ControlDeviceResolution> resolution = {});

    const std::string& name() const { return name_; }
    const ControlProfile& current() const { return current_; }
    const std::optional<ControlDeviceOffer>& offer() const { return offer_; }
    const std::optional<ControlDeviceResolution>& resolution() const { return resolution_; }

    Json toJson() const;
    // {"v":1,"name","current","offer","resolution"}, compact.
    std::string encode() const;
    // Lower-case hex SHA-256 of encode(): names one exact state of the record.
    std::string digest() const;
    // "device_record_too_large" over 8192 bytes, the JSON reader's error, then
    // "invalid_control_device", "invalid_device_offer", "invalid_device_resolution" or the
    // profile's own codes.
    static ControlDeviceRecord decode(std::string_view text);

    friend bool operator==(const ControlDeviceRecord&, const ControlDeviceRecord&) = default;

private:
    std::string name_;
    ControlProfile current_;
    std::optional<ControlDeviceOffer> offer_;
    std::optional<ControlDeviceResolution> resolution_;
};

// One edit of one phone's settings not yet delivered. Its offer id is derived from its content,
// so delivering the same edit again finds the offer it already wrote.
class PendingControlDeviceEdit {
public:
    // FormatError "invalid_device_draft" for a base that is not 64 lower-case hex; the source is
    // checked as a label but kept as given.
    PendingControlDeviceEdit(std::string base, ControlProfile profile, std::string source);

    const std::string& base() const { return base_; }
    const ControlProfile& profile() const { return profile_; }
    const std::string& source() const { return source_; }

    Json toJson() const;
    std::string encode() const;
    std::string digest() const;
    // The first 32 characters of the digest.
    std::string offerId() const;
    static PendingControlDeviceEdit fromJson(const Json& value);

    friend bool operator==(const PendingControlDeviceEdit&, const PendingControlDeviceEdit&) = default;

private:
    std::string base_;
    ControlProfile profile_;
    std::string source_;
};

struct ControlDeviceCacheData {
    std::map<std::string, ControlDeviceRecord> records;
    std::map<std::string, PendingControlDeviceEdit> pending;

    // FormatError "invalid_device_cache" unless at most 128 records and 20 pending edits, keyed by
    // device ids, every pending device among the records.
    void check() const;
    // {"v":1,"records":{...},"pending":{...}}
    std::string encode() const;
    static ControlDeviceCacheData decode(std::string_view text);
    friend bool operator==(const ControlDeviceCacheData&, const ControlDeviceCacheData&) = default;
};

struct ControlDeviceSnapshot {
    const void* sync = nullptr; // the ControlDeviceSync that produced it
    CloudSnapshot snapshot;
    ControlDeviceRecord record;
};

class ControlDeviceSync {
public:
    // The store is owned from here on: close() closes it.
    explicit ControlDeviceSync(std::shared_ptr<FirestoreStore> store);
    ~ControlDeviceSync();
    ControlDeviceSync(const ControlDeviceSync&) = delete;
    ControlDeviceSync& operator=(const ControlDeviceSync&) = delete;

    // Every device document, in listing order; one unreadable record fails the whole list with
    // invalidData.
    QCoro::Task<std::vector<ControlDeviceSnapshot>> list();
    // The device document once the edit's offer is in it, or once the phone has answered it.
    QCoro::Task<ControlDeviceSnapshot> deliver(std::string baseDigest, std::string device, std::string offerId,
                                               ControlProfile profile, std::string source);
    // Writes the offer into the snapshot's document while it still carries the snapshot's update time.
    QCoro::Task<ControlDeviceSnapshot> propose(ControlDeviceSnapshot snapshot, ControlProfile profile,
                                               std::string source, std::string offerId);
    // Completes once no operation of this instance is in flight (later ones included); never fails.
    QCoro::Task<void> settled();
    void close();
    bool isClosed() const { return core_->closed; }

private:
    struct Core {
        std::shared_ptr<FirestoreStore> store;
        bool closed = false;
        std::uint64_t nextId = 0;
        std::map<std::uint64_t, SharedResult<void>> inFlight;
    };
    template <typename T>
    static QCoro::Task<T> track(std::shared_ptr<Core> core, QCoro::Task<T> operation);
    static QCoro::Task<void> checkNotErased(std::shared_ptr<Core> core);
    static QCoro::Task<ControlDeviceSnapshot> deliverNow(std::shared_ptr<Core> core, std::string baseDigest,
                                                         std::string device, std::string offerId,
                                                         ControlProfile profile, std::string source);
    static QCoro::Task<ControlDeviceSnapshot> proposeNow(std::shared_ptr<Core> core, ControlDeviceSnapshot snapshot,
                                                         ControlProfile profile, std::string source,
                                                         std::string offerId);
    static ControlDeviceSnapshot parse(const Core& core, CloudSnapshot snapshot);

    std::shared_ptr<Core> core_;
};

class ControlDeviceCacheStore {
public:
    ControlDeviceCacheStore(EncryptedStore& store, std::string accountScope, std::string uid);

    // P.controlDevices.H
    static std::string keyFor(std::string_view accountScope, std::string_view uid);
    // Raises the key's generation (every update under way then fails with "account_erased"),
    // then deletes the key through its queue.
    static QCoro::Task<void> eraseAccount(EncryptedStore& store, std::string accountScope, std::string uid);

    // Empty when nothing is stored; read straight, not queued.
    QCoro::Task<ControlDeviceCacheData> load();
    // Stores the record the user edited and a pending edit made on it (replacing that device's).
    QCoro::Task<ControlDeviceCacheData> queue(std::string device, ControlDeviceRecord record, ControlProfile profile,
                                              std::string source);
    // Drops the device's pending edit only when its digest is the given one; stores the record
    // the cloud now holds when one is given.
    QCoro::Task<ControlDeviceCacheData> complete(std::string device, std::string digest,
                                                 std::optional<ControlDeviceRecord> remote = std::nullopt);
    // The listed records, plus the old record of every device with a pending edit that the
    // listing no longer holds.
    QCoro::Task<ControlDeviceCacheData> remember(std::map<std::string, ControlDeviceRecord> records);
    // Replaces a record that fails to decode with a format error by the empty cache.
    QCoro::Task<bool> resetUnreadable();

    const std::string& key() const { return key_; }

private:
    QCoro::Task<ControlDeviceCacheData> update(std::function<ControlDeviceCacheData(ControlDeviceCacheData)> change);

    EncryptedStore* store_;
    std::string key_;
};

} // namespace quenlo::cloud
