// The real program under a private X server: its window "Quenlo" at 10,10 with 1280 × 720 logical
// pixels (scaled with the screen's factor), and closing it ends the process with 0 once the safe
// exit has run (a bare X server has no tray, so close-to-tray cannot hold the window).
#include "support/x_window_walk.h"
#include "support/xvfb.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <X11/Xlib.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace quenlo::host {
namespace {

QString windowProgramPath()
{
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../host/quenlo"));
    return QFile::exists(path) ? QFileInfo(path).canonicalFilePath() : QString();
}

bool windowWaitFor(const std::function<bool()>& done, int millis)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < millis) {
        if (done())
            return true;
        QThread::msleep(50);
    }
    return done();
}

struct Case {
    const char* scale;
    int x;
    int y;
    int width;
    int height;
};

TEST(HostWindow, OpensAtItsPlaceAndClosesThroughTheSafeExit)
{
    const QString program = windowProgramPath();
    if (program.isEmpty())
        GTEST_SKIP() << "the quenlo program is not built";
    std::string error;
    auto server = test::XvfbServer::start(&error, "2200x1300x24");
    if (!server)
        GTEST_SKIP() << "no X server: " << error;
    for (const Case& c : {Case{"1", 10, 10, 1280, 720}, Case{"1.5", 15, 15, 1920, 1080}}) {
        SCOPED_TRACE(c.scale);
        QTemporaryDir home;
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(server->display()));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(c.scale));
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("QUENLO_SECURE_STORE_KEY"), QStringLiteral("file"));
        // The program's own leak report is not this test's subject.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, {});
        ASSERT_TRUE(process.waitForStarted(10000));

        Display* display = XOpenDisplay(server->display().c_str());
        ASSERT_NE(display, nullptr);
        std::optional<test::XWindowBox> window;
        const auto found = [&] { return (window = test::xTopLevelTitled(display, "Quenlo", 200)).has_value(); };
        ASSERT_TRUE(windowWaitFor(found, 30000)) << "the window never appeared";
        EXPECT_EQ(window->x, c.x);
        EXPECT_EQ(window->y, c.y);
        EXPECT_EQ(window->width, c.width);
        EXPECT_EQ(window->height, c.height);

        // The window manager's close: WM_DELETE_WINDOW.
        XEvent close{};
        close.xclient.type = ClientMessage;
        close.xclient.window = window->window;
        close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        close.xclient.format = 32;
        close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        close.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window->window, False, NoEventMask, &close);
        XFlush(display);
        XCloseDisplay(display);

        ASSERT_TRUE(process.waitForFinished(30000)) << "closing the window did not end the program";
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
    }
}

// A window listed on the root may be destroyed before the walk reads its title: that window is
// simply not there, the walk goes on to the next, and the test process lives (Xlib's default
// handler would end it on the BadWindow). Other X errors still reach the handler in place.
TEST(XWindowWalk, AWindowGoneBetweenListingAndReadingIsNotThere)
{
    std::string error;
    auto server = test::XvfbServer::start(&error);
    if (!server)
        GTEST_SKIP() << "no X server: " << error;
    Display* owner = XOpenDisplay(server->display().c_str());
    Display* walker = XOpenDisplay(server->display().c_str());
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(walker, nullptr);
    const auto titled = [&](int x) {
        const Window w = XCreateSimpleWindow(owner, DefaultRootWindow(owner), x, 10, 300, 200, 0, 0, 0);
        XStoreName(owner, w, "Quenlo");
        XMapWindow(owner, w);
        return w;
    };
    const Window gone = titled(10);
    const Window kept = titled(400);
    XSync(owner, False);
    const std::vector<unsigned long> listed = test::xChildWindows(walker, DefaultRootWindow(walker));
    ASSERT_EQ(listed.size(), 2u);
    ASSERT_EQ(listed.front(), gone);
    XDestroyWindow(owner, gone);
    XSync(owner, False);

    // The handler in place before the walks: Xlib's default would end the process, this one counts.
    static int windowErrors = 0;
    static int otherErrors = 0;
    const XErrorHandler mine = [](Display*, XErrorEvent* e) {
        (e->error_code == BadWindow ? windowErrors : otherErrors) += 1;
        return 0;
    };
    XSetErrorHandler(mine);
    {
        const test::VanishedWindowsIgnored outer;
        EXPECT_FALSE(test::xViewableWindow(walker, gone).has_value());
        const auto found = test::xViewableTitled(walker, listed, "Quenlo", 200);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->window, kept);
        EXPECT_EQ(found->x, 400);
        EXPECT_TRUE(test::xChildWindows(walker, gone).empty());
        EXPECT_EQ(windowErrors, 0) << "the window that is gone was an error";
        XGetAtomName(walker, 0x7fffff);
        EXPECT_EQ(otherErrors, 1) << "an error about something else was swallowed";
    }
    EXPECT_EQ(XSetErrorHandler(nullptr), mine) << "the handler before the walks is not back";
    XCloseDisplay(walker);
    XCloseDisplay(owner);
}

} // namespace
} // namespace quenlo::host
