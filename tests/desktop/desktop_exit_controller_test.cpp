// The safe exit: clean-ups in registration order, one run at a time, a failure cancels the exit
// without stopping the others, and a closed controller answers false.
#include "desktop/desktop_exit_controller.h"

#include "core/errors.h"
#include "core/shared_result.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace quenlo::desktop {
namespace {

using test::runTask;

DesktopExitController::Cleanup recording(std::vector<std::string>& log, std::string name, bool fail = false)
{
    return [&log, name, fail]() -> QCoro::Task<void> {
        log.push_back(name);
        if (fail)
            throw StateError("cleanup_failed");
        co_return;
    };
}

TEST(DesktopExitController, NothingRegisteredExitsAtOnce)
{
    DesktopExitController exit;
    EXPECT_TRUE(runTask(exit.request()));
    EXPECT_FALSE(exit.exiting());
}

TEST(DesktopExitController, TwoRequestsShareOneRun)
{
    DesktopExitController exit;
    std::vector<std::string> log;
    SharedResult<void> gate;
    exit.registerCleanup([&]() -> QCoro::Task<void> {
        log.push_back("workspace");
        co_await gate;
    });
    int changes = 0;
    exit.setListener([&] { ++changes; });
    auto first = exit.request();
    auto second = exit.request();
    EXPECT_TRUE(exit.exiting());
    gate.resolve();
    EXPECT_TRUE(runTask(std::move(first)));
    EXPECT_TRUE(runTask(std::move(second)));
    EXPECT_EQ(log, (std::vector<std::string>{"workspace"}));
    EXPECT_FALSE(exit.exiting());
    EXPECT_EQ(changes, 2);
}

TEST(DesktopExitController, OrderLateRegistrationsAndFailures)
{
    DesktopExitController exit;
    std::vector<std::string> log;
    std::function<void()> removeThird;
    exit.registerCleanup([&]() -> QCoro::Task<void> {
        log.push_back("first");
        // Registered during the run: runs in this exit, after those already listed.
        exit.registerCleanup(recording(log, "late"));
        removeThird(); // already listed: still runs
        co_return;
    });
    exit.registerCleanup(recording(log, "second", true));
    removeThird = exit.registerCleanup(recording(log, "third"));
    EXPECT_FALSE(runTask(exit.request()));
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "third", "late"}));
    EXPECT_FALSE(exit.exiting());

    // A later request runs every registered clean-up again (the removed one is gone).
    log.clear();
    EXPECT_FALSE(runTask(exit.request()));
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "late", "late"}));
}

TEST(DesktopExitController, ClosedDuringARunOrBeforeAnswersFalse)
{
    DesktopExitController exit;
    SharedResult<void> gate;
    exit.registerCleanup([&]() -> QCoro::Task<void> { co_await gate; });
    auto running = exit.request();
    exit.close();
    gate.resolve();
    EXPECT_FALSE(runTask(std::move(running)));
    EXPECT_FALSE(runTask(exit.request()));
    try {
        std::vector<std::string> unused;
        exit.registerCleanup(recording(unused, "x"));
        ADD_FAILURE() << "registered after close";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), "exit_closed");
    }
}

TEST(DesktopExitController, TheControllerGoingAwayEndsTheRunWithFalse)
{
    auto exit = std::make_unique<DesktopExitController>();
    SharedResult<void> gate;
    bool laterRan = false;
    exit->registerCleanup([&]() -> QCoro::Task<void> { co_await gate; });
    exit->registerCleanup([&]() -> QCoro::Task<void> {
        laterRan = true;
        co_return;
    });
    SharedResult<bool> answer;
    [](QCoro::Task<bool> t, SharedResult<bool> out) -> QCoro::Task<void> { out.resolve(co_await std::move(t)); }(
        exit->request(), answer);
    exit.reset();
    gate.resolve();
    ASSERT_TRUE(answer.isDone());
    EXPECT_FALSE(answer.get());
    EXPECT_FALSE(laterRan);
}

} // namespace
} // namespace quenlo::desktop
