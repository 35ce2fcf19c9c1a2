// The profile photo's file dialog in a real window: the chooser opens Qt Quick's FileDialog over
// the window, the user picks a real JPEG in a folder the test fills (or cancels, or the window
// closes), and the real pickProfilePhoto turns the pick into the 256 x 256 JPEG.
#include "cloud/profile_photo.h"
#include "support/ui/contrast.h"
#include "support/ui/quick_scene.h"
#include "ui/cloud/profile_photo_chooser.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace quenlo {
namespace {

using test::QuickScene;

const QByteArray kPhotoScene = R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

ApplicationWindow {
    width: 800
    height: 700
    visible: true
    // The application's dark theme when set (the window's colours as QuenloApp gives them).
    property bool dark: false
    Material.theme: dark ? Material.Dark : Material.Light
    Material.background: QuenloTheme.scheme(dark).background
    Material.foreground: QuenloTheme.scheme(dark).textOnBackground
}
)QML";

// Runs a task to its end while the test drives the window; `result` is set when it ends.
template <typename T>
QCoro::Task<void> collect(QCoro::Task<T> task, std::optional<T>& result)
{
    result = co_await std::move(task);
}

QObject* dialogOf(QuickScene& scene)
{
    return scene.window()->findChild<QObject*>(QStringLiteral("profile-photo-dialog"));
}

// The first visible item under `from` that the predicate takes.
QQuickItem* findItem(QQuickItem* from, const std::function<bool(QQuickItem*)>& take)
{
    if (!from)
        return nullptr;
    if (from->isVisible() && take(from))
        return from;
    for (QQuickItem* child : from->childItems())
        if (QQuickItem* hit = findItem(child, take))
            return hit;
    return nullptr;
}

QQuickItem* buttonLabelled(QuickScene& scene, const QString& text)
{
    return findItem(scene.window()->contentItem(), [&](QQuickItem* item) {
        return item->inherits("QQuickAbstractButton") && item->property("text").toString() == text;
    });
}

QQuickItem* delegateShowing(QuickScene& scene, const QString& fileName)
{
    return findItem(scene.window()->contentItem(), [&](QQuickItem* item) {
        return item->objectName().startsWith(QLatin1String("fileDialogDelegate"))
            && item->property("fileUrl").toUrl().fileName() == fileName;
    });
}

void clickItem(QuickScene& scene, QQuickItem* item)
{
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

QByteArray jpegOf(const QImage& picture)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.write(picture);
    return bytes;
}

// A folder with a 640 x 480 JPEG (red left half, blue right half) beside files the type group
// leaves out.
struct PhotoFolder {
    QTemporaryDir dir;
    QString photo;

    PhotoFolder()
    {
        QImage picture(640, 480, QImage::Format_RGB32);
        picture.fill(Qt::blue);
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width() / 2; ++x)
                picture.setPixel(x, y, qRgb(255, 0, 0));
        photo = write(QStringLiteral("holiday.jpg"), jpegOf(picture));
        write(QStringLiteral("notes.txt"), "not a photo");
        write(QStringLiteral("anim.gif"), "GIF89a");
    }
    QString write(const QString& name, const QByteArray& bytes)
    {
        QFile file(dir.filePath(name));
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return QFileInfo(file).canonicalFilePath();
    }
};

class ProfilePhotoDialogTest : public ::testing::Test {
protected:
    QuickScene scene{kPhotoScene};
    PhotoFolder folder;

    void SetUp() override
    {
        ASSERT_TRUE(scene.errors().isEmpty()) << scene.errors().toStdString();
        ASSERT_TRUE(folder.dir.isValid());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(scene.window()));
    }

    // Waits for the dialog to show and points it at the test's folder.
    QObject* openedDialog()
    {
        QObject* dialog = nullptr;
        const bool open = QuickScene::waitFor([&] {
            dialog = dialogOf(scene);
            return dialog && dialog->property("visible").toBool();
        });
        if (!open)
            return nullptr;
        dialog->setProperty("currentFolder", QUrl::fromLocalFile(folder.dir.path()));
        return dialog;
    }

    // Picks the JPEG with the mouse: its entry in the list, then the confirm button.
    bool pickPhotoByMouse()
    {
        QQuickItem* entry = nullptr;
        if (!QuickScene::waitFor([&] { return (entry = delegateShowing(scene, QStringLiteral("holiday.jpg"))) != nullptr; }))
            return false;
        clickItem(scene, entry);
        QQuickItem* confirm = buttonLabelled(scene, QStringLiteral("Fotoğrafı seç"));
        if (!confirm)
            return false;
        clickItem(scene, confirm);
        return true;
    }
};

TEST_F(ProfilePhotoDialogTest, ShowsTheTypeGroupAndAnswersTheFileThePointerPicks)
{
    ui::ProfilePhotoChooser chooser(scene.engine(), *scene.window());
    std::optional<std::optional<QString>> answer;
    auto running = collect(chooser.choose(cloud::PhotoFileDialogRequest{}), answer);
    QObject* dialog = openedDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->property("nameFilters").toStringList(), QStringList{QStringLiteral("JPEG / PNG (*.jpg *.jpeg *.png)")});
    EXPECT_EQ(dialog->property("acceptLabel").toString(), QStringLiteral("Fotoğrafı seç"));
    // The type group hides what is neither JPEG nor PNG.
    ASSERT_TRUE(QuickScene::waitFor([&] { return delegateShowing(scene, QStringLiteral("holiday.jpg")) != nullptr; }));
    EXPECT_EQ(delegateShowing(scene, QStringLiteral("notes.txt")), nullptr);
    EXPECT_EQ(delegateShowing(scene, QStringLiteral("anim.gif")), nullptr);

    ASSERT_TRUE(pickPhotoByMouse());
    ASSERT_TRUE(QuickScene::waitFor([&] { return answer.has_value(); }));
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(QFileInfo(**answer).canonicalFilePath(), folder.photo);
    // The dialog is gone with the answer, so a second pick opens a fresh one.
    EXPECT_TRUE(QuickScene::waitFor([&] { return dialogOf(scene) == nullptr; }));
}

TEST_F(ProfilePhotoDialogTest, CancelAndAClosingWindowAnswerNothing)
{
    ui::ProfilePhotoChooser chooser(scene.engine(), *scene.window());
    struct Case {
        const char* name;
        std::function<void(QObject* dialog)> end;
    };
    const Case cases[] = {
        {"the dialog's own cancel",
         [&](QObject*) {
             QQuickItem* cancel = findItem(scene.window()->contentItem(), [](QQuickItem* item) {
                 return item->inherits("QQuickAbstractButton") && item->property("text").toString() == QLatin1String("Cancel");
             });
             ASSERT_TRUE(cancel);
             clickItem(scene, cancel);
         }},
        {"escape", [&](QObject*) { QTest::keyClick(scene.window(), Qt::Key_Escape); }},
        // Picked but not confirmed when the window closes: still nothing.
        {"the window closing",
         [&](QObject* dialog) {
             dialog->setProperty("selectedFile", QUrl::fromLocalFile(folder.photo));
             scene.window()->close();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scene.window()->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(scene.window()));
        std::optional<std::optional<QString>> answer;
        auto running = collect(chooser.choose(cloud::PhotoFileDialogRequest{}), answer);
        QObject* dialog = openedDialog();
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(QuickScene::waitFor([&] { return delegateShowing(scene, QStringLiteral("holiday.jpg")) != nullptr; }));
        c.end(dialog);
        ASSERT_TRUE(QuickScene::waitFor([&] { return answer.has_value(); }));
        EXPECT_FALSE(answer->has_value());
        EXPECT_TRUE(QuickScene::waitFor([&] { return dialogOf(scene) == nullptr; }));
    }
    // A hidden window opens no dialog.
    std::optional<std::optional<QString>> answer;
    auto running = collect(chooser.choose(cloud::PhotoFileDialogRequest{}), answer);
    ASSERT_TRUE(QuickScene::waitFor([&] { return answer.has_value(); }));
    EXPECT_FALSE(answer->has_value());
    EXPECT_EQ(dialogOf(scene), nullptr);
}

// Qt's own dialog is drawn in the page's colour without a title or frame: on the dark theme's navy
// page it melted into the page. It now has a title, the theme's dialog surface and frame, and its
// edge stands out from the page behind it at 3:1 or more (the usual floor for a component's
// boundary), as drawn.
TEST_F(ProfilePhotoDialogTest, QtsOwnDialogReadsAsADialogOnTheDarkPage)
{
    scene.root()->setProperty("dark", true);
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.window()->color() == QColor("#0B1733"); }));
    ui::ProfilePhotoChooser chooser(scene.engine(), *scene.window());
    std::optional<std::optional<QString>> answer;
    auto running = collect(chooser.choose(cloud::PhotoFileDialogRequest{}), answer);
    QObject* dialog = openedDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->property("title").toString(), QStringLiteral("Profil fotoğrafı")) << "a title of its own";
    QQuickItem* frame = nullptr;
    ASSERT_TRUE(QuickScene::waitFor([&] {
        return (frame = scene.window()->findChild<QQuickItem*>(QStringLiteral("qt-own-dialog-frame"))) != nullptr;
    })) << "Qt's own dialog was not framed";
    // It fades and grows in: the picture is taken once the dialog says it is fully open (its
    // enter transition has ended), however long a loaded machine took to play it.
    ASSERT_TRUE(QuickScene::waitFor([&] {
        for (QObject* own : scene.window()->findChildren<QObject*>())
            if (own->inherits("QQuickFileDialogImpl"))
                return own->property("opened").toBool();
        return false;
    }, 10000)) << "the dialog's enter transition never ended";
    const QImage shot = scene.window()->grabWindow();
    const qreal ratio = shot.devicePixelRatio();
    const QColor page = shot.pixelColor(int(5 * ratio), int(5 * ratio));
    const double best = test::strongestEdgeContrast(shot, *frame, page);
    EXPECT_GE(best, 3.0) << "the dialog's edge against the page " << page.name().toStdString();
    QTest::keyClick(scene.window(), Qt::Key_Escape);
    ASSERT_TRUE(QuickScene::waitFor([&] { return answer.has_value(); }));
}

TEST_F(ProfilePhotoDialogTest, ThePickedJpegComesBackAsTheProfilePhoto)
{
    ui::ProfilePhotoChooser chooser(scene.engine(), *scene.window());
    std::optional<std::optional<QByteArray>> photo;
    auto running = collect(cloud::pickProfilePhoto(chooser.seam()), photo);
    ASSERT_TRUE(openedDialog());
    ASSERT_TRUE(pickPhotoByMouse());
    ASSERT_TRUE(QuickScene::waitFor([&] { return photo.has_value(); }, 20000));
    ASSERT_TRUE(photo->has_value());
    EXPECT_LE((*photo)->size(), 80'000);
    EXPECT_TRUE((*photo)->startsWith("\xFF\xD8"));
    const QImage result = QImage::fromData(**photo, "jpeg");
    ASSERT_EQ(result.size(), QSize(256, 256));
    // The centred square of a red|blue picture keeps red on the left and blue on the right.
    EXPECT_GT(qRed(result.pixel(40, 128)), 200);
    EXPECT_LT(qBlue(result.pixel(40, 128)), 60);
    EXPECT_GT(qBlue(result.pixel(215, 128)), 200);
    EXPECT_LT(qRed(result.pixel(215, 128)), 60);
}

} // namespace
} // namespace quenlo
