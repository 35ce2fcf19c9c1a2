// The manual check: one request at a time, the result state table, a failure that keeps the
// earlier releases, and disposal in the middle of a load.
#include "core/errors.h"
#include "core/shared_result.h"
#include "help/release_update_controller.h"
#include "support/run_task.h"

#include <QTimer>

#include <gtest/gtest.h>

namespace quenlo::help {
namespace {

PublishedRelease published(const char* version, int protocol = 1)
{
    PublishedRelease release;
    release.version = ReleaseVersion::parse(version);
    release.protocol = protocol;
    return release;
}

// A loader whose loads the test settles one by one.
struct ScriptedLoader {
    std::vector<SharedResult<ReleaseIndex>> pending;
    int calls = 0;

    ReleaseIndexLoader loader()
    {
        return [this]() -> QCoro::Task<ReleaseIndex> {
            ++calls;
            pending.emplace_back();
            SharedResult<ReleaseIndex> result = pending.back();
            co_return co_await result;
        };
    }
};

TEST(ReleaseUpdateController, TwoPressesOneRequest)
{
    ScriptedLoader script;
    ReleaseUpdateController controller(script.loader());
    int notices = 0;
    QObject::connect(&controller, &ReleaseUpdateController::changed, [&] { ++notices; });
    EXPECT_EQ(controller.state(), ReleaseCheckState::idle);

    std::optional<bool> first;
    std::optional<bool> second;
    // Named, so the coroutines' captures outlive their suspension.
    auto pressFirst = [&]() -> QCoro::Task<void> { first = co_await controller.check(); };
    auto pressSecond = [&]() -> QCoro::Task<void> { second = co_await controller.check(); };
    auto a = pressFirst();
    auto b = pressSecond();
    EXPECT_EQ(second, false) << "a second press while checking does nothing";
    EXPECT_EQ(script.calls, 1);
    EXPECT_EQ(controller.state(), ReleaseCheckState::checking);
    EXPECT_EQ(notices, 1);

    script.pending[0].resolve(ReleaseIndex{{published("0.1.243+2190")}});
    ASSERT_TRUE(test::pumpUntil([&] { return first.has_value(); }));
    EXPECT_EQ(first, true);
    EXPECT_EQ(controller.state(), ReleaseCheckState::available);
    EXPECT_EQ(notices, 2);
}

TEST(ReleaseUpdateController, StateTable)
{
    struct Case {
        const char* installed;
        std::vector<PublishedRelease> releases;
        ReleaseCheckState state;
    };
    const Case cases[] = {
        {"0.1.243+2189", {published("0.1.243+2190")}, ReleaseCheckState::available},
        {"0.1.243+2189", {published("0.2.0+1"), published("0.1.243+2189")}, ReleaseCheckState::available},
        {"0.1.243+2189", {published("0.1.243+2189")}, ReleaseCheckState::current},
        {"0.1.243+2189", {published("0.1.200+1")}, ReleaseCheckState::current},
        {"0.1.243+2189", {published("0.1.200+1", 2)}, ReleaseCheckState::protocolUpdate},
        {"0.1.243+2189", {published("9.0.0+1", 255)}, ReleaseCheckState::protocolUpdate},
        {"dev", {published("0.1.243+2190")}, ReleaseCheckState::localSource},
        {"dev", {published("0.1.243+2190", 2)}, ReleaseCheckState::protocolUpdate},
        {"0.1.243+2189", {}, ReleaseCheckState::unpublished},
        {"dev", {}, ReleaseCheckState::unpublished},
    };
    for (const auto& c : cases) {
        const ReleaseIndex index{c.releases};
        ReleaseUpdateController controller([index]() -> QCoro::Task<ReleaseIndex> { co_return index; }, c.installed);
        EXPECT_TRUE(test::runTask(controller.check()));
        EXPECT_EQ(controller.state(), c.state) << c.installed << " " << c.releases.size();
        ASSERT_TRUE(controller.lastIndex().has_value());
        EXPECT_EQ(controller.lastIndex()->releases.size(), c.releases.size());
    }
    EXPECT_FALSE(ReleaseUpdateController({}, "dev").installed().has_value());
    EXPECT_EQ(ReleaseUpdateController({}).installed()->toString(), "0.1.243+2189");
}

TEST(ReleaseUpdateController, AFailureAfterASuccessKeepsTheEarlierIndex)
{
    bool fail = false;
    ReleaseUpdateController controller([&]() -> QCoro::Task<ReleaseIndex> {
        if (fail)
            throw FormatError("release_index_unavailable");
        co_return ReleaseIndex{{published("0.1.243+2190"), published("0.1.243+2100")}};
    });
    EXPECT_TRUE(test::runTask(controller.check()));
    fail = true;
    EXPECT_FALSE(test::runTask(controller.check()));
    EXPECT_EQ(controller.state(), ReleaseCheckState::failed);
    ASSERT_TRUE(controller.lastIndex().has_value());
    EXPECT_EQ(controller.lastIndex()->releases.size(), 2u);
    // A later check starts again from failed.
    fail = false;
    EXPECT_TRUE(test::runTask(controller.check()));
    EXPECT_EQ(controller.state(), ReleaseCheckState::available);
}

TEST(ReleaseUpdateController, ALoaderThatThrowsEndsTheCheckFailedWhereverItThrows)
{
    // The check awaits the loader's task; a failure must come back through that await once, and
    // the task be destroyed once, whether the loader throws before its first wait or after it,
    // and whatever it throws.
    struct Case {
        const char* name;
        bool afterWait;
        bool foreign;
    } cases[] = {
        {"throws at once", false, false},
        {"throws after a wait", true, false},
        {"throws a non-standard value at once", false, true},
        {"throws a non-standard value after a wait", true, true},
    };
    for (const auto& c : cases) {
        int calls = 0;
        ReleaseUpdateController controller([&]() -> QCoro::Task<ReleaseIndex> {
            ++calls;
            if (c.afterWait) {
                SharedResult<void> later;
                QTimer::singleShot(0, [later]() mutable { later.resolve(); });
                co_await later;
            }
            if (c.foreign)
                throw 7;
            throw FormatError("release_index_unavailable");
        });
        int notices = 0;
        QObject::connect(&controller, &ReleaseUpdateController::changed, [&] { ++notices; });
        EXPECT_FALSE(test::runTask(controller.check())) << c.name;
        EXPECT_EQ(calls, 1) << c.name;
        EXPECT_EQ(controller.state(), ReleaseCheckState::failed) << c.name;
        EXPECT_EQ(notices, 2) << c.name << ": checking, then failed";
        EXPECT_FALSE(controller.lastIndex().has_value()) << c.name;
    }
}

TEST(ReleaseUpdateController, DisposalMidLoadNotifiesNothing)
{
    for (const bool failing : {false, true}) {
        ScriptedLoader script;
        auto controller = std::make_unique<ReleaseUpdateController>(script.loader());
        int notices = 0;
        QObject::connect(controller.get(), &ReleaseUpdateController::changed, [&] { ++notices; });
        std::optional<bool> result;
        auto press = [&]() -> QCoro::Task<void> { result = co_await controller->check(); };
        auto run = press();
        EXPECT_EQ(notices, 1);
        controller->dispose();
        EXPECT_TRUE(controller->disposed());
        if (failing)
            script.pending[0].reject(std::make_exception_ptr(FormatError("invalid_release")));
        else
            script.pending[0].resolve(ReleaseIndex{{published("0.1.243+2190")}});
        ASSERT_TRUE(test::pumpUntil([&] { return result.has_value(); }));
        EXPECT_EQ(result, false);
        EXPECT_EQ(notices, 1);
        EXPECT_EQ(controller->state(), ReleaseCheckState::checking) << "nothing stored after disposal";
        EXPECT_FALSE(controller->lastIndex().has_value());
        EXPECT_FALSE(test::runTask(controller->check())) << "a disposed controller starts nothing";
    }

    // The page may be gone altogether before the load answers.
    ScriptedLoader script;
    auto controller = std::make_unique<ReleaseUpdateController>(script.loader());
    std::optional<bool> result;
    auto press = [&, c = controller.get()]() -> QCoro::Task<void> { result = co_await c->check(); };
    auto run = press();
    controller.reset();
    script.pending[0].resolve(ReleaseIndex{});
    ASSERT_TRUE(test::pumpUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result, false);
}

} // namespace
} // namespace quenlo::help
