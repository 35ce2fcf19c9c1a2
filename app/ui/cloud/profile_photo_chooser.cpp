#include "ui/cloud/profile_photo_chooser.h"

#include "core/settings/english_table.h"
#include "ui/common/native_file_dialog.h"
#include "ui/shell/app_language_scope.h"

#include <QStringList>
#include <QVariantMap>

namespace quenlo::ui {

QCoro::Task<std::optional<QString>> ProfilePhotoChooser::choose(cloud::PhotoFileDialogRequest request)
{
    // A title, in the window's language: Qt's own dialog has none otherwise.
    const AppLanguageScope* scope = window_ ? window_->findChild<AppLanguageScope*>() : nullptr;
    const QVariantMap initial{
        {QStringLiteral("nameFilters"), QStringList{request.nameFilter()}},
        {QStringLiteral("acceptLabel"), request.acceptLabel},
        {QStringLiteral("title"), translateAppText(scope && scope->isEnglish(), QStringLiteral("Profil fotoğrafı"))},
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

