#pragma once
// Small helpers of the relay tests: run a task in the background while the test pumps the event
// loop or moves a fake clock, and read failure codes.
#include "core/errors.h"
#include "support/failure_code.h"
#include "support/run_task.h"

#include <exception>
#include <memory>
#include <string>

namespace quenlo::lan::testing {

using quenlo::test::codeOf;

template <typename Error, typename Fn>
std::string failureCode(Fn&& fn)
{
    try {
        fn();
    } catch (const Error& e) {
        return e.code();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "no failure";
}

// A task started now and left running; the test pumps events until it is done.
template <typename T>
class Started {
public:
    explicit Started(QCoro::Task<T> task) : state_(std::make_shared<test::detail::TaskState<T>>())
    {
        driver_ = std::make_shared<QCoro::Task<void>>(test::detail::drive(std::move(task), state_));
    }
    bool done() const { return state_->done; }
    bool failed() const { return state_->done && state_->error != nullptr; }
    std::string code() const { return state_->error ? codeOf(state_->error) : std::string("no failure"); }
    // Whether it failed with the given error type (e.g. RelayTimeout).
    template <typename Error>
    bool failedWith() const
    {
        try {
            if (state_->error)
                std::rethrow_exception(state_->error);
        } catch (const Error&) {
            return true;
        } catch (...) {
        }
        return false;
    }
    T value() const
    {
        if (state_->error)
            std::rethrow_exception(state_->error);
        return *state_->value;
    }
    // Pumps real events until done (20 s real-time limit).
    bool finish(std::chrono::milliseconds limit = std::chrono::seconds(20)) const
    {
        return test::pumpUntil([this] { return done(); }, limit);
    }

private:
    std::shared_ptr<test::detail::TaskState<T>> state_;
    std::shared_ptr<QCoro::Task<void>> driver_;
};

} // namespace quenlo::lan::testing
