#include "phone_usage.h"

#include "cloud/cloud_types.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/random_id.h"

#include <QDate>

#include <algorithm>
#include <chrono>

namespace quenlo::phonesim {

namespace {

std::int64_t steadyMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

cloud::UsageDate localDate()
{
    const QDate date = QDate::currentDate();
    return {date.year(), date.month(), date.day()};
}

constexpr std::size_t buttonIndex(std::string_view button)
{
    for (std::size_t i = 0; i < cloud::MouseButtonCounts::kNames.size(); ++i)
        if (button == cloud::MouseButtonCounts::kNames[i])
            return i;
    return cloud::MouseButtonCounts::kNames.size();
}

void addCounts(cloud::UsageCounts& to, const cloud::UsageCounts& more)
{
    to = to.plus(more);
}

} // namespace

PhoneUsage::PhoneUsage() : PhoneUsage(steadyMillis, localDate) {}

PhoneUsage::PhoneUsage(MonotonicMillis now, LocalDate today) : now_(std::move(now)), date_(std::move(today)) {}

cloud::UsageCounts& PhoneUsage::today()
{
    return days_[cloud::UsageStats::dayKey(date_())];
}

void PhoneUsage::buttonDown(const std::string& button)
{
    const std::size_t index = buttonIndex(button);
    if (index >= buttons_.size())
        return;
    buttons_[index] = cloud::clampUsage(buttons_[index], 1);
    addCounts(totals_, {1, 0, 0, 0, 0});
    addCounts(today(), {1, 0, 0, 0, 0});
}

void PhoneUsage::keyDown(const std::string& key)
{
    if (!heldKeys_.insert(key).second)
        return;
    addCounts(totals_, {0, 1, 0, 0, 0});
    addCounts(today(), {0, 1, 0, 0, 0});
}

void PhoneUsage::keyUp(const std::string& key)
{
    heldKeys_.erase(key);
}

void PhoneUsage::allReleased()
{
    heldKeys_.clear();
}

void PhoneUsage::accrue()
{
    const std::int64_t now = now_();
    const std::int64_t spent = std::max<std::int64_t>(0, now - accruedAt_);
    accruedAt_ = now;
    if (!mode_ || spent == 0)
        return;
    cloud::UsageCounts more;
    if (*mode_ == "mouse")
        more.mouseMs = spent;
    else if (*mode_ == "keyboard")
        more.keyboardMs = spent;
    else if (*mode_ == "gamepad")
        more.gamepadMs = spent;
    else
        return;
    addCounts(totals_, more);
    addCounts(today(), more);
}

void PhoneUsage::controlStarted(const std::string& mode)
{
    accrue();
    mode_ = mode;
    if (mode == "gamepad")
        gamepadStarts_ = cloud::clampUsage(gamepadStarts_, 1);
}

void PhoneUsage::controlEnded()
{
    accrue();
    mode_.reset();
}

cloud::UsageStats PhoneUsage::stats()
{
    accrue();
    cloud::UsageStats out(totals_.mouse, totals_.keyboard, totals_.mouseMs, totals_.keyboardMs, totals_.gamepadMs);
    out.buttons = cloud::MouseButtonCounts(buttons_);
    out.gamepadStarts = gamepadStarts_;
    for (const auto& [key, counts] : days_)
        if (!counts.isZero())
            out.days.emplace(key, counts);
    // A record holds the newest days only.
    while (out.days.size() > cloud::kMaxUsageDays)
        out.days.erase(out.days.begin());
    return out;
}

std::string PhoneUsage::record()
{
    const cloud::UsageStats s = stats();
    Json record = Json::object();
    record["v"] = 5;
    record["enabled"] = true;
    record["mouse"] = s.mouse;
    record["keyboard"] = s.keyboard;
    record["mouseMs"] = s.mouseMs;
    record["keyboardMs"] = s.keyboardMs;
    record["gamepadMs"] = s.gamepadMs;
    record["buttons"] = s.buttons.toJson();
    record["gamepadStarts"] = s.gamepadStarts;
    if (!s.days.empty()) {
        Json days = Json::object();
        for (const auto& [key, counts] : s.days)
            days[key] = counts.toJson();
        record["days"] = days;
    }
    return dumpJson(record);
}

std::string PhoneUsage::cloudDeviceId(const std::string& lineDeviceId)
{
    return sha256Hex(QByteArrayView(lineDeviceId.data(), static_cast<qsizetype>(lineDeviceId.size())));
}

void PhoneUsage::add(const cloud::UsageStats& stats)
{
    addCounts(totals_, stats.totals());
    for (std::size_t i = 0; i < buttons_.size(); ++i)
        buttons_[i] = cloud::clampUsage(buttons_[i], stats.buttons.counts()[i]);
    gamepadStarts_ = cloud::clampUsage(gamepadStarts_, stats.gamepadStarts);
    for (const auto& [key, counts] : stats.days)
        addCounts(days_[key], counts);
}

void PhoneUsage::clear()
{
    accrue();
    totals_ = {};
    buttons_ = {};
    gamepadStarts_ = 0;
    days_.clear();
}

QCoro::Task<PhoneUsage::Published> PhoneUsage::publish(cloud::FirestoreStore& store, std::string cloudDeviceId)
{
    using cloud::CloudAddress;
    using cloud::CloudFailure;
    using cloud::CloudFailureCode;
    using cloud::CloudKind;
    Published published;
    // The account's usage epoch; an account without one gets one, as a reset would start it.
    auto readingState = store.read(CloudAddress(CloudKind::state));
    std::optional<cloud::CloudSnapshot> state = co_await std::move(readingState);
    if (!state) {
        try {
            auto starting = store.write(CloudAddress(CloudKind::state), std::nullopt, std::nullopt, randomId());
            state = co_await std::move(starting);
            published.startedEpoch = true;
        } catch (const CloudFailure& failure) {
            if (failure.failureCode() != CloudFailureCode::conflict)
                throw;
        }
        if (!state) {
            // Another device started it meanwhile.
            auto rereading = store.read(CloudAddress(CloudKind::state));
            state = co_await std::move(rereading);
        }
    }
    if (!state || !state->epoch)
        throw CloudFailure(CloudFailureCode::conflict);
    if (*state->epoch == cloud::kErasureEpoch)
        throw CloudFailure(CloudFailureCode::denied);
    const std::string epoch = *state->epoch;

    const CloudAddress mine(CloudKind::usage, cloudDeviceId);
    auto readingMine = store.read(mine);
    std::optional<cloud::CloudSnapshot> current = co_await std::move(readingMine);
    if (epoch_ && *epoch_ != epoch) {
        // The account's counts were reset since this phone last published: its counts go too.
        clear();
        published.countsCleared = true;
    } else if (!epoch_ && current && current->epoch == epoch && current->payload) {
        // This phone's counts of an earlier run under the same epoch carry on.
        try {
            add(cloud::UsageStats::decode(*current->payload));
        } catch (const std::exception&) {
            // An unreadable record of its own is replaced.
        }
    }
    epoch_ = epoch;
    auto writing = store.write(mine, current, record(), epoch);
    co_await std::move(writing);
    published.epoch = epoch;
    published.stats = stats();
    co_return published;
}

} // namespace quenlo::phonesim
