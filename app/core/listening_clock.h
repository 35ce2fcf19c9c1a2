#pragma once
// Time during which an event loop was listening: the base clock, less what of each gap between
// two readings lies beyond kHeardGapMicros.
//
// The phone host judges a phone's silence (its 400 ms input deadline) on its own event loop, when
// it reads the phone's frames. When that loop does not run for a while (a loaded machine, a
// debugger, a suspend), frames the phone sent on time wait unread in the socket, and the host's
// next look, a tick or the first of those frames, would find the phone silent for the whole stall
// and fence it. The host reads this clock at every tick (every 50 ms) and at every frame, so a
// longer gap between readings is the loop's own silence, and it is not counted against the phone.
// A phone that really is silent is still fenced, after 400 ms of time the host was listening.
//
// Readings never go back, and timers run on the base clock.
#include "core/clock.h"

#include <cstdint>

namespace quenlo {

class ListeningClock final : public Clock {
public:
    // Two host ticks: a gap up to this long counts whole, as a loop that is late but listening.
    // A phone that beats on time is then seen silent for at most its beat interval and this.
    static constexpr std::int64_t kHeardGapMicros = 100 * kMicrosPerMilli;

    explicit ListeningClock(Clock& base) : base_(base), last_(base.nowMicros()) {}

    std::int64_t nowMicros() const override
    {
        const std::int64_t now = base_.nowMicros();
        if (now > last_) {
            if (now - last_ > kHeardGapMicros)
                unheard_ += now - last_ - kHeardGapMicros;
            last_ = now;
        }
        return last_ - unheard_;
    }
    std::int64_t wallMillis() const override { return base_.wallMillis(); }
    TimerHandle schedule(std::int64_t delayMicros, std::function<void()> fn) override
    {
        return base_.schedule(delayMicros, std::move(fn));
    }

private:
    Clock& base_;
    mutable std::int64_t last_;
    mutable std::int64_t unheard_ = 0;
};

} // namespace quenlo
