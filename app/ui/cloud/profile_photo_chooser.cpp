#include "ui/cloud/profile_photo_chooser.h"

#include "ui/common/native_file_dialog.h"

#include <QStringList>
#include <QVariantMap>

namespace quenlo::ui {

QCoro::Task<std::optional<QString>> ProfilePhotoChooser::choose(cloud::PhotoFileDialogRequest request)
{
    const QVariantMap initial{
        {QStringLiteral("nameFilters"), QStringList{request.nameFilter()}},
        {QStringLiteral("acceptLabel"), request.acceptLabel},
    };
    auto running = runNativeFileDialog(
        engine_, window_,
        NativeFileDialog{"import Quenlo.Ui\nProfilePhotoDialog {}\n", "profile_photo_chooser", "selectedFile"},
        initial);
    co_return co_await std::move(running);
}

cloud::PhotoFileChooser ProfilePhotoChooser::seam()
{
    return [this](cloud::PhotoFileDialogRequest request) { return choose(std::move(request)); };
}

} // namespace quenlo::ui

