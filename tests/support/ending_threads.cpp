#include "support/ending_threads.h"

#include <dirent.h>

#include <thread>

namespace quenlo::test {

int processThreadCount()
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks))
        count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(tasks);
    return count;
}

void waitForEndingThreads()
{
    constexpr auto step = std::chrono::milliseconds(2);
    const auto deadline = std::chrono::steady_clock::now() + kEndingThreadsLimit;
    int last = processThreadCount();
    auto settledSince = std::chrono::steady_clock::now();
    while (last >= 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(step);
        const int now = processThreadCount();
        const auto at = std::chrono::steady_clock::now();
        if (now != last) {
            last = now;
            settledSince = at;
        } else if (at - settledSince >= kEndingThreadsSettled) {
            return;
        }
    }
}

} // namespace quenlo::test
