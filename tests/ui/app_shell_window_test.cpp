// The application's root view in a real window: the scopes every screen finds, the theme's
// colours and its font, and the input guard of the safe exit (clicks and keys are swallowed while
// a clean-up waits, and work again after a failing one).
#include "core/errors.h"
#include "core/shared_result.h"
#include "core/storage/storage_keys.h"
#include "desktop/desktop_exit_controller.h"
#include "desktop/desktop_tray_controller.h"
#include "desktop/startup_manager.h"
#include "fakes/fake_encrypted_store.h"
#include "support/counted_tray_backend.h"
#include "support/run_task.h"
#include "support/ui/contrast.h"
#include "support/ui/quick_scene.h"
#include "ui/shell/app_root.h"
#include "ui/shell/desktop_scopes.h"
#include "ui/ui_setup.h"

#include <QFile>
#include <QFontInfo>
#include <QFontMetrics>
#include <QQmlContext>
#include <QQmlExpression>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace quenlo::ui {
namespace {

using test::contrastRatio;
using test::QuickScene;
using test::relativeLuminance;

QVariant evaluate(QObject* item, const QString& expression)
{
    QQmlExpression e(qmlContext(item), item, expression);
    return e.evaluate();
}

void typeText(QWindow* window, const char* text)
{
    for (const char* c = text; *c; ++c)
        QTest::keyClick(window, *c);
}

QByteArray quenloAppQml()
{
    QFile file(QStringLiteral(":/Quenlo/Ui/QuenloApp.qml"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

struct ShellFixture : ::testing::Test {
    const std::string prefix = accountScopeString("web-api-key");
    test::FakeEncryptedStore store;
    SecureSessionVault vault{store};
    desktop::StartupManager startup;
    core::BinaryMessenger messenger; // no host behind it: the tray reports itself unavailable
    test::CountedTrayBackend backend{messenger};
    std::unique_ptr<AppRoot> root;
    std::unique_ptr<QuickScene> scene;
    QQuickItem* inner = nullptr; // inside every scope of the window

    // The started app root in its window.
    void openShell()
    {
        root = std::make_unique<AppRoot>(vault, prefix, startup, backend);
        root->start();
        ASSERT_TRUE(test::pumpUntil([&] { return !root->loading(); }));
        scene = std::make_unique<QuickScene>(quenloAppQml(), QVariantMap{{"appRoot", QVariant::fromValue(root.get())}});
        ASSERT_TRUE(scene->errors().isEmpty()) << scene->errors().toStdString();
        inner = scene->item("desktop-preferences-scope");
        ASSERT_NE(inner, nullptr);
    }

    void TearDown() override
    {
        scene.reset();
        if (root)
            root->close();
        // Every tray call answered (the disable that closing sent included): none is left waiting.
        EXPECT_TRUE(test::pumpUntil([&] { return backend.open() == 0; })) << "a tray call was never answered";
    }
};

TEST_F(ShellFixture, EveryScopeIsFoundFromInsideAndTheThemeIsApplied)
{
    ASSERT_NO_FATAL_FAILURE(openShell());

    ASSERT_TRUE(QuickScene::waitFor([&] { return evaluate(inner, "DesktopTrayScope.controller").value<QObject*>() != nullptr; }));
    EXPECT_EQ(evaluate(inner, "DesktopExitScope.controller").value<QObject*>(), root->exitModel());
    EXPECT_EQ(evaluate(inner, "DesktopTrayScope.controller").value<QObject*>(), &root->tray());
    EXPECT_EQ(evaluate(inner, "DesktopPreferencesScope.startup").value<QObject*>(), root->startupModel());
    EXPECT_EQ(desktopExitControllerOf(inner), &root->exitController());
    EXPECT_EQ(desktopTrayControllerOf(inner), &root->tray());
    EXPECT_EQ(startupManagerOf(inner), &startup);
    // Outside the tray and preferences scopes (the notices' layer) they are not found.
    QObject* messengerItem = scene->find("messenger");
    ASSERT_NE(messengerItem, nullptr);
    EXPECT_EQ(desktopTrayControllerOf(messengerItem), nullptr);
    EXPECT_EQ(startupManagerOf(messengerItem), nullptr);
    EXPECT_EQ(evaluate(messengerItem, "DesktopExitScope.controller").value<QObject*>(), nullptr);

    // Nothing stored: dark, navy window; a theme change turns it white (animated).
    QQuickWindow* window = scene->window();
    EXPECT_EQ(window->color(), QColor("#0B1733"));
    test::runTask(root->changeTheme(ThemeMode::light));
    EXPECT_TRUE(QuickScene::waitFor([&] { return window->color() == QColor("#FFFFFF"); }, 3000))
        << window->color().name().toStdString();
    const QImage shot = window->grabWindow();
    EXPECT_EQ(shot.pixelColor(window->width() - 5, window->height() / 2), QColor("#FFFFFF"));

    // Every text in the one built-in family, a real font with the Turkish letters.
    const QFont windowFont = scene->root()->property("font").value<QFont>();
    for (const QFont& font : {windowFont, QGuiApplication::font()}) {
        EXPECT_EQ(QFontInfo(font).family(), QString::fromLatin1(kTextFontFamily)) << "fell back to another font";
        const QFontMetrics metrics(font);
        for (const QChar c : QStringLiteral("çÇğĞıİöÖşŞüÜ"))
            EXPECT_TRUE(metrics.inFont(c)) << QString(c).toStdString();
    }
}

// Buttons and tabs anywhere in the window show their texts as written: the style's upper-casing
// would turn "Profili kaydet" into "PROFILI KAYDET", losing the dotted İ.
TEST_F(ShellFixture, ButtonsAndTabsShowTheirTextsAsWritten)
{
    ASSERT_NO_FATAL_FAILURE(openShell());
    for (const char* type : {"Button", "TabButton", "ToolButton", "RoundButton", "DelayButton"}) {
        const QString qml = QStringLiteral("Qt.createQmlObject('import QtQuick.Controls; %1 { text: \"Profili kaydet\" }', this)")
                                .arg(QString::fromLatin1(type));
        auto* button = evaluate(inner, qml).value<QObject*>();
        ASSERT_NE(button, nullptr) << type;
        EXPECT_EQ(button->property("font").value<QFont>().capitalization(), QFont::MixedCase) << type;
    }
}

// Filled buttons stay readable in both themes: the style draws their text white, which on the
// dark theme's pale blue accent is about 1.9:1. Each kind of filled button the screens use, with
// the colour its text is drawn in, against its fill; 4.5:1 is the usual floor for normal text.
TEST_F(ShellFixture, FilledButtonsKeepTheirTextReadableInBothThemes)
{
    ASSERT_NO_FATAL_FAILURE(openShell());

    struct Kind {
        const char* qml;
        const char* textColour;
    };
    const Kind kinds[] = {
        {"FilledButton { text: \\'Kaydet\\' }", "contentItem.color"},
        {"WorkspaceButton { highlighted: true; label: \\'Kontrol izni ver\\' }", "shownColor"},
        {"IconTextButton { highlighted: true; label: \\'Bağla\\' }", "foreground"},
    };
    // Made once: a theme change reaches buttons already shown.
    std::vector<QObject*> buttons;
    for (const Kind& kind : kinds) {
        const QString create = QStringLiteral("Qt.createQmlObject('import QtQuick.Controls; import QtQuick.Controls.Material; "
                                              "import Quenlo.Ui; %1', this)")
                                   .arg(QString::fromUtf8(kind.qml));
        buttons.push_back(evaluate(inner, create).value<QObject*>());
        ASSERT_NE(buttons.back(), nullptr) << kind.qml;
        auto* item = qobject_cast<QQuickItem*>(buttons.back());
        item->setPosition(QPointF(40, 40 + 60.0 * static_cast<double>(buttons.size())));
        item->setWidth(260);
        item->setZ(1000);
    }
    for (const bool dark : {true, false, true}) {
        test::runTask(root->changeTheme(dark ? ThemeMode::dark : ThemeMode::light));
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene->window()->color() == QColor(dark ? "#0B1733" : "#FFFFFF"); }, 3000));
        for (std::size_t i = 0; i < std::size(kinds); ++i) {
            const QColor text = evaluate(buttons[i], QString::fromLatin1(kinds[i].textColour)).value<QColor>();
            const QColor fill = evaluate(buttons[i], QStringLiteral("background.color")).value<QColor>();
            EXPECT_GE(contrastRatio(text, fill), 4.5)
                << (dark ? "dark: " : "light: ") << kinds[i].qml << " text " << text.name().toStdString() << " on "
                << fill.name().toStdString();
        }
        // And as drawn: inside each button, the pixel furthest from the fill (a glyph's core).
        test::pumpFor(std::chrono::milliseconds(300)); // the colour change animates
        const QImage shot = scene->window()->grabWindow();
        for (std::size_t i = 0; i < std::size(kinds); ++i) {
            auto* item = qobject_cast<QQuickItem*>(buttons[i]);
            QColor fill; // the commonest colour
            const double best =
                test::strongestAgainstCommonest(shot, test::scenePixels(shot, test::sceneBox(*item).adjusted(8, 12, -8, -12)), &fill);
            EXPECT_GE(best, 4.5) << (dark ? "dark, drawn: " : "light, drawn: ") << kinds[i].qml << " on "
                                 << fill.name().toStdString();
        }
    }
}

// A dialog reads as a dialog in both themes: the page behind it is dimmed darker (never washed
// lighter, as Material's own dim does on the navy page), and the dialog's edge stands out from the
// dim at 3:1 or more (the usual floor for a component's boundary), measured as drawn.
TEST_F(ShellFixture, DialogsStandOutFromTheDimmedPageInBothThemes)
{
    ASSERT_NO_FATAL_FAILURE(openShell());
    auto* dialog = evaluate(inner, QStringLiteral(
        "Qt.createQmlObject('import QtQuick; import QtQuick.Controls; import Quenlo.Ui; "
        "AppDialog { modal: true; width: 320; height: 200; anchors.centerIn: Overlay.overlay; "
        "contentItem: Label { text: \\'Kapat\\' } }', this)")).value<QObject*>();
    ASSERT_NE(dialog, nullptr);
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        test::runTask(root->changeTheme(dark ? ThemeMode::dark : ThemeMode::light));
        const QColor page(dark ? "#0B1733" : "#FFFFFF");
        ASSERT_TRUE(QuickScene::waitFor([&] { return scene->window()->color() == page; }, 3000));
        QMetaObject::invokeMethod(dialog, "open");
        // The dialog fades in (longer on a loaded machine); then the dim's own fade ends.
        ASSERT_TRUE(QuickScene::waitFor([&] { return dialog->property("opened").toBool(); }, 5000));
        test::pumpFor(std::chrono::milliseconds(300));
        const QImage shot = scene->window()->grabWindow();
        const qreal ratio = shot.devicePixelRatio();
        const QColor dim = shot.pixelColor(int(5 * ratio), int(5 * ratio));
        EXPECT_LT(relativeLuminance(dim), relativeLuminance(page)) << "dim " << dim.name().toStdString();

        auto* frame = dialog->property("background").value<QQuickItem*>();
        ASSERT_NE(frame, nullptr);
        const double best = test::strongestEdgeContrast(shot, *frame, dim);
        EXPECT_GE(best, 3.0) << "the dialog's edge against the dim " << dim.name().toStdString();
        QMetaObject::invokeMethod(dialog, "close");
        ASSERT_TRUE(QuickScene::waitFor([&] { return !dialog->property("visible").toBool(); }, 5000));
    }
}

// The guard in the place the app root gives it, around a button and a text field.
const QByteArray kGuardScene = R"QML(
import QtQuick
import QtQuick.Controls
import Quenlo.Ui

Item {
    id: top
    width: 480
    height: 360
    required property var exitModel
    property int clicks: 0
    DesktopExitScope {
        anchors.fill: parent
        controller: top.exitModel
        ExitInputGuard {
            anchors.fill: parent
            Column {
                Button { objectName: "button"; text: "Tamam"; onClicked: top.clicks++ }
                TextField { objectName: "field"; width: 200 }
                Button {
                    objectName: "opener"
                    text: "Menü"
                    onClicked: menu.open()
                    Menu { id: menu; objectName: "menu"; MenuItem { objectName: "menu-item"; text: "Seç"; onTriggered: top.clicks += 10 } }
                }
            }
        }
    }
}
)QML";

TEST(ExitInputGuard, SwallowsClicksAndKeysWhileACleanupWaitsAndGivesThemBackAfterAFailure)
{
    desktop::DesktopExitController exit;
    DesktopExitModel model(exit);
    exit.setListener([&] { model.exitingMayHaveChanged(); });
    QuickScene scene(kGuardScene, {{"exitModel", QVariant::fromValue(&model)}});
    ASSERT_TRUE(scene.errors().isEmpty()) << scene.errors().toStdString();
    QQuickWindow* window = scene.window();
    auto* field = scene.item("field");
    ASSERT_NE(field, nullptr);

    ASSERT_TRUE(scene.click("button"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.root()->property("clicks").toInt() == 1; }));
    ASSERT_TRUE(scene.click("field"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return field->hasActiveFocus(); }));
    typeText(window, "ab");
    ASSERT_EQ(field->property("text").toString(), QStringLiteral("ab"));

    // A menu is open when the exit begins: its entries must not react either.
    ASSERT_TRUE(scene.click("opener"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("menu-item"); }));
    auto* menuItem = scene.item("menu-item");
    const QPoint menuItemCentre = menuItem->mapToScene(QPointF(menuItem->width() / 2, menuItem->height() / 2)).toPoint();

    SharedResult<void> release;
    exit.registerCleanup([release]() -> QCoro::Task<void> {
        co_await release;
        throw StateError("stop_failed");
    });
    std::optional<bool> answer;
    [](desktop::DesktopExitController& c, std::optional<bool>& out) -> QCoro::Task<void> {
        out = co_await c.request();
    }(exit, answer);
    ASSERT_TRUE(QuickScene::waitFor([&] { return model.exiting(); }));
    EXPECT_TRUE(scene.property("exit-input-absorber", "active").toBool());
    EXPECT_TRUE(scene.item("exit-focus-sink")->hasActiveFocus()) << "the focus is taken away while exiting";

    // While the clean-up waits: clicks on the button, the field and the menu entry, keys, the wheel.
    const QPoint buttonCentre = scene.item("button")->mapToScene(QPointF(20, 10)).toPoint();
    const QPoint fieldPoint = field->mapToScene(QPointF(10, 10)).toPoint();
    QTest::mouseClick(window, Qt::LeftButton, {}, menuItemCentre);
    QTest::mouseClick(window, Qt::LeftButton, {}, buttonCentre);
    QTest::mouseClick(window, Qt::LeftButton, {}, fieldPoint);
    typeText(window, "cd");
    QTest::keyClick(window, Qt::Key_Backspace);
    QTest::keyClick(window, Qt::Key_Tab);
    QTest::keyClick(window, Qt::Key_Escape);
    QWheelEvent wheel(QPointF(buttonCentre), QPointF(window->mapToGlobal(buttonCentre)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window, &wheel);
    test::pumpFor(std::chrono::milliseconds(150));
    EXPECT_EQ(scene.root()->property("clicks").toInt(), 1);
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("ab"));
    EXPECT_TRUE(scene.shown("menu-item")) << "the menu stayed open: Escape and clicks were swallowed";
    EXPECT_GT(scene.property("exit-input-absorber", "absorbed").toInt(), 8);

    // The clean-up fails: the exit is cancelled and input works again, the menu's entry first.
    release.resolve();
    ASSERT_TRUE(QuickScene::waitFor([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    EXPECT_FALSE(model.exiting());
    EXPECT_FALSE(scene.property("exit-input-absorber", "active").toBool());
    QTest::mouseClick(window, Qt::LeftButton, {}, menuItemCentre);
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.root()->property("clicks").toInt() == 11; }));
    ASSERT_TRUE(QuickScene::waitFor([&] { return !scene.shown("menu-item"); }));
    QTest::mouseClick(window, Qt::LeftButton, {}, fieldPoint);
    ASSERT_TRUE(QuickScene::waitFor([&] { return field->hasActiveFocus(); }));
    QTest::keyClick(window, Qt::Key_End);
    typeText(window, "e");
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("abe"));
    QTest::mouseClick(window, Qt::LeftButton, {}, buttonCentre);
    EXPECT_TRUE(QuickScene::waitFor([&] { return scene.root()->property("clicks").toInt() == 12; }));
    exit.close();
}

TEST(ExitInputGuard, TheFocusedFieldGetsItsFocusBackWithoutAClick)
{
    desktop::DesktopExitController exit;
    DesktopExitModel model(exit);
    exit.setListener([&] { model.exitingMayHaveChanged(); });
    QuickScene scene(kGuardScene, {{"exitModel", QVariant::fromValue(&model)}});
    ASSERT_TRUE(scene.errors().isEmpty()) << scene.errors().toStdString();
    auto* field = scene.item("field");
    ASSERT_TRUE(scene.click("field"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return field->hasActiveFocus(); }));

    exit.registerCleanup([]() -> QCoro::Task<void> { throw StateError("stop_failed"); co_return; });
    EXPECT_FALSE(test::runTask(exit.request()));
    EXPECT_TRUE(field->hasActiveFocus());
    typeText(scene.window(), "xy");
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("xy"));

    exit.close();
}

// Scopes follow what they carry and where an item is placed.
const QByteArray kScopeScene = R"QML(
import QtQuick
import QtQuick.Controls
import Quenlo.Ui

Item {
    id: top
    width: 300
    height: 200
    required property var first
    required property var second
    property alias scope: scope
    DesktopExitScope {
        id: scope
        objectName: "scope"
        anchors.fill: parent
        controller: top.first
        Item {
            objectName: "inside"
            property var seen: DesktopExitScope.controller
            property bool exitingSeen: DesktopExitScope.controller ? DesktopExitScope.controller.exiting : false
        }
        Button {
            objectName: "opener"
            Menu { id: menu; MenuItem { objectName: "menu-item"; property var seen: DesktopExitScope.controller } }
            onClicked: menu.open()
        }
    }
    Item { id: outside; objectName: "outside"; property var seen: DesktopExitScope.controller }
}
)QML";

TEST(DesktopScopes, DependantsFollowTheCarriedObjectTheirPlaceAndPopups)
{
    desktop::DesktopExitController a, b;
    DesktopExitModel first(a), second(b);
    QuickScene scene(kScopeScene, {{"first", QVariant::fromValue(&first)}, {"second", QVariant::fromValue(&second)}});
    ASSERT_TRUE(scene.errors().isEmpty()) << scene.errors().toStdString();
    EXPECT_EQ(scene.property("inside", "seen").value<QObject*>(), &first);
    EXPECT_EQ(scene.property("outside", "seen").value<QObject*>(), nullptr);

    ASSERT_TRUE(scene.click("opener"));
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown("menu-item"); }));
    EXPECT_EQ(scene.property("menu-item", "seen").value<QObject*>(), &first) << "a menu sees its owner's scope";

    scene.item("scope")->setProperty("controller", QVariant::fromValue(&second));
    EXPECT_TRUE(QuickScene::waitFor([&] { return scene.property("inside", "seen").value<QObject*>() == &second; }));
    EXPECT_EQ(scene.property("menu-item", "seen").value<QObject*>(), &second);

    // The carried model's own change reaches a binding through the scope.
    b.setListener([&] { second.exitingMayHaveChanged(); });
    SharedResult<void> release;
    b.registerCleanup([release]() -> QCoro::Task<void> { co_await release; });
    auto request = b.request();
    EXPECT_TRUE(QuickScene::waitFor([&] { return scene.property("inside", "exitingSeen").toBool(); }));
    release.resolve();
    EXPECT_TRUE(QuickScene::waitFor([&] { return !scene.property("inside", "exitingSeen").toBool(); }));

    // An item moved out of the scope no longer sees it.
    scene.item("inside")->setParentItem(scene.item("outside"));
    EXPECT_TRUE(QuickScene::waitFor([&] { return scene.property("inside", "seen").value<QObject*>() == nullptr; }));
}

} // namespace
} // namespace quenlo::ui
