// The send-a-file dialog in a real window under Xvfb, driven as a person drives it. Its worst case
// for the UI thread, a path typed (Ctrl+L) into a folder of many entries, is held against the
// phones' input deadline: the phones' lines and heartbeats are served by this thread's loop, so a
// hold of the loop longer than the deadline less a heartbeat period fences a phone that kept
// talking ("suspended", "timeout"). Also: choosing by clicks, a path that names nothing, Escape.
// With QUENLO_SCREENSHOT_DIR set, pictures in Turkish and English, light and dark, go there.
#include "core/protocol/session_guard.h"
#include "core/settings/app_language.h"
#include "core/storage/storage_keys.h"
#include "fakes/fake_encrypted_store.h"
#include "support/ui/quick_scene.h"
#include "ui/files/transfer_file_chooser.h"
#include "ui/shell/app_language_controller.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

namespace quenlo {
namespace {

using test::QuickScene;

// A phone sends a heartbeat at least this often while it holds input (the phone simulator's
// period); its input is fenced once the desktop has read nothing of it for the input deadline.
constexpr std::int64_t kPhoneHeartbeatMicros = 150'000;
// The longest the UI thread may be held without fencing a phone that keeps to its period.
constexpr std::int64_t kLoopHoldBudgetMicros = SessionGuard::kInputDeadlineMicros - kPhoneHeartbeatMicros;
// Entries of the crowded folder: a downloads folder of a long-used computer.
constexpr int kCrowdedEntries = 40'000;

const QByteArray kTransferScene = R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quenlo.Ui

ApplicationWindow {
    id: window
    width: 720
    height: 600
    visible: true
    required property var controller
    property bool dark: false
    Material.theme: dark ? Material.Dark : Material.Light
    AppLanguageScope {
        anchors.fill: parent
        controller: window.controller
    }
}
)QML";

// The longest stretch between two turns of the loop while it runs: a timer asks for a turn every
// few milliseconds and notes, for each stretch, how long it lasted and how much of it the UI thread
// spent working (its own CPU time). The work is what the dialog makes the thread do; the rest of a
// stretch is the thread waiting for a core, which a loaded test machine adds and the program cannot.
class LoopHoldProbe {
public:
    LoopHoldProbe()
    {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const std::int64_t cpu = threadCpuMicros();
            longest_ = std::max<std::int64_t>(longest_, clock_.nsecsElapsed() / 1000);
            longestWork_ = std::max<std::int64_t>(longestWork_, cpu - cpu_);
            cpu_ = cpu;
            clock_.restart();
        });
        clock_.start();
        cpu_ = threadCpuMicros();
        timer_.start();
    }
    // The longest stretch, and the most the thread worked within one stretch.
    std::int64_t longestMicros() const { return longest_; }
    std::int64_t longestWorkMicros() const { return longestWork_; }

private:
    static std::int64_t threadCpuMicros()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::int64_t(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    std::int64_t cpu_ = 0;
    std::int64_t longest_ = 0;
    std::int64_t longestWork_ = 0;
};

struct TransferFileWindow : ::testing::Test {
    test::FakeEncryptedStore store;
    SecureSessionVault vault{store};
    AppLanguageStore languages{vault, accountScopeString("web-api-key")};
    ui::AppLanguageController controller{languages};
    std::unique_ptr<QuickScene> scene;
    QTemporaryDir home;
    QString downloads;
    QByteArray oldConfig;

    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        // The dialog opens in the downloads folder, read from the user's folders file.
        downloads = home.filePath(QStringLiteral("İndirilenler"));
        ASSERT_TRUE(QDir().mkpath(downloads + QStringLiteral("/Belgeler")));
        ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral("config"))));
        QFile dirs(home.filePath(QStringLiteral("config/user-dirs.dirs")));
        ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
        dirs.write("XDG_DOWNLOAD_DIR=\"" + downloads.toUtf8() + "\"\n");
        dirs.close();
        oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
        writeFile(downloads + QStringLiteral("/Belgeler/rapor ödev.pdf"));
        writeFile(downloads + QStringLiteral("/not.txt"));
        controller.finishLoading();
        scene = std::make_unique<QuickScene>(kTransferScene, QVariantMap{{"controller", QVariant::fromValue<QObject*>(&controller)}});
        ASSERT_TRUE(scene->errors().isEmpty()) << scene->errors().toStdString();
        scene->window()->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(scene->window()));
    }
    void TearDown() override
    {
        scene.reset();
        if (oldConfig.isEmpty())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", oldConfig);
    }

    static void writeFile(const QString& path)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write("quenlo");
    }

    // Opens the dialog through the program's chooser; `chosen` is set when it answers.
    QCoro::Task<void> choose(std::optional<std::optional<QString>>& chosen)
    {
        ui::TransferFileChooser chooser(scene->engine(), *scene->window());
        auto asking = chooser.chooseFile();
        chosen = co_await std::move(asking);
    }
    QObject* dialog() const { return scene->window()->findChild<QObject*>(QStringLiteral("transfer-file-dialog")); }
    bool dialogOpen() const { return dialog() && dialog()->property("visible").toBool(); }
    // Its opening transition has ended (Popup.opened).
    bool dialogOpened() const { return dialog() && dialog()->property("opened").toBool(); }

    // The folder the dialog shows, and how many entries its list holds.
    QString shownPath() const { return dialog() ? dialog()->property("shownPath").toString() : QString(); }
    int listCount() const { return scene->property(QStringLiteral("transfer-file-list"), "count").toInt(); }

    // Ctrl+L, the path typed over what the field holds, Enter: as a person types it.
    void typePath(const QString& path)
    {
        QTest::keyClick(scene->window(), Qt::Key_L, Qt::ControlModifier);
        ASSERT_TRUE(QuickScene::waitFor([&] {
            QQuickItem* field = scene->item(QStringLiteral("transfer-file-path-field"));
            return field && field->hasActiveFocus();
        })) << "Ctrl+L did not open the path field";
        QTest::keyClick(scene->window(), Qt::Key_A, Qt::ControlModifier);
        // Letter by letter, Turkish letters included, as a keyboard gives them.
        for (const QChar letter : path)
            QTest::sendKeyEvent(QTest::Click, scene->window(), Qt::Key_unknown, QString(letter), Qt::NoModifier);
        QTest::keyClick(scene->window(), Qt::Key_Return);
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

// The reported fault: a path typed into the dialog (Ctrl+L) in a crowded folder held the UI thread
// for 0.55 s and a phone that kept sending heartbeats was suspended for a timeout. Typed here as a
// person types it: the crowded folder's path, then a file's path; from then to the dialog's answer
// the UI thread never works longer without a turn of its loop than the deadline less a heartbeat
// period. (Qt's own file dialog, which this replaced, worked 150 to 420 ms there on 20,000 entries
// in an optimised build, listing and sorting the folder on this thread; this one about 7 ms.)
TEST_F(TransferFileWindow, TypingAPathIntoACrowdedFolderKeepsTheLoopWithinThePhonesDeadline)
{
    const QString crowded = home.filePath(QStringLiteral("Kalabalık"));
    ASSERT_TRUE(QDir().mkpath(crowded));
    for (int i = 0; i < kCrowdedEntries; ++i)
        writeFile(crowded + QStringLiteral("/kayit-%1.dat").arg(i, 5, 10, QLatin1Char('0')));
    const QString wanted = crowded + QStringLiteral("/kayit-12345.dat");

    std::optional<std::optional<QString>> chosen;
    auto running = choose(chosen);
    // The opening transition and the first listing (the downloads folder's two entries).
    ASSERT_TRUE(QuickScene::waitFor([&] { return dialogOpened() && listCount() == 2; }, 20000));
    LoopHoldProbe probe;
    ASSERT_NO_FATAL_FAILURE(typePath(crowded));
    // The crowded folder is listed, every entry of it, while the probe watches.
    ASSERT_TRUE(QuickScene::waitFor([&] { return shownPath() == crowded && listCount() == kCrowdedEntries; }, 60000))
        << shownPath().toStdString() << ": " << listCount() << " entries listed";
    ASSERT_NO_FATAL_FAILURE(typePath(wanted));
    // A typed path that names a file chooses it.
    ASSERT_TRUE(QuickScene::waitFor([&] { return chosen.has_value(); }, 20000));
    ASSERT_TRUE(*chosen) << "nothing was chosen";
    EXPECT_EQ(QDir::fromNativeSeparators(**chosen), wanted);
    ASSERT_TRUE(QuickScene::waitFor([&] { return !dialogOpen(); }, 20000)); // the closing transition
    EXPECT_LT(probe.longestWorkMicros(), kLoopHoldBudgetMicros)
        << "the UI thread worked " << probe.longestWorkMicros() / 1000 << " ms without a turn of its loop (the longest "
        << "stretch, waits for a core included, was " << probe.longestMicros() / 1000 << " ms)";
}

// Chosen by clicks: a folder opens, a file is chosen and the confirm button sends it; a typed path
// that names nothing says so and chooses nothing; Escape answers nothing. Pictures of the dialog in
// both languages and themes.
TEST_F(TransferFileWindow, ChoosesByClicksSaysWhenATypedPathNamesNothingAndEscapeCancels)
{
    struct Look {
        bool english;
        bool dark;
        const char* name;
    };
    const Look looks[] = {{false, false, "tr-light"}, {true, false, "en-light"}, {false, true, "tr-dark"},
                          {true, true, "en-dark"}};
    for (const auto& look : looks) {
        SCOPED_TRACE(look.name);
        auto change = controller.changeLanguage(look.english ? AppLanguage::english : AppLanguage::turkish);
        ASSERT_TRUE(QuickScene::waitFor([&] { return controller.isEnglish() == look.english; }));
        scene->root()->setProperty("dark", look.dark);

        std::optional<std::optional<QString>> chosen;
        auto running = choose(chosen);
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown(QStringLiteral("transfer-file-entry-Belgeler")); }));
        EXPECT_FALSE(scene->property(QStringLiteral("transfer-file-accept"), "enabled").toBool())
            << "nothing chosen yet";
        picture(QStringLiteral("transfer-file-%1").arg(QLatin1String(look.name)));

        typePath(QStringLiteral("yok/böyle-bir-şey.txt"));
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown(QStringLiteral("transfer-file-missing")); }));
        EXPECT_TRUE(dialogOpen());
        picture(QStringLiteral("transfer-file-missing-%1").arg(QLatin1String(look.name)));
        QTest::keyClick(scene->window(), Qt::Key_Escape); // leaves the path field, not the dialog
        QuickScene::waitFor([] { return false; }, 200);
        EXPECT_TRUE(dialogOpen());

        ASSERT_TRUE(scene->click(QStringLiteral("transfer-file-entry-Belgeler")));
        ASSERT_TRUE(scene->click(QStringLiteral("transfer-file-entry-rapor ödev.pdf")));
        ASSERT_TRUE(QuickScene::waitFor(
            [&] { return scene->property(QStringLiteral("transfer-file-accept"), "enabled").toBool(); }));
        picture(QStringLiteral("transfer-file-chosen-%1").arg(QLatin1String(look.name)));
        ASSERT_TRUE(scene->click(QStringLiteral("transfer-file-accept")));
        ASSERT_TRUE(QuickScene::waitFor([&] { return chosen.has_value(); }));
        ASSERT_TRUE(*chosen);
        EXPECT_EQ(QDir::fromNativeSeparators(**chosen), downloads + QStringLiteral("/Belgeler/rapor ödev.pdf"));
        ASSERT_TRUE(QuickScene::waitFor([&] { return !dialogOpen(); })); // the closing transition

        std::optional<std::optional<QString>> cancelled;
        auto again = choose(cancelled);
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene->shown(QStringLiteral("transfer-file-entry-not.txt")); }));
        ASSERT_TRUE(QuickScene::waitFor([&] { return dialogOpened(); })); // the opening transition
        QTest::keyClick(scene->window(), Qt::Key_Escape);
        ASSERT_TRUE(QuickScene::waitFor([&] { return cancelled.has_value(); }));
        EXPECT_FALSE(*cancelled);
        ASSERT_TRUE(QuickScene::waitFor([&] { return !dialogOpen(); })); // the closing transition
    }
}

} // namespace
} // namespace quenlo
