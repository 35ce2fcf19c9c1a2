#include "ui/cloud/profile_photo_chooser.h"

#include "core/settings/english_table.h"
#include "ui/common/native_file_dialog.h"

#include <QQuickItem>
#include <QStringList>
#include <QVariantMap>

namespace quenlo::ui {

QCoro::Task<std::optional<QString>> ProfilePhotoChooser::choose(cloud::PhotoFileDialogRequest request)
{
    // A title, in the window's language: Qt's own dialog has none otherwise. The window's language
    // scope is read by its property (this layer does not reach into the shell's types).
    bool english = false;
    if (window_)
        for (const QQuickItem* item : window_->findChildren<QQuickItem*>())
            if (item->inherits("quenlo::ui::AppLanguageScope")) {
                english = item->property("isEnglish").toBool();
                break;
            }
    const QVariantMap initial{
        {QStringLiteral("nameFilters"), QStringList{request.nameFilter()}},
        {QStringLiteral("acceptLabel"), request.acceptLabel},
        {QStringLiteral("title"), translateAppText(english, QStringLiteral("Profil fotoğrafı"))},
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

