#include "support/fake_clock.h"

#include <algorithm>
#include <vector>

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

void FakeClock::stall(std::int64_t micros)
{
    state_->now += std::max<std::int64_t>(0, micros);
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

SteppableClock::SteppableClock() : state_(std::make_shared<State>()) {}

std::int64_t SteppableClock::nowMicros() const
{
    return systemClock().nowMicros() + state_->offsetMicros;
}

std::int64_t SteppableClock::wallMillis() const
{
    return systemClock().wallMillis() + state_->offsetMicros / 1000;
}

TimerHandle SteppableClock::schedule(std::int64_t delayMicros, std::function<void()> fn)
{
    const Key key{nowMicros() + std::max<std::int64_t>(0, delayMicros), state_->nextId++};
    state_->timers.emplace(key, Pending{std::move(fn), {}});
    arm(state_, key);
    std::weak_ptr<State> weak = state_;
    return TimerHandle([weak, key]() {
        if (auto s = weak.lock())
            s->timers.erase(key);
    });
}

void SteppableClock::arm(const std::shared_ptr<State>& state, const Key& key)
{
    auto it = state->timers.find(key);
    if (it == state->timers.end())
        return;
    const std::int64_t left = key.first - (systemClock().nowMicros() + state->offsetMicros);
    std::weak_ptr<State> weak = state;
    it->second.real = systemClock().schedule(std::max<std::int64_t>(0, left), [weak, key]() {
        if (auto s = weak.lock())
            fire(s, key);
    });
}

void SteppableClock::fire(const std::shared_ptr<State>& state, const Key& key)
{
    auto it = state->timers.find(key);
    if (it == state->timers.end())
        return;
    auto fn = std::move(it->second.fn);
    // The real timer is the one firing (or moot): forget it rather than cancel it from inside.
    it->second.real.detach();
    state->timers.erase(it);
    fn();
}

void SteppableClock::advance(std::int64_t micros)
{
    if (micros <= 0)
        return;
    state_->offsetMicros += micros;
    const std::int64_t now = nowMicros();
    // A fired timer may schedule or cancel others: look for the earliest due one again each time.
    while (!state_->timers.empty() && state_->timers.begin()->first.first <= now) {
        const Key key = state_->timers.begin()->first;
        state_->timers.begin()->second.real.cancel();
        fire(state_, key);
    }
    // The rest are due sooner in real time now.
    std::vector<Key> rest;
    for (const auto& [key, pending] : state_->timers)
        rest.push_back(key);
    for (const auto& key : rest)
        arm(state_, key);
}

std::size_t SteppableClock::pendingTimers() const
{
    return state_->timers.size();
}

} // namespace quenlo::test

