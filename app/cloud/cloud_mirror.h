#pragma once
// Keeps one local record of the account and one cloud document in step, in both directions,
// without overwriting a side that changed behind its back. Each run compares the canonical text
// of the local value (encode, decode, encode), that of the cloud document, and the checkpoint of
// the last agreement, then does nothing, uploads, downloads, or reports a conflict for the user
// to resolve. A conflict is never settled by the mirror itself.
#include "cloud/cloud_checkpoint_store.h"
#include "cloud/firestore_store.h"
#include "core/shared_result.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::cloud {

enum class MirrorChange { unchanged, uploaded, downloaded, conflict };

template <typename Value>
struct MirrorResult {
    const void* mirror = nullptr; // the mirror that produced it
    MirrorChange change = MirrorChange::unchanged;
    Value value;                          // local value, or the downloaded cloud value
    std::optional<CloudSnapshot> snapshot; // as read (as written for an upload)
    std::string text;                     // canonical text of value
};

// What a mirror works on; given at construction and fixed.
template <typename Value>
struct MirrorParts {
    FirestoreStore* store = nullptr; // shared, not owned
    CloudAddress document{CloudKind::profile};
    std::shared_ptr<CloudCheckpointStore> checkpoint;
    std::function<QCoro::Task<Value>()> readLocal;
    // Stores `next` only while the local value still equals `expected`; false when it changed.
    std::function<QCoro::Task<bool>(Value expected, Value next)> replaceLocalIfUnchanged;
    std::function<Value(const std::string&)> decode; // throws on a bad text
    std::function<std::string(const Value&)> encode;
    std::function<bool(const Value&)> isEmpty; // consulted only without a checkpoint
};

template <typename Value>
class CloudMirror {
public:
    using Result = MirrorResult<Value>;

    // A document of kind state or usage throws CloudFailure invalidData.
    explicit CloudMirror(MirrorParts<Value> parts) : core_(std::make_shared<Core>())
    {
        const CloudKind kind = parts.document.kind();
        if (kind == CloudKind::state || kind == CloudKind::usage)
            throw CloudFailure(CloudFailureCode::invalidData);
        core_->parts = std::move(parts);
    }

    // Joins the run in progress, or starts one.
    QCoro::Task<Result> sync()
    {
        auto core = core_;
        if (core->closed)
            throw CloudFailure(CloudFailureCode::closed);
        SharedResult<Result> running = core->running ? *core->running : start(core, std::nullopt, false);
        co_return co_await running;
    }

    // Applies the user's choice to a conflict: true uploads the local value, false downloads.
    QCoro::Task<Result> resolve(Result conflict, bool useLocal)
    {
        auto core = core_;
        if (core->closed)
            throw CloudFailure(CloudFailureCode::closed);
        if (core->running || conflict.change != MirrorChange::conflict || conflict.mirror != core.get())
            throw CloudFailure(CloudFailureCode::conflict);
        SharedResult<Result> running = start(core, std::move(conflict), useLocal);
        co_return co_await running;
    }

    // Completes (never with a failure) when the run in progress ends; at once when there is none.
    QCoro::Task<void> settled()
    {
        auto core = core_;
        if (!core->running)
            co_return;
        SharedResult<Result> running = *core->running;
        try {
            (void)co_await running;
        } catch (...) {
        }
    }

    bool close()
    {
        core_->closed = true;
        return true;
    }

    const void* identity() const { return core_.get(); }
    // The mirror's decoder (a screen previews a cloud payload with it); throws on a bad text.
    Value decode(const std::string& text) const { return core_->parts.decode(text); }

private:
    struct Core {
        MirrorParts<Value> parts;
        bool closed = false;
        std::optional<SharedResult<Result>> running;
    };

    static SharedResult<Result> start(std::shared_ptr<Core> core, std::optional<Result> choice, bool useLocal)
    {
        SharedResult<Result> result;
        core->running = result;
        auto driver = drive(core, result, std::move(choice), useLocal);
        (void)driver;
        return result;
    }

    static QCoro::Task<void> drive(std::shared_ptr<Core> core, SharedResult<Result> result,
                                   std::optional<Result> choice, bool useLocal)
    {
        std::optional<Result> value;
        std::exception_ptr error;
        try {
            auto running = run(core, std::move(choice), useLocal);
            value.emplace(co_await std::move(running));
        } catch (...) {
            error = std::current_exception();
        }
        if (core->running && core->running->sameAs(result))
            core->running.reset();
        if (error)
            result.reject(error);
        else
            result.resolve(std::move(*value));
    }

    static std::string canonical(const MirrorParts<Value>& parts, const Value& value)
    {
        try {
            return parts.encode(parts.decode(parts.encode(value)));
        } catch (...) {
            throw CloudFailure(CloudFailureCode::invalidData);
        }
    }

    static void checkOpen(const Core& core)
    {
        if (core.closed)
            throw CloudFailure(CloudFailureCode::closed);
    }

    static QCoro::Task<Result> run(std::shared_ptr<Core> core, std::optional<Result> choice, bool useLocal)
    {
        const MirrorParts<Value>& parts = core->parts;
        auto reading = parts.readLocal();
        Value local = co_await std::move(reading);
        checkOpen(*core);
        const std::string localText = canonical(parts, local);

        auto loading = parts.checkpoint->load();
        std::optional<std::string> checkpoint = co_await std::move(loading);
        checkOpen(*core);

        auto fetching = parts.store->read(parts.document);
        std::optional<CloudSnapshot> snapshot = co_await std::move(fetching);
        checkOpen(*core);
        std::optional<Value> cloudValue;
        std::optional<std::string> cloudText;
        if (snapshot) {
            if (!snapshot->payload)
                throw CloudFailure(CloudFailureCode::invalidData);
            try {
                cloudValue.emplace(parts.decode(*snapshot->payload));
            } catch (...) {
                throw CloudFailure(CloudFailureCode::invalidData);
            }
            cloudText = canonical(parts, *cloudValue);
        }

        if (choice) {
            const bool sameSnapshot = choice->snapshot.has_value() == snapshot.has_value()
                && (!snapshot || (choice->snapshot->name == snapshot->name && choice->snapshot->updateTime == snapshot->updateTime));
            if (choice->text != localText || !sameSnapshot)
                throw CloudFailure(CloudFailureCode::conflict);
        }

        const void* self = core.get();
        if (cloudText && *cloudText == localText) {
            auto saving = parts.checkpoint->save(localText);
            co_await std::move(saving);
            checkOpen(*core);
            co_return Result{self, MirrorChange::unchanged, local, snapshot, localText};
        }

        bool upload = false;
        bool download = false;
        if (choice) {
            upload = useLocal;
            download = !useLocal;
        } else {
            const auto digestOf = [](const std::string& text) { return CloudCheckpointStore::digest(text); };
            upload = (!snapshot && !checkpoint) || (snapshot && checkpoint && digestOf(*cloudText) == *checkpoint);
            download = snapshot
                && ((!checkpoint && parts.isEmpty(local)) || (checkpoint && digestOf(localText) == *checkpoint));
        }

        if (upload) {
            auto writing = parts.store->write(parts.document, snapshot, localText);
            CloudSnapshot written = co_await std::move(writing);
            checkOpen(*core);
            auto saving = parts.checkpoint->save(localText);
            co_await std::move(saving);
            checkOpen(*core);
            co_return Result{self, MirrorChange::uploaded, local, written, localText};
        }
        if (download && snapshot) {
            auto replacing = parts.replaceLocalIfUnchanged(local, *cloudValue);
            const bool replaced = co_await std::move(replacing);
            checkOpen(*core);
            if (!replaced)
                throw CloudFailure(CloudFailureCode::conflict);
            auto saving = parts.checkpoint->save(*cloudText);
            co_await std::move(saving);
            checkOpen(*core);
            co_return Result{self, MirrorChange::downloaded, *cloudValue, snapshot, *cloudText};
        }
        co_return Result{self, MirrorChange::conflict, local, snapshot, localText};
    }

    std::shared_ptr<Core> core_;
};

} // namespace quenlo::cloud
