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

std::atomic<bool> exitHandlerDone{false};

TEST(EndingThreads, TheWaitOutlastsAJoinedThreadStillInItsExitHandlers)
{
    // An exit handler a few milliseconds long, as OpenSSL's freeing its per-thread state is on a
    // busy core.
    pthread_key_t key;
    ASSERT_EQ(pthread_key_create(&key,
                                 [](void*) {
                                     std::this_thread::sleep_for(10ms);
                                     exitHandlerDone = true;
                                 }),
              0);
    const int before = processThreadCount();
    ASSERT_GT(before, 0);
    std::unique_ptr<QThread> thread(QThread::create([key] { pthread_setspecific(key, &exitHandlerDone); }));
    thread->start();
    ASSERT_TRUE(thread->wait(5000));
    thread.reset();
    EXPECT_FALSE(exitHandlerDone) << "the join came after the exit handlers";

    waitForEndingThreads();
    EXPECT_TRUE(exitHandlerDone);
    EXPECT_LE(processThreadCount(), before);
    pthread_key_delete(key);
}

} // namespace
} // namespace quenlo::test
