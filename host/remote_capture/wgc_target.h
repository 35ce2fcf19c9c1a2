#pragma once
// Monitor targets: one attached monitor made ready for capture, named to the application by a
// random single-use token that is valid for 120 s and only while the monitor layout stays as it
// was when the target was made. A target is never reused: once claimed, expired, closed or
// dropped it stays retired.
#include "remote_capture/capture_environment.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::host {

// At most this many monitors are listed; a 17th makes the whole layout unavailable.
inline constexpr std::size_t kMaxMonitors = 16;
// Largest monitor the capture takes (either side) and its largest pixel count.
inline constexpr std::int32_t kMaxCaptureSide = 8192;
inline constexpr std::int64_t kMaxCapturePixels = 16'777'216;
// How long a listed source id can be claimed.
inline constexpr std::int64_t kClaimWindowMs = 120'000;
// Desktop coordinates the capture takes lie within ± this on either axis (monitor bounds, crop
// rectangles, input points).
inline constexpr std::int64_t kCaptureCoordinateLimit = 65'536;

struct MonitorIdentity {
    std::uint64_t monitor = 0;
    std::u16string deviceName;
    std::u16string deviceKey;
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    std::int32_t orientation = 0;
    friend bool operator==(const MonitorIdentity&, const MonitorIdentity&) = default;
};

struct DesktopRect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const DesktopRect&, const DesktopRect&) = default;
};

// The attached monitors sorted by device name (UTF-16 code units, a prefix first). Throws
// std::runtime_error "screen layout unavailable" or "virtual desktop bounds unsupported".
std::vector<MonitorIdentity> ListMonitorIdentities(const CaptureEnvironment& environment);

// The union of the monitors, or nothing when the list breaks the layout rules.
std::optional<DesktopRect> VirtualDesktopBounds(const std::vector<MonitorIdentity>& monitors);

// 16 random bytes as 32 lower-case hex characters. Throws "capture token unavailable".
std::string MakeCaptureToken(const CaptureEnvironment& environment);

// "Display n (w × h)".
std::string SourceName(int number, std::int32_t width, std::int32_t height);

enum class WgcTargetStatus : std::int32_t { prepared = 0, claimed = 1, retired = 2 };

class WgcTargetState {
public:
    // Throws when the token cannot be made or the closed handler cannot be subscribed.
    WgcTargetState(CaptureEnvironment environment, MonitorIdentity identity, std::vector<MonitorIdentity> snapshot,
                   std::shared_ptr<platform::CaptureItem> item);
    ~WgcTargetState();
    WgcTargetState(const WgcTargetState&) = delete;
    WgcTargetState& operator=(const WgcTargetState&) = delete;

    bool IsStillValid();
    WgcTargetStatus status() const { return static_cast<WgcTargetStatus>(status_.load()); }
    void retire() { status_.store(static_cast<std::int32_t>(WgcTargetStatus::retired)); }
    // prepared -> claimed; false when it was not prepared.
    bool markClaimed();

    const CaptureEnvironment environment;
    const MonitorIdentity identity;
    const std::vector<MonitorIdentity> snapshot;
    const std::shared_ptr<platform::CaptureItem> item;
    const std::string id;
    const std::string token;
    const std::int64_t createdAtMs;

private:
    std::atomic<std::int32_t> status_{0};
    std::shared_ptr<std::atomic<bool>> alive_;
    std::uint64_t closedRegistration_ = 0;
};

class ClaimedCaptureTarget;

// A prepared target as listed; empty once claimed out. Moved, never copied.
class CaptureTarget {
public:
    CaptureTarget() = default;
    explicit CaptureTarget(std::shared_ptr<WgcTargetState> state) : state_(std::move(state)) {}
    CaptureTarget(CaptureTarget&&) noexcept = default;
    CaptureTarget& operator=(CaptureTarget&&) noexcept = default;
    CaptureTarget(const CaptureTarget&) = delete;
    CaptureTarget& operator=(const CaptureTarget&) = delete;

    explicit operator bool() const { return state_ != nullptr; }
    // Throw std::logic_error("capture target consumed") on an empty handle.
    std::string Id() const;
    MonitorIdentity Identity() const;
    // An empty handle when refused (see the claim rules); a wrong token changes nothing.
    ClaimedCaptureTarget Claim(const std::string& token, bool consume);
    void Retire();
    const std::shared_ptr<WgcTargetState>& state() const { return state_; }

private:
    std::shared_ptr<WgcTargetState> state_;
};

// The target a claim returned; owned by the capture scope, then by the frame session.
class ClaimedCaptureTarget {
public:
    ClaimedCaptureTarget() = default;
    explicit ClaimedCaptureTarget(std::shared_ptr<WgcTargetState> state) : state_(std::move(state)) {}
    ClaimedCaptureTarget(ClaimedCaptureTarget&&) noexcept = default;
    ClaimedCaptureTarget& operator=(ClaimedCaptureTarget&&) noexcept = default;
    ClaimedCaptureTarget(const ClaimedCaptureTarget&) = delete;
    ClaimedCaptureTarget& operator=(const ClaimedCaptureTarget&) = delete;

    explicit operator bool() const { return state_ != nullptr; }
    // Throw std::logic_error("capture target closed") on an empty handle.
    MonitorIdentity Identity() const;
    // Also throws std::runtime_error("capture desktop invalid") when the snapshot's union is
    // refused.
    DesktopRect DesktopBounds() const;
    bool IsClaimedAndValid() const;
    std::shared_ptr<platform::CaptureItem> GetItem() const;
    void Retire();
    const std::shared_ptr<WgcTargetState>& state() const { return state_; }

private:
    std::shared_ptr<WgcTargetState> state_;
};

// New targets for every usable monitor, in list order; empty on any failure.
std::vector<CaptureTarget> EnumerateCaptureTargets(const CaptureEnvironment& environment, bool requireInteractiveDesktop);

} // namespace quenlo::host
