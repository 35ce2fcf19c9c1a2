// The Wi-Fi route probe: the host program's real route export over a described network, and a
// scripted export call for the answer's shape, its timing and probes that overtake each other.
#include "core/shared_result.h"
#include "files/local_wifi_route.h"
#include "socket_exports.h"

#include "fakes/fake_network_information.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <functional>

namespace quenlo::files {
namespace {

using quenlo::test::FakeClock;
using quenlo::test::FakeNetworkInformation;
using quenlo::test::ipv4;
using quenlo::test::runTask;

const std::string kWifiInterface = "windows:" + std::to_string(FakeNetworkInformation::kWifiLuid) + ":"
    + std::to_string(FakeNetworkInformation::kWifiIndex);

struct ExportCase {
    const char* name;
    std::function<void(FakeNetworkInformation&)> network;
    std::string local;
    std::string peer;
    int prefix; // 0: no route
    bool asksExport = true;
};

TEST(WifiRouteProbe, AsksTheHostExportAndChecksTheTexts)
{
    auto none = [](FakeNetworkInformation&) {};
    auto slash31 = [](FakeNetworkInformation& n) { n.setWifiAddress(ipv4(10, 0, 0, 4), 31); };
    auto linkLocal = [](FakeNetworkInformation& n) { n.setWifiAddress(ipv4(169, 254, 3, 1), 16); };
    const std::vector<ExportCase> cases = {
        {"direct route", none, "192.168.1.10", "192.168.1.20", 24},
        {"leading zeros", none, "192.168.001.010", "192.168.1.20", 0, false},
        {"leading space", none, " 192.168.1.10", "192.168.1.20", 0, false},
        {"same address", none, "192.168.1.10", "192.168.1.10", 0, false},
        {"public peer", none, "192.168.1.10", "8.8.8.8", 0, false},
        {"subnet broadcast", none, "192.168.1.10", "192.168.1.255", 0},
        {"subnet network", none, "192.168.1.10", "192.168.1.0", 0},
        {"/31 pair", slash31, "10.0.0.4", "10.0.0.5", 31},
        {"link-local", linkLocal, "169.254.3.1", "169.254.3.4", 16},
        {"other subnet", none, "192.168.1.10", "192.168.2.20", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNetworkInformation network;
        c.network(network);
        host::ScopedSocketExportSystem system(nullptr, &network);
        FakeClock clock;
        LocalWifiRouteProbe probe(clock);
        const auto route = runTask(probe.probe(c.local, c.peer), clock);
        EXPECT_EQ(network.listings > 0, c.asksExport);
        if (c.prefix == 0) {
            EXPECT_FALSE(route);
            EXPECT_FALSE(probe.current());
            continue;
        }
        ASSERT_TRUE(route);
        EXPECT_EQ(*route, (LocalWifiRoute{c.local, c.peer, kWifiInterface, c.prefix}));
        EXPECT_EQ(probe.current(), route);
    }
}

// A scripted export: answers `answer` after moving the clock by `takes`, or waits for `gate`.
struct ScriptedExport {
    ScriptedExport(FakeClock& c, std::optional<WifiRouteAnswer> a) : clock(c), answer(std::move(a)) {}
    FakeClock& clock;
    std::optional<WifiRouteAnswer> answer;
    std::int64_t takes = 0;
    std::optional<SharedResult<void>> gate;
    bool fails = false;
    int calls = 0;

    WifiRouteCall call()
    {
        return [this](std::string, std::string) -> QCoro::Task<std::optional<WifiRouteAnswer>> {
            ++calls;
            if (gate) {
                SharedResult<void> wait = *gate;
                gate.reset();
                co_await wait;
            }
            clock.advance(takes);
            if (fails)
                throw std::runtime_error("export missing");
            std::optional<WifiRouteAnswer> copy = answer;
            co_return copy;
        };
    }
};

WifiRouteAnswer goodAnswer(const std::string& local = "192.168.1.20", const std::string& peer = "192.168.1.1",
                           std::int64_t prefix = 24)
{
    return {{"interface", std::string("windows:77:7")}, {"local", local}, {"peer", peer}, {"prefix", prefix}};
}

TEST(WifiRouteProbe, RefusesAMalformedAnswerAndForgetsTheCachedRoute)
{
    struct Case {
        const char* name;
        std::function<void(WifiRouteAnswer&)> change;
    };
    const std::vector<Case> cases = {
        {"a fifth key", [](auto& a) { a["extra"] = std::string("x"); }},
        {"prefix 32", [](auto& a) { a["prefix"] = std::int64_t{32}; }},
        {"prefix 0", [](auto& a) { a["prefix"] = std::int64_t{0}; }},
        {"prefix as text", [](auto& a) { a["prefix"] = std::string("24"); }},
        {"interface of 129 characters", [](auto& a) { a["interface"] = "windows:" + std::string(121, '1'); }},
        {"interface with a space", [](auto& a) { a["interface"] = std::string("windows:7 :7"); }},
        {"interface without the prefix", [](auto& a) { a["interface"] = std::string("linux:77:7"); }},
        {"another local address", [](auto& a) { a["local"] = std::string("192.168.1.21"); }},
        {"peer outside the prefix", [](auto& a) { a["prefix"] = std::int64_t{30}; }},
        {"no answer", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ScriptedExport script{clock, goodAnswer()};
        LocalWifiRouteProbe probe(clock, script.call());
        ASSERT_TRUE(runTask(probe.probe("192.168.1.20", "192.168.1.1"), clock));
        if (c.change)
            c.change(*script.answer);
        else
            script.answer.reset();
        EXPECT_FALSE(runTask(probe.probe("192.168.1.20", "192.168.1.1"), clock));
        EXPECT_FALSE(probe.current());
    }
    // A 128-character interface is the longest taken.
    FakeClock clock;
    ScriptedExport script{clock, goodAnswer()};
    script.answer->at("interface") = "windows:" + std::string(120, '1');
    LocalWifiRouteProbe probe(clock, script.call());
    EXPECT_TRUE(runTask(probe.probe("192.168.1.20", "192.168.1.1"), clock));
}

TEST(WifiRouteProbe, AnAnswerOfHalfASecondIsRefusedAndARouteAgesOutAtHalfASecond)
{
    FakeClock clock;
    ScriptedExport script{clock, goodAnswer()};
    LocalWifiRouteProbe probe(clock, script.call());

    script.takes = 499'999;
    ASSERT_TRUE(runTask(probe.probe("192.168.1.20", "192.168.1.1"), clock));
    script.takes = 500'000;
    EXPECT_FALSE(runTask(probe.probe("192.168.1.20", "192.168.1.1"), clock));
    EXPECT_FALSE(probe.current());

    // The route's age counts from the start of the probe that found it.
    script.takes = 100'000;
    ASSERT_TRUE(runTask(probe.probe("192.168.1.20", "192.168.1.1"), clock));
    clock.advance(399'999);
    EXPECT_TRUE(probe.current());
    clock.advance(1);
    EXPECT_FALSE(probe.current());
}

TEST(WifiRouteProbe, AProbeOvertakenByANewerOneOrAnInvalidationAnswersNothing)
{
    FakeClock clock;
    ScriptedExport script{clock, goodAnswer()};
    LocalWifiRouteProbe probe(clock, script.call());

    SharedResult<void> gate;
    script.gate = gate;
    std::optional<std::optional<LocalWifiRoute>> earlier;
    auto first = [&]() -> QCoro::Task<void> {
        auto probeTask = probe.probe("192.168.1.20", "192.168.1.1");
        earlier = co_await std::move(probeTask);
    };
    auto running = first();
    const auto later = runTask(probe.probe("192.168.1.20", "192.168.1.1"), clock);
    ASSERT_TRUE(later);
    script.answer.reset(); // the earlier call's answer, were it used, would clear the cache
    gate.resolve();
    ASSERT_TRUE(earlier.has_value());
    EXPECT_FALSE(*earlier);
    EXPECT_EQ(probe.current(), later);

    // An invalidation during a probe: nothing, and the cache stays empty.
    script.answer = goodAnswer();
    SharedResult<void> second;
    script.gate = second;
    earlier.reset();
    auto again = first();
    probe.invalidate();
    second.resolve();
    ASSERT_TRUE(earlier.has_value());
    EXPECT_FALSE(*earlier);
    EXPECT_FALSE(probe.current());
}

TEST(WifiRouteProbe, AFailingCallAnswersNothingAndClearsTheRoute)
{
    FakeClock clock;
    ScriptedExport script{clock, goodAnswer()};
    LocalWifiRouteProbe probe(clock, script.call());
    ASSERT_TRUE(runTask(probe.probe("192.168.1.20", "192.168.1.1"), clock));
    script.fails = true;
    EXPECT_FALSE(runTask(probe.probe("192.168.1.20", "192.168.1.1"), clock));
    EXPECT_FALSE(probe.current());

    // Equal addresses never reach the export and drop what was cached.
    script.fails = false;
    ASSERT_TRUE(runTask(probe.probe("192.168.1.20", "192.168.1.1"), clock));
    const int calls = script.calls;
    EXPECT_FALSE(runTask(probe.probe("192.168.1.20", "192.168.1.20"), clock));
    EXPECT_EQ(script.calls, calls);
    EXPECT_FALSE(probe.current());
}

} // namespace
} // namespace quenlo::files
