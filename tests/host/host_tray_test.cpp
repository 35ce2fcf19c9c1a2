// The real program's tray on a real X desktop: under a private Xvfb with Debian's `trayer` (an
// XEmbed tray host) the icon docks, a right click opens the menu with its five entries in the
// stored language, and choosing "exit" ends the program through the safe exit. On a bare X server
// (no tray host) the tray fails safe: close-to-tray cannot hide the window, so closing it exits.
// The pointer and keys are driven with XTest; the menu's entries are read from the program's
// "quenlo.tray" debug log.
#include "core/storage/storage_keys.h"
#include "support/x_window_walk.h"
#include "support/xvfb.h"

#include "quenlo/platform/sealed_file_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace quenlo::host {
namespace {

constexpr const char* kWebApiKey = "tray-test-key";

QString programPath()
{
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../host/quenlo"));
    return QFile::exists(path) ? QFileInfo(path).canonicalFilePath() : QString();
}

bool waitFor(const std::function<bool()>& done, int millis)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < millis) {
        if (done())
            return true;
        // Events run meanwhile, so the program's output reaches the QProcess.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(30);
    }
    return done();
}

std::string windowClass(Display* d, Window w)
{
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint))
        return {};
    std::string out = std::string(hint.res_name ? hint.res_name : "") + "/" + (hint.res_class ? hint.res_class : "");
    if (hint.res_name)
        XFree(hint.res_name);
    if (hint.res_class)
        XFree(hint.res_class);
    return out;
}

using test::XWindowBox;
using test::xChildWindows;
using test::xViewableWindow;

// A viewable window of the program inside the tray host's window: the docked icon.
std::optional<XWindowBox> dockedIcon(Display* d)
{
    std::function<std::optional<XWindowBox>(Window)> search = [&](Window w) -> std::optional<XWindowBox> {
        for (Window child : xChildWindows(d, w)) {
            if (windowClass(d, child).rfind("quenlo/", 0) == 0)
                if (auto box = xViewableWindow(d, child))
                    return box;
            if (auto found = search(child))
                return found;
        }
        return std::nullopt;
    };
    for (Window top : xChildWindows(d, DefaultRootWindow(d)))
        if (windowClass(d, top).find("trayer") != std::string::npos)
            if (auto found = search(top))
                return found;
    return std::nullopt;
}

// The program's mapped top-level window titled "Quenlo" (the icon's own window is titled so as
// well, and is left on the root when its tray host ends).
std::optional<XWindowBox> mainWindow(Display* d)
{
    return test::xTopLevelTitled(d, "Quenlo", 200);
}

class ProgramRun {
public:
    ProgramRun(const std::string& display, const std::string& languageRecord, bool closeToTray)
    {
        const std::string prefix = accountScopeString(kWebApiKey);
        platform::SealedFileStoreOptions options;
        options.mapPath = home_.filePath(QStringLiteral("data/quenlo/secure-store.bin")).toStdString();
        QDir().mkpath(home_.filePath(QStringLiteral("data/quenlo")));
        {
            platform::SealedFileStore store(options);
            store.write(prefix + ".desktopTray", std::string(R"({"v":1,"enabled":true,"closeToTray":)")
                                                     + (closeToTray ? "true" : "false") + "}");
            store.write(prefix + ".appLanguage", languageRecord);
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("HOME"), home_.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home_.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("QUENLO_SECURE_STORE_KEY"), QStringLiteral("file"));
        env.insert(QStringLiteral("QUENLO_WEB_API_KEY"), QString::fromLatin1(kWebApiKey));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("quenlo.tray.debug=true"));
        // No session bus: Qt takes the X11 tray (XEmbed), the one a tray host like trayer offers.
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        process.setProcessEnvironment(env);
        process.start(programPath(), {});
    }
    ~ProgramRun()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // The log so far (the program's standard error).
    QString log()
    {
        log_ += QString::fromUtf8(process.readAllStandardError());
        return log_;
    }
    QStringList menuItems()
    {
        QStringList items;
        for (const QString& line : log().split(QLatin1Char('\n')))
            if (const int at = line.indexOf(QStringLiteral("menu item: ")); at >= 0)
                items << line.mid(at + 11).trimmed();
        return items;
    }

    QProcess process;

private:
    QTemporaryDir home_;
    QString log_;
};

void click(Display* d, int x, int y, unsigned button)
{
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    QThread::msleep(100);
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    XSync(d, False);
}

void key(Display* d, KeySym sym)
{
    const KeyCode code = XKeysymToKeycode(d, sym);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
}

void sendClose(Display* d, Window window)
{
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &close);
    XFlush(d);
}

// trayer at the bottom edge (the program's window covers the top of the screen), holding the
// tray selection once this returns true.
bool startTrayer(QProcess& host, Display* d, const std::string& display)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::ForwardedChannels);
    host.start(QStandardPaths::findExecutable(QStringLiteral("trayer")),
               {"--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32", "--SetDockType",
                "false", "--transparent", "false"});
    if (!host.waitForStarted(5000))
        return false;
    const Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    return waitFor([&] { return XGetSelectionOwner(d, selection) != None; }, 10000);
}

void endTrayer(QProcess& host)
{
    host.terminate();
    if (!host.waitForFinished(5000)) {
        host.kill();
        host.waitForFinished(5000);
    }
}

// The program's desktop: a private X server whose display `d` the test drives; skipped where the
// program, an X server or (for a tray host) trayer is missing.
struct HostTray : ::testing::Test {
    std::unique_ptr<test::XvfbServer> server;
    Display* d = nullptr;
    // Windows of the tray host and the program come and go while the test reads them.
    std::optional<test::VanishedWindowsIgnored> vanished;

    void openDesktop(bool trayHost)
    {
        if (programPath().isEmpty())
            GTEST_SKIP() << "the quenlo program is not built";
        if (trayHost && QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty())
            GTEST_SKIP() << "trayer is not installed (scripts/install-deps)";
        std::string error;
        server = test::XvfbServer::start(&error, "1280x800x24");
        if (!server)
            GTEST_SKIP() << "no X server: " << error;
        d = XOpenDisplay(server->display().c_str());
        ASSERT_NE(d, nullptr);
        vanished.emplace();
    }
    void TearDown() override
    {
        vanished.reset();
        if (d)
            XCloseDisplay(d);
    }
};

TEST_F(HostTray, DocksInATrayHostShowsTheMenuInEachLanguageAndExits)
{
    ASSERT_NO_FATAL_FAILURE(openDesktop(true));
    if (IsSkipped())
        return;

    QProcess host;
    ASSERT_TRUE(startTrayer(host, d, server->display())) << "trayer never took the tray";

    struct Case {
        const char* language;
        QStringList items;
    } cases[] = {
        {R"({"v":1,"language":"turkish"})",
         {"Quenlo’yu aç enabled", "Bağlantıları duraklat disabled", "Yeni telefon eşleştir disabled", "- enabled",
          "Güvenli çıkış enabled"}},
        {R"({"v":1,"language":"english"})",
         {"Open Quenlo enabled", "Pause connections disabled", "Pair a new phone disabled", "- enabled",
          "Exit safely enabled"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        ProgramRun run(server->display(), c.language, false);
        ASSERT_TRUE(run.process.waitForStarted(10000));
        std::optional<XWindowBox> icon;
        ASSERT_TRUE(waitFor([&] { return (icon = dockedIcon(d)).has_value(); }, 30000))
            << "the icon never docked: " << run.log().toStdString();
        ASSERT_TRUE(waitFor([&] { return mainWindow(d).has_value(); }, 30000)) << "the window stays reachable";
        // The tray host widens and moves its window after an icon docks: click only once the
        // icon's place has held for a moment and lies wholly on the screen.
        std::optional<XWindowBox> last;
        ASSERT_TRUE(waitFor([&] {
            const auto now = dockedIcon(d);
            const bool held = now && last && now->x == last->x && now->y == last->y && now->width == last->width &&
                              now->height == last->height;
            last = now;
            if (!held) {
                QThread::msleep(200);
                return false;
            }
            return now->x >= 0 && now->y >= 0 && now->x + now->width <= DisplayWidth(d, DefaultScreen(d)) &&
                   now->y + now->height <= DisplayHeight(d, DefaultScreen(d));
        }, 10000)) << "the docked icon never settled on the screen";
        icon = last;

        click(d, icon->x + icon->width / 2, icon->y + icon->height / 2, 3);
        ASSERT_TRUE(waitFor([&] { return run.menuItems().size() >= 5; }, 10000))
            << "icon at " << icon->x << "," << icon->y << " " << icon->width << "x" << icon->height << ": "
            << run.log().toStdString();
        EXPECT_EQ(run.menuItems(), c.items);

        // The menu has the keyboard: up from nothing chosen is the last entry, the exit.
        QThread::msleep(300);
        key(d, XK_Up);
        QThread::msleep(100);
        key(d, XK_Return);
        ASSERT_TRUE(run.process.waitForFinished(30000)) << "choosing exit did not end the program";
        EXPECT_EQ(run.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(run.process.exitCode(), 0);
        EXPECT_FALSE(dockedIcon(d).has_value()) << "the icon left with the program";
    }
    endTrayer(host);
}

TEST_F(HostTray, WithoutATrayHostCloseToTrayFailsSafeAndClosingExits)
{
    ASSERT_NO_FATAL_FAILURE(openDesktop(false));
    if (IsSkipped())
        return;
    ProgramRun run(server->display(), R"({"v":1,"language":"turkish"})", true);
    ASSERT_TRUE(run.process.waitForStarted(10000));
    std::optional<XWindowBox> window;
    ASSERT_TRUE(waitFor([&] { return (window = mainWindow(d)).has_value(); }, 30000)) << run.log().toStdString();
    // The close comes after the tray's start was refused: a close before it would pass whatever
    // the start then did.
    ASSERT_TRUE(waitFor([&] { return run.log().contains(QStringLiteral("icon refused: no tray host")); }, 30000))
        << "the tray's start never ended in a refusal: " << run.log().toStdString();
    sendClose(d, window->window);
    ASSERT_TRUE(run.process.waitForFinished(30000)) << "the window was hidden to a tray that does not exist";
    EXPECT_EQ(run.process.exitCode(), 0);
}

// The tray host can end while the program runs (a panel restarts, a session's tray crashes): the
// window hidden to it comes back and the tray is off from then on, as the settings then show it.
// A tray host that starts again gets no icon by itself: a close after the program saw it start
// still takes the safe exit instead of hiding the window to an icon the settings say is off.
TEST_F(HostTray, ATrayHostThatEndsGivesTheWindowBackAndTheTrayStaysOffForTheNextOne)
{
    ASSERT_NO_FATAL_FAILURE(openDesktop(true));
    if (IsSkipped())
        return;

    QProcess first;
    ASSERT_TRUE(startTrayer(first, d, server->display())) << "trayer never took the tray";
    ProgramRun run(server->display(), R"({"v":1,"language":"english"})", true);
    ASSERT_TRUE(run.process.waitForStarted(10000));
    std::optional<XWindowBox> window;
    ASSERT_TRUE(waitFor([&] { return dockedIcon(d).has_value(); }, 30000)) << "the icon never docked: " << run.log().toStdString();
    ASSERT_TRUE(waitFor([&] { return (window = mainWindow(d)).has_value(); }, 30000)) << run.log().toStdString();

    sendClose(d, window->window);
    ASSERT_TRUE(waitFor([&] { return !mainWindow(d).has_value(); }, 10000)) << "close did not hide to the tray";
    ASSERT_EQ(run.process.state(), QProcess::Running);

    endTrayer(first);
    ASSERT_TRUE(waitFor([&] { return (window = mainWindow(d)).has_value(); }, 10000))
        << "the window stayed hidden in a tray that is gone: " << run.log().toStdString();

    QProcess second;
    ASSERT_TRUE(startTrayer(second, d, server->display())) << "trayer never took the tray";
    // The program logs the tray host's return before it acts on it on a later turn; the close
    // sent after that line is handled after that turn.
    ASSERT_TRUE(waitFor([&] { return run.log().contains(QStringLiteral("a tray host is there")); }, 10000))
        << "the program never saw the new tray host: " << run.log().toStdString();
    ASSERT_TRUE(waitFor([&] { return (window = mainWindow(d)).has_value(); }, 10000));
    sendClose(d, window->window);
    ASSERT_TRUE(run.process.waitForFinished(30000))
        << "the close hid the window to an icon that came back by itself: " << run.log().toStdString();
    EXPECT_EQ(run.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.process.exitCode(), 0);
    endTrayer(second);
}

} // namespace
} // namespace quenlo::host
