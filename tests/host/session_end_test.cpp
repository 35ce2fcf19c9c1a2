// The session's end and SIGTERM against the session-end route alone: the safe exit runs once, the
// program is ended once whatever the exit answered, and at the latest after the limit when a
// clean-up hangs; a second signal joins the exit under way.
#include "session_end.h"

#include "core/errors.h"
#include "core/shared_result.h"
#include "support/run_task.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace quenlo::host {
namespace {

TEST(SessionEnd, TerminationRunsTheSafeExitOnceAndEndsTheProgramOnce)
{
    enum class Exit { succeeds, refuses, throws, hangs };
    struct Case {
        const char* name;
        Exit exit;
    } cases[] = {
        {"every clean-up finished", Exit::succeeds},
        {"a clean-up failed", Exit::refuses},
        {"the exit itself failed", Exit::throws},
        {"a clean-up hangs past the limit", Exit::hangs},
    };
    for (const auto& c : cases) {
        int requests = 0;
        int quits = 0;
        SharedResult<bool> never;
        SessionEnd end(
            [&]() -> QCoro::Task<bool> {
                ++requests;
                if (c.exit == Exit::throws)
                    throw StateError("exit_closed");
                if (c.exit == Exit::hangs)
                    co_return co_await never;
                co_return c.exit == Exit::succeeds;
            },
            [&] { ++quits; }, std::chrono::milliseconds(300));
        ASSERT_TRUE(end.catchesTermination()) << c.name;
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        ASSERT_TRUE(test::pumpUntil([&] { return quits > 0; }, std::chrono::seconds(10))) << c.name;
        // A second signal while (or after) the exit runs starts nothing new.
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        test::pumpFor(std::chrono::milliseconds(50));
        EXPECT_EQ(requests, 1) << c.name;
        EXPECT_EQ(quits, 1) << c.name;
        EXPECT_TRUE(end.finished()) << c.name;
        if (c.exit == Exit::hangs)
            never.resolve(false);
    }
}

TEST(SessionEnd, OnlyOneInstanceCatchesTheSignalAndTheActionIsGivenBack)
{
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
    {
        SessionEnd first([]() -> QCoro::Task<bool> { co_return true; }, [] {});
        SessionEnd second([]() -> QCoro::Task<bool> { co_return true; }, [] {});
        EXPECT_TRUE(first.catchesTermination());
        EXPECT_FALSE(second.catchesTermination());
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    // A new one catches it again.
    SessionEnd again([]() -> QCoro::Task<bool> { co_return true; }, [] {});
    EXPECT_TRUE(again.catchesTermination());
}

} // namespace
} // namespace quenlo::host
