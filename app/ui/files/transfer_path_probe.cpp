#include "ui/files/transfer_path_probe.h"

#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPair>
#include <QPromise>
#include <QThreadPool>

#include <memory>

namespace quenlo::ui {

QString TransferPathProbe::resolve(const QString& typed, const QUrl& base)
{
    QString path = typed.trimmed();
    if (path.startsWith(QStringLiteral("file://")))
        path = QUrl(path).toLocalFile();
    if (path == QStringLiteral("~"))
        path = QDir::homePath();
    else if (path.startsWith(QStringLiteral("~/")) || path.startsWith(QStringLiteral("~\\")))
        path = QDir::homePath() + path.mid(1);
    path = QDir::fromNativeSeparators(path);
    if (path.isEmpty())
        return {};
    if (QDir::isRelativePath(path)) {
        const QString folder = base.isLocalFile() ? base.toLocalFile() : QString();
        if (folder.isEmpty())
            return {};
        path = QDir(folder).filePath(path);
    }
    return QDir::cleanPath(path);
}

void TransferPathProbe::probe(const QString& typed, const QUrl& base)
{
    using Found = QPair<int, QString>;
    const quint64 generation = ++generation_;
    const QString path = resolve(typed, base);
    auto promise = std::make_shared<QPromise<Found>>();
    // The watcher belongs to the probe: its answer comes on the probe's thread, and goes with it.
    auto* watcher = new QFutureWatcher<Found>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation, typed] {
        const Found found = watcher->future().resultCount() > 0 ? watcher->result() : Found{Missing, QString()};
        watcher->deleteLater();
        if (generation_ != generation)
            return;
        Q_EMIT probed(typed, found.first == Missing ? QUrl() : QUrl::fromLocalFile(found.second), found.first);
    });
    watcher->setFuture(promise->future());
    promise->start();
    QThreadPool::globalInstance()->start([promise, path] {
        Found found{Missing, QString()};
        if (!path.isEmpty()) {
            const QFileInfo info(path);
            if (info.isDir())
                found = {Folder, info.absoluteFilePath()};
            else if (info.isFile())
                found = {File, info.absoluteFilePath()};
        }
        promise->addResult(found);
        promise->finish();
    });
}

} // namespace quenlo::ui
