#pragma once
// The end of a test program: threads that are still ending are let go before the leak check.
//
// A thread that used OpenSSL (Qt's network threads, GStreamer's DTLS threads) frees OpenSSL's
// per-thread state, its error queue and random generators, in its exit handlers, which run after
// whoever joined it (QThread::wait) has already returned. A program that ends in that moment hands
// the leak check at exit state that is no longer reachable, and a run whose every test passed
// fails; on a busy core the ending thread may wait several time slices for its turn. The test
// mains therefore wait until the process's thread count has stopped falling: exit handlers that
// take longer than kEndingThreadsSettled without a thread ending meanwhile are not waited for.
#include <chrono>

namespace quenlo::test {

// The longest the mains wait, and how long the count must stay the same to count as settled.
inline constexpr std::chrono::milliseconds kEndingThreadsLimit{2000};
inline constexpr std::chrono::milliseconds kEndingThreadsSettled{50};

// Threads of this process now (/proc/self/task), or -1 where that cannot be read.
int processThreadCount();

// Returns once the thread count has not changed for kEndingThreadsSettled, or after
// kEndingThreadsLimit.
void waitForEndingThreads();

} // namespace quenlo::test
