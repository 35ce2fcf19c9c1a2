#pragma once
// A clock that moves only when told. Timers fire in due order, each with the clock set to its due
// time. The wall clock follows the monotonic one unless a test moves it on its own (setWall).
#include "core/clock.h"

#include <map>
#include <memory>
#include <optional>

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
    // Fires the earliest pending timer, moving time to its due moment. False when none is pending.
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

} // namespace quenlo::test
