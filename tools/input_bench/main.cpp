// Injection benchmark on a private Xvfb: per-event latency (p50, p99, max) and events per second
// for bare XTest calls and for the same events through the input port and the input sink. Every
// loop flushes after each event, as the port does; the throughput figure includes a final round
// trip so it counts events the server has processed, not just buffered.
#include "core/protocol/frame.h"
#include "input/windows_input_sink.h"
#include "quenlo/platform/input_port.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    double eventsPerSecond;
    double p50us, p99us, maxUs;
};

// Runs `step` n times (each step injecting `eventsPerStep` events), then `settle` once.
Result measure(int n, int eventsPerStep, const std::function<void(int)>& step, const std::function<void()>& settle)
{
    for (int i = 0; i < std::min(n / 10, 1000); ++i)
        step(i); // warm-up
    settle();
    std::vector<double> perEvent;
    perEvent.reserve(static_cast<std::size_t>(n));
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        step(i);
        const auto t1 = Clock::now();
        perEvent.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / eventsPerStep);
    }
    settle();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(perEvent.begin(), perEvent.end());
    auto at = [&](double q) { return perEvent[static_cast<std::size_t>(q * (perEvent.size() - 1))]; };
    return {static_cast<double>(n) * eventsPerStep / seconds, at(0.5), at(0.99), perEvent.back()};
}

void print(const char* name, const Result& r)
{
    std::printf("%-44s %12.0f %10.2f %10.2f %10.1f\n", name, r.eventsPerSecond, r.p50us, r.p99us, r.maxUs);
}

} // namespace

int main(int argc, char** argv)
{
    const int n = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
    std::string error;
    auto server = quenlo::test::XvfbServer::start(&error);
    if (!server) {
        std::fprintf(stderr, "input_bench: no X server: %s\n", error.c_str());
        return 1;
    }
    setenv("DISPLAY", server->display().c_str(), 1);

    Display* bare = XOpenDisplay(nullptr);
    if (!bare) {
        std::fprintf(stderr, "input_bench: cannot open %s\n", server->display().c_str());
        return 1;
    }
    auto port = quenlo::platform::systemInputPort();
    auto sink = quenlo::WindowsInputSink::create();
    auto settleBare = [&] { XSync(bare, False); };
    auto settlePort = [&] { port->asyncKeyState(0x10); }; // a round trip on the port's connection

    std::printf("input_bench: %d events per row on Xvfb %s\n", n, server->display().c_str());
    std::printf("%-44s %12s %10s %10s %10s\n", "path", "events/s", "p50 us", "p99 us", "max us");

    print("bare XTestFakeMotionEvent + XFlush", measure(n, 1, [&](int i) {
              XTestFakeMotionEvent(bare, 0, 100 + i % 500, 100 + i % 300, CurrentTime);
              XFlush(bare);
          }, settleBare));
    print("bare XTestFakeRelativeMotionEvent + XFlush", measure(n, 1, [&](int i) {
              XTestFakeRelativeMotionEvent(bare, i % 2 ? 1 : -1, 0, CurrentTime);
              XFlush(bare);
          }, settleBare));

    using quenlo::platform::NativeInput;
    print("port: relative move record", measure(n, 1, [&](int i) {
              const NativeInput r = NativeInput::mouse(i % 2 ? 1 : -1, 0, 0, quenlo::platform::kMouseMove);
              port->sendInput(1, &r, quenlo::platform::kNativeInputSize);
          }, settlePort));
    print("port: key down/up records (A)", measure(n / 2, 2, [&](int) {
              const NativeInput r[2] = {NativeInput::keyboard('A', 0, 0),
                                        NativeInput::keyboard('A', 0, quenlo::platform::kKeyUp)};
              port->sendInput(1, &r[0], quenlo::platform::kNativeInputSize);
              port->sendInput(1, &r[1], quenlo::platform::kNativeInputSize);
          }, settlePort));

    std::vector<quenlo::Frame> moves;
    for (int i = 0; i < 2; ++i)
        moves.emplace_back("s", "e", i + 1, quenlo::Command::mouseDelta,
                           quenlo::Json{{"dx", i ? 1.0 : -1.0}, {"dy", 0.0}});
    print("sink: mouseDelta frame", measure(n, 1, [&](int i) { sink->apply(moves[static_cast<std::size_t>(i % 2)]); },
                                            settlePort));
    const quenlo::Frame textFrame("s", "e", 3, quenlo::Command::text, quenlo::Json{{"text", "é"}});
    print("sink: one-character text frame (2 records)", measure(n / 2, 2, [&](int) { sink->apply(textFrame); },
                                                               settlePort));
    sink->releaseAll();
    XCloseDisplay(bare);
    return 0;
}
