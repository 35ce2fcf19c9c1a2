#include "files/file_control_owner.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace quenlo::files {
namespace {

using quenlo::test::FakeClock;
using quenlo::test::runTask;

class Control final : public OwnedFileControl {
public:
    explicit Control(bool releases = true) : releases_(releases) {}
    bool ready() override { return isReady; }
    bool isReady = true;
    QCoro::Task<bool> close() override
    {
        ++closes;
        isReady = false; // a closed control is never ready again, released or not
        if (failuresLeft > 0) {
            --failuresLeft;
            co_return false;
        }
        co_return releases_;
    }
    int closes = 0;
    bool releases_;
    // Closes that answer false before the control's own answer applies.
    int failuresLeft = 0;
};

TEST(FileControlOwner, SharesOnePreparationAndClosesWhatArrivesLate)
{
    FakeClock clock;
    FileControlOwner owner;
    int steps = 0;
    auto control = std::make_shared<Control>();
    std::function<bool()> current;
    auto step = [&](std::function<bool()> stillCurrent) -> QCoro::Task<FileControlOwner::Prepared> {
        ++steps;
        current = stillCurrent;
        co_await clock.sleep(1000);
        FileControlOwner::Prepared made = control; // co_return would move from `control` itself
        co_return made;
    };
    auto both = [&]() -> QCoro::Task<int> {
        auto a = owner.open(step);
        auto b = owner.open(step);
        EXPECT_TRUE(owner.preparing());
        auto x = co_await std::move(a);
        auto y = co_await std::move(b);
        co_return (x == control) + (y == control);
    };
    EXPECT_EQ(runTask(both(), clock), 2);
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(owner.current(), control);
    EXPECT_EQ(runTask(owner.open(step), clock), control) << "the prepared control is kept, not moved out";
    EXPECT_EQ(owner.current(), control);

    EXPECT_TRUE(runTask(owner.close().wait(), clock));
    EXPECT_EQ(control->closes, 1);
    EXPECT_FALSE(owner.holdsPrepared());
    EXPECT_TRUE(runTask(owner.close().wait(), clock)) << "nothing held: true at once";

    // A close during a preparation invalidates it and releases what it makes.
    auto late = std::make_shared<Control>();
    control = late;
    auto racing = [&]() -> QCoro::Task<std::pair<bool, bool>> {
        auto opening = owner.open(step);
        EXPECT_TRUE(current());
        auto closing = owner.close();
        auto again = owner.close();
        EXPECT_TRUE(closing.sameAs(again)) << "single flight";
        EXPECT_FALSE(current());
        auto prepared = co_await std::move(opening);
        bool released = co_await closing;
        co_return std::make_pair(prepared == nullptr, released);
    };
    EXPECT_EQ(runTask(racing(), clock), std::make_pair(true, true));
    EXPECT_EQ(late->closes, 1);
    EXPECT_FALSE(owner.closing());
}

TEST(FileControlOwner, FailedCloseKeepsTheControlForARetry)
{
    FileControlOwner owner;
    auto stubborn = std::make_shared<Control>(false);
    runTask(owner.open([&](std::function<bool()>) -> QCoro::Task<FileControlOwner::Prepared> {
        FileControlOwner::Prepared made = stubborn;
        co_return made;
    }));
    EXPECT_FALSE(runTask(owner.close().wait()));
    EXPECT_TRUE(owner.holdsPrepared());
    stubborn->releases_ = true;
    EXPECT_TRUE(runTask(owner.close().wait()));
    EXPECT_FALSE(owner.holdsPrepared());
    EXPECT_EQ(stubborn->closes, 2);
}

// A preparation overtaken by a close releases what it made; when that release fails the owner keeps
// the control, so its close (and any later one) tries again instead of losing it.
TEST(FileControlOwner, ALatePreparationWhoseReleaseFailedIsKeptAndRetried)
{
    struct Case {
        const char* what;
        int failedReleases;
        bool firstClose;          // the answer of the close that overtook the preparation
        int closesAfterFirst;     // the control's close calls by then
        bool heldAfterFirst;
    };
    const Case cases[] = {
        {"released by the preparation", 0, true, 1, false},
        {"its release failed once: the owner's close retries it", 1, true, 2, false},
        {"its release failed twice: held for the next close", 2, false, 2, true},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        FileControlOwner owner;
        auto late = std::make_shared<Control>();
        late->failuresLeft = c.failedReleases;
        auto step = [&](std::function<bool()>) -> QCoro::Task<FileControlOwner::Prepared> {
            co_await clock.sleep(1000);
            FileControlOwner::Prepared made = late;
            co_return made;
        };
        auto racing = [&]() -> QCoro::Task<std::pair<bool, bool>> {
            auto opening = owner.open(step);
            auto closing = owner.close();
            auto prepared = co_await std::move(opening);
            const bool released = co_await closing;
            co_return std::make_pair(prepared == nullptr, released);
        };
        EXPECT_EQ(runTask(racing(), clock), std::make_pair(true, c.firstClose)) << c.what;
        EXPECT_EQ(late->closes, c.closesAfterFirst) << c.what;
        EXPECT_EQ(owner.holdsPrepared(), c.heldAfterFirst) << c.what;
        EXPECT_EQ(owner.current(), nullptr) << c.what << ": a late preparation is never handed out";
        EXPECT_TRUE(runTask(owner.close().wait(), clock)) << c.what << ": a later close releases it";
        EXPECT_FALSE(owner.holdsPrepared()) << c.what;
        EXPECT_EQ(late->closes, c.closesAfterFirst + (c.heldAfterFirst ? 1 : 0)) << c.what;
    }
}

} // namespace
} // namespace quenlo::files
