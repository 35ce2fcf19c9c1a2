#include "cloud/usage_stats.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "core/text.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace quenlo::cloud {

namespace {

[[noreturn]] void formatError(const char* code)
{
    throw FormatError(code);
}

std::optional<std::int64_t> counter(const Json& value)
{
    auto number = jsonInt64(value);
    if (!number || *number < 0 || *number > kMaxUsageCount)
        return std::nullopt;
    return number;
}

UsageCounts countsFrom(const Json& object, bool withGamepad, const char* code)
{
    UsageCounts counts;
    std::int64_t* fields[] = {&counts.mouse, &counts.keyboard, &counts.mouseMs, &counts.keyboardMs, &counts.gamepadMs};
    const char* names[] = {"mouse", "keyboard", "mouseMs", "keyboardMs", "gamepadMs"};
    for (int i = 0; i < (withGamepad ? 5 : 4); ++i) {
        auto value = counter(object[names[i]]);
        if (!value)
            formatError(code);
        *fields[i] = *value;
    }
    return counts;
}

// One day's counters: exactly the five keys, each a counter. Read in one pass over the members,
// as a document holds up to 400 days: the strict parser refused repeated keys, so five members
// that are all known keys are exactly the five.
UsageCounts dayCountsFrom(const Json& object)
{
    if (!object.is_object() || object.size() != 5)
        formatError("invalid_usage_counts");
    UsageCounts counts;
    std::int64_t* fields[] = {&counts.mouse, &counts.keyboard, &counts.mouseMs, &counts.keyboardMs, &counts.gamepadMs};
    constexpr std::string_view names[] = {"mouse", "keyboard", "mouseMs", "keyboardMs", "gamepadMs"};
    for (auto it = object.begin(); it != object.end(); ++it) {
        std::size_t i = 0;
        while (i < 5 && it.key() != names[i])
            ++i;
        if (i == 5)
            formatError("invalid_usage_counts");
        const auto value = counter(it.value());
        if (!value)
            formatError("invalid_usage_counts");
        *fields[i] = *value;
    }
    return counts;
}

std::optional<UsageDate> parseDayKey(std::string_view key)
{
    if (key.size() != 10 || key[4] != '-' || key[7] != '-')
        return std::nullopt;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (key[i] < '0' || key[i] > '9')
            return std::nullopt;
    // Every digit is checked above, so the fields read directly; a key of this shape is also the
    // one dayKey writes for the date it names. Runs once per day of every device's document.
    auto digit = [&key](std::size_t i) { return key[i] - '0'; };
    UsageDate date{digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3), digit(5) * 10 + digit(6),
                   digit(8) * 10 + digit(9)};
    const std::chrono::year_month_day ymd{std::chrono::year{date.year}, std::chrono::month{static_cast<unsigned>(date.month)},
                                          std::chrono::day{static_cast<unsigned>(date.day)}};
    if (!ymd.ok())
        return std::nullopt;
    return date;
}

// Reads a usage record in the plain form straight into counts, without a JSON tree: a document
// holds up to 400 days of five counters each, and building, checking and freeing the tree of
// every phone's record cost several times the parse of the listing that carried them.
//
// It accepts only what the tree reader accepts, and answers the same: on anything it does not
// read plainly (white space other than the JSON four, escapes or bytes outside printable ASCII in
// a key, a sign, fraction or exponent, null, a repeated or unknown key, a sum past the ceiling,
// any rule broken) it declines and the tree reader decides. ASCII only also means the text's
// UTF-16 length is its byte count.
class PlainUsageReader {
public:
    explicit PlainUsageReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    std::optional<UsageStats> read()
    {
        enum Key { v, enabled, mouse, keyboard, mouseMs, keyboardMs, gamepadMs, buttons, gamepadStarts, days, none };
        static constexpr std::string_view names[] = {"v",          "enabled",   "mouse",   "keyboard",      "mouseMs",
                                                     "keyboardMs", "gamepadMs", "buttons", "gamepadStarts", "days"};
        unsigned seen = 0;
        std::int64_t version = 0;
        bool enabledValue = false;
        std::array<std::int64_t, 5> totals{};
        std::array<std::int64_t, 5> buttonCounts{};
        std::int64_t starts = 0;
        std::map<std::string, UsageCounts> dayMap;
        if (!take('{'))
            return std::nullopt;
        do {
            std::string_view name;
            if (!key(name) || !take(':'))
                return std::nullopt;
            int which = none;
            for (int i = 0; i < none; ++i)
                if (name == names[i])
                    which = i;
            if (which == none || (seen & (1u << which)))
                return std::nullopt;
            seen |= 1u << which;
            bool ok = false;
            switch (which) {
            case v:
                ok = counter(version);
                break;
            case enabled:
                ok = boolean(enabledValue);
                break;
            case buttons:
                ok = list(buttonCounts);
                break;
            case gamepadStarts:
                ok = counter(starts);
                break;
            case days:
                ok = readDays(dayMap);
                break;
            default:
                ok = counter(totals[static_cast<std::size_t>(which - mouse)]);
            }
            if (!ok)
                return std::nullopt;
        } while (take(','));
        if (!take('}') || !atEnd())
            return std::nullopt;

        constexpr unsigned base = (1u << v) | (1u << enabled) | (1u << mouse) | (1u << keyboard) | (1u << mouseMs)
            | (1u << keyboardMs);
        constexpr unsigned withGamepad = base | (1u << gamepadMs);
        constexpr unsigned withDetails = withGamepad | (1u << buttons) | (1u << gamepadStarts);
        bool exact = false;
        switch (version) {
        case 1:
            exact = seen == base;
            break;
        case 2:
            exact = seen == withGamepad;
            break;
        case 3:
            exact = seen == (withGamepad | (1u << days));
            break;
        case 5:
            exact = seen == withDetails || seen == (withDetails | (1u << days));
            break;
        default:
            break;
        }
        if (!exact)
            return std::nullopt;

        UsageStats stats(totals[0], totals[1], totals[2], totals[3], totals[4]);
        if (version == 5) {
            // Five counts within the ceiling (below 2^53) cannot overflow their sum.
            std::int64_t sum = 0;
            for (auto c : buttonCounts)
                sum += c;
            if (sum > kMaxUsageCount || sum > stats.mouse)
                return std::nullopt;
            stats.buttons = MouseButtonCounts(buttonCounts);
            stats.gamepadStarts = starts;
        }
        if (seen & (1u << days)) {
            // At most 400 days of counts within the ceiling: the sums stay far inside 64 bits.
            std::array<std::int64_t, 5> sum{};
            for (const auto& [day, counts] : dayMap) {
                sum[0] += counts.mouse;
                sum[1] += counts.keyboard;
                sum[2] += counts.mouseMs;
                sum[3] += counts.keyboardMs;
                sum[4] += counts.gamepadMs;
            }
            for (std::size_t i = 0; i < 5; ++i)
                if (sum[i] > totals[i])
                    return std::nullopt;
            stats.days = std::move(dayMap);
        }
        return stats;
    }

private:
    void skipSpace()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }
    bool take(char c)
    {
        skipSpace();
        if (p_ == end_ || *p_ != c)
            return false;
        ++p_;
        return true;
    }
    bool atEnd()
    {
        skipSpace();
        return p_ == end_;
    }
    // A string of printable ASCII other than the backslash: a key as it reads.
    bool key(std::string_view& out)
    {
        if (!take('"'))
            return false;
        const char* start = p_;
        while (p_ < end_ && *p_ != '"') {
            const auto c = static_cast<unsigned char>(*p_);
            if (c < 0x20 || c > 0x7E || c == '\\')
                return false;
            ++p_;
        }
        if (p_ == end_)
            return false;
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
    }
    // Bare digits naming 0 to the counter ceiling; a leading zero stands alone, so "01" fails at
    // the next token as it does for the tree reader.
    bool counter(std::int64_t& out)
    {
        skipSpace();
        if (p_ == end_ || *p_ < '0' || *p_ > '9')
            return false;
        if (*p_ == '0') {
            ++p_;
            out = 0;
            return true;
        }
        std::int64_t value = 0;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            value = value * 10 + (*p_ - '0');
            if (value > kMaxUsageCount)
                return false;
            ++p_;
        }
        out = value;
        return true;
    }
    bool boolean(bool& out)
    {
        skipSpace();
        const auto rest = static_cast<std::size_t>(end_ - p_);
        if (rest >= 4 && std::string_view(p_, 4) == "true") {
            p_ += 4;
            out = true;
            return true;
        }
        if (rest >= 5 && std::string_view(p_, 5) == "false") {
            p_ += 5;
            out = false;
            return true;
        }
        return false;
    }
    // Exactly five counters.
    bool list(std::array<std::int64_t, 5>& out)
    {
        if (!take('['))
            return false;
        for (std::size_t i = 0; i < 5; ++i)
            if ((i > 0 && !take(',')) || !counter(out[i]))
                return false;
        return take(']');
    }
    // One to 400 days, each a real date's key holding exactly the five counters.
    bool readDays(std::map<std::string, UsageCounts>& out)
    {
        static constexpr std::string_view names[] = {"mouse", "keyboard", "mouseMs", "keyboardMs", "gamepadMs"};
        if (!take('{'))
            return false;
        do {
            std::string_view day;
            if (out.size() == kMaxUsageDays || !key(day) || !parseDayKey(day) || !take(':') || !take('{'))
                return false;
            UsageCounts counts;
            std::int64_t* fields[] = {&counts.mouse, &counts.keyboard, &counts.mouseMs, &counts.keyboardMs,
                                      &counts.gamepadMs};
            unsigned seen = 0;
            for (int n = 0; n < 5; ++n) {
                std::string_view name;
                if ((n > 0 && !take(',')) || !key(name) || !take(':'))
                    return false;
                std::size_t i = 0;
                while (i < 5 && name != names[i])
                    ++i;
                if (i == 5 || (seen & (1u << i)) || !counter(*fields[i]))
                    return false;
                seen |= 1u << i;
            }
            if (!take('}') || !out.emplace(std::string(day), counts).second)
                return false;
        } while (take(','));
        return take('}');
    }

    const char* p_;
    const char* end_;
};

std::array<std::int64_t, 5> cap(std::array<std::int64_t, 5> counts, std::int64_t budget)
{
    if (budget < 0 || budget > kMaxUsageCount)
        formatError("invalid_mouse_budget");
    std::int64_t left = budget;
    for (auto& c : counts) {
        c = std::clamp<std::int64_t>(c, 0, left);
        left -= c;
    }
    return counts;
}

std::string randomHex()
{
    return secureRandomBytes(24).toHex().toStdString();
}

} // namespace

std::int64_t clampUsage(std::int64_t a, std::int64_t b)
{
    // Both lie within 0..ceiling, so the sum cannot overflow.
    return std::clamp<std::int64_t>(a + b, 0, kMaxUsageCount);
}

UsageCounts UsageCounts::plus(const UsageCounts& o) const
{
    return {clampUsage(mouse, o.mouse), clampUsage(keyboard, o.keyboard), clampUsage(mouseMs, o.mouseMs),
            clampUsage(keyboardMs, o.keyboardMs), clampUsage(gamepadMs, o.gamepadMs)};
}

Json UsageCounts::toJson() const
{
    return Json{{"mouse", mouse}, {"keyboard", keyboard}, {"mouseMs", mouseMs}, {"keyboardMs", keyboardMs}, {"gamepadMs", gamepadMs}};
}

MouseButtonCounts::MouseButtonCounts(std::array<std::int64_t, 5> counts) : counts_(counts)
{
    std::int64_t sum = 0;
    for (auto c : counts_) {
        if (c < 0 || c > kMaxUsageCount)
            formatError("invalid_mouse_counts");
        sum += c;
    }
    if (sum > kMaxUsageCount)
        formatError("invalid_mouse_counts");
}

std::int64_t MouseButtonCounts::operator[](std::string_view button) const
{
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (button == kNames[i])
            return counts_[i];
    throw std::invalid_argument("invalid_mouse_button");
}

std::int64_t MouseButtonCounts::total() const
{
    std::int64_t sum = 0;
    for (auto c : counts_)
        sum += c;
    return sum;
}

Json MouseButtonCounts::toJson() const
{
    Json list = Json::array();
    for (auto c : counts_)
        list.push_back(c);
    return list;
}

MouseButtonCounts MouseButtonCounts::capped(std::int64_t budget) const
{
    return MouseButtonCounts(cap(counts_, budget));
}

UsageStats::UsageStats(std::int64_t mouse_, std::int64_t keyboard_, std::int64_t mouseMs_, std::int64_t keyboardMs_,
                       std::int64_t gamepadMs_)
    : mouse(mouse_), keyboard(keyboard_), mouseMs(mouseMs_), keyboardMs(keyboardMs_), gamepadMs(gamepadMs_)
{
}

std::int64_t UsageStats::unclassifiedMouse() const
{
    return std::clamp<std::int64_t>(mouse - buttons.total(), 0, kMaxUsageCount);
}

std::string UsageStats::dayKey(UsageDate date)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
    return text;
}

UsageCounts UsageStats::period(UsagePeriod which, UsageDate date) const
{
    if (which == UsagePeriod::total)
        return totals();
    const std::string last = dayKey(date);
    std::string first = last;
    if (which == UsagePeriod::week) {
        namespace ch = std::chrono;
        const ch::sys_days day = ch::year_month_day{ch::year{date.year}, ch::month{static_cast<unsigned>(date.month)},
                                                    ch::day{static_cast<unsigned>(date.day)}};
        const ch::year_month_day start{day - ch::days{6}};
        first = dayKey({static_cast<int>(start.year()), static_cast<int>(static_cast<unsigned>(start.month())),
                        static_cast<int>(static_cast<unsigned>(start.day()))});
    }
    UsageCounts sum;
    for (auto it = days.lower_bound(first); it != days.end() && it->first <= last; ++it)
        sum = sum.plus(it->second);
    return sum;
}

std::optional<UsageStats> readPlainUsageRecord(std::string_view text)
{
    // Longer texts are refused by the length rule; the tree reader names it.
    if (text.size() > kMaxUsageRecordLength)
        return std::nullopt;
    return PlainUsageReader(text).read();
}

UsageStats UsageStats::decode(const std::string& text)
{
    if (auto plain = readPlainUsageRecord(text))
        return std::move(*plain);
    return decodeThroughTree(text);
}

UsageStats UsageStats::decodeThroughTree(const std::string& text)
{
    if (utf16Length(text) > kMaxUsageRecordLength)
        formatError("invalid_stats");
    const Json record = parseJsonStrict(text, kDocumentJsonLimits);
    if (!record.is_object() || !record.contains("v"))
        formatError("invalid_stats");
    const auto version = jsonInt64(record["v"]);
    if (!version || (*version != 1 && *version != 2 && *version != 3 && *version != 5))
        formatError("invalid_stats");
    bool exact = false;
    switch (*version) {
    case 1:
        exact = hasExactKeys(record, {"v", "enabled", "mouse", "keyboard", "mouseMs", "keyboardMs"});
        break;
    case 2:
        exact = hasExactKeys(record, {"v", "enabled", "mouse", "keyboard", "mouseMs", "keyboardMs", "gamepadMs"});
        break;
    case 3:
        exact = hasExactKeys(record, {"v", "enabled", "mouse", "keyboard", "mouseMs", "keyboardMs", "gamepadMs", "days"});
        break;
    default:
        exact = hasExactKeys(record, {"v", "enabled", "mouse", "keyboard", "mouseMs", "keyboardMs", "gamepadMs", "buttons", "gamepadStarts"})
            || hasExactKeys(record, {"v", "enabled", "mouse", "keyboard", "mouseMs", "keyboardMs", "gamepadMs", "buttons", "gamepadStarts", "days"});
    }
    if (!exact || !record["enabled"].is_boolean())
        formatError("invalid_stats");

    const UsageCounts totals = countsFrom(record, *version != 1, "invalid_usage_counts");
    UsageStats stats(totals.mouse, totals.keyboard, totals.mouseMs, totals.keyboardMs, totals.gamepadMs);

    if (*version == 5) {
        const Json& list = record["buttons"];
        if (!list.is_array() || list.size() != 5)
            formatError("invalid_mouse_counts");
        std::array<std::int64_t, 5> counts{};
        for (std::size_t i = 0; i < 5; ++i) {
            auto value = counter(list[i]);
            if (!value)
                formatError("invalid_mouse_counts");
            counts[i] = *value;
        }
        stats.buttons = MouseButtonCounts(counts);
        if (stats.buttons.total() > stats.mouse)
            formatError("invalid_usage_details");
        auto starts = counter(record["gamepadStarts"]);
        if (!starts)
            formatError("invalid_usage_details");
        stats.gamepadStarts = *starts;
    }
    if (record.contains("days")) {
        const Json& days = record["days"];
        if (!days.is_object() || days.empty() || days.size() > kMaxUsageDays)
            formatError("invalid_usage_days");
        for (const auto& [key, value] : days.items()) {
            if (!parseDayKey(key))
                formatError("invalid_usage_day");
            // A key repeated within the object was refused by the parser, so each insertion is new.
            stats.days.emplace_hint(stats.days.end(), key, dayCountsFrom(value));
        }
        UsageCounts sum;
        for (const auto& [key, counts] : stats.days) {
            sum.mouse += counts.mouse;
            sum.keyboard += counts.keyboard;
            sum.mouseMs += counts.mouseMs;
            sum.keyboardMs += counts.keyboardMs;
            sum.gamepadMs += counts.gamepadMs;
        }
        if (sum.mouse > stats.mouse || sum.keyboard > stats.keyboard || sum.mouseMs > stats.mouseMs
            || sum.keyboardMs > stats.keyboardMs || sum.gamepadMs > stats.gamepadMs)
            formatError("invalid_usage_totals");
    }
    return stats;
}

QCoro::Task<std::pair<UsageStats, int>> aggregateCloudUsage(FirestoreStore& store, std::string epoch)
{
    if (!isCloudEpoch(epoch))
        throw CloudFailure(CloudFailureCode::invalidData);
    if (epoch == kErasureEpoch)
        throw CloudFailure(CloudFailureCode::denied);
    auto listing = store.listDevices(CloudKind::usage);
    const std::vector<CloudSnapshot> documents = co_await std::move(listing);

    std::optional<std::pair<UsageStats, int>> merged;
    try {
        UsageCounts totals;
        std::array<std::int64_t, 5> buttons{};
        std::int64_t starts = 0;
        std::map<std::string, UsageCounts> days;
        int devices = 0;
        for (const auto& document : documents) {
            if (document.epoch != epoch)
                continue;
            static const std::string none;
            const UsageStats one = UsageStats::decode(document.payload ? *document.payload : none);
            totals = totals.plus(one.totals());
            for (std::size_t i = 0; i < 5; ++i)
                buttons[i] = clampUsage(buttons[i], one.buttons.counts()[i]);
            buttons = cap(buttons, totals.mouse);
            starts = clampUsage(starts, one.gamepadStarts);
            for (const auto& [key, counts] : one.days) {
                UsageCounts& day = days[key];
                day = day.plus(counts);
            }
            ++devices;
        }
        // Keep the newest 400 days, each within what the totals leave.
        std::vector<std::pair<std::string, UsageCounts>> newest(days.rbegin(), days.rend());
        if (newest.size() > kMaxUsageDays)
            newest.resize(kMaxUsageDays);
        UsageCounts budget = totals;
        Json dayObject = Json::object();
        std::vector<std::pair<std::string, UsageCounts>> kept;
        for (auto& [key, counts] : newest) {
            std::int64_t* value[] = {&counts.mouse, &counts.keyboard, &counts.mouseMs, &counts.keyboardMs, &counts.gamepadMs};
            std::int64_t* left[] = {&budget.mouse, &budget.keyboard, &budget.mouseMs, &budget.keyboardMs, &budget.gamepadMs};
            for (int i = 0; i < 5; ++i) {
                *value[i] = std::min(*value[i], *left[i]);
                *left[i] -= *value[i];
            }
            if (!counts.isZero())
                kept.emplace_back(key, counts);
        }
        std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [key, counts] : kept)
            dayObject[key] = counts.toJson();

        const MouseButtonCounts buttonCounts(buttons);
        const int version = (buttonCounts.total() > 0 || starts > 0) ? 5 : (!kept.empty() ? 3 : 2);
        Json record = Json::object();
        record["v"] = version;
        record["enabled"] = true;
        const Json totalsJson = totals.toJson();
        for (const auto& [k, v] : totalsJson.items())
            record[k] = v;
        if (version == 5) {
            record["buttons"] = buttonCounts.toJson();
            record["gamepadStarts"] = starts;
        }
        if (!kept.empty())
            record["days"] = dayObject;
        merged.emplace(UsageStats::decode(dumpJson(record)), devices);
    } catch (const FormatError&) {
        throw CloudFailure(CloudFailureCode::invalidData);
    }
    co_return std::move(*merged);
}

QCoro::Task<CloudUsageResult> readCloudUsage(FirestoreStore& store)
{
    const CloudAddress stateAddress(CloudKind::state);
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto reading = store.read(stateAddress);
        std::optional<CloudSnapshot> state = co_await std::move(reading);
        if (!state)
            co_return CloudUsageResult{};
        if (state->epoch == kErasureEpoch)
            throw CloudFailure(CloudFailureCode::denied);
        const std::string epoch = state->epoch.value_or("");
        auto merging = aggregateCloudUsage(store, epoch);
        auto merged = co_await std::move(merging);
        auto again = store.read(stateAddress);
        std::optional<CloudSnapshot> after = co_await std::move(again);
        if (after && after->epoch == epoch)
            co_return CloudUsageResult{std::move(merged.first), merged.second};
    }
    throw CloudFailure(CloudFailureCode::conflict);
}

QCoro::Task<CloudUsageResult> resetCloudUsage(FirestoreStore& store)
{
    const CloudAddress stateAddress(CloudKind::state);
    auto reading = store.read(stateAddress);
    std::optional<CloudSnapshot> state = co_await std::move(reading);
    if (state && state->epoch == kErasureEpoch)
        throw CloudFailure(CloudFailureCode::denied);
    const std::string epoch = randomHex();
    if ((state && state->epoch == epoch) || epoch == kErasureEpoch)
        throw CloudFailure(CloudFailureCode::invalidData);
    auto writing = store.write(stateAddress, state, std::nullopt, epoch);
    (void)co_await std::move(writing);
    auto read = readCloudUsage(store);
    co_return co_await std::move(read);
}

} // namespace quenlo::cloud
