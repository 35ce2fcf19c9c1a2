#pragma once
// Time sources. Deadlines, leases and windows use the monotonic clock; wall-clock UTC is used only
// for certificate validity and stored dates. Code takes a Clock& so tests can drive time by hand
// (FakeClock in tests/support) and run 30-day windows instantly.
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace quenlo {

// Cancels its timer when cancelled or destroyed. Move-only.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    TimerHandle(TimerHandle&& other) noexcept : cancel_(std::move(other.cancel_)) { other.cancel_ = nullptr; }
    TimerHandle& operator=(TimerHandle&& other) noexcept
    {
        if (this != &other) {
            cancel();
            cancel_ = std::move(other.cancel_);
            other.cancel_ = nullptr;
        }
        return *this;
    }
    TimerHandle(const TimerHandle&) = delete;
    TimerHandle& operator=(const TimerHandle&) = delete;
    ~TimerHandle() { cancel(); }

    void cancel()
    {
        if (cancel_) {
            auto fn = std::move(cancel_);
            cancel_ = nullptr;
            fn();
        }
    }
    bool active() const { return static_cast<bool>(cancel_); }
    // Forget the timer without cancelling it (it still fires).
    void detach() { cancel_ = nullptr; }

private:
    std::function<void()> cancel_;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time in microseconds from an arbitrary origin.
    virtual std::int64_t nowMicros() const = 0;
    // Wall-clock UTC in milliseconds since the Unix epoch.
    virtual std::int64_t wallMillis() const = 0;
    // Runs fn once on the event loop after delayMicros (0 = next turn). The handle cancels it.
    virtual TimerHandle schedule(std::int64_t delayMicros, std::function<void()> fn) = 0;

    // Repeats fn every intervalMicros until the handle is cancelled.
    TimerHandle every(std::int64_t intervalMicros, std::function<void()> fn);
    // Completes after delayMicros on this clock.
    QCoro::Task<void> sleep(std::int64_t delayMicros);

    std::int64_t nowMillis() const { return nowMicros() / 1000; }
};

// The process-wide real clock: a monotonic counter and QTimer-based timers on the current thread.
Clock& systemClock();

constexpr std::int64_t kMicrosPerMilli = 1000;
constexpr std::int64_t kMicrosPerSecond = 1000 * 1000;

} // namespace quenlo
