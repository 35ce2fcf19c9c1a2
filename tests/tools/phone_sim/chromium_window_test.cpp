// Where the phone's screen-view window opens: clear of the middle of the screen, where the
// computer's window centres its dialogs (the approval dialog among them), and inside the screen.
#include "chromium_runner.h"

#include <QRect>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace quenlo::phonesim::test {
namespace {

QRect windowRect(const QStringList& arguments)
{
    static const QRegularExpression position(QStringLiteral("^--window-position=(\\d+),(\\d+)$"));
    static const QRegularExpression size(QStringLiteral("^--window-size=(\\d+),(\\d+)$"));
    QRect rect;
    for (const QString& argument : arguments) {
        if (const auto m = position.match(argument); m.hasMatch())
            rect.moveTopLeft({m.captured(1).toInt(), m.captured(2).toInt()});
        if (const auto m = size.match(argument); m.hasMatch())
            rect.setSize({m.captured(1).toInt(), m.captured(2).toInt()});
    }
    return rect;
}

TEST(ChromiumWindow, OpensInTheLowerRightCornerClearOfTheScreensMiddle)
{
    struct Screen {
        int width;
        int height;
    };
    for (const Screen screen : {Screen{1280, 800}, Screen{1920, 1080}, Screen{1024, 768}, Screen{3840, 2160}}) {
        SCOPED_TRACE(std::to_string(screen.width) + "x" + std::to_string(screen.height));
        const QRect window = windowRect(ChromiumRunner::windowArguments(screen.width, screen.height));
        ASSERT_FALSE(window.isEmpty());
        const QRect whole(0, 0, screen.width, screen.height);
        EXPECT_TRUE(whole.contains(window)) << "outside the screen";
        // A dialog of 400 x 240 in the middle of the screen stays uncovered.
        const QRect dialog(screen.width / 2 - 200, screen.height / 2 - 120, 400, 240);
        EXPECT_FALSE(window.intersects(dialog)) << "over the middle of the screen";
        EXPECT_GE(window.width(), ChromiumRunner::kMinWindowWidth);
        EXPECT_GE(window.height(), ChromiumRunner::kMinWindowHeight);
    }
    // A screen too small for both: the window stays on it, from its top left corner at the least.
    const QRect tiny = windowRect(ChromiumRunner::windowArguments(400, 300));
    EXPECT_GE(tiny.left(), 0);
    EXPECT_GE(tiny.top(), 0);
}

} // namespace
} // namespace quenlo::phonesim::test
