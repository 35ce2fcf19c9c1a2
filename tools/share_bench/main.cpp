// Screen-share benchmark: latency, bitrate and CPU of the program's own share against a plain
// ximagesrc pipeline into the same WebRTC layer, with headless Chromium as the phone.
//
// Per preset (economy 960×540, balanced 1280×720, detail 1920×1080 of a 2560×1440 private Xvfb)
// and per path (the share, then the baseline, then openh264 where it is installed), the painter
// child covers the screen with a time code and scrolling text-like content:
//   - moving, at least `--seconds` and on until `--frames` frames were read: the page reports
//     (now − painted) of every decoded frame (p50, p95) and its inbound bytes over the last
//     `--seconds`; the process's CPU time per second of wall time;
//   - still (after 2 s to settle): the inbound bytes and CPU over `--still-seconds`.
// Targets (judged for the share and for openh264): p50 ≤ 1.25 × the baseline's p50 of the same run, p95 < 100 ms,
// moving ≤ cap + 10 %, still ≤ 10 % of the cap; bytes are RTP payload plus RTP headers. For the
// share also: decoded frames/s ≥ 24 at balanced and ≥ 15 at detail, p95 < 150 ms at balanced,
// CPU per decoded frame ≤ 1.1 × that of the bare pipeline (bare_path.cpp: the same capture and
// encode in GStreamer's own elements, measured in each run right after the share), a still screen
// ≤ 0.15 of a core; every share's first decoded frame within 3 s of its start (with `--shares N`
// also N shares in a row per preset). A share whose start failed at its own limits is started again
// (RD-HOST-CAPTURE; a person presses the button again), printed, and counted as a share whose first
// frame did not come within 3 s; the summary tells per preset how many second starts it needed.
//
//   quenlo-share-bench [--runs N] [--seconds S] [--still-seconds S] [--frames N]
//                      [--presets economy,balanced,detail] [--paths share,ximagesrc,openh264]
//                      [--snapshots DIR] [--shares N] [--busy N] [--smoke]
//
// `--shares N` first makes N shares in a row per preset, the first one right after the page came
// up, and prints the time from each share's start (capture, view grant, offer) to the page's first
// decoded frame. `--busy N` runs N busy loops beside the benchmark (child processes with its CPU
// affinity): `taskset -c 0,1 quenlo-share-bench --busy 2` is the two-loaded-cores run.
//
// `--paths` leaves paths out (the share is always measured, and so is the baseline its p50 is
// judged against); openh264 only adds the encoder comparison. `--snapshots` saves the frame the
// page decodes at the end of each moving and still phase as DIR/<preset>-<path>-<run>-<phase>.png,
// to judge the picture by eye.
//
// Run as root it runs itself again inside a network namespace that holds only loopback
// (`unshare -n`), else on loopback directly. Exit code 0 when every measurement completed
// (targets missed still exit 0; they are figures, not failures), 1 when a measurement failed.
#include "bench_page.h"
#include "block_code.h"
#include "painter.h"
#include "quenlo/rtc/webrtc_runtime.h"
#include "remote/video_policy.h"
#include "share_paths.h"
#include "support/run_task.h"
#include "support/xvfb.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace quenlo;
using namespace quenlo::sharebench;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 2560;
constexpr int kScreenHeight = 1440;
constexpr const char* kNamespaceVariable = "QUENLO_SHARE_BENCH_NETNS";
constexpr double kMaxMovingSeconds = 90;
// Starts of a share that ends by itself before its first frame, before the path counts as failed.
constexpr int kStartAttempts = 3;

struct Options {
    int runs = 3;
    double seconds = 10;
    double stillSeconds = 10;
    int frames = 300;
    double warmupSeconds = 3;
    double settleSeconds = 2;
    std::vector<remote::VideoQuality> presets = {remote::VideoQuality::economy, remote::VideoQuality::balanced,
                                                 remote::VideoQuality::detail};
    bool openh264 = true;
    std::string snapshots; // a folder for a decoded frame at the end of each phase, or empty
    int shares = 0;        // shares in a row per preset, timed to their first decoded frame
    int busy = 0;          // busy loops beside the benchmark
};

// Targets of the share besides the per-path ones (see the top of this file).
constexpr double kFirstFrameLimitMillis = 3000;
constexpr double kBalancedMinFps = 24;
constexpr double kDetailMinFps = 15;
constexpr double kBalancedMaxP95Millis = 150;
constexpr double kMaxCpuPerFrameRatio = 1.1;
constexpr double kMaxStillCores = 0.15;

struct Figures {
    bool ok = false;
    std::string failure;
    double p50 = 0, p95 = 0;
    int samples = 0;
    std::int64_t unreadable = 0;
    int width = 0, height = 0;
    double movingKbps = 0, stillKbps = 0;
    double movingCpu = 0, stillCpu = 0; // CPU seconds per wall second
    double movingSeconds = 0;
    double movingFps = 0; // frames the page decoded per second in the moving phase
    // Over the still window: key frames decoded, key frames the page asked for, packets lost.
    std::int64_t stillKeyFrames = 0, stillPli = 0, stillLost = 0;
    // Frames decoded per second and their mean quantiser, over the last second of moving and the
    // still window: an encoder still sharpening a still picture shows a falling quantiser.
    double movingQp = NAN, stillQp = NAN, stillFps = 0;
    std::string load; // the machine's load average when the measurement ended
    // Starts the measurement made (more than one: the share failed at its start limits before), and
    // the ms from the start that ran to the page's first decoded frame.
    int starts = 0;
    double firstFrameMillis = NAN;
    // Whether the share showed its first frame within kFirstFrameLimitMillis of the user's first
    // press: a share that had to be started again did not, whatever its last start took.
    bool firstFrameInTime() const { return ok && starts == 1 && firstFrameMillis <= kFirstFrameLimitMillis; }
};

double wallMillis()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

double cpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto low = static_cast<std::size_t>(std::floor(at));
    const auto high = std::min(low + 1, v.size() - 1);
    return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The first report at or after `from` and the last at or before `to` (either may be missing).
std::pair<const InboundStats*, const InboundStats*> reportsBetween(const std::vector<InboundStats>& stats,
                                                                   double from, double to)
{
    const InboundStats* first = nullptr;
    const InboundStats* last = nullptr;
    for (const auto& s : stats) {
        if (s.atMillis >= from && !first)
            first = &s;
        if (s.atMillis <= to)
            last = &s;
    }
    return {first, last};
}

// Payload plus header bits per second between the first report at or after `from` and the last
// at or before `to`; NaN when there are not two such reports.
double kbpsBetween(const std::vector<InboundStats>& stats, double from, double to)
{
    const auto [first, last] = reportsBetween(stats, from, to);
    if (!first || !last || last->atMillis - first->atMillis < 500)
        return NAN;
    const double bytes = (last->bytes + last->headerBytes) - (first->bytes + first->headerBytes);
    return bytes * 8.0 / (last->atMillis - first->atMillis); // bits per millisecond = kbit/s
}

// The change of a counter of the page's reports between the first report at or after `from` and
// the last at or before `to`; 0 without two such reports.
std::int64_t countBetween(const std::vector<InboundStats>& stats, double from, double to,
                          std::int64_t InboundStats::*counter)
{
    const auto [first, last] = reportsBetween(stats, from, to);
    return first && last && last->atMillis > first->atMillis ? last->*counter - first->*counter : 0;
}

// Runs the event loop for a while as the application's own loop runs: one loop, asleep between
// events (so the benchmark's own waiting costs no CPU time).
void runFor(double seconds)
{
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

// The painter child: the benchmark's own X client on the measured screen.
class Painter {
public:
    bool start(const std::string& display)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(display));
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process_.start(QCoreApplication::applicationFilePath(), {"--painter"});
        return process_.waitForStarted() && awaitLine("ready");
    }
    bool command(const std::string& what)
    {
        process_.write(QByteArray::fromStdString(what + "\n"));
        return awaitLine("ok " + what);
    }
    ~Painter()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.write("quit\n");
            if (!process_.waitForFinished(5000))
                process_.kill();
            process_.waitForFinished(5000);
        }
    }

private:
    bool awaitLine(const std::string& line)
    {
        return test::pumpUntil(
            [&] {
                while (process_.canReadLine())
                    if (process_.readLine().trimmed().toStdString() == line)
                        return true;
                return process_.state() == QProcess::NotRunning;
            },
            20s)
            && process_.state() != QProcess::NotRunning;
    }
    QProcess process_;
};

// Saves the page's next decoded frame as `<folder>/<name>.png` (when a folder was given).
void saveSnapshot(BenchPage& page, const Options& options, const std::string& name)
{
    if (options.snapshots.empty())
        return;
    page.requestSnapshot();
    if (!test::pumpUntil([&] { return page.hasSnapshot(); }, 5s)) {
        std::fprintf(stderr, "no snapshot %s\n", name.c_str());
        return;
    }
    QFile file(QString::fromStdString(options.snapshots + "/" + name + ".png"));
    const std::string png = page.takeSnapshot();
    if (!file.open(QIODevice::WriteOnly) || file.write(png.data(), static_cast<qint64>(png.size())) != static_cast<qint64>(png.size()))
        std::fprintf(stderr, "cannot write snapshot %s\n", name.c_str());
}

double firstDecodedMillis(const BenchPage& page);

Figures measure(SharePath& path, BenchPage& page, Painter& painter, remote::VideoQuality quality, const Options& options,
                const std::string& name)
{
    Figures f;
    const auto limits = remote::limitsOf(quality);
    page.clear();
    if (!painter.command("moving")) {
        f.failure = "the painter stopped";
        return f;
    }
    // The share gives up its own start at its limits (the first frame and the connection within
    // 8 s each); on a machine loaded past them a person starts it again, and so does the benchmark,
    // a few times and saying so: its figures are of a share that runs.
    for (int attempt = 1;; ++attempt) {
        const double startedAt = wallMillis();
        f.starts = attempt;
        std::string error;
        const bool started = path.start(&error);
        if (!started && (path.endedWith().empty() || attempt == kStartAttempts)) {
            f.failure = error;
            path.stop();
            return f;
        }
        const auto readable = [&] { return page.latestStats().framesDecoded > 0 && !page.latency().empty(); };
        if (started)
            test::pumpUntil([&] { return readable() || !path.endedWith().empty(); }, 30s);
        if (started && readable()) {
            f.firstFrameMillis = firstDecodedMillis(page) - startedAt;
            break;
        }
        const std::string ended = path.endedWith();
        const std::string steps = path.timeline(startedAt);
        path.stop();
        if (ended.empty() || attempt == kStartAttempts) {
            f.failure = ended.empty() ? "the page decoded no readable frame within 30 s"
                                      : "the share ended before its first frame with " + ended + ", "
                                            + std::to_string(attempt) + " times";
            if (!steps.empty())
                f.failure += " (ms since the start: " + steps + ")";
            return f;
        }
        std::printf("  %s: start %d ended before its first frame with %s (ms since the start: %s); starting it again, "
                    "counted as a first frame not within %.0f ms\n",
                    name.c_str(), attempt, ended.c_str(), steps.c_str(), kFirstFrameLimitMillis);
        std::fflush(stdout);
        page.clear();
        test::pumpFor(300ms);
    }
    runFor(options.warmupSeconds);

    // At least `seconds`, and on until `frames` frames were read (a loaded machine delivers fewer
    // than the preset's rate), but never beyond kMaxMovingSeconds.
    const double movingSeconds =
        std::max(options.seconds, std::ceil(options.frames / static_cast<double>(limits.maxFrameRate)) + 2.0);
    const std::size_t samplesBefore = page.latency().size();
    const std::int64_t unreadableBefore = page.unreadableFrames();
    const double t0 = wallMillis(), c0 = cpuSeconds();
    // Read frames decoded within the phase: a frame decoded before t0 may be reported after it.
    const auto readInPhase = [&] {
        std::size_t n = 0;
        for (std::size_t i = samplesBefore; i < page.latency().size(); ++i)
            n += page.latency()[i].atMillis >= t0 ? 1 : 0;
        return n;
    };
    runFor(movingSeconds);
    while (readInPhase() < static_cast<std::size_t>(options.frames) && wallMillis() - t0 < kMaxMovingSeconds * 1000)
        runFor(0.5);
    const double t1 = wallMillis(), c1 = cpuSeconds();
    test::pumpFor(300ms); // the page's last reports of the phase
    std::vector<double> latency;
    for (std::size_t i = samplesBefore; i < page.latency().size(); ++i) {
        const auto& s = page.latency()[i];
        if (s.atMillis >= t0 && s.atMillis <= t1)
            latency.push_back(s.latencyMillis);
    }
    f.unreadable = page.unreadableFrames() - unreadableBefore;
    f.samples = static_cast<int>(latency.size());
    f.p50 = percentile(latency, 0.50);
    f.p95 = percentile(latency, 0.95);
    f.movingKbps = kbpsBetween(page.stats(), t1 - options.seconds * 1000, t1);
    f.movingCpu = (c1 - c0) / ((t1 - t0) / 1000);
    f.movingSeconds = (t1 - t0) / 1000;
    {
        const auto [first, last] = reportsBetween(page.stats(), t0, t1);
        if (first && last && last->atMillis - first->atMillis >= 500)
            f.movingFps = static_cast<double>(last->framesDecoded - first->framesDecoded)
                          / ((last->atMillis - first->atMillis) / 1000);
    }
    f.width = page.latestStats().width;
    f.height = page.latestStats().height;

    saveSnapshot(page, options, name + "-moving");
    if (!painter.command("still")) {
        f.failure = "the painter stopped";
        path.stop();
        return f;
    }
    runFor(options.settleSeconds);
    const double t2 = wallMillis(), c2 = cpuSeconds();
    runFor(options.stillSeconds);
    const double t3 = wallMillis(), c3 = cpuSeconds();
    test::pumpFor(300ms);
    f.stillKbps = kbpsBetween(page.stats(), t2, t3);
    f.stillCpu = (c3 - c2) / ((t3 - t2) / 1000);
    f.stillKeyFrames = countBetween(page.stats(), t2, t3, &InboundStats::keyFrames);
    f.stillPli = countBetween(page.stats(), t2, t3, &InboundStats::pli);
    f.stillLost = countBetween(page.stats(), t2, t3, &InboundStats::lost);
    const auto meanQp = [&](double from, double to) {
        const auto frames = countBetween(page.stats(), from, to, &InboundStats::framesDecoded);
        return frames > 0 ? static_cast<double>(countBetween(page.stats(), from, to, &InboundStats::qpSum))
                                / static_cast<double>(frames)
                          : NAN;
    };
    f.movingQp = meanQp(t1 - 1000, t1);
    f.stillQp = meanQp(t2, t3);
    f.stillFps = static_cast<double>(countBetween(page.stats(), t2, t3, &InboundStats::framesDecoded)) / ((t3 - t2) / 1000);
    f.load = loadAverage();
    saveSnapshot(page, options, name + "-still");
    path.stop();
    test::pumpFor(500ms);
    if (f.samples == 0) {
        f.failure = "no readable frame in the moving phase";
        return f;
    }
    f.ok = true;
    return f;
}

void printFigures(const char* label, const Figures& f)
{
    if (!f.ok) {
        std::printf("  %-9s FAILED: %s\n", label, f.failure.c_str());
        return;
    }
    std::printf("  %-9s %4dx%-4d p50 %6.1f ms  p95 %6.1f ms  frames %4d (unreadable %lld, %.1f decoded/s)  moving %7.0f kbit/s  "
                "still %6.0f kbit/s (key frames %lld, asked %lld, packets lost %lld, %.0f frames/s, qp %.1f -> %.1f)  "
                "cpu %.2f / %.2f  (%.0f s moving, load %s)  first frame %.0f ms after start %d\n",
                label, f.width, f.height, f.p50, f.p95, f.samples, static_cast<long long>(f.unreadable), f.movingFps, f.movingKbps,
                f.stillKbps, static_cast<long long>(f.stillKeyFrames), static_cast<long long>(f.stillPli),
                static_cast<long long>(f.stillLost), f.stillFps, f.movingQp, f.stillQp, f.movingCpu, f.stillCpu, f.movingSeconds, f.load.c_str(),
                f.firstFrameMillis, f.starts);
    std::fflush(stdout);
}

struct Spread {
    double min = NAN, median = NAN, max = NAN;
};

Spread spread(std::vector<double> v)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    return {v.front(), percentile(v, 0.5), v.back()};
}

std::string show(const Spread& s, const char* format)
{
    char buffer[128];
    char one[32], two[32], three[32];
    std::snprintf(one, sizeof one, format, s.min);
    std::snprintf(two, sizeof two, format, s.median);
    std::snprintf(three, sizeof three, format, s.max);
    std::snprintf(buffer, sizeof buffer, "%s / %s / %s", one, two, three);
    return buffer;
}

bool parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* value = nullptr;
        if (arg == "--smoke") {
            options.runs = 1;
            options.seconds = 1;
            options.stillSeconds = 1;
            options.frames = 10;
            options.warmupSeconds = 0.5;
            options.settleSeconds = 0.5;
            options.presets = {remote::VideoQuality::economy};
        } else if ((arg == "--runs" || arg == "--seconds" || arg == "--still-seconds" || arg == "--frames"
                    || arg == "--presets" || arg == "--paths" || arg == "--snapshots" || arg == "--shares"
                    || arg == "--busy")
                   && (value = next())) {
            if (arg == "--shares")
                options.shares = std::max(0, std::atoi(value));
            else if (arg == "--busy")
                options.busy = std::clamp(std::atoi(value), 0, 64);
            else if (arg == "--runs")
                options.runs = std::max(1, std::atoi(value));
            else if (arg == "--seconds")
                options.seconds = std::max(1.0, std::atof(value));
            else if (arg == "--still-seconds")
                options.stillSeconds = std::max(1.0, std::atof(value));
            else if (arg == "--frames")
                options.frames = std::max(1, std::atoi(value));
            else if (arg == "--snapshots")
                options.snapshots = value;
            else if (arg == "--paths") {
                options.openh264 = false;
                for (const auto& name : QString(value).split(',', Qt::SkipEmptyParts)) {
                    if (name == "openh264")
                        options.openh264 = true;
                    else if (name != "share" && name != "ximagesrc") {
                        std::fprintf(stderr, "unknown path %s\n", qPrintable(name));
                        return false;
                    }
                }
            } else {
                options.presets.clear();
                for (const auto& name : QString(value).split(',', Qt::SkipEmptyParts)) {
                    const auto quality = remote::qualityFromName(name.toStdString());
                    if (!quality) {
                        std::fprintf(stderr, "unknown preset %s\n", qPrintable(name));
                        return false;
                    }
                    options.presets.push_back(*quality);
                }
            }
        } else {
            std::fprintf(stderr,
                         "usage: quenlo-share-bench [--runs N] [--seconds S] [--still-seconds S] [--frames N] "
                         "[--presets economy,balanced,detail] [--paths share,ximagesrc,openh264] [--snapshots DIR] [--shares N] "
                         "[--busy N] [--smoke]\n");
            return false;
        }
    }
    return !options.presets.empty();
}

// As root: this program again inside a fresh network namespace holding only loopback, so neither
// the browser nor the WebRTC stacks reach anything beyond this machine. Returns only when that
// could not be done.
void enterLoopbackNamespace(char** argv)
{
    if (::geteuid() != 0 || std::getenv(kNamespaceVariable))
        return;
    const QString unshare = QStandardPaths::findExecutable("unshare");
    const QString ip = QStandardPaths::findExecutable("ip", {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
    if (unshare.isEmpty() || ip.isEmpty())
        return;
    ::setenv(kNamespaceVariable, "1", 1);
    // A mount namespace too, with an X sockets' folder of its own: the private Xvfb started inside
    // sees none of the abstract sockets outside and would otherwise replace, then remove, the
    // socket file of a display outside.
    const std::string script = test::loopbackNamespaceScript(ip.toStdString());
    const std::string self = QFile::symLinkTarget("/proc/self/exe").toStdString();
    std::vector<std::string> args = {unshare.toStdString(), "-n", "-m", "sh", "-c", script, self};
    for (char** a = argv + 1; *a; ++a)
        args.emplace_back(*a);
    std::vector<char*> raw;
    for (auto& a : args)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    std::perror("unshare");
}

// Busy loops beside the benchmark: child processes that spin until the benchmark ends (they die
// with it). They inherit its CPU affinity.
std::vector<pid_t> startBusyLoops(int count)
{
    std::vector<pid_t> loops;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
        if (pid > 0)
            loops.push_back(pid);
    }
    return loops;
}

void stopBusyLoops(const std::vector<pid_t>& loops)
{
    for (pid_t pid : loops)
        ::kill(pid, SIGKILL);
    for (pid_t pid : loops)
        ::waitpid(pid, nullptr, 0);
}

// The page's wall-clock time of the first frame it decoded since the last clear, or NaN.
double firstDecodedMillis(const BenchPage& page)
{
    double first = NAN;
    if (!page.latency().empty())
        first = page.latency().front().atMillis;
    for (const auto& s : page.stats()) {
        if (s.framesDecoded > 0) {
            first = std::isnan(first) ? s.atMillis : std::min(first, s.atMillis);
            break;
        }
    }
    return first;
}

// `count` shares in a row: the time from each share's start to the page's first decoded frame.
// True when every share started and showed a frame within the limit.
bool timeFirstFrames(BenchPage& page, Painter& painter, remote::VideoQuality quality, int count)
{
    const std::string name(remote::qualityName(quality));
    std::printf("%d shares in a row, %s: ms from the share's start to the first decoded frame\n", count, name.c_str());
    painter.command("moving");
    std::vector<double> firsts;
    int failed = 0;
    for (int i = 1; i <= count; ++i) {
        page.clear();
        auto chain = makeChainPath(page, quality);
        std::string error;
        const double t0 = wallMillis();
        double first = NAN;
        if (chain->start(&error)) {
            test::pumpUntil([&] { return !std::isnan(firstDecodedMillis(page)); }, 10s);
            first = firstDecodedMillis(page) - t0;
        }
        const std::string steps = chain->timeline(t0);
        chain->stop();
        chain.reset();
        test::pumpFor(300ms);
        if (std::isnan(first)) {
            ++failed;
            std::printf("  share %2d: no frame within 10 s%s%s (%s)\n", i, error.empty() ? "" : ": ", error.c_str(),
                        steps.c_str());
        } else {
            firsts.push_back(first);
            std::printf("  share %2d: %6.0f ms (%s)\n", i, first, steps.c_str());
        }
        std::fflush(stdout);
    }
    const auto within = std::count_if(firsts.begin(), firsts.end(), [](double ms) { return ms <= kFirstFrameLimitMillis; });
    const double worst = firsts.empty() ? NAN : *std::max_element(firsts.begin(), firsts.end());
    const bool met = failed == 0 && within == static_cast<long>(firsts.size());
    std::printf("  %s: %ld of %d within %.0f ms, worst %.0f ms, median %.0f ms: %s\n", name.c_str(), within, count,
                kFirstFrameLimitMillis, worst, percentile(firsts, 0.5), met ? "met" : "MISSED");
    std::fflush(stdout);
    return failed == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--painter") == 0)
        return runPainter();
    Options options;
    if (!parseOptions(argc, argv, options))
        return 2;
    enterLoopbackNamespace(argv);
    const auto busyLoops = startBusyLoops(options.busy);
    struct StopLoops {
        const std::vector<pid_t>& loops;
        ~StopLoops() { stopBusyLoops(loops); }
    } stopLoops{busyLoops};
    QCoreApplication app(argc, argv);

    std::printf("network: %s\n", std::getenv(kNamespaceVariable) ? "loopback-only namespace (unshare -n)" : "loopback");
    std::printf("machine: %ld cores, load average %s\n", ::sysconf(_SC_NPROCESSORS_ONLN), loadAverage().c_str());
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int allowed = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
        std::printf("this benchmark may run on %d cores, with %d busy loops beside it\n", allowed, options.busy);
    }
    std::string why;
    auto xvfb = test::XvfbServer::start(&why, std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24");
    if (!xvfb) {
        std::fprintf(stderr, "no X server: %s\n", why.c_str());
        return 1;
    }
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    Painter painter;
    if (!painter.start(xvfb->display())) {
        std::fprintf(stderr, "the painter did not start\n");
        return 1;
    }
    rtc::setIceAddresses({"127.0.0.1"});
    try {
        test::runTask(rtc::initializeVideoOnlyWebRtc(), 60s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the WebRTC layer did not come up: %s\n", e.what());
        return 1;
    }
    BenchPage page;
    if (!page.start(kScreenWidth, kScreenHeight)) {
        std::fprintf(stderr, "the page: %s\n", page.error().c_str());
        return 1;
    }
    std::printf("screen %dx%d on %s; page reads frames by %s; share and ximagesrc: the layer's vp8enc; openh264: "
                "plain webrtcbin pipeline like the baseline\n",
                kScreenWidth, kScreenHeight, xvfb->display().c_str(), page.frameReader().c_str());
    std::printf("per run and path: p50/p95 of (decoded - painted), moving and still inbound kbit/s (payload + RTP "
                "headers), process CPU seconds per second moving / still\n");
    std::fflush(stdout);

    const bool withH264 = options.openh264 && openh264Available();
    struct Run {
        Figures share, baseline, h264;
        BareFigures bare;
    };
    std::map<remote::VideoQuality, std::vector<Run>> results;
    bool allOk = true;
    if (options.shares > 0) {
        for (const auto quality : options.presets)
            allOk = timeFirstFrames(page, painter, quality, options.shares) && allOk;
    }
    for (int run = 1; run <= options.runs; ++run) {
        for (const auto quality : options.presets) {
            std::printf("run %d, %s:\n", run, std::string(remote::qualityName(quality)).c_str());
            Run figures;
            auto chain = makeChainPath(page, quality);
            const std::string tag = std::string(remote::qualityName(quality)) + "-";
            const std::string runTag = "-" + std::to_string(run);
            figures.share = measure(*chain, page, painter, quality, options, tag + "share" + runTag);
            chain.reset();
            printFigures("share", figures.share);
            if (painter.command("moving")) {
                figures.bare = measureBarePipeline(xvfb->display(), quality, kScreenWidth, kScreenHeight,
                                                   options.warmupSeconds, options.seconds);
            } else {
                figures.bare.failure = "the painter stopped";
            }
            if (figures.bare.ok)
                std::printf("  %-9s %.1f frames/s encoded, cpu %.2f, %.1f ms cpu per frame\n", "bare", figures.bare.fps,
                            figures.bare.cpu, 1000 * figures.bare.cpuPerFrame);
            else
                std::printf("  %-9s FAILED: %s\n", "bare", figures.bare.failure.c_str());
            std::fflush(stdout);
            auto plain = makeXimagePath(page, quality, xvfb->display(), kScreenWidth, kScreenHeight);
            figures.baseline = measure(*plain, page, painter, quality, options, tag + "ximagesrc" + runTag);
            plain.reset();
            printFigures("ximagesrc", figures.baseline);
            allOk = allOk && figures.share.ok && figures.baseline.ok;
            if (withH264) {
                auto h264 = makeH264Path(page, quality, xvfb->display(), kScreenWidth, kScreenHeight);
                figures.h264 = measure(*h264, page, painter, quality, options, tag + "openh264" + runTag);
                h264.reset();
                printFigures("openh264", figures.h264);
                allOk = allOk && figures.h264.ok;
            }
            results[quality].push_back(figures);
        }
    }

    std::printf("\nsummary over %d run(s): min / median / max; targets judged on the medians\n", options.runs);
    for (const auto& [quality, runs] : results) {
        const auto limits = remote::limitsOf(quality);
        const double capKbps = static_cast<double>(limits.maxBitrate) / 1000.0;
        std::printf("%s (%dx%d max, %d frames/s, cap %.0f kbit/s):\n", std::string(remote::qualityName(quality)).c_str(),
                    limits.maxLongSide, limits.maxShortSide, limits.maxFrameRate, capKbps);
        auto summarize = [&, &quality = quality, &runs = runs](const char* label, Figures Run::*which) {
            std::vector<double> p50, p95, ratio, moving, still, cpuMoving, cpuStill, fps, cpuRatio;
            for (const auto& r : runs) {
                const Figures& f = r.*which;
                if (!f.ok)
                    continue;
                p50.push_back(f.p50);
                p95.push_back(f.p95);
                if (r.baseline.ok)
                    ratio.push_back(f.p50 / r.baseline.p50);
                moving.push_back(f.movingKbps);
                still.push_back(f.stillKbps);
                cpuMoving.push_back(f.movingCpu);
                cpuStill.push_back(f.stillCpu);
                fps.push_back(f.movingFps);
                if (r.bare.ok && f.movingFps > 0)
                    cpuRatio.push_back(f.movingCpu / f.movingFps / r.bare.cpuPerFrame);
            }
            if (p50.empty())
                return;
            const auto r = spread(ratio), s95 = spread(p95), m = spread(moving), st = spread(still);
            std::printf("  %-9s p50 %s ms, p95 %s ms, moving %s kbit/s, still %s kbit/s, cpu moving %s, still %s\n",
                        label, show(spread(p50), "%.1f").c_str(), show(s95, "%.1f").c_str(), show(m, "%.0f").c_str(),
                        show(st, "%.0f").c_str(), show(spread(cpuMoving), "%.2f").c_str(),
                        show(spread(cpuStill), "%.2f").c_str());
            if (which == &Run::baseline)
                return;
            auto verdict = [](double value, bool met) { return std::isnan(value) ? "no figure" : met ? "met" : "MISSED"; };
            std::printf("  %-9s targets: p50 <= 1.25x baseline (%.2fx) %s; p95 < 100 ms %s; moving <= cap + 10%% "
                        "(%.0f%% of cap) %s; still <= 10%% of cap (%.1f%%) %s\n",
                        label, r.median, verdict(r.median, r.median <= 1.25), verdict(s95.median, s95.median < 100.0),
                        100.0 * m.median / capKbps, verdict(m.median, m.median <= 1.10 * capKbps),
                        100.0 * st.median / capKbps, verdict(st.median, st.median <= 0.10 * capKbps));
            if (which != &Run::share)
                return;
            const auto decoded = spread(fps), perFrame = spread(cpuRatio), stillCores = spread(cpuStill);
            std::printf("  %-9s decoded frames/s %s; cpu per decoded frame / bare pipeline's %s (<= %.1f) %s; "
                        "still cpu %.2f (<= %.2f) %s",
                        label, show(decoded, "%.1f").c_str(), show(perFrame, "%.2f").c_str(), kMaxCpuPerFrameRatio,
                        verdict(perFrame.median, perFrame.median <= kMaxCpuPerFrameRatio), stillCores.median,
                        kMaxStillCores, verdict(stillCores.median, stillCores.median <= kMaxStillCores));
            if (quality == remote::VideoQuality::balanced)
                std::printf("; >= %.0f frames/s %s; p95 < %.0f ms %s", kBalancedMinFps,
                            verdict(decoded.median, decoded.median >= kBalancedMinFps), kBalancedMaxP95Millis,
                            verdict(s95.median, s95.median < kBalancedMaxP95Millis));
            if (quality == remote::VideoQuality::detail)
                std::printf("; >= %.0f frames/s %s", kDetailMinFps, verdict(decoded.median, decoded.median >= kDetailMinFps));
            std::printf("\n");
        };
        summarize("share", &Run::share);
        {
            // Every measured share, the failed ones too: a share started again missed the first
            // frame's 3 s however its measurement ended.
            int shares = 0, inTime = 0, restarted = 0, secondStarts = 0;
            for (const auto& r : runs) {
                if (r.share.starts == 0)
                    continue;
                ++shares;
                inTime += r.share.firstFrameInTime() ? 1 : 0;
                restarted += r.share.starts > 1 ? 1 : 0;
                secondStarts += r.share.starts - 1;
            }
            std::printf("  %-9s first frame within %.0f ms of the start: %d of %d shares %s; %d share(s) needed another "
                        "start (%d second starts in all), counted as not within %.0f ms\n",
                        "share", kFirstFrameLimitMillis, inTime, shares, inTime == shares ? "met" : "MISSED", restarted,
                        secondStarts, kFirstFrameLimitMillis);
        }
        summarize("ximagesrc", &Run::baseline);
        summarize("openh264", &Run::h264);
    }
    std::printf("machine load at the end: %s\n", loadAverage().c_str());
    if (!withH264)
        std::printf(options.openh264 ? "openh264enc is not installed here: no openh264 figures\n"
                                     : "openh264 left out (--paths)\n");
    return allOk ? 0 : 1;
}
