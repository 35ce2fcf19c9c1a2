// The real program under a private X server: its window "Quenlo" at 10,10 with 1280 × 720 logical
// pixels (scaled with the screen's factor), and closing it ends the process with 0 once the safe
// exit has run (a bare X server has no tray, so close-to-tray cannot hold the window).
#include "support/xvfb.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <gtest/gtest.h>

#include <functional>

namespace quenlo::host {
namespace {

QString windowProgramPath()
{
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../host/quenlo"));
    return QFile::exists(path) ? QFileInfo(path).canonicalFilePath() : QString();
}

struct Geometry {
    Window window = 0;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
};

// The top-level window titled "Quenlo" that is mapped, with its position on the root.
std::optional<Geometry> findMainWindow(Display* display)
{
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return std::nullopt;
    std::optional<Geometry> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        XWindowAttributes attributes{};
        if (XFetchName(display, children[i], &name) && name && std::string(name) == "Quenlo"
            && XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable
            && attributes.width > 1) {
            Window child = 0;
            Geometry g;
            g.window = children[i];
            XTranslateCoordinates(display, children[i], root, 0, 0, &g.x, &g.y, &child);
            g.width = static_cast<unsigned>(attributes.width);
            g.height = static_cast<unsigned>(attributes.height);
            found = g;
        }
        if (name)
            XFree(name);
    }
    if (children)
        XFree(children);
    return found;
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
    unsigned width;
    unsigned height;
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
        std::optional<Geometry> window;
        ASSERT_TRUE(windowWaitFor([&] { return (window = findMainWindow(display)).has_value(); }, 30000))
            << "the window never appeared";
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

} // namespace
} // namespace quenlo::host
