#pragma once
// The real answer to the profile photo's chooser seam: ProfilePhotoDialog.qml (Qt Quick Dialogs'
// FileDialog) opened over the application's window. It answers the chosen local file, or nothing
// when the user cancels, the window closes or goes away while the dialog is open.
#ifndef Q_MOC_RUN
#include "cloud/profile_photo.h"
#include <qcoro/qcorotask.h>
#endif

#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QString>

#include <optional>

namespace quenlo::ui {

class ProfilePhotoChooser {
public:
    // engine: the engine of the window's scene (it knows the Quenlo.Ui module).
    ProfilePhotoChooser(QQmlEngine& engine, QQuickWindow& window) : engine_(&engine), window_(&window) {}

    // Shows the dialog with the request's type group and confirm text. A dialog that cannot be
    // made (the module missing from the engine) throws std::runtime_error rather than passing as
    // a cancel.
    QCoro::Task<std::optional<QString>> choose(cloud::PhotoFileDialogRequest request);

    // This chooser as the seam pickProfilePhoto asks; it must outlive the calls.
    cloud::PhotoFileChooser seam();

private:
    QPointer<QQmlEngine> engine_;
    QPointer<QQuickWindow> window_;
};

} // namespace quenlo::ui
