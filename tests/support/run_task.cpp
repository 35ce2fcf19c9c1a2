#include "support/run_task.h"

namespace quenlo::test {

void waitForEvents(int maxMillis)
{
    // Sleeps in the event loop until an event arrives or the time is up (processEvents with a
    // time limit would spin instead of sleeping).
    QEventLoop loop;
    QTimer::singleShot(maxMillis, &loop, &QEventLoop::quit);
    loop.processEvents(QEventLoop::WaitForMoreEvents);
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done()) {
        auto left = limit.count() - elapsed.elapsed();
        if (left <= 0)
            return false;
        waitForEvents(static_cast<int>(std::min<qint64>(left, 10)));
    }
    return true;
}

void pumpFor(std::chrono::milliseconds duration)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < duration.count())
        waitForEvents(static_cast<int>(std::max<qint64>(1, std::min<qint64>(10, duration.count() - elapsed.elapsed()))));
}

} // namespace quenlo::test
