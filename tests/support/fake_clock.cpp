#include "support/fake_clock.h"

namespace quenlo::test {

FakeClock::FakeClock(std::int64_t startWallMillis) : state_(std::make_shared<State>())
{
    state_->now = 1'000'000'000; // an arbitrary non-zero origin
    state_->wallOffsetMillis = startWallMillis - state_->now / 1000;
}

std::int64_t FakeClock::nowMicros() const
{
    return state_->now;
}

std::int64_t FakeClock::wallMillis() const
{
    return state_->wallOffsetMillis + state_->now / 1000;
}

TimerHandle FakeClock::schedule(std::int64_t delayMicros, std::function<void()> fn)
{
    auto key = std::make_pair(state_->now + std::max<std::int64_t>(0, delayMicros), state_->nextId++);
    state_->timers.emplace(key, std::move(fn));
    std::weak_ptr<State> weak = state_;
    return TimerHandle([weak, key]() {
        if (auto s = weak.lock())
            s->timers.erase(key);
    });
}

bool FakeClock::fireNext()
{
    if (state_->timers.empty())
        return false;
    auto it = state_->timers.begin();
    auto due = it->first.first;
    auto fn = std::move(it->second);
    state_->timers.erase(it);
    if (due > state_->now)
        state_->now = due;
    fn();
    return true;
}

void FakeClock::advance(std::int64_t micros)
{
    const std::int64_t target = state_->now + micros;
    while (!state_->timers.empty() && state_->timers.begin()->first.first <= target)
        fireNext();
    if (target > state_->now)
        state_->now = target;
}

void FakeClock::setWall(std::int64_t wallMillis)
{
    state_->wallOffsetMillis = wallMillis - state_->now / 1000;
}

std::optional<std::int64_t> FakeClock::nextDue() const
{
    if (state_->timers.empty())
        return std::nullopt;
    return state_->timers.begin()->first.first;
}

std::size_t FakeClock::pendingTimers() const
{
    return state_->timers.size();
}

} // namespace quenlo::test
