#pragma once
// Runs a QCoro::Task to completion inside a Qt event loop. A task that has not finished when the
// real-time limit runs out fails the test instead of hanging it. With a FakeClock, virtual time
// jumps to the next timer whenever the loop has nothing else to do, so long waits run instantly.
#include "support/fake_clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

namespace quenlo::test {

class TaskTimeout : public std::runtime_error {
public:
    TaskTimeout() : std::runtime_error("task did not finish in time") {}
};

namespace detail {
template <typename T>
struct TaskState {
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    std::exception_ptr error;
};

template <typename T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<TaskState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->value.emplace();
        } else {
            state->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
}

template <typename T>
T finish(const std::shared_ptr<TaskState<T>>& state)
{
    if (!state->done) {
        ADD_FAILURE() << "task did not finish before the time limit";
        throw TaskTimeout();
    }
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->value);
}
} // namespace detail

// Waits in the event loop for at most maxMillis for the next event.
void waitForEvents(int maxMillis);
// Pumps the event loop until `done` returns true or the real-time limit passes.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Pumps the event loop for a while of real time.
void pumpFor(std::chrono::milliseconds duration);

template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto state = std::make_shared<detail::TaskState<T>>();
    auto driver = detail::drive(std::move(task), state);
    pumpUntil([&] { return state->done; }, limit);
    return detail::finish(state);
}

// Like runTask, but whenever the loop is idle the fake clock jumps to its next timer.
template <typename T>
T runTask(QCoro::Task<T> task, FakeClock& clock, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto state = std::make_shared<detail::TaskState<T>>();
    auto driver = detail::drive(std::move(task), state);
    QElapsedTimer elapsed;
    elapsed.start();
    while (!state->done && elapsed.elapsed() < limit.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, 0);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (state->done)
            break;
        if (!clock.fireNext())
            waitForEvents(5);
    }
    return detail::finish(state);
}

} // namespace quenlo::test
