#pragma once
// The dialogs of file transfer, both the application's own, in the window's language scope:
// TransferFileDialog.qml (one existing file to send; its listing and a typed path's look-up run off
// the UI thread) and TransferFolderDialog.qml (one folder to receive into, with the confirm text
// the target asks for; it chooses the folder it shows), opened over the application's window. Each answers the chosen local path, or nothing when the user cancels
// or the window closes or goes away while the dialog is open.
#ifndef Q_MOC_RUN
#include "files/file_chooser.h"
#include <qcoro/qcorotask.h>
#endif

#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QString>
#include <QUrl>

#include <optional>

namespace quenlo::ui {

class TransferFileChooser final : public files::FileChooser {
public:
    // engine: the engine of the window's scene (it knows the Quenlo.Ui module).
    TransferFileChooser(QQmlEngine& engine, QQuickWindow& window) : engine_(&engine), window_(&window) {}

    QCoro::Task<std::optional<QString>> chooseFile() override;
    QCoro::Task<std::optional<QString>> chooseFolder(QString confirmText) override;

    // Where both dialogs open: the user's downloads folder, or the home folder when there is none
    // (never the program's working folder).
    static QUrl startFolder();

private:
    QCoro::Task<std::optional<QString>> run(const char* document, QVariantMap initial, const char* answer);

    QPointer<QQmlEngine> engine_;
    QPointer<QQuickWindow> window_;
};

} // namespace quenlo::ui
