// The remote input gateway against a recording native session on a fake clock: strict arrival
// order with one input at the native session at a time, the 32-input queue, the 500 ms timeliness
// and 2 s dispatch limits, the one-shot admission, and which refusals end the grant.
#include "core/random_id.h"
#include "core/shared_result.h"
#include "remote/remote_control_lease.h"
#include "remote/remote_input_gateway.h"
#include "remote/remote_messages.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenlo::test {
namespace {

using remote::NativeInputSession;
using remote::RemoteControlLease;
using remote::RemoteInputAdmission;
using remote::RemoteInputEvent;
using remote::RemoteInputGateway;
using remote::RemotePoint;
using remote::RemoteRect;
using remote::RemoteScreenGeometry;

constexpr std::int64_t kGatewayMs = 1000;

// What the native session does with the next input it is given.
struct Behaviour {
    std::optional<SharedResult<void>> gate; // waits for it before admitting
    std::int64_t delayBeforeAdmit = 0;
    std::function<void()> beforeAdmit;
    std::int64_t delayAfterAdmit = 0;
    int admitCalls = 1;
    bool answer = true;
    bool throws = false;
};

class RecordingNativeSession final : public NativeInputSession {
public:
    struct Call {
        std::string kind;
        std::int64_t sequence;
        std::optional<RemotePoint> point;
        std::optional<std::int64_t> admitted;
    };

    explicit RecordingNativeSession(FakeClock& clock) : clock_(clock) {}

    QCoro::Task<bool> move(RemotePoint point, RemoteInputAdmission admit, std::int64_t sequence) override
    {
        return run("move", sequence, point, std::move(admit));
    }
    QCoro::Task<bool> dispatch(RemoteInputEvent input, RemoteInputAdmission admit) override
    {
        return run("dispatch", input.sequence(), std::nullopt, std::move(admit));
    }

    // For the next call, then for the calls after it in turn (the default afterwards).
    Behaviour next;
    std::deque<Behaviour> later;
    std::vector<Call> calls;
    std::vector<RemoteInputAdmission> admissions;
    int running = 0;
    int mostRunning = 0;

private:
    QCoro::Task<bool> run(std::string kind, std::int64_t sequence, std::optional<RemotePoint> point,
                          RemoteInputAdmission admit)
    {
        const Behaviour behaviour = next;
        next = {};
        if (!later.empty()) {
            next = later.front();
            later.pop_front();
        }
        const std::size_t index = calls.size();
        calls.push_back({std::move(kind), sequence, point, std::nullopt});
        admissions.push_back(admit);
        mostRunning = std::max(mostRunning, ++running);
        if (behaviour.gate) {
            SharedResult<void> gate = *behaviour.gate;
            co_await gate;
        }
        if (behaviour.delayBeforeAdmit) {
            auto pause = clock_.sleep(behaviour.delayBeforeAdmit);
            co_await std::move(pause);
        }
        if (behaviour.beforeAdmit)
            behaviour.beforeAdmit();
        if (behaviour.throws) {
            --running;
            throw std::runtime_error("host program gone");
        }
        for (int i = 0; i < behaviour.admitCalls; ++i) {
            const auto admitted = admit();
            if (i == 0)
                calls[index].admitted = admitted;
        }
        if (behaviour.delayAfterAdmit) {
            auto pause = clock_.sleep(behaviour.delayAfterAdmit);
            co_await std::move(pause);
        }
        --running;
        co_return behaviour.answer;
    }

    FakeClock& clock_;
};

struct GatewayRig {
    FakeClock clock;
    bool view = true;
    std::deque<bool> releaseAnswers;
    int releaseCalls = 0;
    std::function<void()> duringRelease;
    std::optional<std::int64_t> remaining = 800 * kGatewayMs;
    std::string session = "phone-1";
    std::string epoch = randomId();
    std::string source = "screen-1";
    // The captured screen: 1920×1080 at (100, 50) on a 3840×2160 desktop.
    RemoteScreenGeometry geometry{RemoteRect{100, 50, 1920, 1080}, RemoteRect{0, 0, 3840, 2160}};
    std::shared_ptr<RemoteControlLease> lease = std::make_shared<RemoteControlLease>(
        session, epoch, source, [this] { return clock.nowMicros(); }, [this] { return view; }, [] { return true; },
        [this] {
            ++releaseCalls;
            if (duringRelease)
                duringRelease();
            if (releaseAnswers.empty())
                return true;
            const bool answer = releaseAnswers.front();
            releaseAnswers.pop_front();
            return answer;
        });
    std::string token = lease->grant().value();
    std::shared_ptr<RecordingNativeSession> native = std::make_shared<RecordingNativeSession>(clock);
    RemoteInputGateway gateway{lease,
                               geometry,
                               [this] { return clock.nowMicros(); },
                               clock,
                               remote::nativeInputDispatch(native),
                               [this] { return remaining; }};

    Json message(std::int64_t sequence, std::string command, Json payload) const
    {
        return Json{{"type", "remote_input"}, {"epoch", epoch},     {"source", source},
                    {"revision", 1},         {"token", token},     {"sequence", sequence},
                    {"command", command},    {"payload", payload}};
    }
    RemoteInputEvent point(std::int64_t sequence, std::int64_t x = 500, std::int64_t y = 500) const
    {
        return RemoteInputEvent::fromMessage(message(sequence, "point", Json{{"x", x}, {"y", y}}));
    }
    RemoteInputEvent text(std::int64_t sequence) const
    {
        return RemoteInputEvent::fromMessage(message(sequence, "text", Json{{"text", "a"}}));
    }
    QCoro::Task<bool> receive(RemoteInputEvent input) { return gateway.receive(std::move(input), session); }
    bool run(QCoro::Task<bool> task) { return runTask(std::move(task), clock); }
};

TEST(RemoteInputGatewayTest, InjectsInArrivalOrderOneAtATime)
{
    GatewayRig rig;
    SharedResult<void> gate;
    rig.native->next.gate = gate;
    std::vector<QCoro::Task<bool>> tasks;
    tasks.push_back(rig.receive(rig.point(1, 100, 50)));
    tasks.push_back(rig.receive(rig.text(2)));
    tasks.push_back(rig.receive(rig.point(3, 2019, 1129)));
    EXPECT_EQ(rig.native->calls.size(), 1u) << "the others wait behind the first";
    EXPECT_EQ(rig.gateway.pending(), 3);
    gate.resolve();
    for (auto& task : tasks)
        EXPECT_TRUE(rig.run(std::move(task)));

    ASSERT_EQ(rig.native->calls.size(), 3u);
    const std::string kinds[] = {"move", "dispatch", "move"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rig.native->calls[i].kind, kinds[i]);
        EXPECT_EQ(rig.native->calls[i].sequence, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(rig.native->calls[i].admitted, 800 * kGatewayMs);
    }
    // The session gets the desktop-pixel point itself.
    EXPECT_EQ(rig.native->calls[0].point, (RemotePoint{100, 50}));
    EXPECT_EQ(rig.native->calls[2].point, (RemotePoint{2019, 1129}));
    EXPECT_EQ(rig.native->mostRunning, 1);
    EXPECT_EQ(rig.lease->lastSequence(), 3);
    EXPECT_EQ(rig.gateway.pending(), 0);
    EXPECT_TRUE(rig.gateway.queueTail().isDone());
    EXPECT_FALSE(rig.gateway.closed());
}

TEST(RemoteInputGatewayTest, ThirtyThirdPendingInputClosesTheGateway)
{
    GatewayRig rig;
    SharedResult<void> gate;
    rig.native->next.gate = gate;
    std::vector<QCoro::Task<bool>> tasks;
    for (int sequence = 1; sequence <= 32; ++sequence)
        tasks.push_back(rig.receive(rig.text(sequence)));
    EXPECT_FALSE(rig.gateway.closed());
    EXPECT_EQ(rig.gateway.pending(), 32);

    const std::int64_t before = rig.clock.nowMicros();
    auto overflow = rig.receive(rig.text(33));
    EXPECT_TRUE(rig.gateway.closed()) << "closed at once, not when the queue drains";
    EXPECT_EQ(rig.gateway.pending(), 32);
    EXPECT_FALSE(rig.run(std::move(overflow)));
    EXPECT_EQ(rig.clock.nowMicros(), before);
    EXPECT_TRUE(rig.lease->revoked()) << "closing ends the grant";
    EXPECT_EQ(rig.releaseCalls, 1);

    gate.resolve();
    for (auto& task : tasks)
        EXPECT_FALSE(rig.run(std::move(task)));
    EXPECT_EQ(rig.native->calls.size(), 1u) << "queued inputs never reach the session";
    EXPECT_EQ(rig.native->calls[0].admitted, std::nullopt);
    EXPECT_EQ(rig.gateway.pending(), 0);
}

TEST(RemoteInputGatewayTest, InputsMustBeAdmittedWithin500MillisecondsOfReceipt)
{
    struct Case {
        const char* name;
        std::int64_t firstTakesAfterAdmit; // the first input holds the queue this long
        std::int64_t secondWaitsBeforeAdmit;
        bool secondInjected;
        std::size_t sessionCalls; // a late input never reaches the native session
    };
    const Case cases[] = {
        {"queued 499.999 ms", 499'999, 0, true, 2},
        {"queued 500 ms", 500 * kGatewayMs, 0, false, 1},
        {"admission asked 499.999 ms after receipt", 0, 499'999, true, 2},
        {"admission asked 500 ms after receipt", 0, 500 * kGatewayMs, false, 2},
        {"queued 300 ms, admission asked 200 ms later", 300 * kGatewayMs, 200 * kGatewayMs, false, 2},
    };
    for (const auto& c : cases) {
        GatewayRig rig;
        rig.native->next.delayAfterAdmit = c.firstTakesAfterAdmit;
        Behaviour second;
        second.delayBeforeAdmit = c.secondWaitsBeforeAdmit;
        rig.native->later.push_back(second);
        auto first = rig.receive(rig.point(1));
        auto secondTask = rig.receive(rig.text(2));
        EXPECT_TRUE(rig.run(std::move(first))) << c.name;
        EXPECT_EQ(rig.run(std::move(secondTask)), c.secondInjected) << c.name;
        EXPECT_EQ(rig.gateway.closed(), !c.secondInjected) << c.name;
        EXPECT_EQ(rig.native->calls.size(), c.sessionCalls) << c.name;
        EXPECT_EQ(rig.lease->revoked(), !c.secondInjected) << c.name;
        if (!c.secondInjected)
            EXPECT_EQ(rig.lease->lastSequence(), 0) << "revoked: " << c.name;
        else
            EXPECT_EQ(rig.lease->lastSequence(), 2) << c.name;
    }
}

TEST(RemoteInputGatewayTest, DispatchIsBoundedByTwoSeconds)
{
    {
        GatewayRig rig;
        rig.remaining = 1'000'000;
        rig.native->next.delayAfterAdmit = 1'999'999;
        EXPECT_TRUE(rig.run(rig.receive(rig.point(1)))) << "just inside the limit";
        EXPECT_FALSE(rig.gateway.closed());
    }
    GatewayRig rig;
    SharedResult<void> never;
    rig.native->next.gate = never;
    const std::int64_t start = rig.clock.nowMicros();
    EXPECT_FALSE(rig.run(rig.receive(rig.point(1))));
    EXPECT_EQ(rig.clock.nowMicros() - start, 2'000'000);
    EXPECT_TRUE(rig.gateway.closed());
    EXPECT_TRUE(rig.lease->revoked());
    // The admission handed out with the timed-out input is dead.
    EXPECT_EQ(rig.native->admissions.at(0)(), std::nullopt);
    never.resolve();
}

TEST(RemoteInputGatewayTest, LostControlClosesTheGateway)
{
    struct Case {
        const char* name;
        std::function<void(GatewayRig&)> arrange;
    };
    const Case cases[] = {
        {"session answers false", [](GatewayRig& r) { r.native->next.answer = false; }},
        {"session never asks for admission", [](GatewayRig& r) { r.native->next.admitCalls = 0; }},
        {"session asks for admission twice", [](GatewayRig& r) { r.native->next.admitCalls = 2; }},
        {"session throws", [](GatewayRig& r) { r.native->next.throws = true; }},
        {"no remaining lifetime", [](GatewayRig& r) { r.remaining = std::nullopt; }},
        {"remaining lifetime under 1 µs", [](GatewayRig& r) { r.remaining = 0; }},
        {"remaining lifetime above 1 s", [](GatewayRig& r) { r.remaining = 1'000'001; }},
        {"view lapses before admission", [](GatewayRig& r) { r.native->next.beforeAdmit = [&r] { r.view = false; }; }},
    };
    for (const auto& c : cases) {
        GatewayRig rig;
        c.arrange(rig);
        EXPECT_FALSE(rig.run(rig.receive(rig.point(1)))) << c.name;
        EXPECT_TRUE(rig.gateway.closed()) << c.name;
        EXPECT_TRUE(rig.lease->revoked()) << c.name;
        EXPECT_EQ(rig.releaseCalls, 1) << c.name;
        EXPECT_FALSE(rig.run(rig.receive(rig.point(2)))) << "closed for good: " << c.name;
        EXPECT_EQ(rig.native->calls.size(), 1u) << c.name;
    }
}

TEST(RemoteInputGatewayTest, StaleOrForeignInputsAreRefusedWithoutEndingTheGrant)
{
    GatewayRig rig;
    ASSERT_TRUE(rig.run(rig.receive(rig.point(5))));
    struct Case {
        const char* name;
        std::function<Json(const GatewayRig&)> message;
        std::string session;
    };
    auto with = [](const char* key, Json value) {
        return [key, value](const GatewayRig& r) {
            Json m = r.message(6, "text", Json{{"text", "a"}});
            m[key] = value;
            return m;
        };
    };
    const Case cases[] = {
        {"sequence already used", [](const GatewayRig& r) { return r.message(5, "text", Json{{"text", "a"}}); }, "phone-1"},
        {"older sequence", [](const GatewayRig& r) { return r.message(4, "text", Json{{"text", "a"}}); }, "phone-1"},
        {"other token", with("token", randomId()), "phone-1"},
        {"other epoch", with("epoch", randomId()), "phone-1"},
        {"other source", with("source", "screen-2"), "phone-1"},
        {"other session", [](const GatewayRig& r) { return r.message(6, "text", Json{{"text", "a"}}); }, "phone-2"},
        {"point at the right edge", [](const GatewayRig& r) { return r.message(6, "point", Json{{"x", 2020}, {"y", 60}}); }, "phone-1"},
        {"point below the bottom edge", [](const GatewayRig& r) { return r.message(6, "point", Json{{"x", 200}, {"y", 1130}}); }, "phone-1"},
        {"point left of the screen", [](const GatewayRig& r) { return r.message(6, "point", Json{{"x", 99}, {"y", 60}}); }, "phone-1"},
    };
    for (const auto& c : cases) {
        auto input = RemoteInputEvent::fromMessage(c.message(rig));
        EXPECT_FALSE(rig.run(rig.gateway.receive(std::move(input), c.session))) << c.name;
        EXPECT_FALSE(rig.gateway.closed()) << c.name;
        EXPECT_FALSE(rig.lease->revoked()) << c.name;
    }
    EXPECT_EQ(rig.native->calls.size(), 1u);
    EXPECT_TRUE(rig.run(rig.receive(rig.point(6, 100, 50)))) << "the top-left corner is on the screen";
    EXPECT_EQ(rig.lease->lastSequence(), 6);
}

TEST(RemoteInputGatewayTest, DuplicateQueuedBehindItsTwinIsRefusedAtItsTurn)
{
    GatewayRig rig;
    auto first = rig.receive(rig.text(1));
    auto twin = rig.receive(rig.text(1));
    EXPECT_TRUE(rig.run(std::move(first)));
    EXPECT_FALSE(rig.run(std::move(twin)));
    EXPECT_FALSE(rig.gateway.closed());
    EXPECT_EQ(rig.native->calls.size(), 1u);
    EXPECT_TRUE(rig.run(rig.receive(rig.text(2))));
}

TEST(RemoteInputGatewayTest, InputForARevokedLeaseClosesTheGateway)
{
    GatewayRig rig;
    rig.view = false;
    EXPECT_FALSE(rig.run(rig.receive(rig.point(1))));
    EXPECT_TRUE(rig.lease->revoked());
    EXPECT_TRUE(rig.gateway.closed());
    EXPECT_TRUE(rig.native->calls.empty());
}

TEST(RemoteInputGatewayTest, CloseRetriesAPendingRelease)
{
    GatewayRig rig;
    rig.releaseAnswers = {false};
    bool nested = true;
    rig.duringRelease = [&] { nested = rig.gateway.close(); }; // the share's revoke path re-enters
    EXPECT_FALSE(rig.gateway.close());
    EXPECT_FALSE(nested) << "a close nested in the first answers false";
    EXPECT_TRUE(rig.lease->releasePending());
    rig.duringRelease = nullptr;
    EXPECT_TRUE(rig.gateway.close());
    EXPECT_EQ(rig.releaseCalls, 2);
    EXPECT_FALSE(rig.lease->releasePending());
    EXPECT_TRUE(rig.gateway.close());
    EXPECT_EQ(rig.releaseCalls, 2);
}

} // namespace
} // namespace quenlo::test
