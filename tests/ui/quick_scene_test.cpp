// The window tests' click: it lands only where a person's click would, on an item that has come to
// rest on a page that takes input.
#include "support/ui/quick_scene.h"

#include <QTest>

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

// A page pushed with a transition that does not move it: what two looks at a page sliding in see
// on a loaded machine, where no frame (and so no step of the slide) comes between them.
const QByteArray kStackScene = R"QML(
import QtQuick
import QtQuick.Controls

ApplicationWindow {
    width: 480
    height: 360
    visible: true
    property int clicks: 0
    function pushPage() { stack.push(page) }
    function popPage() { stack.pop(StackView.Immediate) }
    StackView {
        id: stack
        objectName: "stack"
        anchors.fill: parent
        initialItem: Item {}
        pushEnter: Transition { PauseAnimation { duration: 1500 } }
        pushExit: Transition { PauseAnimation { duration: 1500 } }
    }
    Component {
        id: page
        Item {
            Button {
                objectName: "target"
                anchors.centerIn: parent
                text: "Tamam"
                onClicked: clicks += 1
            }
        }
    }
}
)QML";

TEST(QuickSceneClick, WaitsUntilThePageStackTakesInput)
{
    QuickScene scene(kStackScene);
    ASSERT_TRUE(scene.errors().isEmpty()) << scene.errors().toStdString();
    QObject* stack = scene.find(QStringLiteral("stack"));
    ASSERT_NE(stack, nullptr);
    const auto clicks = [&] { return scene.root()->property("clicks").toInt(); };

    // The stack drops a press while its page moves in: a click then does nothing.
    QMetaObject::invokeMethod(scene.root(), "pushPage");
    ASSERT_TRUE(QuickScene::waitFor([&] { return scene.shown(QStringLiteral("target")); }));
    QQuickItem* target = scene.item(QStringLiteral("target"));
    QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier,
                      target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
    ASSERT_TRUE(stack->property("busy").toBool()) << "the transition ended before the click; nothing shown";
    EXPECT_EQ(clicks(), 0) << "the stack took a click in its transition";

    // The scene's click waits for the page to come to rest, and lands.
    ASSERT_TRUE(QuickScene::waitFor([&] { return !stack->property("busy").toBool(); }, QuickScene::kSettleTimeoutMs));
    QMetaObject::invokeMethod(scene.root(), "popPage");
    ASSERT_EQ(clicks(), 0);
    QMetaObject::invokeMethod(scene.root(), "pushPage");
    ASSERT_TRUE(stack->property("busy").toBool());
    ASSERT_TRUE(scene.click(QStringLiteral("target")));
    EXPECT_FALSE(stack->property("busy").toBool());
    EXPECT_TRUE(QuickScene::waitFor([&] { return clicks() == 1; })) << "the click was dropped";
}

// A modal dialog whose exit transition does not move it, away from a button on the page: while it
// closes, its overlay (the dimmer fading out) still takes every press outside it.
const QByteArray kDialogScene = R"QML(
import QtQuick
import QtQuick.Controls

ApplicationWindow {
    width: 480
    height: 360
    visible: true
    property int clicks: 0
    Button {
        objectName: "target"
        x: 20
        y: 20
        text: "Tamam"
        onClicked: clicks += 1
    }
    Popup {
        objectName: "dialog"
        x: 240
        y: 200
        width: 200
        height: 120
        modal: true
        exit: Transition { PauseAnimation { duration: 1500 } }
    }
}
)QML";

TEST(QuickSceneClick, WaitsUntilAClosingModalDialogLetsThePageGo)
{
    QuickScene scene(kDialogScene);
    ASSERT_TRUE(scene.errors().isEmpty()) << scene.errors().toStdString();
    QObject* dialog = scene.find(QStringLiteral("dialog"));
    ASSERT_NE(dialog, nullptr);
    const auto clicks = [&] { return scene.root()->property("clicks").toInt(); };
    const auto closing = [&] { return dialog->property("visible").toBool() && !dialog->property("opened").toBool(); };
    const auto openThenClose = [&] {
        QMetaObject::invokeMethod(dialog, "open");
        if (!QuickScene::waitFor([&] { return dialog->property("opened").toBool(); }, QuickScene::kSettleTimeoutMs))
            return false;
        QMetaObject::invokeMethod(dialog, "close");
        return closing();
    };

    // The closing dialog's overlay takes the press: a click on the page then does nothing.
    ASSERT_TRUE(openThenClose());
    ASSERT_TRUE(scene.shown(QStringLiteral("target")));
    QQuickItem* target = scene.item(QStringLiteral("target"));
    QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier,
                      target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
    ASSERT_TRUE(closing()) << "the exit transition ended before the click; nothing shown";
    EXPECT_EQ(clicks(), 0) << "the page took a click through a closing modal dialog";

    // The scene's click waits for the dialog to be gone, and lands.
    ASSERT_TRUE(QuickScene::waitFor([&] { return !dialog->property("visible").toBool(); }, QuickScene::kSettleTimeoutMs));
    ASSERT_EQ(clicks(), 0);
    ASSERT_TRUE(openThenClose());
    ASSERT_TRUE(scene.click(QStringLiteral("target")));
    EXPECT_FALSE(dialog->property("visible").toBool());
    EXPECT_TRUE(QuickScene::waitFor([&] { return clicks() == 1; })) << "the click was dropped";
}

} // namespace
} // namespace quenlo::test
