// quenlo-bench-program: how long a phone's mouse frame takes from just before the phone writes it
// to the call into the input sink, with the whole program running (signed in, the phone paired
// through the approval dialog, the window redrawing continuously under a private Xvfb), against
// the session host alone, in one invocation.
//
//   quenlo-bench-program [--frames N] [--redraw continuous|on-change]
//
// Each case runs in a process of its own (this program started again with --case host or
// --case program), one after the other, so neither case shares a session host, an input sink or
// an event loop with the other. Both cases use the same sink: the real input sink over a system
// call answered here, which notes when the mouse record arrives. The phone simulator runs in the
// measured process in both cases, one frame in flight and at least kFrameIntervalNanos between frames, beating as
// a phone does; both hosts run on the real clock. Prints p50 and p99 of each case and the ratio of the program to the host alone;
// the target is at most kTargetRatio for both. --redraw continuous (the default) asks the window for
// a new frame after every frame it shows, as a busy screen would; on-change leaves the window to
// draw only what the program changes itself (the phone's status, the pairing card).
#include "phone_sim.h"

#include "core/app_config.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_encrypted_store.h"
#include "input/windows_input_sink.h"
#include "program/program.h"
#include "support/lan_host_harness.h"
#include "support/run_task.h"
#include "support/ui/quick_scene.h"
#include "support/xvfb.h"
#include "ui/shell/app_root.h"
#include "ui/ui_setup.h"
#include "ui/workspace/workspace_page_model.h"

#include <QApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QQuickWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <dlfcn.h>

using namespace quenlo;

namespace {

constexpr double kTargetRatio = 1.25;
constexpr std::size_t kDefaultFrames = 2000;
constexpr std::size_t kWarmUpFrames = 200;
constexpr auto kFrameLimit = std::chrono::seconds(5);
// A frame every 5 ms (200 a second): with the heartbeats well under the host's limit of 300 lines
// a second, which closes a line that sends faster, and about the rate of a phone's touch events.
constexpr std::int64_t kFrameIntervalNanos = 5'000'000;
constexpr const char* kEmail = "bench@example.com";
constexpr const char* kPassword = "bench-password-123";

std::int64_t nowNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Where the sink's system call notes the arrival of the latest mouse record.
struct Arrival {
    std::int64_t at = 0;
};

// The real input sink; its system call is answered here and notes each mouse record's arrival.
std::unique_ptr<WindowsInputSink> recordingSink(Arrival* arrival)
{
    return std::make_unique<WindowsInputSink>(
        [arrival](std::uint32_t count, const platform::NativeInput* inputs, std::int32_t) {
            const std::int64_t at = nowNanos();
            for (std::uint32_t i = 0; i < count; ++i)
                if (inputs[i].type() == platform::kInputMouse)
                    arrival->at = at;
            return count;
        },
        [](std::int32_t) -> std::int16_t { return 0; });
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * p))];
}

// Activates the mouse, then sends `warmUp` frames unmeasured and `frames` measured, one in flight.
// Answers the measured microseconds, or nothing (the reason on stderr).
std::optional<std::vector<double>> measure(phonesim::PhoneSim& phone, Arrival& arrival, std::size_t frames)
{
    phone.startHeartbeats();
    phone.activate("mouse");
    if (!test::runTask(phone.next("activated", 10000)).has_value()) {
        std::fprintf(stderr, "the phone did not take control (%s)\n", phone.lastError().c_str());
        return std::nullopt;
    }
    std::vector<double> micros;
    micros.reserve(frames);
    std::int64_t due = nowNanos();
    for (std::size_t i = 0; i < kWarmUpFrames + frames; ++i) {
        // The event loop (and in the program its rendering) runs until the frame is due.
        test::pumpUntil([due] { return nowNanos() >= due; }, kFrameLimit);
        arrival.at = 0;
        const std::int64_t sent = nowNanos();
        due = sent + kFrameIntervalNanos;
        phone.mouseDelta(i % 2 == 0 ? 1 : -1, 0);
        if (!test::pumpUntil([&arrival] { return arrival.at != 0; }, kFrameLimit)) {
            std::fprintf(stderr, "frame %zu never reached the sink (%s%s)\n", i, phone.closed() ? "line closed: " : "",
                         phone.lastError().c_str());
            return std::nullopt;
        }
        if (i >= kWarmUpFrames)
            micros.push_back(static_cast<double>(arrival.at - sent) / 1000.0);
    }
    return micros;
}

// The line the parent reads: "result <p50 us> <p99 us> <frames>".
int printResult(const std::vector<double>& micros)
{
    std::printf("result %.1f %.1f %zu\n", percentile(micros, 0.5), percentile(micros, 0.99), micros.size());
    std::fflush(stdout);
    return 0;
}

// --- The session host alone ---------------------------------------------------------------------

int runHostAlone(std::size_t frames)
{
    Arrival arrival;
    std::optional<std::vector<double>> micros;
    {
        test::LanHostHarness h;
        h.sink = recordingSink(&arrival);
        h.approval = test::LanHostHarness::Approval::allow;
        test::LanHostHarness::Options options;
        options.gamepad = false;
        options.hostClock = &systemClock();
        h.makeHost(options);
        h.start();
        const auto account = h.ownerPhone();
        phonesim::PhoneSimOptions phoneOptions;
        phoneOptions.port = h.host->port();
        phoneOptions.hostFingerprint = h.identity.fingerprint();
        phoneOptions.identity = phonesim::PhoneIdentity::shared(0);
        phoneOptions.token = account.token;
        phoneOptions.uid = account.uid;
        phoneOptions.scope = h.api.persistenceKey();
        phoneOptions.name = "Bench Phone";
        phonesim::PhoneSim phone(phoneOptions);
        test::runTask(phone.connect());
        h.host->renewInvite();
        phonesim::HelloOptions hello;
        hello.code = h.host->invite().code();
        hello.deviceTrust = false;
        phone.sendHello(hello);
        if (!test::runTask(phone.next("welcome", 10000)).has_value()) {
            std::fprintf(stderr, "host alone: the phone was not welcomed (%s)\n", phone.lastError().c_str());
            return 1;
        }
        micros = measure(phone, arrival, frames);
    }
    return micros ? printResult(*micros) : 1;
}

// --- The whole program --------------------------------------------------------------------------

// Key events for each character, as the keyboard would give them to the window.
bool typeInto(test::QuickScene& scene, const QString& field, const QString& text)
{
    if (!scene.click(field) ||
        !test::QuickScene::waitFor([&] { return scene.property(field, "activeFocus").toBool(); }))
        return false;
    for (const QChar ch : text) {
        const int key = ch.isLetterOrNumber() ? ch.toUpper().unicode() : 0;
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(ch));
        QCoreApplication::sendEvent(scene.window(), &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(ch));
        QCoreApplication::sendEvent(scene.window(), &release);
    }
    QCoreApplication::processEvents();
    return true;
}

int fail(const char* step)
{
    std::fprintf(stderr, "program: %s\n", step);
    return 1;
}

int runProgram(std::size_t frames, bool continuous)
{
    test::FakeAccountService accounts;
    const std::string uid = accounts.addAccount(kEmail, kPassword, true);
    test::FakeEncryptedStore store;
    const auto service = accounts.settings();
    const std::map<std::string, std::string> env = {
        {"QUENLO_WEB_API_KEY", service.webApiKey},
        {"QUENLO_ACCOUNT_SERVICE_URL", service.accountServiceUrl},
        {"QUENLO_TOKEN_SERVICE_URL", service.tokenServiceUrl},
        {"QUENLO_GOOGLE_PROVIDER_ID", service.googleProviderId},
    };
    Arrival arrival;
    host::ProgramOptions options;
    options.config = AppConfig::fromSources(
        [&env](std::string_view name) -> std::optional<std::string> {
            const auto hit = env.find(std::string(name));
            return hit == env.end() ? std::nullopt : std::optional<std::string>(hit->second);
        },
        std::nullopt, "settings.json");
    options.store = &store;
    options.workspace = [&arrival](workspace::WorkspaceServices& s) {
        s.listenPort = 0;
        s.listenAddress = QHostAddress::LocalHost;
        s.discoveryPort = std::nullopt;
        s.addressSource = []() { return std::vector<QHostAddress>{QHostAddress(QStringLiteral("192.168.77.5"))}; };
        s.inputSink = [&arrival]() { return recordingSink(&arrival); };
    };
    std::optional<std::vector<double>> micros;
    {
        host::Program program(options);
        if (!program.ready())
            return fail("the window was not made");
        program.start();
        test::QuickScene scene(program.window());
        if (!scene.errors().isEmpty())
            return fail(scene.errors().toUtf8().constData());

        // Sign in and open the phone connection, as a user does.
        if (!test::QuickScene::waitFor([&] { return scene.shown("account-form"); }, 20000))
            return fail("no sign-in form");
        if (!typeInto(scene, "account-email", kEmail) || !typeInto(scene, "account-password", kPassword) ||
            !scene.click("account-submit") ||
            !test::QuickScene::waitFor([&] { return scene.shown("workspace-start"); }, 20000))
            return fail("sign-in did not reach the workspace");
        if (!scene.click("workspace-start") ||
            !test::QuickScene::waitFor([&] { return scene.shown("workspace-running-panel"); }, 20000))
            return fail("the phone connection did not open");
        auto* model = qobject_cast<ui::WorkspacePageModel*>(program.root().accountPage()->workspace());
        lan::LanHost* host = model ? model->state().host() : nullptr;
        if (host == nullptr)
            return fail("no session host");

        // The phone pairs with what the pairing card shows; the user allows it in the dialog.
        phonesim::PhoneSimOptions phoneOptions;
        phoneOptions.port = host->port();
        phoneOptions.hostFingerprint = host->identity().fingerprint();
        phoneOptions.identity = phonesim::PhoneIdentity::shared(0);
        phoneOptions.name = "Bench Phone";
        phoneOptions.token = accounts.issueIdToken(uid);
        phoneOptions.uid = uid;
        phoneOptions.scope = auth::FirebaseAuthApi(accounts.settings()).persistenceKey();
        phonesim::PhoneSim phone(phoneOptions);
        test::runTask(phone.connect());
        phonesim::HelloOptions hello;
        hello.code = host->invite().code();
        phone.sendHello(hello);
        if (!test::QuickScene::waitFor([&] { return scene.shown("pair-approval-phrase"); }, 20000) ||
            !scene.click("pair-approval-allow") || !test::runTask(phone.next("welcome", 10000)).has_value())
            return fail("the phone was not approved");

        QQuickWindow* window = program.window();
        if (continuous)
            QObject::connect(window, &QQuickWindow::frameSwapped, window, &QQuickWindow::update, Qt::QueuedConnection);
        // Counted where the frame is swapped (the render thread, when Qt Quick uses one).
        std::atomic<std::size_t> drawn = 0;
        const auto counter = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&drawn] { ++drawn; },
                                              Qt::DirectConnection);
        window->update();
        const std::int64_t start = nowNanos();
        micros = measure(phone, arrival, frames);
        const double seconds = static_cast<double>(nowNanos() - start) / 1e9;
        QObject::disconnect(counter);
        // Shows that the window was drawn throughout, not left idle.
        std::printf("drawn %zu %.1f\n", drawn.load(), seconds);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return micros ? printResult(*micros) : 1;
}

// --- The two cases, each in its own process -----------------------------------------------------

struct Figures {
    double p50 = 0;
    double p99 = 0;
    std::size_t frames = 0;
    double drawnPerSecond = -1; // the window's frames per second while measuring; -1: no window
};

std::optional<Figures> runCase(const QString& self, const char* name, std::size_t frames, const std::string& redraw)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(self, {QStringLiteral("--case"), QString::fromLatin1(name), QStringLiteral("--frames"),
                       QString::number(frames), QStringLiteral("--redraw"), QString::fromStdString(redraw)});
    if (!child.waitForFinished(10 * 60 * 1000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        std::fprintf(stderr, "%s: the case failed (exit %d)\n", name, child.exitCode());
        return std::nullopt;
    }
    std::optional<Figures> figures;
    std::size_t drawn = 0;
    double seconds = 0;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        Figures f;
        if (std::sscanf(line.constData(), "result %lf %lf %zu", &f.p50, &f.p99, &f.frames) == 3)
            figures = f;
        else
            std::sscanf(line.constData(), "drawn %zu %lf", &drawn, &seconds);
    }
    if (!figures) {
        std::fprintf(stderr, "%s: no result line\n", name);
        return std::nullopt;
    }
    if (seconds > 0)
        figures->drawnPerSecond = static_cast<double>(drawn) / seconds;
    return figures;
}

int runBoth(const QString& self, std::size_t frames, const std::string& redraw)
{
    const auto alone = runCase(self, "host", frames, redraw);
    const auto program = runCase(self, "program", frames, redraw);
    if (!alone || !program)
        return 1;
    std::printf("phone frame -> input sink, one frame in flight, %zu frames per case\n", frames);
    std::printf("%-36s p50 %8.1f us   p99 %8.1f us\n", "session host alone", alone->p50, alone->p99);
    std::printf("%-36s p50 %8.1f us   p99 %8.1f us   (window drawn %.0f times a second)\n",
                ("whole program, redraw " + redraw).c_str(), program->p50, program->p99, program->drawnPerSecond);
    const double p50 = program->p50 / std::max(1.0, alone->p50);
    const double p99 = program->p99 / std::max(1.0, alone->p99);
    std::printf("program / host alone: p50 %.2fx, p99 %.2fx (target at most %.2fx): %s\n", p50, p99, kTargetRatio,
                p50 <= kTargetRatio && p99 <= kTargetRatio ? "met" : "NOT met");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t frames = kDefaultFrames;
    std::string mode;
    std::string redraw = "continuous";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--frames")
            frames = static_cast<std::size_t>(std::stoul(argv[i + 1]));
        else if (flag == "--case")
            mode = argv[i + 1];
        else if (flag == "--redraw")
            redraw = argv[i + 1];
    }
    if (frames == 0) {
        std::fprintf(stderr, "--frames must be at least 1\n");
        return 2;
    }
    if (redraw != "continuous" && redraw != "on-change") {
        std::fprintf(stderr, "--redraw is continuous or on-change\n");
        return 2;
    }
    if (mode.empty()) {
        QCoreApplication app(argc, argv);
        return runBoth(QCoreApplication::applicationFilePath(), frames, redraw);
    }
    if (mode == "host") {
        QCoreApplication app(argc, argv);
        return runHostAlone(frames);
    }
    if (mode != "program") {
        std::fprintf(stderr, "--case is host or program\n");
        return 2;
    }
    // A private X server and the xcb platform, as the UI tests have them.
    std::string error;
    if (!test::sharedXvfbDisplay(&error)) {
        std::fprintf(stderr, "program: no X server: %s\n", error.c_str());
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("LANGUAGE", "");
    // Kept loaded so the leak checker of a sanitized build names what Mesa keeps until exit.
    for (const char* library : {"libLLVM-15.so.1", "swrast_dri.so", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        dlopen(library, RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL);
    QApplication app(argc, argv);
    ui::initializeUi();
    return runProgram(frames, redraw == "continuous");
}
