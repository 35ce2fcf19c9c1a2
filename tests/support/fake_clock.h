#pragma once
// Clocks for tests. FakeClock moves only when told: timers fire in due order, each with the clock
// set to its due time, and the wall clock follows the monotonic one unless a test moves it on its
// own (setWall). SteppableClock runs in real time and can also be moved forward by hand.
#include "core/clock.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace quenlo::test {

class FakeClock final : public Clock {
public:
    explicit FakeClock(std::int64_t startWallMillis = 1'800'000'000'000);

    std::int64_t nowMicros() const override;
    std::int64_t wallMillis() const override;
    TimerHandle schedule(std::int64_t delayMicros, std::function<void()> fn) override;

    // Moves monotonic (and wall) time forward, firing every timer that falls due on the way.
    void advance(std::int64_t micros);
    void advanceMillis(std::int64_t millis) { advance(millis * 1000); }
    // Sets the wall clock alone (e.g. the user sets the clock back); monotonic time is unchanged.
    void setWall(std::int64_t wallMillis);
    // Moves time on without firing the timers that came due: what an event loop that did not run
    // for that long sees. They fire late, on the next advance or fireNext.
    void stall(std::int64_t micros);
    // Fires the earliest pending timer, moving time on to its due moment (never back). False when
    // none is pending.
    bool fireNext();
    std::optional<std::int64_t> nextDue() const;
    std::size_t pendingTimers() const;

private:
    struct State {
        std::int64_t now = 0;
        std::int64_t wallOffsetMillis = 0;
        std::uint64_t nextId = 0;
        std::map<std::pair<std::int64_t, std::uint64_t>, std::function<void()>> timers;
    };
    std::shared_ptr<State> state_;
};

// The real clock, which a test may also move forward by hand: time runs as the system's does (its
// timers fire on the event loop of the thread that scheduled them), and advance() adds to it,
// firing at once, in due order, every timer that falls due on the way. For runs that need real
// time for their sockets but would otherwise sit out a long window of the code under test.
// One thread only, like FakeClock.
class SteppableClock final : public Clock {
public:
    SteppableClock();

    std::int64_t nowMicros() const override;
    std::int64_t wallMillis() const override;
    TimerHandle schedule(std::int64_t delayMicros, std::function<void()> fn) override;

    void advance(std::int64_t micros);
    std::size_t pendingTimers() const;

private:
    using Key = std::pair<std::int64_t, std::uint64_t>; // due (on this clock), then order of scheduling
    struct Pending {
        std::function<void()> fn;
        TimerHandle real; // the system clock's timer that fires it when time gets there on its own
    };
    struct State {
        std::int64_t offsetMicros = 0;
        std::uint64_t nextId = 0;
        std::map<Key, Pending> timers;
    };
    static void arm(const std::shared_ptr<State>& state, const Key& key);
    static void fire(const std::shared_ptr<State>& state, const Key& key);
    std::shared_ptr<State> state_;
};

} // namespace quenlo::test
