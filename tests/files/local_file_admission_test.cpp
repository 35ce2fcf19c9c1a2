#include "core/errors.h"
#include "file_test_support.h"
#include "files/local_file_admission.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QSemaphore>
#include <QThreadPool>

#include <optional>

namespace quenlo::files {
namespace {

using namespace quenlo::files::test;
using quenlo::test::FakeClock;
using quenlo::test::runTask;

struct AdmissionFixture : ::testing::Test {
    FakeClock clock;
    SwitchableBinding bound;
    std::shared_ptr<LocalFileAdmission> admission =
        std::make_shared<LocalFileAdmission>(bound.binding, [this] { return clock.nowMicros(); });
    std::shared_ptr<MemoryTarget> target = std::make_shared<MemoryTarget>();

    std::shared_ptr<LocalFileReceiver> admit(std::uint64_t size, LocalFileReceiver::Progress progress = {})
    {
        const LocalFileOffer offer = makeOffer(*bound.binding, size);
        auto admitted = admission->receive(offer.toMessage());
        if (!admitted)
            return nullptr;
        return admission->accept(*admitted, target, std::move(progress));
    }
};

TEST_F(AdmissionFixture, OneOfferAtATimeAndAtMost128Ids)
{
    const LocalFileOffer first = makeOffer(*bound.binding, 1);
    ASSERT_TRUE(admission->receive(first.toMessage()));
    EXPECT_FALSE(admission->receive(makeOffer(*bound.binding, 1).toMessage())) << "one pending at a time";
    clock.advance(kOfferPendingMicros);
    EXPECT_FALSE(admission->accept(first, target)) << "accepted 120 s after admission";
    EXPECT_FALSE(admission->pending()) << "the slot is free again";
    EXPECT_FALSE(admission->receive(first.toMessage())) << "a repeated id";

    // Other session or epoch, a malformed message.
    LocalFileOffer other = makeOffer(*bound.binding, 1);
    other.epoch = randomId();
    EXPECT_FALSE(admission->receive(other.toMessage()));
    Json bad = makeOffer(*bound.binding, 1).toMessage();
    bad["v"] = 1.0;
    EXPECT_THROW(admission->receive(bad), FormatError);

    for (int i = 1; i < 128; ++i) {
        ASSERT_TRUE(admission->receive(makeOffer(*bound.binding, 1).toMessage())) << i;
        clock.advance(kOfferPendingMicros);
    }
    EXPECT_FALSE(admission->receive(makeOffer(*bound.binding, 1).toMessage())) << "the 129th id";
}

TEST_F(AdmissionFixture, ReceiverStoresInOrderAndCommitsOnTheRightHash)
{
    std::vector<std::uint64_t> progress;
    auto receiver = admit(6, [&](std::uint64_t got, std::uint64_t) { progress.push_back(got); });
    ASSERT_TRUE(receiver);
    EXPECT_TRUE(admission->owns(receiver));
    EXPECT_FALSE(admission->receive(makeOffer(*bound.binding, 1).toMessage())) << "a receiver is busy with a file";
    EXPECT_TRUE(runTask(receiver->append("abc", 0)));
    EXPECT_TRUE(runTask(receiver->append("def", 3)));
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{3, 6}));
    EXPECT_FALSE(runTask(receiver->finish(toUpperHexForTest(hexSha256("abcdef")))));
    EXPECT_TRUE(target->aborted) << "an upper-case digest aborts";
}

TEST_F(AdmissionFixture, ReceiverOutcomes)
{
    struct Case {
        const char* what;
        std::function<QCoro::Task<bool>(LocalFileReceiver&)> run;
        bool committed;
    };
    const std::vector<Case> cases = {
        {"whole file",
         [](LocalFileReceiver& r) -> QCoro::Task<bool> {
             auto appendTask = r.append("abc", 0);
             co_await std::move(appendTask);
             auto finishTask = r.finish(sha256Hex("abc"));
             co_return co_await std::move(finishTask);
         },
         true},
        {"offset 0 twice",
         [](LocalFileReceiver& r) -> QCoro::Task<bool> {
             auto firstAppendTask = r.append("ab", 0);
             co_await std::move(firstAppendTask);
             auto secondAppendTask = r.append("ab", 0);
             co_return co_await std::move(secondAppendTask);
         },
         false},
        {"past the size",
         [](LocalFileReceiver& r) -> QCoro::Task<bool> {
             auto appendTask = r.append("abcd", 0);
             co_return co_await std::move(appendTask);
         },
         false},
        {"one byte short",
         [](LocalFileReceiver& r) -> QCoro::Task<bool> {
             auto appendTask = r.append("ab", 0);
             co_await std::move(appendTask);
             auto finishTask = r.finish(sha256Hex("ab"));
             co_return co_await std::move(finishTask);
         },
         false},
        {"wrong hash",
         [](LocalFileReceiver& r) -> QCoro::Task<bool> {
             auto appendTask = r.append("abc", 0);
             co_await std::move(appendTask);
             auto finishTask = r.finish(sha256Hex("abd"));
             co_return co_await std::move(finishTask);
         },
         false},
    };
    for (const auto& c : cases) {
        target = std::make_shared<MemoryTarget>();
        auto receiver = admit(3);
        ASSERT_TRUE(receiver) << c.what;
        const bool answer = runTask(c.run(*receiver));
        EXPECT_EQ(answer, c.committed) << c.what;
        EXPECT_EQ(target->committed, c.committed) << c.what;
        EXPECT_EQ(target->aborted, !c.committed) << c.what;
        EXPECT_FALSE(runTask(receiver->append("x", 3))) << c.what << ": nothing more is accepted";
        clock.advance(kOfferPendingMicros);
    }
}

TEST_F(AdmissionFixture, FailingWriteAndCommitAbortAndAFailedAbortIsRetried)
{
    target->failWrite = true;
    target->failAbort = 1;
    auto receiver = admit(3);
    EXPECT_FALSE(runTask(receiver->append("abc", 0)));
    EXPECT_FALSE(target->aborted);
    EXPECT_TRUE(runTask(receiver->cancel())) << "the second abort succeeds";
    EXPECT_TRUE(target->aborted);

    target = std::make_shared<MemoryTarget>();
    target->failCommit = true;
    clock.advance(kOfferPendingMicros);
    receiver = admit(1);
    ASSERT_TRUE(receiver);
    EXPECT_TRUE(runTask(receiver->append("a", 0)));
    EXPECT_FALSE(runTask(receiver->finish(sha256Hex("a"))));
    EXPECT_TRUE(target->aborted);
}

TEST_F(AdmissionFixture, ProgressCallbackThatCancelsRefusesThePiece)
{
    std::shared_ptr<LocalFileReceiver> receiver;
    receiver = admit(4, [&](std::uint64_t, std::uint64_t) {
        auto cancelling = receiver->cancel();
        (void)cancelling;
    });
    ASSERT_TRUE(receiver);
    EXPECT_FALSE(runTask(receiver->append("ab", 0))) << "an aborted file is never reported stored";
    EXPECT_TRUE(target->aborted);
}

// The finish waits for the hashing worker before it compares: a cancel that lands in that wait (the
// receiver's own cancel, the admission still open) must end it without a commit of the aborted file.
// The pool's threads are held busy so the wait is certain to happen.
TEST_F(AdmissionFixture, CancelWhileTheDigestIsFinishingCommitsNothing)
{
    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    QSemaphore gate;
    for (int i = 0; i < threads; ++i)
        pool->start([&gate] { gate.acquire(); });

    const QByteArray file(3 * 65'536, 'q');
    auto receiver = admit(static_cast<std::uint64_t>(file.size()));
    ASSERT_TRUE(receiver);
    for (qsizetype at = 0; at < file.size(); at += 65'536)
        EXPECT_TRUE(runTask(receiver->append(file.mid(at, 65'536), static_cast<std::uint64_t>(at))));
    auto finishing = receiver->finish(sha256Hex(file));
    std::optional<bool> finished;
    auto finishDone = [&]() -> QCoro::Task<void> { finished = co_await std::move(finishing); };
    auto f = finishDone();
    EXPECT_FALSE(finished) << "the finish waits for the digest";
    EXPECT_TRUE(runTask(receiver->cancel()));
    gate.release(threads);
    pool->waitForDone();
    ASSERT_TRUE(quenlo::test::pumpUntil([&] { return finished.has_value(); }));
    EXPECT_FALSE(*finished);
    EXPECT_FALSE(target->committed);
    EXPECT_TRUE(target->aborted);
}

TEST_F(AdmissionFixture, CloseWaitsForTheWriteInFlightThenAborts)
{
    target->hold = SharedResult<void>();
    auto receiver = admit(3);
    auto appending = receiver->append("abc", 0);
    bool appended = true;
    auto appendDone = [&]() -> QCoro::Task<void> { appended = co_await std::move(appending); };
    auto a = appendDone();
    auto closing = admission->close();
    bool closed = false;
    bool closeDone = false;
    auto closeWait = [&]() -> QCoro::Task<void> {
        closed = co_await std::move(closing);
        closeDone = true;
    };
    auto c = closeWait();
    quenlo::test::pumpFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(closeDone) << "waits for the write";
    EXPECT_FALSE(bound.binding->eligible()) << "closing invalidates the binding";
    target->hold->resolve();
    ASSERT_TRUE(quenlo::test::pumpUntil([&] { return closeDone; }));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(appended);
    EXPECT_TRUE(target->aborted);
    EXPECT_FALSE(admission->receive(makeOffer(*bound.binding, 1).toMessage()));
}

// A cancel (the receiver's own, or the admission's close) that lands while the target commits waits
// for the commit; a target that was committed is never aborted afterwards, and one whose commit
// failed is aborted.
TEST_F(AdmissionFixture, ACancelDuringTheCommitNeverAbortsACommittedTarget)
{
    struct Case {
        const char* what;
        bool closeAdmission;
        bool commitFails;
    };
    const Case cases[] = {
        {"receiver's cancel, commit succeeds", false, false},
        {"admission's close, commit succeeds", true, false},
        {"receiver's cancel, commit fails", false, true},
        {"admission's close, commit fails", true, true},
    };
    for (const auto& c : cases) {
        bound = SwitchableBinding();
        admission = std::make_shared<LocalFileAdmission>(bound.binding, [this] { return clock.nowMicros(); });
        target = std::make_shared<MemoryTarget>();
        target->holdCommit = SharedResult<void>();
        target->failCommit = c.commitFails;
        auto receiver = admit(3);
        ASSERT_TRUE(receiver) << c.what;
        ASSERT_TRUE(runTask(receiver->append("abc", 0))) << c.what;
        auto finishing = receiver->finish(sha256Hex("abc"));
        std::optional<bool> finished;
        auto finishDone = [&]() -> QCoro::Task<void> { finished = co_await std::move(finishing); };
        auto f = finishDone();
        ASSERT_TRUE(quenlo::test::pumpUntil([&] { return target->commits == 1; })) << c.what;
        auto cancelling = c.closeAdmission ? admission->close() : receiver->cancel();
        std::optional<bool> cancelled;
        auto cancelDone = [&]() -> QCoro::Task<void> { cancelled = co_await std::move(cancelling); };
        auto k = cancelDone();
        quenlo::test::pumpFor(std::chrono::milliseconds(10));
        EXPECT_FALSE(cancelled) << c.what << ": the cancel waits for the commit";
        target->holdCommit->resolve();
        ASSERT_TRUE(quenlo::test::pumpUntil([&] { return finished && cancelled; })) << c.what;
        EXPECT_EQ(*finished, !c.commitFails) << c.what;
        EXPECT_TRUE(*cancelled) << c.what << ": the target ended committed or aborted";
        EXPECT_EQ(target->committed, !c.commitFails) << c.what;
        EXPECT_EQ(target->aborted, c.commitFails) << c.what;
        EXPECT_EQ(target->aborts, c.commitFails ? 1 : 0) << c.what;
    }
}

TEST(LocalFileBindingLatch, ACheckThatRaisesStaysIneligible)
{
    int calls = 0;
    LocalFileBinding binding(kSession, randomId(), std::string(64, 'a'), [&]() -> bool {
        if (++calls == 1)
            throw std::runtime_error("check");
        return true;
    });
    EXPECT_FALSE(binding.eligible());
    EXPECT_FALSE(binding.eligible());
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace quenlo::files
