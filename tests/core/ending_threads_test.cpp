// The test mains' wait at the end (support/ending_threads.h): a thread joined by QThread::wait
// still runs its exit handlers afterwards, and the wait lets them finish before the program ends.
#include "support/ending_threads.h"

#include <QThread>

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

namespace quenlo::test {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> exitHandlerReleased{false};
std::atomic<bool> exitHandlerDone{false};
// When the releasing thread let the handler go (steady-clock nanoseconds; 0 before).
std::atomic<std::int64_t> releasedAtNanos{0};

std::int64_t steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST(EndingThreads, TheWaitOutlastsAJoinedThreadStillInItsExitHandlers)
{
    // An exit handler that goes on after the join, as OpenSSL's freeing its per-thread state does on
    // a busy core: it runs until another thread lets it finish, a while after the join.
    pthread_key_t key;
    ASSERT_EQ(pthread_key_create(&key,
                                 [](void*) {
                                     while (!exitHandlerReleased.load())
                                         std::this_thread::sleep_for(1ms);
                                     exitHandlerDone = true;
                                 }),
              0);
    const int before = processThreadCount();
    ASSERT_GT(before, 0);
    std::unique_ptr<QThread> thread(QThread::create([key] { pthread_setspecific(key, &exitHandlerDone); }));
    thread->start();
    // The handler is let go only after the join: a join that waited for it would never return.
    const bool joined = thread->wait(60'000);
    // Released from another thread, half the settled time after the join, so the handler ends while
    // the wait runs. That thread's own end changes the thread count too.
    std::thread releaser([] {
        std::this_thread::sleep_for(kEndingThreadsSettled / 2);
        releasedAtNanos = steadyNanos();
        exitHandlerReleased = true;
    });
    const std::int64_t waitStarted = steadyNanos();
    waitForEndingThreads();
    const std::int64_t waitEnded = steadyNanos();
    const bool doneAtWait = exitHandlerDone.load();
    releaser.join();
    ASSERT_TRUE(joined) << "the join waited for the thread's exit handlers";
    thread.reset();

    // The wait ends once the thread count has stood still for kEndingThreadsSettled (its own rule,
    // the subject here). When it ended before the handler did, it must have stood still that long
    // since the wait began or since the release, the last change it could have seen before the
    // handler's thread ended. Load only delays the wait's end (or starves the handler past the
    // settled time, which the rule lets go): it can hide a fault, never make one.
    if (!doneAtWait) {
        const std::int64_t released = releasedAtNanos.load();
        const std::int64_t lastChange =
            released != 0 && released < waitEnded ? std::max(waitStarted, released) : waitStarted;
        EXPECT_GE(waitEnded - lastChange, std::chrono::nanoseconds(kEndingThreadsSettled).count())
            << "the wait ended before the exit handler did, " << (waitEnded - lastChange) / 1000
            << " us after the count last changed";
    }
    // Every thread it made ends in the end (a deadline only for a hung one).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(exitHandlerDone && processThreadCount() <= before) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(exitHandlerDone) << "the exit handler never ended";
    EXPECT_LE(processThreadCount(), before);
    pthread_key_delete(key);
}

} // namespace
} // namespace quenlo::test
