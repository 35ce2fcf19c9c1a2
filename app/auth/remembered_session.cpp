#include "auth/remembered_session.h"

#include "core/json.h"
#include "core/serial_queue.h"
#include "core/text.h"

#include <QChar>
#include <QString>

#include <algorithm>

namespace quenlo::auth {

struct RememberedSession::SharedState {
    std::uint64_t generation = 0;
    bool blocked = false;
    SerialQueue queue;
};

namespace {

using State = RememberedSession::SharedState;
constexpr const char* kQueueKey = "record";

// What every step needs; copied into each coroutine so that none touches the RememberedSession
// object after its first wait (the page may be gone by then).
struct Context {
    FirebaseAuthApi* api;
    SessionVault* vault;
    Clock* clock;
    std::string key;
    std::shared_ptr<State> state;
    std::shared_ptr<std::optional<std::uint64_t>> restoring;
};

struct Record {
    int version = 0;
    std::string uid;
    std::string refresh;
    std::string email;
    std::int64_t verifiedAt = 0;
    std::int64_t clock = 0;
};

const char* const kRevokedCodes[] = {"INVALID_REFRESH_TOKEN", "TOKEN_EXPIRED",           "USER_DISABLED",
                                     "USER_NOT_FOUND",        "INVALID_ID_TOKEN",        "PROJECT_NUMBER_MISMATCH",
                                     "saved_session_invalid"};

bool lengthWithin(const std::string& text, std::size_t min, std::size_t max)
{
    const std::size_t length = utf16Length(text);
    return length >= min && length <= max;
}

std::optional<Record> decode(const std::string& text)
{
    if (!isValidUtf8(text) || utf16Length(text) > RememberedSession::kRecordLimit)
        return std::nullopt;
    Json value;
    try {
        value = parseJsonStrict(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!value.is_object() || !value.contains("v") || !isJsonInteger(value["v"]))
        return std::nullopt;
    Record record;
    const auto version = jsonInt64(value["v"]);
    if (version == 1) {
        if (!hasExactKeys(value, {"v", "uid", "refresh"}))
            return std::nullopt;
    } else if (version == 2) {
        if (!hasExactKeys(value, {"v", "uid", "refresh", "email", "verifiedAt", "clock"}))
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    record.version = static_cast<int>(*version);
    auto uid = jsonString(value, "uid");
    auto refresh = jsonString(value, "refresh");
    if (!uid || !refresh || !lengthWithin(*uid, 1, RememberedSession::kMaxUidLength)
        || !lengthWithin(*refresh, 1, RememberedSession::kMaxRefreshLength))
        return std::nullopt;
    record.uid = std::move(*uid);
    record.refresh = std::move(*refresh);
    if (record.version == 2) {
        auto email = jsonString(value, "email");
        auto verifiedAt = jsonInt64(value["verifiedAt"]);
        auto clock = jsonInt64(value["clock"]);
        if (!email || !isRememberableEmail(*email) || !isJsonInteger(value["verifiedAt"]) || !verifiedAt
            || *verifiedAt < 0 || !isJsonInteger(value["clock"]) || !clock || *clock < *verifiedAt
            || *clock > RememberedSession::kLatestWriteMillis)
            return std::nullopt;
        record.email = std::move(*email);
        record.verifiedAt = *verifiedAt;
        record.clock = *clock;
    }
    return record;
}

std::string encode(const Record& record)
{
    Json value = Json::object();
    value["v"] = record.version;
    value["uid"] = record.uid;
    value["refresh"] = record.refresh;
    if (record.version == 2) {
        value["email"] = record.email;
        value["verifiedAt"] = record.verifiedAt;
        value["clock"] = record.clock;
    }
    return dumpJson(value);
}

bool current(const Context& ctx, std::uint64_t g)
{
    return ctx.state->generation == g;
}

void clearRestoring(const Context& ctx, std::uint64_t g)
{
    if (*ctx.restoring == g)
        ctx.restoring->reset();
}

// Writes the record of a session. Every failure becomes "remember_unavailable".
QCoro::Task<void> writeSession(Context ctx, AccountSession session)
{
    bool failed = false;
    try {
        if (!lengthWithin(session.uid(), 1, RememberedSession::kMaxUidLength) || !session.refreshToken()
            || !lengthWithin(*session.refreshToken(), 1, RememberedSession::kMaxRefreshLength))
            throw AuthFailure("remember_unavailable");
        const std::int64_t now = ctx.clock->wallMillis();
        if (now < 0 || now > RememberedSession::kLatestWriteMillis)
            throw AuthFailure("remember_unavailable");
        Record record;
        record.uid = session.uid();
        record.refresh = *session.refreshToken();
        if (session.verified() && isRememberableEmail(session.email())) {
            record.version = 2;
            record.email = session.email();
            record.verifiedAt = now;
            record.clock = now;
        } else {
            record.version = 1;
        }
        auto writing = ctx.vault->write(ctx.key, encode(record));
        co_await std::move(writing);
        ctx.state->blocked = false;
    } catch (...) {
        failed = true;
    }
    if (failed)
        throw AuthFailure("remember_unavailable");
}

// Queued: deletes the record when the generation is still g; reports whether it still is after.
QCoro::Task<bool> deleteIfCurrent(Context ctx, std::uint64_t g, bool blocking)
{
    auto op = [ctx, g, blocking]() -> QCoro::Task<bool> {
        if (!current(ctx, g))
            co_return false;
        if (blocking)
            ctx.state->blocked = true;
        std::exception_ptr failure;
        try {
            auto removing = ctx.vault->remove(ctx.key);
            co_await std::move(removing);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            co_return current(ctx, g);
        if (blocking && current(ctx, g)) {
            // Leave a record no reader accepts, so a restart cannot use it offline either.
            try {
                auto tombstone = ctx.vault->write(ctx.key, RememberedSession::kTombstone);
                co_await std::move(tombstone);
            } catch (...) {
            }
        }
        std::rethrow_exception(failure);
    };
    auto queued = ctx.state->queue.run(kQueueKey, std::move(op));
    co_return co_await std::move(queued);
}

QCoro::Task<std::optional<AccountSession>> restoreSteps(Context ctx, std::uint64_t g)
{
    {
        // Wait until every step queued so far has finished.
        auto drained = ctx.state->queue.run(kQueueKey, []() -> QCoro::Task<void> { co_return; });
        co_await std::move(drained);
    }
    if (!current(ctx, g))
        co_return std::nullopt;
    auto reading = ctx.vault->read(ctx.key);
    auto stored = co_await std::move(reading);
    if (!current(ctx, g) || !stored)
        co_return std::nullopt;
    auto record = decode(*stored);
    if (!record) {
        auto deleting = deleteIfCurrent(ctx, g, false);
        const bool deleted = co_await std::move(deleting);
        if (deleted)
            throw AuthFailure("saved_session_invalid");
        co_return std::nullopt;
    }

    std::optional<AuthFailure> failure;
    std::optional<AccountSession> result;
    bool superseded = false;
    try {
        auto refreshing = ctx.api->refresh(record->refresh);
        AccountSession refreshed = co_await std::move(refreshing);
        if (!current(ctx, g)) {
            superseded = true;
        } else {
            if (refreshed.uid() != record->uid)
                throw AuthFailure("saved_session_invalid");
            auto op = [ctx, g, refreshed]() -> QCoro::Task<bool> {
                if (!current(ctx, g))
                    co_return false;
                auto writing = writeSession(ctx, refreshed);
                co_await std::move(writing);
                co_return current(ctx, g);
            };
            auto queued = ctx.state->queue.run(kQueueKey, std::move(op));
            const bool written = co_await std::move(queued);
            if (!written || !current(ctx, g))
                superseded = true;
            else
                result = refreshed;
        }
    } catch (const AuthFailure& e) {
        failure = e;
    }
    if (superseded)
        co_return std::nullopt;
    if (failure) {
        if (!current(ctx, g))
            co_return std::nullopt;
        if (revokedSession(*failure)) {
            auto deleting = deleteIfCurrent(ctx, g, true);
            const bool deleted = co_await std::move(deleting);
            if (!deleted)
                co_return std::nullopt;
        }
        throw *failure;
    }
    co_return result;
}

QCoro::Task<std::optional<OfflineAccountIdentity>> offlineStep(Context ctx, std::uint64_t g)
{
    if (!current(ctx, g))
        co_return std::nullopt;
    if (ctx.state->blocked)
        throw AuthFailure("offline_unavailable");
    auto reading = ctx.vault->read(ctx.key);
    auto stored = co_await std::move(reading);
    if (!current(ctx, g) || !stored)
        co_return std::nullopt;
    auto record = decode(*stored);
    if (!record)
        throw FormatError("saved_session_undecodable");
    const std::int64_t now = ctx.clock->wallMillis();
    if (record->version != 2 || now < record->clock || now >= record->verifiedAt + RememberedSession::kOfflineWindowMillis
        || now > RememberedSession::kLatestWriteMillis)
        throw AuthFailure("offline_unavailable");
    Record used = *record;
    used.clock = now;
    auto writing = ctx.vault->write(ctx.key, encode(used));
    co_await std::move(writing);
    if (!current(ctx, g))
        co_return std::nullopt;
    co_return OfflineAccountIdentity{used.uid, used.email, used.verifiedAt + RememberedSession::kOfflineWindowMillis};
}

} // namespace

bool isRevokedCode(const std::string& code)
{
    return std::find(std::begin(kRevokedCodes), std::end(kRevokedCodes), code) != std::end(kRevokedCodes);
}

bool revokedSession(const AuthFailure& failure)
{
    return isRevokedCode(failure.code());
}

bool isRememberableEmail(const std::string& email)
{
    if (!isValidUtf8(email) || utf16Length(email) > 320 || hasControlCodePoint(email))
        return false;
    const QString text = QString::fromStdString(email);
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    if (at <= 0 || text.indexOf(QLatin1Char('@'), at + 1) >= 0)
        return false;
    // No white space anywhere (surrogate pairs are never white space).
    for (QChar c : text)
        if (c.isSpace())
            return false;
    const QString domain = text.mid(at + 1);
    // A dot with at least one character on each side.
    for (qsizetype i = 1; i + 1 < domain.size(); ++i)
        if (domain[i] == QLatin1Char('.'))
            return true;
    return false;
}

RememberedSession::RememberedSession(FirebaseAuthApi& api, SessionVault& vault, Clock& clock)
    : api_(&api),
      vault_(&vault),
      clock_(&clock),
      key_(api.persistenceKey()),
      state_(sessionVaultStorageScope(vault).shared<SharedState>(key_)),
      restoring_(std::make_shared<std::optional<std::uint64_t>>())
{
}

RememberedSession::~RememberedSession() = default;

QCoro::Task<void> RememberedSession::save(AccountSession session)
{
    Context ctx{api_, vault_, clock_, key_, state_, restoring_};
    ++ctx.state->generation;
    auto op = [ctx, session]() -> QCoro::Task<void> {
        auto writing = writeSession(ctx, session);
        co_await std::move(writing);
    };
    auto queued = ctx.state->queue.run(kQueueKey, std::move(op));
    co_await std::move(queued);
}

QCoro::Task<void> RememberedSession::forget()
{
    Context ctx{api_, vault_, clock_, key_, state_, restoring_};
    ++ctx.state->generation;
    auto op = [ctx]() -> QCoro::Task<void> {
        auto removing = ctx.vault->remove(ctx.key);
        co_await std::move(removing);
    };
    auto queued = ctx.state->queue.run(kQueueKey, std::move(op));
    co_await std::move(queued);
}

QCoro::Task<void> RememberedSession::rejectSavedIdentity()
{
    Context ctx{api_, vault_, clock_, key_, state_, restoring_};
    const std::uint64_t g = ++ctx.state->generation;
    auto deleting = deleteIfCurrent(ctx, g, true);
    (void)co_await std::move(deleting);
}

void RememberedSession::cancelRestore()
{
    if (*restoring_ && **restoring_ == state_->generation)
        ++state_->generation;
    restoring_->reset();
}

QCoro::Task<std::optional<AccountSession>> RememberedSession::restore()
{
    Context ctx{api_, vault_, clock_, key_, state_, restoring_};
    const std::uint64_t g = ++ctx.state->generation;
    *ctx.restoring = g;
    std::optional<AccountSession> result;
    std::exception_ptr failure;
    try {
        auto steps = restoreSteps(ctx, g);
        result = co_await std::move(steps);
    } catch (const AuthFailure&) {
        failure = std::current_exception();
    } catch (...) {
        // A store error or another unexpected failure reaches the caller only while current.
        if (current(ctx, g))
            failure = std::current_exception();
    }
    clearRestoring(ctx, g);
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<std::optional<OfflineAccountIdentity>> RememberedSession::restoreOfflineIdentity()
{
    Context ctx{api_, vault_, clock_, key_, state_, restoring_};
    const std::uint64_t g = ++ctx.state->generation;
    *ctx.restoring = g;
    std::optional<OfflineAccountIdentity> result;
    std::exception_ptr failure;
    try {
        auto op = [ctx, g]() -> QCoro::Task<std::optional<OfflineAccountIdentity>> {
            auto step = offlineStep(ctx, g);
            co_return co_await std::move(step);
        };
        auto queued = ctx.state->queue.run(kQueueKey, std::move(op));
        result = co_await std::move(queued);
    } catch (const AuthFailure&) {
        failure = std::current_exception();
    } catch (...) {
        if (current(ctx, g))
            failure = std::make_exception_ptr(AuthFailure("offline_unavailable"));
    }
    clearRestoring(ctx, g);
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

} // namespace quenlo::auth
