#pragma once
// The phone's own usage counts, kept and published as a phone of the account does: mouse clicks
// (with their button), key presses (a held key counts once), the time spent in mouse, keyboard
// and game-controller control (from the computer's "activated" to its "suspended", an inactive
// heartbeat answer or the end of the line), the game-controller starts, each also per local
// calendar day. Publishing writes the phone's usage document ("usage/" and its cloud device id)
// under the account's current usage epoch; the computer's account statistics add up exactly those
// documents and write none themselves.
#include "cloud/firestore_store.h"
#include "cloud/usage_stats.h"

#include <qcoro/qcorotask.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace quenlo::phonesim {

class PhoneUsage {
public:
    // Milliseconds of a monotonic clock, and the local calendar date (day keys).
    using MonotonicMillis = std::function<std::int64_t()>;
    using LocalDate = std::function<cloud::UsageDate()>;

    PhoneUsage();
    PhoneUsage(MonotonicMillis now, LocalDate today);

    // A press of a mouse button ("left", "right", "middle", "back", "forward"); other names are
    // not counted.
    void buttonDown(const std::string& button);
    // A key press; a key already held is not counted again until it is released.
    void keyDown(const std::string& key);
    void keyUp(const std::string& key);
    void allReleased();
    // The computer granted a control mode ("mouse", "keyboard", "gamepad"); a gamepad grant is a
    // game-controller start. Any earlier mode's time ends here.
    void controlStarted(const std::string& mode);
    void controlEnded();
    bool inControl() const { return mode_.has_value(); }

    // The counts so far, with the control time up to now.
    cloud::UsageStats stats();
    // stats() as a usage record (version 5, "days" when there are any), as phones write it.
    std::string record();

    // The document id the phone publishes under: SHA-256 of its line device id, 64 hex digits.
    static std::string cloudDeviceId(const std::string& lineDeviceId);

    struct Published {
        std::string epoch;
        bool startedEpoch = false; // the account had no usage epoch yet; this phone started it
        bool countsCleared = false; // the epoch changed (a reset): the earlier counts were dropped
        cloud::UsageStats stats;
    };
    // Reads the account's usage epoch (starting one when there is none), drops the counts when
    // the epoch changed since the last publication (the account was reset), takes the phone's
    // own document of the same epoch as its starting counts on the first publication (a phone
    // keeps its counts from run to run), and writes the record. CloudFailure as the store gives
    // it; denied for an account being erased.
    QCoro::Task<Published> publish(cloud::FirestoreStore& store, std::string cloudDeviceId);

private:
    void accrue();
    cloud::UsageCounts& today();
    void add(const cloud::UsageStats& stats);
    void clear();

    MonotonicMillis now_;
    LocalDate date_;
    cloud::UsageCounts totals_;
    std::array<std::int64_t, 5> buttons_{};
    std::int64_t gamepadStarts_ = 0;
    std::map<std::string, cloud::UsageCounts> days_;
    std::set<std::string> heldKeys_;
    std::optional<std::string> mode_;
    std::int64_t accruedAt_ = 0;
    std::optional<std::string> epoch_;
};

} // namespace quenlo::phonesim
