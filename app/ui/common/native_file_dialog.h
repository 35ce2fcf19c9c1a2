#pragma once
// Runs one Qt Quick Dialogs file or folder dialog over the application's window and answers the
// chosen local path: the first of the ways it can end counts (accepted, rejected, the window
// hidden or closed, the dialog or the window destroyed); a cancel, a closed window or a remote
// address answer nothing. Shared by the profile photo's and the file transfer's choosers.
#ifndef Q_MOC_RUN
#include <qcoro/qcorotask.h>
#endif

#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace quenlo::ui {

struct NativeFileDialog {
    // A QML document whose root is the dialog, e.g. "import Quenlo.Ui\nProfilePhotoDialog {}\n".
    const char* document;
    // Names the dialog in errors and its document's address.
    const char* name;
    // The dialog's property holding the chosen URL ("selectedFile", "selectedFolder").
    const char* answer;
};

#ifndef Q_MOC_RUN
// Nothing at once when the engine or window is gone or the window is hidden. A dialog that cannot
// be made throws std::runtime_error rather than passing as a cancel. `initial` gets the window as
// "parentWindow".
QCoro::Task<std::optional<QString>> runNativeFileDialog(QPointer<QQmlEngine> engine, QPointer<QQuickWindow> window,
                                                        NativeFileDialog dialog, QVariantMap initial);
#endif

} // namespace quenlo::ui
