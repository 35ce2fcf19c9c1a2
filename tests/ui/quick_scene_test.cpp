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

} // namespace
} // namespace quenlo::test
