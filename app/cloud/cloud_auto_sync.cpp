#include "cloud/cloud_auto_sync.h"

#include "cloud/cloud_types.h"
#include "core/json.h"
#include "core/storage/storage_keys.h"
#include "core/text.h"

#include <algorithm>
#include <exception>

namespace quenlo::cloud {

std::string_view cloudAutoStateName(CloudAutoState state)
{
    switch (state) {
    case CloudAutoState::off: return "off";
    case CloudAutoState::waiting: return "waiting";
    case CloudAutoState::running: return "running";
    case CloudAutoState::current: return "current";
    case CloudAutoState::conflict: return "conflict";
    case CloudAutoState::retry: return "retry";
    case CloudAutoState::failed: return "failed";
    }
    return "off";
}

struct CloudAutoSync::Core {
    std::function<bool()> canRun;
    std::function<void(CloudAutoState)> onState;
    std::function<QCoro::Task<bool>()> run;
    Clock* clock = nullptr;
    std::int64_t origin = 0;
    TimerHandle timer;
    bool enabled = false;
    bool closed = false;
    bool running = false;
    bool dirty = false;
    std::uint64_t generation = 0;
    std::int64_t failures = 0;
    std::optional<std::int64_t> lastStart;
    std::optional<std::int64_t> notBefore;

    std::int64_t now() const { return clock->nowMicros() - origin; }
};

CloudAutoSync::CloudAutoSync(std::function<bool()> canRun, std::function<void(CloudAutoState)> onState,
                             std::function<QCoro::Task<bool>()> run, Clock& clock)
    : core_(std::make_shared<Core>())
{
    core_->canRun = std::move(canRun);
    core_->onState = std::move(onState);
    core_->run = std::move(run);
    core_->clock = &clock;
    core_->origin = clock.nowMicros();
}

CloudAutoSync::~CloudAutoSync()
{
    // Closing reports "off" to a workspace that is going away: leave its callback out of it.
    core_->onState = [](CloudAutoState) {};
    close();
}

void CloudAutoSync::enable()
{
    if (core_->closed || core_->enabled)
        return;
    core_->enabled = true;
    ++core_->generation;
    core_->onState(CloudAutoState::waiting);
    schedule(core_, kStartDelayMicros);
}

void CloudAutoSync::disable()
{
    core_->enabled = false;
    ++core_->generation;
    core_->timer.cancel();
    core_->onState(CloudAutoState::off);
}

void CloudAutoSync::resume()
{
    if (core_->enabled && !core_->closed)
        schedule(core_, kStartDelayMicros);
}

void CloudAutoSync::changed()
{
    if (!core_->enabled || core_->closed)
        return;
    core_->dirty = true;
    schedule(core_, kStartDelayMicros);
}

void CloudAutoSync::close()
{
    core_->closed = true;
    disable();
}

bool CloudAutoSync::enabled() const { return core_->enabled; }
bool CloudAutoSync::closed() const { return core_->closed; }
bool CloudAutoSync::running() const { return core_->running; }
std::int64_t CloudAutoSync::failures() const { return core_->failures; }

void CloudAutoSync::schedule(const std::shared_ptr<Core>& core, std::int64_t delayMicros)
{
    if (!core->enabled || core->closed)
        return;
    const std::int64_t now = core->now();
    if (core->lastStart)
        delayMicros = std::max(delayMicros, *core->lastStart + kMinSpacingMicros - now);
    if (core->notBefore)
        delayMicros = std::max(delayMicros, *core->notBefore - now);
    core->timer.cancel();
    std::weak_ptr<Core> weak = core;
    core->timer = core->clock->schedule(std::max<std::int64_t>(delayMicros, 0), [weak]() {
        if (auto alive = weak.lock())
            tick(alive);
    });
}

void CloudAutoSync::tick(const std::shared_ptr<Core>& core)
{
    core->timer.detach();
    core->timer = TimerHandle();
    if (!core->enabled || core->closed)
        return;
    if (core->running || !core->canRun()) {
        schedule(core, kBusyDelayMicros);
        return;
    }
    const std::uint64_t generation = core->generation;
    core->running = true;
    core->dirty = false;
    core->lastStart = core->now();
    core->onState(CloudAutoState::running);
    auto driver = runOnce(core, generation);
    (void)driver;
}

QCoro::Task<void> CloudAutoSync::runOnce(std::shared_ptr<Core> core, std::uint64_t generation)
{
    std::optional<bool> conflict;
    std::exception_ptr error;
    try {
        auto running = core->run();
        conflict = co_await std::move(running);
    } catch (...) {
        error = std::current_exception();
    }
    const auto current = [&]() { return core->generation == generation && core->enabled && !core->closed; };
    std::int64_t next = kIdleDelayMicros;
    if (current()) {
        if (conflict) {
            core->failures = 0;
            core->notBefore.reset();
            core->onState(*conflict ? CloudAutoState::conflict : CloudAutoState::current);
        } else {
            core->failures = std::clamp<std::int64_t>(core->failures + 1, 1, kMaxFailures);
            std::optional<CloudFailureCode> code;
            try {
                std::rethrow_exception(error);
            } catch (const CloudFailure& failure) {
                code = failure.failureCode();
            } catch (...) {
            }
            CloudAutoState state = CloudAutoState::retry;
            if (code == CloudFailureCode::quota) {
                next = kQuotaDelayMicros;
            } else if (code == CloudFailureCode::denied || code == CloudFailureCode::authentication
                       || code == CloudFailureCode::invalidData) {
                state = CloudAutoState::failed;
                next = kRefusedDelayMicros;
            } else {
                next = kRetryBaseMicros << (core->failures - 1);
            }
            core->notBefore = core->now() + next;
            core->onState(state);
        }
    }
    core->running = false;
    // The state callback may have switched sync off or closed it: check again.
    if (current())
        schedule(core, core->dirty ? kStartDelayMicros : next);
}

CloudAutoPreferences::CloudAutoPreferences(EncryptedStore& store, std::string accountScope, std::string uid,
                                           bool usage)
    : store_(&store),
      key_(accountStorageKey(accountScope, usage ? store_name::cloudUsageAuto : store_name::cloudAuto, uid))
{
}

QCoro::Task<bool> CloudAutoPreferences::load()
{
    auto reading = store_->read(key_);
    std::optional<std::string> stored = co_await std::move(reading);
    if (!stored)
        co_return false;
    if (stored->size() > kMaxRecordLength && (!isValidUtf8(*stored) || utf16Length(*stored) > kMaxRecordLength))
        throw FormatError("invalid_cloud_preference");
    const Json record = parseJsonStrict(*stored, kDocumentJsonLimits);
    if (!hasExactKeys(record, {"v", "enabled"}) || !isJsonInteger(record["v"]) || jsonInt64(record["v"]) != 1
        || !record["enabled"].is_boolean())
        throw FormatError("invalid_cloud_preference");
    co_return record["enabled"].get<bool>();
}

QCoro::Task<void> CloudAutoPreferences::save(bool enabled)
{
    Json record = Json::object();
    record["v"] = 1;
    record["enabled"] = enabled;
    auto writing = store_->write(key_, dumpJson(record));
    co_await std::move(writing);
}

} // namespace quenlo::cloud
