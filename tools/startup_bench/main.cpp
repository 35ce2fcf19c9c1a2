// quenlo-startup-bench: the host program's start-up against a bare Qt Quick Material window, both
// started in turn on one private Xvfb in the same run.
//
//   quenlo-startup-bench [--rounds N] [--idle-ms M]
//
// For each round and program: the time from starting the process to the first mapped top-level
// window titled "Quenlo" (seen through the X server's MapNotify), then, after M ms of idling
// (default 3000), its resident memory (VmRSS). The program runs with a fresh home, the file-kept
// store key and no session bus, as on a first start. Prints the medians and the ratios against
// the target of at most 1.5 times the bare window for each figure; exits 1 when a ratio is over.
#include "support/x_window_walk.h"
#include "support/xvfb.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr double kTargetRatio = 1.5;

long rssKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

struct Sample {
    double mapMs = -1;
    long rss = -1;
};

std::optional<Sample> measure(const std::string& display, const QString& program, int idleMs)
{
    Display* d = XOpenDisplay(display.c_str());
    if (!d)
        return std::nullopt;
    const Window root = DefaultRootWindow(d);
    XSelectInput(d, root, SubstructureNotifyMask);
    XSync(d, False);

    QTemporaryDir home;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("QUENLO_SECURE_STORE_KEY"), QStringLiteral("file"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());

    QElapsedTimer timer;
    timer.start();
    process.start(program, {});
    Sample sample;
    if (process.waitForStarted(10000)) {
        while (timer.elapsed() < 60000 && sample.mapMs < 0) {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                // A window mapped at start-up may be gone by the time its MapNotify is read: the
                // title read takes that as "not titled".
                if (e.type == MapNotify && quenlo::test::xWindowTitled(d, e.xmap.window, "Quenlo"))
                    sample.mapMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
            }
            if (sample.mapMs < 0)
                QThread::usleep(500);
        }
        QThread::msleep(static_cast<unsigned long>(idleMs));
        sample.rss = rssKiB(process.processId());
    }
    process.kill();
    process.waitForFinished(10000);
    XCloseDisplay(d);
    if (sample.mapMs < 0 || sample.rss < 0)
        return std::nullopt;
    return sample;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 7;
    int idleMs = 3000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--idle-ms") == 0)
            idleMs = std::max(0, std::atoi(argv[i + 1]));
    }
    const QDir here(QCoreApplication::applicationDirPath());
    const QString quenlo = here.filePath(QStringLiteral("../../host/quenlo"));
    const QString bare = here.filePath(QStringLiteral("quenlo-bare-window"));
    for (const QString& p : {quenlo, bare})
        if (!QFile::exists(p)) {
            std::fprintf(stderr, "missing %s (build the targets quenlo and quenlo-bare-window)\n", qPrintable(p));
            return 2;
        }
    std::string error;
    auto server = quenlo::test::XvfbServer::start(&error, "1920x1200x24");
    if (!server) {
        std::fprintf(stderr, "no X server: %s\n", error.c_str());
        return 2;
    }

    struct Figures {
        const char* name;
        QString program;
        std::vector<double> map, rss;
    } programs[] = {{"quenlo", quenlo, {}, {}}, {"bare Qt Quick Material window", bare, {}, {}}};
    // One warm-up start each (shared libraries into the page cache), then alternating rounds.
    for (auto& p : programs)
        measure(server->display(), p.program, 200);
    for (int r = 0; r < rounds; ++r)
        for (auto& p : programs) {
            const auto s = measure(server->display(), p.program, idleMs);
            if (!s) {
                std::fprintf(stderr, "%s: no window or no memory figure\n", p.name);
                return 2;
            }
            p.map.push_back(s->mapMs);
            p.rss.push_back(static_cast<double>(s->rss));
        }

    std::printf("%d rounds, %d ms idle before the memory figure\n", rounds, idleMs);
    std::printf("%-32s %14s %14s\n", "program", "exec→map ms", "idle RSS MiB");
    for (const auto& p : programs)
        std::printf("%-32s %14.1f %14.1f\n", p.name, median(p.map), median(p.rss) / 1024.0);
    const double mapRatio = median(programs[0].map) / median(programs[1].map);
    const double rssRatio = median(programs[0].rss) / median(programs[1].rss);
    std::printf("ratio exec→map %.2f×, idle RSS %.2f× (target ≤ %.1f× each): %s\n", mapRatio, rssRatio, kTargetRatio,
                mapRatio <= kTargetRatio && rssRatio <= kTargetRatio ? "met" : "NOT met");
    return mapRatio <= kTargetRatio && rssRatio <= kTargetRatio ? 0 : 1;
}
