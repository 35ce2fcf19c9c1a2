#include "ui/files/transfer_file_chooser.h"

#include "ui/common/native_file_dialog.h"
#include "ui/shell/app_language_scope.h"

#include <QDir>
#include <QFileInfo>
#include <QQuickItem>
#include <QStandardPaths>
#include <QVariantMap>

namespace quenlo::ui {

QUrl TransferFileChooser::startFolder()
{
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty() && QFileInfo(downloads).isDir())
        return QUrl::fromLocalFile(downloads);
    return QUrl::fromLocalFile(QDir::homePath());
}

QCoro::Task<std::optional<QString>> TransferFileChooser::chooseFile()
{
    QVariantMap initial{{QStringLiteral("currentFolder"), startFolder()}};
    // The application's own dialog, like the folder dialog: in the window's language scope.
    if (window_) {
        QQuickItem* place = window_->findChild<AppLanguageScope*>();
        if (!place)
            place = window_->contentItem();
        initial.insert(QStringLiteral("parent"), QVariant::fromValue(place));
    }
    auto running = run("import Quenlo.Ui\nTransferFileDialog {}\n", std::move(initial), "selectedFile");
    co_return co_await std::move(running);
}

QCoro::Task<std::optional<QString>> TransferFileChooser::chooseFolder(QString confirmText)
{
    QVariantMap initial{{QStringLiteral("acceptLabel"), confirmText}, {QStringLiteral("currentFolder"), startFolder()}};
    // The folder dialog is the application's own: it sits in the window's language scope, so its
    // texts follow the language (on the window's content when the window has no scope).
    if (window_) {
        QQuickItem* place = window_->findChild<AppLanguageScope*>();
        if (!place)
            place = window_->contentItem();
        initial.insert(QStringLiteral("parent"), QVariant::fromValue(place));
    }
    auto running = run("import Quenlo.Ui\nTransferFolderDialog {}\n", std::move(initial), "selectedFolder");
    co_return co_await std::move(running);
}

QCoro::Task<std::optional<QString>> TransferFileChooser::run(const char* document, QVariantMap initial,
                                                             const char* answer)
{
    auto running = runNativeFileDialog(engine_, window_, NativeFileDialog{document, "transfer_file_chooser", answer},
                                       std::move(initial));
    std::optional<QString> path = co_await std::move(running);
    // The dialog answers in Qt's local-file form ("/" even on Windows); the file layer is handed
    // the system's own separators.
    if (path)
        path = QDir::toNativeSeparators(*path);
    co_return path;
}

} // namespace quenlo::ui

