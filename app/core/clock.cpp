#include "core/clock.h"

#include "quenlo/platform/monotonic_clock.h"

#include <QDateTime>
#include <QPointer>
#include <QTimer>

#include <coroutine>
#include <utility>

namespace quenlo {

namespace {

class SystemClock final : public Clock {
public:
    std::int64_t nowMicros() const override { return platform::monotonicMicros(); }
    std::int64_t wallMillis() const override { return QDateTime::currentMSecsSinceEpoch(); }
    TimerHandle schedule(std::int64_t delayMicros, std::function<void()> fn) override
    {
        auto* timer = new QTimer();
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QPointer<QTimer> guard(timer);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, fn = std::move(fn)]() {
            timer->deleteLater();
            fn();
        });
        // Round up so a timer never fires before its deadline on the monotonic clock.
        const std::int64_t ms = delayMicros <= 0 ? 0 : (delayMicros + 999) / 1000;
        timer->start(static_cast<int>(std::min<std::int64_t>(ms, INT32_MAX)));
        return TimerHandle([guard]() {
            if (guard) {
                guard->stop();
                guard->deleteLater();
            }
        });
    }
};

} // namespace

Clock& systemClock()
{
    static SystemClock clock;
    return clock;
}

TimerHandle Clock::every(std::int64_t intervalMicros, std::function<void()> fn)
{
    struct Repeat {
        Clock* clock;
        std::int64_t interval;
        std::function<void()> fn;
        TimerHandle current;
        bool cancelled = false;
        void arm(const std::shared_ptr<Repeat>& self)
        {
            std::weak_ptr<Repeat> weak = self;
            current = clock->schedule(interval, [weak]() {
                auto me = weak.lock();
                if (!me || me->cancelled)
                    return;
                me->current.detach();
                me->arm(me);
                me->fn();
            });
        }
    };
    auto repeat = std::make_shared<Repeat>();
    repeat->clock = this;
    repeat->interval = intervalMicros;
    repeat->fn = std::move(fn);
    repeat->arm(repeat);
    return TimerHandle([repeat]() {
        repeat->cancelled = true;
        repeat->current.cancel();
    });
}

QCoro::Task<void> Clock::sleep(std::int64_t delayMicros)
{
    struct Awaiter {
        Clock* clock;
        std::int64_t delay;
        TimerHandle handle;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h)
        {
            handle = clock->schedule(delay, [h]() { h.resume(); });
            handle.detach();
        }
        void await_resume() const noexcept {}
    };
    // Named: g++ 12 destroys an aggregate awaiter written in the co_await expression twice.
    Awaiter awaiter{this, delayMicros, {}};
    co_await std::move(awaiter);
}

} // namespace quenlo
