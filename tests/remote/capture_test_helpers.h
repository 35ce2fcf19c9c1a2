#pragma once
// Small drivers for the capture tests: run the event loop without moving the fake clock, start a
// task and look at it later, and read the code of a failure.
#include "core/errors.h"
#include "support/run_task.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <memory>
#include <string>

namespace quenlo::test {

// Delivers every queued call and reply, and whatever they queue in turn, until the loop is idle;
// the fake clock stays where it is.
inline void settleEvents()
{
    for (int i = 0; i < 10000; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, 0);
        auto* dispatcher = QCoreApplication::eventDispatcher();
        const bool any = dispatcher && dispatcher->processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, 0);
        if (!any && i > 2)
            return;
    }
}

// Moves the fake clock in steps of at most 10 ms, delivering queued calls and replies after each,
// as a real host that answers at once would be seen.
inline void advanceSettled(FakeClock& clock, std::int64_t micros)
{
    constexpr std::int64_t kStep = 10'000;
    settleEvents();
    while (micros > 0) {
        const std::int64_t step = micros < kStep ? micros : kStep;
        clock.advance(step);
        micros -= step;
        settleEvents();
    }
}

// Like runTask with a fake clock, but the clock moves only once every queued call and reply has
// been delivered: a chain of channel calls never races its own time limits.
template <typename T>
T runHost(QCoro::Task<T> task, FakeClock& clock, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto state = std::make_shared<detail::TaskState<T>>();
    auto driver = detail::drive(std::move(task), state);
    QElapsedTimer elapsed;
    elapsed.start();
    while (!state->done && elapsed.elapsed() < limit.count()) {
        settleEvents();
        if (state->done)
            break;
        if (!clock.fireNext())
            waitForEvents(5);
    }
    return detail::finish(state);
}

template <typename T>
struct Started {
    std::shared_ptr<detail::TaskState<T>> state = std::make_shared<detail::TaskState<T>>();
    bool done() const { return state->done; }
    T get() const { return detail::finish(state); }
};

template <typename T>
Started<T> begin(QCoro::Task<T> task)
{
    Started<T> started;
    auto driver = detail::drive(std::move(task), started.state);
    (void)driver;
    return started;
}

// The code of the QuenloError `fn` throws, or "" when it throws nothing (another kind: "?").
template <typename F>
std::string failureCode(F&& fn)
{
    try {
        fn();
    } catch (const QuenloError& error) {
        return error.code();
    } catch (...) {
        return "?";
    }
    return "";
}

} // namespace quenlo::test
