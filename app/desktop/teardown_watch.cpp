#include "desktop/teardown_watch.h"

#include <QString>

namespace quenlo::desktop {

namespace {

QString elapsedSeconds(std::chrono::steady_clock::duration elapsed)
{
    return QString::number(std::chrono::duration<double>(elapsed).count(), 'f', 1);
}

} // namespace

TeardownWatch::TeardownWatch(std::chrono::milliseconds limit, Report report)
    : limit_(limit),
      report_(report ? std::move(report) : Report([](const std::string& line) {
          qCWarning(exitLog).noquote() << QString::fromStdString(line);
      }))
{
}

TeardownWatch::~TeardownWatch()
{
    finish();
}

void TeardownWatch::begin()
{
    std::lock_guard lock(mutex_);
    if (begun_ || finished_)
        return;
    begun_ = true;
    thread_ = std::thread([this] { watch(); });
}

void TeardownWatch::step(std::string name)
{
    std::lock_guard lock(mutex_);
    step_ = std::move(name);
}

void TeardownWatch::finish()
{
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void TeardownWatch::watch()
{
    const auto began = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, limit_, [this] { return finished_; }))
        return;
    const std::string at = step_;
    lock.unlock();
    report_(QStringLiteral("the close is waiting: the program's teardown has not ended, %1 s after the event loop "
                           "ended; its last step: %2")
                .arg(elapsedSeconds(std::chrono::steady_clock::now() - began), QString::fromStdString(at))
                .toStdString());
    lock.lock();
    changed_.wait(lock, [this] { return finished_; });
    lock.unlock();
    report_(QStringLiteral("the close goes on: the program's teardown ended, %1 s after the event loop ended")
                .arg(elapsedSeconds(std::chrono::steady_clock::now() - began))
                .toStdString());
}

} // namespace quenlo::desktop
