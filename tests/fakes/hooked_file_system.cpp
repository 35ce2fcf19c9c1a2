#include "fakes/hooked_file_system.h"

#include <QDir>
#include <QFileInfo>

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
    // Only files and folders: the event loop's eventfds, pipes and a lazily opened /dev/null come
    // and go with Qt's own set-up, not with the code under test.
    int count = 0;
    for (const QFileInfo& entry : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System)) {
        const QString target = entry.symLinkTarget();
        if (target.startsWith(QLatin1Char('/')) && !target.startsWith(QStringLiteral("/dev/"))
            && !target.startsWith(QStringLiteral("/proc/")))
            ++count;
    }
    return count;
}

} // namespace quenlo::test
