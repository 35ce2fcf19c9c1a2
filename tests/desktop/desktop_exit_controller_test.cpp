// The safe exit: clean-ups in registration order, one run at a time, a failure cancels the exit
// without stopping the others, and a closed controller answers false; a run that waits long says
// once which clean-up it waits for, and again when that one ends.
#include "desktop/desktop_exit_controller.h"

#include "core/errors.h"
#include "core/shared_result.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

// The warnings of "quenlo.exit" while one lives; the previous handler comes back after.
class ExitWarnings {
public:
    ExitWarnings() : previous_(qInstallMessageHandler(&ExitWarnings::handle)) { lines() = {}; }
    ~ExitWarnings() { qInstallMessageHandler(previous_); }
    ExitWarnings(const ExitWarnings&) = delete;
    ExitWarnings& operator=(const ExitWarnings&) = delete;
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> captured;
        return captured;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (type == QtWarningMsg && context.category != nullptr && std::string(context.category) == "quenlo.exit")
            lines().push_back(message.toStdString());
    }
    QtMessageHandler previous_;
};

TEST(DesktopExitController, ARunThatWaitsLongSaysForWhichCleanupOnce)
{
    using namespace std::chrono_literals;
    constexpr auto kNever = std::nullopt; // waits until the test lets it go, ten minutes in
    struct Step {
        std::string name; // empty: registered without a name
        std::optional<std::chrono::milliseconds> takes;
        bool fails = false;
    };
    const auto waiting = [](const std::string& name, const std::string& at) {
        return "the close is waiting: clean-up \"" + name + "\" has not finished, " + at
            + " s after the exit began; the close waits until it does";
    };
    const auto goesOn = [](const std::string& name, const std::string& how, const std::string& at) {
        return "the close goes on: clean-up \"" + name + "\" " + how + ", " + at + " s after the exit began";
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> warnings;
    } cases[] = {
        {"every clean-up ends in time", {{"workspace", 3s}, {"tray", 1999ms}}, {}},
        {"one never ends until let go",
         {{"workspace", kNever}},
         {waiting("workspace", "5.0"), goesOn("workspace", "finished", "600.0")}},
        {"one ends late, the next never",
         {{"tray", 1s}, {"workspace", 5500ms}, {"relay", kNever}},
         {waiting("workspace", "5.0"), goesOn("workspace", "finished", "6.5"), waiting("relay", "11.5"),
          goesOn("relay", "finished", "600.0")}},
        {"a late one that fails",
         {{"workspace", 7s, true}},
         {waiting("workspace", "5.0"), goesOn("workspace", "failed", "7.0")}},
        {"an unnamed one is named by its number",
         {{"workspace", 1s}, {"", kNever}},
         {waiting("2", "5.0"), goesOn("2", "finished", "600.0")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeClock clock;
        DesktopExitController exit(clock);
        SharedResult<void> gate;
        for (const auto& step : c.steps) {
            auto cleanup = [&clock, &gate, step]() -> QCoro::Task<void> {
                if (step.takes)
                    co_await clock.sleep(std::chrono::microseconds(*step.takes).count());
                else
                    co_await gate;
                if (step.fails)
                    throw StateError("cleanup_failed");
            };
            if (step.name.empty())
                exit.registerCleanup(cleanup);
            else
                exit.registerCleanup(step.name, cleanup);
        }
        ExitWarnings warnings;
        SharedResult<bool> answer;
        [](QCoro::Task<bool> t, SharedResult<bool> out) -> QCoro::Task<void> { out.resolve(co_await std::move(t)); }(
            exit.request(), answer);
        clock.advance(std::chrono::microseconds(600s).count());
        gate.resolve();
        clock.advance(std::chrono::microseconds(600s).count());
        ASSERT_TRUE(answer.isDone());
        EXPECT_EQ(answer.get(), !c.steps.back().fails);
        EXPECT_EQ(ExitWarnings::lines(), c.warnings);
        EXPECT_EQ(clock.pendingTimers(), 0U) << "the notice's timer outlived the run";
    }
}

} // namespace
} // namespace quenlo::desktop
