#include "remote_capture/wgc_target.h"

#include "core/text.h"

#include <algorithm>
#include <stdexcept>

namespace quenlo::host {

namespace {

constexpr std::int32_t kMaxModeSide = 32'768;

// The mode rules of one monitor; false refuses the whole layout.
bool acceptRecord(const platform::MonitorRecord& r)
{
    if (r.deviceName.empty() || r.deviceKey.empty())
        return false; // invalid display text
    if (!r.modeComplete || r.width < 1 || r.width > kMaxModeSide || r.height < 1 || r.height > kMaxModeSide)
        return false; // screen bounds unsupported
    const std::int64_t x = r.x, y = r.y;
    if (x < -kCaptureCoordinateLimit || y < -kCaptureCoordinateLimit || x + r.width > kCaptureCoordinateLimit
        || y + r.height > kCaptureCoordinateLimit)
        return false;
    return r.orientation >= 0 && r.orientation <= 3;
}

} // namespace

std::vector<MonitorIdentity> ListMonitorIdentities(const CaptureEnvironment& environment)
{
    std::vector<platform::MonitorRecord> records;
    try {
        if (!environment.port)
            throw std::runtime_error("no port");
        records = environment.port->enumerateMonitors();
    } catch (...) {
        throw std::runtime_error("screen layout unavailable");
    }
    if (records.empty() || records.size() > kMaxMonitors)
        throw std::runtime_error("screen layout unavailable");
    std::vector<MonitorIdentity> list;
    list.reserve(records.size());
    for (const auto& r : records) {
        if (!acceptRecord(r))
            throw std::runtime_error("screen layout unavailable");
        list.push_back(MonitorIdentity{r.handle, r.deviceName, r.deviceKey, r.x, r.y, r.x + r.width, r.y + r.height, r.orientation});
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const MonitorIdentity& a, const MonitorIdentity& b) { return a.deviceName < b.deviceName; });
    if (!VirtualDesktopBounds(list))
        throw std::runtime_error("virtual desktop bounds unsupported");
    return list;
}

std::optional<DesktopRect> VirtualDesktopBounds(const std::vector<MonitorIdentity>& monitors)
{
    if (monitors.empty() || monitors.size() > kMaxMonitors)
        return std::nullopt;
    std::int64_t left = kCaptureCoordinateLimit, top = kCaptureCoordinateLimit;
    std::int64_t right = -kCaptureCoordinateLimit, bottom = -kCaptureCoordinateLimit;
    for (const auto& m : monitors) {
        if (m.left < -kCaptureCoordinateLimit || m.top < -kCaptureCoordinateLimit || m.right > kCaptureCoordinateLimit
            || m.bottom > kCaptureCoordinateLimit
            || m.left >= m.right || m.top >= m.bottom)
            return std::nullopt;
        if (static_cast<std::int64_t>(m.right) - m.left > kMaxModeSide || static_cast<std::int64_t>(m.bottom) - m.top > kMaxModeSide)
            return std::nullopt;
        left = std::min<std::int64_t>(left, m.left);
        top = std::min<std::int64_t>(top, m.top);
        right = std::max<std::int64_t>(right, m.right);
        bottom = std::max<std::int64_t>(bottom, m.bottom);
    }
    const std::int64_t width = right - left, height = bottom - top;
    if (width < 2 || width > kCaptureCoordinateLimit || height < 2 || height > kCaptureCoordinateLimit)
        return std::nullopt;
    return DesktopRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::int32_t>(right),
                       static_cast<std::int32_t>(bottom)};
}

std::string MakeCaptureToken(const CaptureEnvironment& environment)
{
    std::uint8_t bytes[16] = {};
    bool ok = false;
    try {
        ok = environment.port && environment.port->randomBytes(bytes, sizeof bytes);
    } catch (...) {
        ok = false;
    }
    if (!ok)
        throw std::runtime_error("capture token unavailable");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

std::string SourceName(int number, std::int32_t width, std::int32_t height)
{
    return "Display " + std::to_string(number) + " (" + std::to_string(width) + " \u00d7 " + std::to_string(height) + ")";
}

namespace {

std::int64_t nowMillis(const CaptureEnvironment& environment)
{
    // A clock that fails or reads negative gives a time no claim accepts.
    try {
        if (!environment.clockMicros)
            return -1;
        const std::int64_t micros = environment.clockMicros();
        return micros < 0 ? -1 : micros / 1000;
    } catch (...) {
        return -1;
    }
}

} // namespace

WgcTargetState::WgcTargetState(CaptureEnvironment environment_, MonitorIdentity identity_, std::vector<MonitorIdentity> snapshot_,
                               std::shared_ptr<platform::CaptureItem> item_)
    : environment(std::move(environment_)),
      identity(std::move(identity_)),
      snapshot(std::move(snapshot_)),
      item(std::move(item_)),
      id(MakeCaptureToken(environment)),
      token(id),
      createdAtMs(nowMillis(environment)),
      alive_(std::make_shared<std::atomic<bool>>(true))
{
    if (createdAtMs < 0 || !isLowerHex(token, 32))
        retire();
    if (!item)
        throw std::runtime_error("capture target closed");
    closedRegistration_ = item->subscribeClosed([alive = alive_] { alive->store(false); });
}

WgcTargetState::~WgcTargetState()
{
    alive_->store(false);
    try {
        item->unsubscribeClosed(closedRegistration_);
    } catch (...) {
    }
}

bool WgcTargetState::markClaimed()
{
    std::int32_t expected = static_cast<std::int32_t>(WgcTargetStatus::prepared);
    return status_.compare_exchange_strong(expected, static_cast<std::int32_t>(WgcTargetStatus::claimed));
}

bool WgcTargetState::IsStillValid()
{
    if (!alive_->load() || !item || status() == WgcTargetStatus::retired) {
        retire();
        return false;
    }
    try {
        const auto size = item->size();
        if (!size || size->width != identity.right - identity.left || size->height != identity.bottom - identity.top) {
            retire();
            return false;
        }
        if (ListMonitorIdentities(environment) != snapshot) {
            retire();
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

std::string CaptureTarget::Id() const
{
    if (!state_)
        throw std::logic_error("capture target consumed");
    return state_->id;
}

MonitorIdentity CaptureTarget::Identity() const
{
    if (!state_)
        throw std::logic_error("capture target consumed");
    return state_->identity;
}

ClaimedCaptureTarget CaptureTarget::Claim(const std::string& token, bool consume)
{
    if (!state_)
        return {};
    const std::int64_t now = nowMillis(state_->environment);
    const bool valid = state_->IsStillValid();
    if (state_->status() != WgcTargetStatus::prepared)
        return {};
    if (!valid) {
        state_->retire();
        return {};
    }
    if (now < 0 || now < state_->createdAtMs || now - state_->createdAtMs >= kClaimWindowMs) {
        state_->retire();
        return {};
    }
    if (!consume || token != state_->token)
        return {};
    if (!state_->markClaimed())
        return {};
    return ClaimedCaptureTarget(std::move(state_));
}

void CaptureTarget::Retire()
{
    if (state_)
        state_->retire();
    state_.reset();
}

MonitorIdentity ClaimedCaptureTarget::Identity() const
{
    if (!state_)
        throw std::logic_error("capture target closed");
    return state_->identity;
}

DesktopRect ClaimedCaptureTarget::DesktopBounds() const
{
    if (!state_)
        throw std::logic_error("capture target closed");
    auto bounds = VirtualDesktopBounds(state_->snapshot);
    if (!bounds)
        throw std::runtime_error("capture desktop invalid");
    return *bounds;
}

bool ClaimedCaptureTarget::IsClaimedAndValid() const
{
    return state_ && state_->status() == WgcTargetStatus::claimed && state_->IsStillValid();
}

std::shared_ptr<platform::CaptureItem> ClaimedCaptureTarget::GetItem() const
{
    return IsClaimedAndValid() ? state_->item : nullptr;
}

void ClaimedCaptureTarget::Retire()
{
    if (state_)
        state_->retire();
    state_.reset();
}

std::vector<CaptureTarget> EnumerateCaptureTargets(const CaptureEnvironment& environment, bool requireInteractiveDesktop)
{
    if (!requireInteractiveDesktop || !InteractiveDesktop(environment))
        return {};
    try {
        if (!environment.port || !environment.port->captureSupported())
            return {};
        const auto monitors = ListMonitorIdentities(environment);
        std::vector<CaptureTarget> targets;
        for (const auto& m : monitors) {
            const std::int64_t width = static_cast<std::int64_t>(m.right) - m.left;
            const std::int64_t height = static_cast<std::int64_t>(m.bottom) - m.top;
            if (width <= 0 || height <= 0 || width > kMaxCaptureSide || height > kMaxCaptureSide || width * height > kMaxCapturePixels)
                continue;
            platform::MonitorRecord record;
            record.handle = m.monitor;
            record.deviceName = m.deviceName;
            record.deviceKey = m.deviceKey;
            record.x = m.left;
            record.y = m.top;
            record.width = static_cast<std::int32_t>(width);
            record.height = static_cast<std::int32_t>(height);
            record.orientation = m.orientation;
            auto item = environment.port->createItem(record);
            auto state = std::make_shared<WgcTargetState>(environment, m, monitors, std::move(item));
            for (const auto& made : targets)
                if (made.state()->id == state->id)
                    return {};
            if (!state->IsStillValid())
                return {};
            targets.emplace_back(std::move(state));
        }
        if (ListMonitorIdentities(environment) != monitors)
            return {};
        return targets;
    } catch (...) {
        return {};
    }
}

} // namespace quenlo::host
