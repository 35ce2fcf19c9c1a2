#pragma once
// Helpers shared by the account tests: run a task and give its AuthFailure code (never a secret,
// so failure messages stay safe to print), and run a task in the background while a test moves
// a fake clock.
#include "auth/auth_failure.h"
#include "support/run_task.h"

#include <memory>
#include <string>
#include <typeinfo>

namespace quenlo::test {

// "none" when the task succeeded, the code of an AuthFailure, or "other:<code>" for another
// coded failure.
template <typename T>
std::string failureCode(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const auth::AuthFailure& e) {
        return e.code();
    } catch (const QuenloError& e) {
        return "other:" + e.code();
    } catch (const TaskTimeout&) {
        return "timeout";
    } catch (const std::exception&) {
        return "other";
    }
    return "none";
}

template <typename T>
struct Background {
    std::shared_ptr<detail::TaskState<T>> state;
    QCoro::Task<void> driver;
    bool done() const { return state->done; }
    // Waits (real time) for the end and gives the failure code as failureCode does.
    std::string code()
    {
        pumpUntil([&] { return state->done; });
        if (!state->done)
            return "timeout";
        if (!state->error)
            return "none";
        try {
            std::rethrow_exception(state->error);
        } catch (const auth::AuthFailure& e) {
            return e.code();
        } catch (const QuenloError& e) {
            return "other:" + e.code();
        } catch (...) {
            return "other";
        }
    }
};

template <typename T>
Background<T> startTask(QCoro::Task<T> task)
{
    auto state = std::make_shared<detail::TaskState<T>>();
    auto driver = detail::drive(std::move(task), state);
    return Background<T>{state, std::move(driver)};
}

} // namespace quenlo::test
