#include "fakes/hooked_file_system.h"

#include <QDir>

namespace quenlo::test {

void Gate::wait()
{
    reached_ = true;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
}

void Gate::open()
{
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    changed_.notify_all();
}

int openDescriptorCount()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

} // namespace quenlo::test
