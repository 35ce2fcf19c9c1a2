// The incoming-file question in a real window under Xvfb: the phone's file name shown exactly as
// sent (markup and ampersands are text), the size as plain digits in both languages, the two
// answers, Escape as a dismissal, and the workspace taking the question away. With
// QUENLO_SCREENSHOT_DIR set, pictures of it in Turkish and English, light and dark, go there for
// review.
#include "core/settings/app_language.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_encrypted_store.h"
#include "support/ui/quick_scene.h"
#include "ui/shell/app_language_controller.h"
#include "ui/files/incoming_file_dialog_model.h"
#include "ui/files/transfer_file_chooser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>



#include <gtest/gtest.h>

namespace quenlo {
namespace {

using test::QuickScene;

const QByteArray kScene = R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

ApplicationWindow {
    id: window
    width: 640
    height: 420
    visible: true
    required property var controller
    required property var model
    property bool dark: false
    Material.theme: dark ? Material.Dark : Material.Light
    AppLanguageScope {
        anchors.fill: parent
        controller: window.controller
        Item {
            anchors.fill: parent
            IncomingFileDialog { objectName: "dialog"; model: window.model }
        }
    }
}
)QML";

struct IncomingFileWindow : ::testing::Test {
    test::FakeEncryptedStore store;
    SecureSessionVault vault{store};
    AppLanguageStore languages{vault, accountScopeString("web-api-key")};
    ui::AppLanguageController controller{languages};
    std::unique_ptr<QuickScene> scene;
    std::vector<std::optional<bool>> answers;
    std::unique_ptr<ui::IncomingFileDialogModel> model;

    void openDialog(const std::string& name, std::uint64_t size)
    {
        model = std::make_unique<ui::IncomingFileDialogModel>(
            workspace::IncomingFileQuestion{name, size}, [this](std::optional<bool> a) { answers.push_back(a); });
        controller.finishLoading();
        scene = std::make_unique<QuickScene>(kScene, QVariantMap{{"controller", QVariant::fromValue<QObject*>(&controller)},
                                                                 {"model", QVariant::fromValue<QObject*>(model.get())}});
        ASSERT_TRUE(scene->errors().isEmpty()) << scene->errors().toStdString();
        scene->window()->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(scene->window()));
        QMetaObject::invokeMethod(scene->find("dialog"), "open");
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("incoming-file-accept"); }));
    }
    bool dialogOpen() const { return scene->property("dialog", "visible").toBool(); }
    QString shown(const char* name) const { return scene->property(name, "shownText").toString(); }
    void TearDown() override
    {
        scene.reset();
        model.reset();
    }
    void picture(const QString& name)
    {
        const QByteArray folder = qgetenv("QUENLO_SCREENSHOT_DIR");
        if (folder.isEmpty())
            return;
        QDir().mkpath(QString::fromLocal8Bit(folder));
        QuickScene::waitFor([] { return false; }, 300);
        scene->window()->grabWindow().save(QDir(QString::fromLocal8Bit(folder)).filePath(name + ".png"));
    }
};

TEST_F(IncomingFileWindow, ShowsTheNameAsWrittenAndTheSizeInPlainDigits)
{
    openDialog("R&amp;D <b>ödev</b>.pdf", 1234567);
    EXPECT_EQ(scene->property("incoming-file-name", "text").toString(), QStringLiteral("R&amp;D <b>ödev</b>.pdf"));
    EXPECT_EQ(scene->property("incoming-file-name", "textFormat").toInt(), int(Qt::PlainText));
    EXPECT_EQ(shown("incoming-file-size"), QStringLiteral("1234567 bayt"));
    EXPECT_EQ(shown("incoming-file-title-text"), QStringLiteral("Dosya almak istiyor musunuz?"));
    EXPECT_EQ(scene->property("incoming-file-accept", "text").toString(), QStringLiteral("Kayıt yeri seç"));
    picture("incoming-file-tr-light");
    scene->root()->setProperty("dark", true);
    picture("incoming-file-tr-dark");

    auto change = controller.changeLanguage(AppLanguage::english);
    ASSERT_TRUE(QuickScene::waitFor([&] { return shown("incoming-file-size") == QStringLiteral("1234567 bytes"); }));
    EXPECT_EQ(shown("incoming-file-title-text"), QStringLiteral("Would you like to receive a file?"));
    EXPECT_EQ(scene->property("incoming-file-accept", "text").toString(), QStringLiteral("Choose a save location"));
    EXPECT_EQ(scene->property("incoming-file-reject", "text").toString(), QStringLiteral("Reject"));
    picture("incoming-file-en-dark");
    scene->root()->setProperty("dark", false);
    picture("incoming-file-en-light");
}

TEST_F(IncomingFileWindow, EachWayOfClosingGivesItsOneAnswer)
{
    struct Case {
        const char* name;
        std::function<void(IncomingFileWindow&)> act;
        std::optional<bool> answer;
    };
    const std::vector<Case> cases = {
        {"choose a save location", [](auto& f) { ASSERT_TRUE(f.scene->click("incoming-file-accept")); }, true},
        {"reject", [](auto& f) { ASSERT_TRUE(f.scene->click("incoming-file-reject")); }, false},
        {"escape", [](auto& f) { QTest::keyClick(f.scene->window(), Qt::Key_Escape); }, std::nullopt},
        {"a click outside", [](auto& f) { QTest::mouseClick(f.scene->window(), Qt::LeftButton, {}, QPoint(5, 5)); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        openDialog("rapor.pdf", 10);
        c.act(*this);
        ASSERT_TRUE(QuickScene::waitFor([&] { return !dialogOpen(); }));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], c.answer);
        TearDown();
    }
}

TEST_F(IncomingFileWindow, TakenAwayByTheWorkspaceItClosesWithoutAnAnswer)
{
    openDialog("rapor.pdf", 10);
    model->withdraw();
    ASSERT_TRUE(QuickScene::waitFor([&] { return !dialogOpen(); }));
    EXPECT_TRUE(answers.empty());
    model->finish(true);
    EXPECT_TRUE(answers.empty()) << "nothing answers after the workspace took the question away";
}

// The page as the workspace has it: one dialog bound to the question the port puts on the page.
const QByteArray kPageScene = R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

ApplicationWindow {
    id: window
    width: 640
    height: 420
    visible: true
    required property var controller
    property var question: null
    AppLanguageScope {
        anchors.fill: parent
        controller: window.controller
        Item {
            anchors.fill: parent
            IncomingFileDialog {
                objectName: "dialog"
                model: window.question
                onModelChanged: {
                    if (model)
                        open()
                    else if (visible)
                        close()
                }
            }
        }
    }
}
)QML";

// Two phones' offers through the page's port: the second waits behind the first and is shown once
// the first was answered, dismissed or taken away, and each question gets its own answer.
TEST_F(IncomingFileWindow, TwoOffersAreAskedOneAfterTheOtherEachWithItsOwnAnswer)
{
    struct Case {
        const char* name;
        std::function<void(IncomingFileWindow&, ui::QmlIncomingFileDialog&, std::uint64_t)> endFirst;
        std::optional<std::optional<bool>> firstAnswer; // nothing: no answer at all (taken away)
    };
    const std::vector<Case> cases = {
        {"chosen", [](auto& f, auto&, auto) { ASSERT_TRUE(f.scene->click("incoming-file-accept")); }, std::optional<bool>(true)},
        {"rejected", [](auto& f, auto&, auto) { ASSERT_TRUE(f.scene->click("incoming-file-reject")); }, std::optional<bool>(false)},
        {"escape", [](auto& f, auto&, auto) { QTest::keyClick(f.scene->window(), Qt::Key_Escape); },
         std::optional<bool>()},
        {"taken away by its flow", [](auto&, auto& port, auto id) { port.close(id); }, std::nullopt},
    };
    controller.finishLoading();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scene = std::make_unique<QuickScene>(kPageScene,
                                             QVariantMap{{"controller", QVariant::fromValue<QObject*>(&controller)}});
        ASSERT_TRUE(scene->errors().isEmpty()) << scene->errors().toStdString();
        scene->window()->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(scene->window()));
        QObject owner;
        QObject* root = scene->root();
        ui::QmlIncomingFileDialog port(
            [root](ui::IncomingFileDialogModel* m) { root->setProperty("question", QVariant::fromValue<QObject*>(m)); },
            &owner);
        std::vector<std::optional<bool>> first;
        std::vector<std::optional<bool>> second;
        const auto firstId = port.show(workspace::IncomingFileQuestion{"a.pdf", 1},
                                       [&](std::optional<bool> a) { first.push_back(a); });
        const auto secondId = port.show(workspace::IncomingFileQuestion{"b.pdf", 2},
                                        [&](std::optional<bool> a) { second.push_back(a); });
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown("incoming-file-accept"); }));
        EXPECT_EQ(scene->property("incoming-file-name", "text").toString(), QStringLiteral("a.pdf"));
        EXPECT_EQ(port.waiting(), 1u);

        c.endFirst(*this, port, firstId);
        ASSERT_TRUE(QuickScene::waitFor([&] {
            return scene->property("incoming-file-name", "text").toString() == QStringLiteral("b.pdf")
                && scene->shown("incoming-file-accept") && dialogOpen();
        })) << "the second question is shown next";
        QuickScene::waitFor([] { return false; }, 300);
        EXPECT_TRUE(second.empty()) << "nothing answered the second question for the user";
        ASSERT_TRUE(scene->click("incoming-file-accept"));
        ASSERT_TRUE(QuickScene::waitFor([&] { return !second.empty(); }));
        EXPECT_EQ(second, std::vector<std::optional<bool>>{true});
        if (c.firstAnswer) {
            EXPECT_EQ(first, std::vector<std::optional<bool>>{*c.firstAnswer});
        } else {
            EXPECT_TRUE(first.empty());
        }
        port.close(firstId);
        port.close(secondId);
        ASSERT_TRUE(QuickScene::waitFor([&] { return !dialogOpen(); }));
        EXPECT_EQ(port.current(), nullptr);
        scene.reset();
    }
}

TEST_F(IncomingFileWindow, TheFolderDialogConfirmsWithItsOwnTextAndACancelChoosesNothing)
{
    openDialog("rapor.pdf", 10);
    ui::TransferFileChooser chooser(scene->engine(), *scene->window());
    std::optional<std::optional<QString>> folder;
    auto asking = [&]() -> QCoro::Task<void> {
        auto chooseFolderTask = chooser.chooseFolder(QStringLiteral("Bu klasöre kaydet"));
        folder = co_await std::move(chooseFolderTask);
    };
    auto running = asking();
    QObject* dialog = nullptr;
    ASSERT_TRUE(QuickScene::waitFor([&] {
        dialog = scene->window()->findChild<QObject*>(QStringLiteral("transfer-folder-dialog"));
        return dialog != nullptr;
    }));
    EXPECT_EQ(dialog->property("acceptLabel").toString(), QStringLiteral("Bu klasöre kaydet"));
    QMetaObject::invokeMethod(dialog, "reject");
    ASSERT_TRUE(QuickScene::waitFor([&] { return folder.has_value(); }));
    EXPECT_FALSE(*folder);
}

// The folder dialog opens in the user's downloads folder (the home folder when there is none),
// never in the program's working folder.
TEST_F(IncomingFileWindow, TheFolderDialogOpensInTheDownloadsFolder)
{
    openDialog("rapor.pdf", 10);
    ui::TransferFileChooser chooser(scene->engine(), *scene->window());
    std::optional<std::optional<QString>> folder;
    auto asking = [&]() -> QCoro::Task<void> { folder = co_await chooser.chooseFolder(QStringLiteral("Bu klasöre kaydet")); };
    auto running = asking();
    QObject* dialog = nullptr;
    ASSERT_TRUE(QuickScene::waitFor([&] {
        dialog = scene->window()->findChild<QObject*>(QStringLiteral("transfer-folder-dialog"));
        return dialog != nullptr;
    }));
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    const QUrl expected = QUrl::fromLocalFile(QFileInfo(downloads).isDir() ? downloads : QDir::homePath());
    EXPECT_EQ(ui::TransferFileChooser::startFolder(), expected);
    EXPECT_EQ(dialog->property("currentFolder").toUrl(), expected)
        << "opened in " << dialog->property("currentFolder").toUrl().toString().toStdString();
    QMetaObject::invokeMethod(dialog, "reject");
    ASSERT_TRUE(QuickScene::waitFor([&] { return folder.has_value(); }));
}

// The folder dialog chooses the folder it shows, as its confirm text says: opened on the downloads
// folder, one press saves there; a click on a folder inside opens that one, and the up button goes
// back. The start folder comes from the user's folders file, as on a desktop.
TEST_F(IncomingFileWindow, TheFolderDialogChoosesTheFolderItShowsInOneStep)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString downloads = home.filePath(QStringLiteral("İndirilenler"));
    const QString documents = downloads + QStringLiteral("/Belgeler");
    ASSERT_TRUE(QDir().mkpath(documents));
    ASSERT_TRUE(QDir().mkpath(downloads + QStringLiteral("/Arşiv")));
    ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral("config"))));
    {
        QFile dirs(home.filePath(QStringLiteral("config/user-dirs.dirs")));
        ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
        dirs.write("XDG_DOWNLOAD_DIR=\"" + downloads.toUtf8() + "\"\n");
    }
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    struct RestoreConfig {
        QByteArray value;
        ~RestoreConfig()
        {
            if (value.isEmpty())
                qunsetenv("XDG_CONFIG_HOME");
            else
                qputenv("XDG_CONFIG_HOME", value);
        }
    } restoreConfig{oldConfig};
    ASSERT_EQ(ui::TransferFileChooser::startFolder(), QUrl::fromLocalFile(downloads));

    struct Case {
        const char* name;
        std::vector<const char*> clicks; // entries and buttons, in order, before the confirm
        QString chosen;
    };
    const std::vector<Case> cases = {
        {"the folder it opens on", {}, downloads},
        {"a folder opened inside it (which has no folders of its own)", {"transfer-folder-entry-Belgeler"}, documents},
        {"back up from a folder inside", {"transfer-folder-entry-Belgeler", "transfer-folder-up"}, downloads},
        {"up from the folder it opens on", {"transfer-folder-up"}, home.path()},
    };
    openDialog("rapor.pdf", 10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui::TransferFileChooser chooser(scene->engine(), *scene->window());
        std::optional<std::optional<QString>> folder;
        auto asking = [&]() -> QCoro::Task<void> { folder = co_await chooser.chooseFolder(QStringLiteral("Bu klasöre kaydet")); };
        auto running = asking();
        // The confirm button, found by its text as a person finds it.
        QQuickItem* confirm = nullptr;
        auto findConfirm = [&] {
            confirm = nullptr;
            QQuickItem* top = scene->window()->contentItem();
            while (top->parentItem())
                top = top->parentItem(); // the scene's root: the overlay with the popups is under it
            std::vector<QQuickItem*> items{top};
            while (!items.empty()) {
                QQuickItem* b = items.back();
                items.pop_back();
                if (!b->isVisible())
                    continue;
                if (b->inherits("QQuickAbstractButton") && b->property("text").toString() == QStringLiteral("Bu klasöre kaydet"))
                    confirm = b;
                const auto children = b->childItems();
                items.insert(items.end(), children.begin(), children.end());
            }
            return confirm != nullptr;
        };
        const auto folderDialog = [&] {
            return scene->window()->findChild<QObject*>(QStringLiteral("transfer-folder-dialog"));
        };
        const auto shownFolder = [&] {
            return folderDialog() ? folderDialog()->property("shownPath").toString() : QString();
        };
        ASSERT_TRUE(QuickScene::waitFor(findConfirm));
        // The opening transition.
        ASSERT_TRUE(QuickScene::waitFor([&] { return folderDialog() && folderDialog()->property("opened").toBool(); }));
        for (const char* name : c.clicks) {
            const QString before = shownFolder();
            ASSERT_TRUE(scene->click(QString::fromLatin1(name))) << name;
            // Each click opens another folder.
            ASSERT_TRUE(QuickScene::waitFor([&] { return shownFolder() != before; }))
                << name << " did not leave " << before.toStdString();
        }
        ASSERT_TRUE(findConfirm());
        EXPECT_TRUE(confirm->isEnabled()) << "the confirm button is greyed out";
        const QPointF centre = confirm->mapToScene(QPointF(confirm->width() / 2, confirm->height() / 2));
        QTest::mouseClick(scene->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        ASSERT_TRUE(QuickScene::waitFor([&] { return folder.has_value(); }));
        ASSERT_TRUE(*folder) << "nothing was chosen";
        EXPECT_EQ(**folder, QDir::toNativeSeparators(c.chosen));
        // The dialog goes once it has answered.
        ASSERT_TRUE(QuickScene::waitFor([&] { return folderDialog() == nullptr; }));
    }
}

} // namespace
} // namespace quenlo
