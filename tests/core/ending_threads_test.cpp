// The test mains' wait at the end (support/ending_threads.h): a thread joined by QThread::wait
// still runs its exit handlers afterwards, and the wait lets them finish before the program ends.
#include "support/ending_threads.h"

#include <QThread>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <thread>

namespace quenlo::test {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> exitHandlerReleased{false};
std::atomic<bool> exitHandlerDone{false};

TEST(EndingThreads, TheWaitOutlastsAJoinedThreadStillInItsExitHandlers)
{
    // An exit handler that goes on after the join, as OpenSSL's freeing its per-thread state does on
    // a busy core: it runs until the test lets it finish, so the order holds however the threads
    // are scheduled.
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
    const bool joined = thread->wait(60'000);
    // Let the handler go whatever happened, so a failure does not leave it waiting.
    const bool doneAtJoin = exitHandlerDone.load();
    exitHandlerReleased = true;
    ASSERT_TRUE(joined) << "the thread never ended";
    thread.reset();
    EXPECT_FALSE(doneAtJoin) << "the join came after the exit handlers";

    waitForEndingThreads();
    EXPECT_TRUE(exitHandlerDone) << "the wait ended before the exit handler did";
    EXPECT_LE(processThreadCount(), before);
    pthread_key_delete(key);
}

} // namespace
} // namespace quenlo::test
