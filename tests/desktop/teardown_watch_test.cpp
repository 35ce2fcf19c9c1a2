// The watch over a close's last stretch: a teardown that hangs is named, one that ends is not.
#include "desktop/teardown_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quenlo::desktop {
namespace {

using namespace std::chrono_literals;

class Lines {
public:
    TeardownWatch::Report report()
    {
        return [this](const std::string& line) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            }
            changed_.notify_all();
        };
    }
    // Waits (a hang stop, far above the milliseconds this takes) until `count` lines came.
    std::vector<std::string> await(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 60s, [&] { return lines_.size() >= count; });
        return lines_;
    }
    std::vector<std::string> now()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

TEST(TeardownWatch, AHangingTeardownIsNamedByItsLastStepThenItsEnd)
{
    Lines lines;
    {
        // The limit has passed as soon as the watch looks: the teardown "hangs" at its last step.
        TeardownWatch watch(0ms, lines.report());
        watch.step("the application root closed");
        watch.begin();
        const auto first = lines.await(1);
        ASSERT_EQ(first.size(), 1u) << "no warning for a teardown past its limit";
        EXPECT_EQ(first[0].rfind("the close is waiting: the program's teardown has not ended, ", 0), 0u) << first[0];
        EXPECT_NE(first[0].find("; its last step: the application root closed"), std::string::npos) << first[0];

        // Steps after the warning add nothing; the end is said once.
        watch.step("the window is gone");
        watch.begin();
        watch.finish();
        const auto all = lines.now();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[1].rfind("the close goes on: the program's teardown ended, ", 0), 0u) << all[1];
    }
    EXPECT_EQ(lines.now().size(), 2u) << "the watch's own end repeated a line";
}

TEST(TeardownWatch, ATeardownThatEndsInTimeOrNeverBeganSaysNothing)
{
    const struct {
        const char* name;
        bool begin;
    } cases[] = {{"begun and ended well inside an hour", true}, {"never begun: a program that never closed", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lines lines;
        {
            TeardownWatch watch(1h, lines.report());
            if (c.begin)
                watch.begin();
            watch.step("program teardown ends");
            // The destructor ends the watch without an explicit finish(): main's own scope does so.
        }
        EXPECT_TRUE(lines.now().empty()) << lines.now().front();
    }
}

} // namespace
} // namespace quenlo::desktop
