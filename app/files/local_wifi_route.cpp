#include "files/local_wifi_route.h"

#include "core/errors.h"
#include "core/worker_task.h"
#include "lan/sockets/ipv4_text.h"
#include "quenlo/platform/vjoy_driver.h"

#include <memory>
#include <vector>

namespace quenlo::files {

namespace {

using RouteExportFn = std::int32_t (*)(const char*, const char*, std::uint64_t*, std::uint32_t*, std::int32_t*);

bool interfaceTextValid(const std::string& text)
{
    if (text.size() < 9 || text.size() > 128 || text.rfind(kWifiInterfacePrefix, 0) != 0)
        return false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u > 0x7E)
            return false;
    }
    return true;
}

std::uint32_t maskOf(int prefix)
{
    return prefix <= 0 ? 0u : (prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1u));
}

// The export's answer checked against what was asked: exactly the four entries, the same texts, a
// well-formed interface, a prefix of 1 to 31 and both addresses inside it.
std::optional<LocalWifiRoute> routeFrom(const WifiRouteAnswer& answer, const std::string& local,
                                        const std::string& peer)
{
    if (answer.size() != 4)
        return std::nullopt;
    auto text = [&answer](const char* key) -> const std::string* {
        auto found = answer.find(key);
        return found == answer.end() ? nullptr : std::get_if<std::string>(&found->second);
    };
    const std::string* answeredLocal = text("local");
    const std::string* answeredPeer = text("peer");
    const std::string* interfaceId = text("interface");
    auto prefixEntry = answer.find("prefix");
    if (!answeredLocal || !answeredPeer || !interfaceId || prefixEntry == answer.end())
        return std::nullopt;
    const auto* prefix = std::get_if<std::int64_t>(&prefixEntry->second);
    if (*answeredLocal != local || *answeredPeer != peer || !interfaceTextValid(*interfaceId) || !prefix
        || *prefix < 1 || *prefix > 31)
        return std::nullopt;
    const auto localBits = lan::parseIpv4Canonical(local);
    const auto peerBits = lan::parseIpv4Canonical(peer);
    if (!localBits || !peerBits)
        return std::nullopt;
    const int length = static_cast<int>(*prefix);
    const std::uint32_t mask = maskOf(length);
    if ((*localBits & mask) != (*peerBits & mask))
        return std::nullopt;
    if (length <= 30) {
        const std::uint32_t host = *peerBits & ~mask;
        if (host == 0 || host == ~mask)
            return std::nullopt;
    }
    return LocalWifiRoute{local, peer, *interfaceId, length};
}

} // namespace

bool isPrivateIpv4Text(const std::string& text)
{
    return text.size() <= 15 && lan::isCanonicalPrivateIpv4(text);
}

std::optional<WifiRouteAnswer> callWifiRouteExport(const std::string& local, const std::string& peer)
{
    auto* function = reinterpret_cast<RouteExportFn>(platform::ownExport(kWifiRouteExport));
    if (function == nullptr)
        throw StateError("wifi_route_export_missing");
    // Caller-owned, zero-filled buffers, freed on every path by their owners.
    std::vector<char> localText(local.begin(), local.end());
    localText.push_back('\0');
    std::vector<char> peerText(peer.begin(), peer.end());
    peerText.push_back('\0');
    auto luid = std::make_unique<std::uint64_t>(0);
    auto index = std::make_unique<std::uint32_t>(0);
    auto prefix = std::make_unique<std::int32_t>(0);
    const std::int32_t result = function(localText.data(), peerText.data(), luid.get(), index.get(), prefix.get());
    if (result != 1 || static_cast<std::int64_t>(*luid) <= 0 || *index == 0)
        return std::nullopt;
    return WifiRouteAnswer{
        {"interface", std::string(kWifiInterfacePrefix) + std::to_string(*luid) + ":" + std::to_string(*index)},
        {"local", local},
        {"peer", peer},
        {"prefix", static_cast<std::int64_t>(*prefix)},
    };
}

LocalWifiRouteProbe::LocalWifiRouteProbe(Clock& clock, WifiRouteCall call)
    : clock_(clock), call_(std::move(call)), origin_(clock.nowMicros())
{
    if (!call_) {
        call_ = [](std::string local, std::string peer) -> QCoro::Task<std::optional<WifiRouteAnswer>> {
            // The export walks the adapters and asks for the best route: off the caller's loop.
            auto calling = runOnWorker([local, peer] { return callWifiRouteExport(local, peer); });
            co_return co_await std::move(calling);
        };
    }
}

QCoro::Task<std::optional<LocalWifiRoute>> LocalWifiRouteProbe::probe(std::string localAddress,
                                                                      std::string peerAddress)
{
    const std::uint64_t generation = ++generation_;
    const std::int64_t started = clock_.nowMicros() - origin_;
    if (!isPrivateIpv4Text(localAddress) || !isPrivateIpv4Text(peerAddress) || localAddress == peerAddress) {
        invalidate();
        co_return std::nullopt;
    }
    std::optional<WifiRouteAnswer> answer;
    try {
        auto calling = call_(localAddress, peerAddress);
        answer = co_await std::move(calling);
    } catch (...) {
        if (generation == generation_)
            route_.reset();
        co_return std::nullopt;
    }
    if (generation != generation_)
        co_return std::nullopt;
    const std::int64_t took = clock_.nowMicros() - origin_ - started;
    std::optional<LocalWifiRoute> found;
    if (took >= 0 && took < kRouteAnswerLimitMicros && answer)
        found = routeFrom(*answer, localAddress, peerAddress);
    if (!found) {
        route_.reset();
        co_return std::nullopt;
    }
    route_ = found;
    probedAt_ = started;
    co_return found;
}

std::optional<LocalWifiRoute> LocalWifiRouteProbe::current()
{
    if (!probedAt_)
        return std::nullopt;
    const std::int64_t age = clock_.nowMicros() - origin_ - *probedAt_;
    if (age < 0 || age >= kRouteFreshMicros)
        route_.reset();
    return route_;
}

void LocalWifiRouteProbe::invalidate()
{
    ++generation_;
    route_.reset();
    probedAt_.reset();
}

} // namespace quenlo::files
