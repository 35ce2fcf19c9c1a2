#pragma once
// The direct Wi-Fi route between the desktop and a phone, as the host program's route export
// reports it, and the probe that asks for it. A route is trusted for half a second from the start
// of the probe that found it; a probe overtaken by a newer one or by an invalidation answers
// nothing and leaves the cache alone.
#include "core/clock.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <qcoro/qcorotask.h>

namespace quenlo::files {

// How long a probe's answer may take, and how long a found route stays current.
inline constexpr std::int64_t kRouteAnswerLimitMicros = 500'000;
inline constexpr std::int64_t kRouteFreshMicros = 500'000;
inline constexpr const char* kWifiRouteExport = "qnl_file_wifi_route_v1";
inline constexpr const char* kWifiInterfacePrefix = "windows:";

// The Wi-Fi route between the desktop's and the phone's addresses.
struct LocalWifiRoute {
    std::string localAddress;
    std::string peerAddress;
    std::string interfaceId; // "windows:<luid>:<index>"
    int prefixLength = 0;
    bool operator==(const LocalWifiRoute&) const = default;
};

// The export's answer as its binding reads it: "interface", "local", "peer" (texts) and "prefix".
using WifiRouteAnswer = std::map<std::string, std::variant<std::string, std::int64_t>>;
// One call of the export for (local, peer): the answer, or nothing when no route qualifies. May
// raise (an export that cannot be found).
using WifiRouteCall = std::function<QCoro::Task<std::optional<WifiRouteAnswer>>(std::string, std::string)>;

// A canonical dotted IPv4 text of at most 15 characters in 10/8, 172.16/12, 192.168/16 or
// 169.254/16.
bool isPrivateIpv4Text(const std::string& text);

// The binding of the export: looks it up by name in the running process and calls it once, on the
// calling thread. Nothing unless it answers 1 with a positive LUID and a non-zero index; raises
// StateError "wifi_route_export_missing" when the export cannot be found.
std::optional<WifiRouteAnswer> callWifiRouteExport(const std::string& local, const std::string& peer);

// The probe. Its methods are virtual so that tests can stand in for the whole probe.
class LocalWifiRouteProbe {
public:
    // `call` is the export's call (default: the binding run on a worker thread of the pool).
    explicit LocalWifiRouteProbe(Clock& clock = systemClock(), WifiRouteCall call = {});
    virtual ~LocalWifiRouteProbe() = default;
    LocalWifiRouteProbe(const LocalWifiRouteProbe&) = delete;
    LocalWifiRouteProbe& operator=(const LocalWifiRouteProbe&) = delete;

    // The route right now, or nothing; never raises.
    virtual QCoro::Task<std::optional<LocalWifiRoute>> probe(std::string localAddress, std::string peerAddress);
    // The last route found, while it is less than half a second old.
    virtual std::optional<LocalWifiRoute> current();
    virtual void invalidate();

    std::uint64_t generation() const { return generation_; }

private:
    Clock& clock_;
    WifiRouteCall call_;
    std::int64_t origin_;
    std::uint64_t generation_ = 0;
    std::optional<LocalWifiRoute> route_;
    std::optional<std::int64_t> probedAt_;
};

} // namespace quenlo::files

template <>
struct std::hash<quenlo::files::LocalWifiRoute> {
    std::size_t operator()(const quenlo::files::LocalWifiRoute& route) const noexcept
    {
        std::size_t seed = std::hash<std::string>()(route.localAddress);
        auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); };
        mix(std::hash<std::string>()(route.peerAddress));
        mix(std::hash<std::string>()(route.interfaceId));
        mix(std::hash<int>()(route.prefixLength));
        return seed;
    }
};
