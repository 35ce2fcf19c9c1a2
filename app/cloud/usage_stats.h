#pragma once
// The account's usage statistics as the phones publish them, one usage document per phone under
// the account's current usage epoch, and their account-wide merge for the statistics screen.
#include "cloud/firestore_store.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <qcoro/qcorotask.h>

namespace quenlo::cloud {

inline constexpr std::int64_t kMaxUsageCount = 9'000'000'000'000'000;
inline constexpr std::size_t kMaxUsageRecordLength = 65'536;
inline constexpr std::size_t kMaxUsageDays = 400;

// A sum held between 0 and the counter ceiling.
std::int64_t clampUsage(std::int64_t a, std::int64_t b);

struct UsageCounts {
    std::int64_t mouse = 0;
    std::int64_t keyboard = 0;
    std::int64_t mouseMs = 0;
    std::int64_t keyboardMs = 0;
    std::int64_t gamepadMs = 0;

    UsageCounts plus(const UsageCounts& other) const;
    bool isZero() const { return mouse == 0 && keyboard == 0 && mouseMs == 0 && keyboardMs == 0 && gamepadMs == 0; }
    Json toJson() const;
    friend bool operator==(const UsageCounts&, const UsageCounts&) = default;
};

class MouseButtonCounts {
public:
    static constexpr std::array<const char*, 5> kNames = {"left", "right", "middle", "back", "forward"};

    MouseButtonCounts() = default;
    // Throws FormatError "invalid_mouse_counts" outside the rules.
    explicit MouseButtonCounts(std::array<std::int64_t, 5> counts);

    // Throws std::invalid_argument "invalid_mouse_button" for another name.
    std::int64_t operator[](std::string_view button) const;
    std::int64_t total() const;
    const std::array<std::int64_t, 5>& counts() const { return counts_; }
    Json toJson() const;
    // Each button keeps at most what the ones before it left of the budget (and at least 0);
    // a budget outside 0..ceiling throws FormatError "invalid_mouse_budget".
    MouseButtonCounts capped(std::int64_t budget) const;
    friend bool operator==(const MouseButtonCounts&, const MouseButtonCounts&) = default;

private:
    std::array<std::int64_t, 5> counts_{};
};

enum class UsagePeriod { total, today, week };

struct UsageDate {
    int year;
    int month;
    int day;
};

class UsageStats {
public:
    UsageStats() = default;
    UsageStats(std::int64_t mouse, std::int64_t keyboard, std::int64_t mouseMs, std::int64_t keyboardMs,
               std::int64_t gamepadMs);

    std::int64_t mouse = 0, keyboard = 0, mouseMs = 0, keyboardMs = 0, gamepadMs = 0;
    MouseButtonCounts buttons;
    std::int64_t gamepadStarts = 0;
    std::map<std::string, UsageCounts> days;

    UsageCounts totals() const { return {mouse, keyboard, mouseMs, keyboardMs, gamepadMs}; }
    std::int64_t unclassifiedMouse() const;
    UsageCounts period(UsagePeriod period, UsageDate date) const;

    // "2025-03-07"
    static std::string dayKey(UsageDate date);
    // Throws FormatError with the record's rule ("invalid_stats", "invalid_usage_counts", ...),
    // or the JSON reader's own error for a text that is not JSON.
    static UsageStats decode(const std::string& text);
    // decode's reading through the strict parser's tree alone (what decode falls back to when the
    // plain reader below declines).
    static UsageStats decodeThroughTree(const std::string& text);
};

// The quick reader behind UsageStats::decode: the record when the text is a valid record in the
// plain form phones write (ASCII only, keys without escapes, counters as bare digits), read
// straight into counts without a JSON tree; nothing for anything else, valid or not, which decode
// then reads through the tree (which also names the rule a bad record breaks). Whatever it
// answers, decodeThroughTree answers the same for that text.
std::optional<UsageStats> readPlainUsageRecord(std::string_view text);

struct CloudUsageResult {
    UsageStats stats;
    int devices = 0;
};

// Merges the phones' usage documents of one epoch.
QCoro::Task<std::pair<UsageStats, int>> aggregateCloudUsage(FirestoreStore& store, std::string epoch);
// The merge of the current epoch, consistent with one epoch (at most three attempts).
QCoro::Task<CloudUsageResult> readCloudUsage(FirestoreStore& store);
// Starts a new epoch, then reads.
QCoro::Task<CloudUsageResult> resetCloudUsage(FirestoreStore& store);

} // namespace quenlo::cloud
