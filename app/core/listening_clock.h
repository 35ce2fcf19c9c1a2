#pragma once
// The clock of a reader that runs in turns on an event loop, which tells the reader when that loop
// wakes from a stall.
//
// The phone host judges a phone's silence (its 400 ms input deadline) on its own event loop, when
// it reads the phone's frames and at its tick. When that loop does not run for a while (a loaded
// machine, a debugger, a suspend), frames the phone sent on time wait unread in its socket, and the
// host's next look, a tick or the first of those frames, would find the phone silent for the whole
// stall. The host reads this clock at every tick and at every frame, so a gap of more than
// kStallTurns turns between two readings is the loop's own stall. The first reading after it calls
// the wake handler before it returns, so the host counts what waits for it as heard before anything
// is judged on the time; a phone that has nothing waiting was silent through the stall too, and
// that silence counts whole. Readings are the base clock's (never going back): a phone that really
// falls silent is fenced 400 ms after it was last heard, at the first look after that.
//
// Timers run on the base clock.
#include "core/clock.h"

#include <cstdint>
#include <functional>
#include <utility>

namespace quenlo {

class ListeningClock final : public Clock {
public:
    // A gap of up to this many turns is a late turn, not a stall: one turn may run long.
    static constexpr std::int64_t kStallTurns = 2;

    // turnMicros: how often the reader reads the clock while its loop runs (the host's tick).
    ListeningClock(Clock& base, std::int64_t turnMicros)
        : base_(base), stallMicros_(kStallTurns * turnMicros), last_(base.nowMicros())
    {
    }

    // Called at the first reading after a stall, before that reading returns. The handler may
    // read this clock again (no new stall is seen then).
    void onWake(std::function<void()> handler) { onWake_ = std::move(handler); }

    std::int64_t nowMicros() const override
    {
        const std::int64_t now = base_.nowMicros();
        if (now <= last_)
            return last_;
        const bool stalled = now - last_ > stallMicros_;
        last_ = now;
        if (stalled && onWake_)
            onWake_();
        // The handler's own readings may be later than this one.
        return last_;
    }
    std::int64_t wallMillis() const override { return base_.wallMillis(); }
    TimerHandle schedule(std::int64_t delayMicros, std::function<void()> fn) override
    {
        return base_.schedule(delayMicros, std::move(fn));
    }

private:
    Clock& base_;
    std::int64_t stallMicros_;
    std::function<void()> onWake_;
    mutable std::int64_t last_;
};

} // namespace quenlo
