// Where the phone's screen-view window opens: clear of the computer's approval dialog where it
// really opens, and inside the screen.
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

// The approval dialog as the program shows it: the window's client area at 10,10, 1280 x 720
// (QuenloApp.qml; openbox keeps it there: xwininfo), the dialog 480 x 422 in its middle (Turkish
// texts with "Bu telefonu hatırla", its tallest everyday form: measured on the screenshot
// WorkspaceWindowTest.DialogsOverThePageFollowItsLanguage writes with QUENLO_SCREENSHOT_DIR and the
// remember offer set). On 1280 x 800 that is 410..890 x 159..581.
const QRect kApprovalDialog(10 + 640 - 240, 10 + 360 - 211, 480, 422);
// Chromium's smallest window: it widens a narrower one keeping its right edge, and makes a lower
// one taller keeping its top (Xvfb 1280 x 800, openbox: 500 x 60 asked, 508 x 147 given).
constexpr int kChromiumMinWidth = 508;
constexpr int kChromiumMinHeight = 147;

QRect asChromiumOpensIt(QRect asked)
{
    if (asked.width() < kChromiumMinWidth)
        asked.setLeft(asked.right() + 1 - kChromiumMinWidth);
    if (asked.height() < kChromiumMinHeight)
        asked.setHeight(kChromiumMinHeight);
    return asked;
}

TEST(ChromiumWindow, OpensInTheLowerRightCornerClearOfTheApprovalDialog)
{
    struct Screen {
        int width;
        int height;
    };
    // Screens that hold the program's window, the README's 1280 x 800 first: before, its window
    // (508 x 200 at 748,568) covered the dialog's lower edge there.
    for (const Screen screen : {Screen{1280, 800}, Screen{1366, 768}, Screen{1920, 1080}, Screen{3840, 2160}}) {
        SCOPED_TRACE(std::to_string(screen.width) + "x" + std::to_string(screen.height));
        const QRect window = asChromiumOpensIt(windowRect(ChromiumRunner::windowArguments(screen.width, screen.height)));
        ASSERT_FALSE(window.isEmpty());
        const QRect whole(0, 0, screen.width, screen.height);
        EXPECT_TRUE(whole.contains(window)) << "outside the screen";
        EXPECT_FALSE(window.intersects(kApprovalDialog))
            << "over the approval dialog: " << window.x() << "," << window.y() << " " << window.width() << "x"
            << window.height();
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
