#pragma once
// Automatic synchronisation of the account's own data, on a timer: shortly after it is switched
// on, after the app returns to the foreground, after local data changed, every five minutes
// otherwise, and with a back-off after failures. It does not know what it runs: the workspace hands
// it three callbacks. Conflicts are only reported, never settled here. Everything runs on the UI
// thread; an enable, disable or close overtaking a run drops that run's outcome (generation).
//
// CloudAutoPreferences is the account's stored on/off choice, {"v":1,"enabled":true|false} under
// P.cloudAuto.H (P.cloudUsageAuto.H for the usage choice, which is only read).
#include "core/clock.h"
#include "core/storage/encrypted_store.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::cloud {

enum class CloudAutoState { off, waiting, running, current, conflict, retry, failed };

std::string_view cloudAutoStateName(CloudAutoState state);

class CloudAutoSync {
public:
    static constexpr std::int64_t kStartDelayMicros = 2 * kMicrosPerSecond;     // enable, resume, changed
    static constexpr std::int64_t kBusyDelayMicros = 10 * kMicrosPerSecond;     // run in progress, canRun false
    static constexpr std::int64_t kMinSpacingMicros = 30 * kMicrosPerSecond;    // between two starts
    static constexpr std::int64_t kIdleDelayMicros = 300 * kMicrosPerSecond;    // after a run without failure
    static constexpr std::int64_t kQuotaDelayMicros = 3600 * kMicrosPerSecond;  // after quota
    static constexpr std::int64_t kRefusedDelayMicros = 900 * kMicrosPerSecond; // denied, authentication, invalidData
    static constexpr std::int64_t kRetryBaseMicros = 30 * kMicrosPerSecond;     // 30 s × 2^(n−1)
    static constexpr std::int64_t kMaxFailures = 5;

    // run: one synchronisation, true when it ended in a conflict. canRun: whether a run may
    // start now. onState: every state change.
    CloudAutoSync(std::function<bool()> canRun, std::function<void(CloudAutoState)> onState,
                  std::function<QCoro::Task<bool>()> run, Clock& clock = systemClock());
    // Closes: a run still in progress reports nothing.
    ~CloudAutoSync();
    CloudAutoSync(const CloudAutoSync&) = delete;
    CloudAutoSync& operator=(const CloudAutoSync&) = delete;

    void enable();
    void disable();
    // The app came back to the foreground, or a screen that held sync back closed.
    void resume();
    // Local data changed.
    void changed();
    // Off for good.
    void close();

    bool enabled() const;
    bool closed() const;
    bool running() const;
    std::int64_t failures() const;

private:
    struct Core;
    static void schedule(const std::shared_ptr<Core>& core, std::int64_t delayMicros);
    static void tick(const std::shared_ptr<Core>& core);
    static QCoro::Task<void> runOnce(std::shared_ptr<Core> core, std::uint64_t generation);

    std::shared_ptr<Core> core_;
};

class CloudAutoPreferences {
public:
    static constexpr std::size_t kMaxRecordLength = 64;

    // usage: the statistics record (cloudUsageAuto) instead of the profile sync's (cloudAuto).
    CloudAutoPreferences(EncryptedStore& store, std::string accountScope, std::string uid, bool usage = false);

    // False when nothing is stored. A record over 64 characters or of another shape fails with
    // FormatError "invalid_cloud_preference"; a text that is no JSON with the reader's own error.
    QCoro::Task<bool> load();
    // Written straight to the encrypted store, not queued.
    QCoro::Task<void> save(bool enabled);

    const std::string& key() const { return key_; }

private:
    EncryptedStore* store_;
    std::string key_;
};

} // namespace quenlo::cloud
