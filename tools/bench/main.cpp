// quenlo-bench-host: how fast command frames go from simulated phones through the real session
// host (TLS on loopback, line decoding, frame decoding, session guard, dispatch) into the input
// sink or the game controllers, for one and for four phones.
//
//   quenlo-bench-host [--frames N] [--latency-frames M]
//
// Throughput: each phone keeps at most kWindow frames in flight (written, not yet applied), writing
// them in bursts. The host runs on a virtual clock that moves kStepMicros per frame of a burst, so
// every phone stays under the host's 300-lines-per-second limit and inside its 400 ms input
// deadline however fast real time goes: the figure is the pipeline's capacity, not the policy.
// Latency: one frame per phone in flight; from just before the phone writes the frame to the call
// into the sink (mouse) or the controller driver (game controller). Phones and host share one
// process and one thread, so every figure includes the phone's side of TLS as well.
#include "phone_sim.h"

#include "core/random_id.h"
#include "input/gamepad_output.h"
#include "input/native_vjoy_api.h"
#include "input/vjoy_port.h"
#include "input/windows_input_sink.h"
#include "support/lan_host_harness.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace quenlo;
using namespace quenlo::phonesim;

namespace {

constexpr std::size_t kWindow = 32;
// 200 frames per virtual second per phone. A frame is applied at most kWindow steps (160 ms) after
// the virtual moment it was written, so one of the host's one-second windows sees at most
// 1.16 s / 5 ms + kWindow = 264 lines of a phone, and a phone is never silent for 400 ms.
constexpr std::int64_t kStepMicros = 5000;
constexpr std::uint32_t kAxisX = 0x30;

std::int64_t nowNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Forwards everything to the fake driver and reports each X-axis write (one per game-controller
// state) with the device it went to.
class TimedDriver final : public platform::VJoyLibrary {
public:
    explicit TimedDriver(std::shared_ptr<test::FakeVJoyDriver> inner) : inner_(std::move(inner)) {}
    std::function<void(std::uint32_t device)> onState;

    std::u16string path() const override { return inner_->path(); }
    bool provides(std::string_view name) override { return inner_->provides(name); }
    bool pin() override { return inner_->pin(); }
    bool enabled() override { return inner_->enabled(); }
    bool driverMatch(std::uint16_t* a, std::uint16_t* b) override { return inner_->driverMatch(a, b); }
    std::int32_t status(std::uint32_t id) override { return inner_->status(id); }
    std::int32_t buttonCount(std::uint32_t id) override { return inner_->buttonCount(id); }
    std::int32_t contPovCount(std::uint32_t id) override { return inner_->contPovCount(id); }
    bool axisExists(std::uint32_t id, std::uint32_t usage) override { return inner_->axisExists(id, usage); }
    bool axisMin(std::uint32_t id, std::uint32_t usage, std::int32_t* v) override { return inner_->axisMin(id, usage, v); }
    bool axisMax(std::uint32_t id, std::uint32_t usage, std::int32_t* v) override { return inner_->axisMax(id, usage, v); }
    bool acquire(std::uint32_t id) override { return inner_->acquire(id); }
    void relinquish(std::uint32_t id) override { inner_->relinquish(id); }
    bool setAxis(std::int32_t value, std::uint32_t id, std::uint32_t usage) override
    {
        if (usage == kAxisX && onState)
            onState(id);
        return inner_->setAxis(value, id, usage);
    }
    bool setButton(bool pressed, std::uint32_t id, std::uint8_t button) override
    {
        return inner_->setButton(pressed, id, button);
    }
    bool setContPov(std::uint32_t value, std::uint32_t id, std::uint8_t hat) override
    {
        return inner_->setContPov(value, id, hat);
    }
    bool isDeviceFfb(std::uint32_t id) override { return inner_->isDeviceFfb(id); }
    bool isDeviceFfbEffect(std::uint32_t id, std::uint32_t usage) override { return inner_->isDeviceFfbEffect(id, usage); }
    void registerFeedbackCallback(platform::VJoyFeedbackCallback callback, void* data) override
    {
        inner_->registerFeedbackCallback(callback, data);
    }
    bool readDeviceId(const platform::VJoyFeedbackPacket* p, std::uint32_t* v) override { return inner_->readDeviceId(p, v); }
    bool readType(const platform::VJoyFeedbackPacket* p, std::uint32_t* v) override { return inner_->readType(p, v); }
    bool readBlockIndex(const platform::VJoyFeedbackPacket* p, std::uint32_t* v) override
    {
        return inner_->readBlockIndex(p, v);
    }
    bool readEffectReport(const platform::VJoyFeedbackPacket* p, platform::VJoyEffectReport* v) override
    {
        return inner_->readEffectReport(p, v);
    }
    bool readConstant(const platform::VJoyFeedbackPacket* p, platform::VJoyConstantReport* v) override
    {
        return inner_->readConstant(p, v);
    }
    bool readRamp(const platform::VJoyFeedbackPacket* p, platform::VJoyRampReport* v) override
    {
        return inner_->readRamp(p, v);
    }
    bool readPeriodic(const platform::VJoyFeedbackPacket* p, platform::VJoyPeriodicReport* v) override
    {
        return inner_->readPeriodic(p, v);
    }
    bool readEnvelope(const platform::VJoyFeedbackPacket* p, platform::VJoyEnvelopeReport* v) override
    {
        return inner_->readEnvelope(p, v);
    }
    bool readEffectOperation(const platform::VJoyFeedbackPacket* p, platform::VJoyEffectOperation* v) override
    {
        return inner_->readEffectOperation(p, v);
    }
    bool readDeviceControl(const platform::VJoyFeedbackPacket* p, std::uint32_t* v) override
    {
        return inner_->readDeviceControl(p, v);
    }
    bool readDeviceGain(const platform::VJoyFeedbackPacket* p, std::uint8_t* v) override
    {
        return inner_->readDeviceGain(p, v);
    }
    bool readNewEffect(const platform::VJoyFeedbackPacket* p, platform::VJoyNewEffect* v) override
    {
        return inner_->readNewEffect(p, v);
    }

private:
    std::shared_ptr<test::FakeVJoyDriver> inner_;
};

struct Lane {
    std::unique_ptr<PhoneSim> phone;
    std::uint32_t device = 0; // controller device of a game-controller phone
    std::vector<std::int64_t> writtenAt;
    std::vector<std::int64_t> appliedAt;
    std::size_t sent = 0;
    bool toggle = false;
};

struct Result {
    double framesPerSecond = 0;
    double p50Micros = 0;
    double p99Micros = 0;
    double maxMicros = 0;
    std::size_t frames = 0;
    std::string failure;
};

void pump()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool pumpUntil(const std::function<bool()>& done, int millis = 20000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

template <typename T>
std::optional<T> await(QCoro::Task<T> task)
{
    std::optional<T> result;
    bool done = false;
    auto driver = [](QCoro::Task<T> t, std::optional<T>* out, bool* finished) -> QCoro::Task<void> {
        *out = co_await std::move(t);
        *finished = true;
    }(std::move(task), &result, &done);
    pumpUntil([&] { return done; });
    return result;
}

void awaitVoid(QCoro::Task<void> task)
{
    bool done = false;
    auto driver = [](QCoro::Task<void> t, bool* finished) -> QCoro::Task<void> {
        co_await std::move(t);
        *finished = true;
    }(std::move(task), &done);
    pumpUntil([&] { return done; });
}

class Bench {
public:
    Bench(bool gamepad, std::size_t phones) : gamepad_(gamepad)
    {
        // The real input sink, its system calls answered (and timed) here.
        h_.sink = std::make_unique<WindowsInputSink>(
            [this](std::uint32_t count, const platform::NativeInput* inputs, std::int32_t) {
                const std::int64_t at = nowNanos();
                for (std::uint32_t i = 0; i < count; ++i) {
                    if (inputs[i].type() == platform::kInputMouse && !lanes_.empty())
                        lanes_[0].appliedAt.push_back(at);
                }
                return count;
            },
            [](std::int32_t) -> std::int16_t { return 0; });
        if (gamepad_) {
            driver_ = std::make_shared<test::FakeVJoyDriver>();
            auto timed = std::make_shared<TimedDriver>(driver_);
            timed->onState = [this](std::uint32_t device) {
                const std::int64_t at = nowNanos();
                for (auto& lane : lanes_) {
                    if (lane.device == device)
                        lane.appliedAt.push_back(at);
                }
            };
            h_.gamepad = std::make_unique<input::GamepadOutput>(
                input::VJoyPort(input::NativeVJoyApi(timed, test::HarnessFeedback::resolver())));
        }
        test::LanHostHarness::Options options;
        options.gamepad = false; // the output above is used as it is
        h_.approval = test::LanHostHarness::Approval::allow;
        h_.makeHost(options);
        h_.start();

        for (std::size_t i = 0; i < phones; ++i)
            pair(i);
    }

    bool ready() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }

    // One frame from every phone per round, each phone with at most `window` frames in flight.
    Result run(std::size_t framesPerPhone, std::size_t window)
    {
        for (auto& lane : lanes_) {
            lane.writtenAt.clear();
            lane.appliedAt.clear();
            lane.sent = 0;
        }
        const std::int64_t start = nowNanos();
        auto inFlight = [](const Lane& lane) { return lane.sent - lane.appliedAt.size(); };
        while (std::any_of(lanes_.begin(), lanes_.end(), [&](const Lane& lane) { return lane.sent < framesPerPhone; })) {
            const bool room = pumpUntil([&] {
                pump();
                return anyClosed() || std::any_of(lanes_.begin(), lanes_.end(), [&](const Lane& lane) {
                           return lane.sent < framesPerPhone && inFlight(lane) < window;
                       });
            });
            if (!room || anyClosed())
                return failed("stalled or closed after " + std::to_string(lanes_[0].sent) + " frames");
            // Every phone fills its window; virtual time moves one step per frame of the longest burst.
            std::size_t burst = 0;
            for (auto& lane : lanes_) {
                std::size_t n = 0;
                while (lane.sent < framesPerPhone && inFlight(lane) < window) {
                    send(lane);
                    ++n;
                }
                burst = std::max(burst, n);
            }
            h_.clock.advance(kStepMicros * static_cast<std::int64_t>(burst));
        }
        const bool drained = pumpUntil([&] {
            return std::all_of(lanes_.begin(), lanes_.end(),
                               [](const Lane& lane) { return lane.appliedAt.size() >= lane.sent; }) ||
                   anyClosed();
        });
        const std::int64_t end = nowNanos();
        if (!drained || anyClosed())
            return failed("frames did not all arrive");

        Result result;
        std::vector<double> latencies;
        for (const auto& lane : lanes_) {
            if (lane.appliedAt.size() != lane.writtenAt.size())
                return failed("applied and written counts differ");
            for (std::size_t i = 0; i < lane.writtenAt.size(); ++i)
                latencies.push_back(static_cast<double>(lane.appliedAt[i] - lane.writtenAt[i]) / 1000.0);
            result.frames += lane.writtenAt.size();
        }
        std::sort(latencies.begin(), latencies.end());
        result.framesPerSecond = static_cast<double>(result.frames) / (static_cast<double>(end - start) / 1e9);
        result.p50Micros = latencies[latencies.size() / 2];
        result.p99Micros = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
        result.maxMicros = latencies.back();
        return result;
    }

private:
    Result failed(std::string why)
    {
        Result result;
        result.failure = std::move(why);
        for (const auto& lane : lanes_) {
            if (!lane.phone->lastError().empty())
                result.failure += " (phone: " + lane.phone->lastError() + ")";
        }
        return result;
    }

    bool anyClosed() const
    {
        return std::any_of(lanes_.begin(), lanes_.end(), [](const Lane& lane) { return lane.phone->closed(); });
    }

    void send(Lane& lane)
    {
        lane.toggle = !lane.toggle;
        lane.writtenAt.push_back(nowNanos());
        if (gamepad_)
            lane.phone->gamepadState(lane.toggle ? 0.5 : -0.5, 0, 0, 0, 0, 0, 0);
        else
            lane.phone->mouseDelta(lane.toggle ? 1 : -1, 0);
        ++lane.sent;
    }

    void pair(std::size_t index)
    {
        const auto account = h_.ownerPhone();
        PhoneSimOptions options;
        options.port = h_.host->port();
        options.hostFingerprint = h_.identity.fingerprint();
        options.identity = PhoneIdentity::shared(static_cast<int>(index));
        options.token = account.token;
        options.uid = account.uid;
        options.scope = h_.api.persistenceKey();
        options.name = "Bench Phone " + std::to_string(index + 1);
        options.waitClock = &systemClock();
        Lane lane;
        lane.phone = std::make_unique<PhoneSim>(options);
        awaitVoid(lane.phone->connect());
        if (!lane.phone->connected()) {
            failure_ = "phone did not connect";
            return;
        }
        h_.host->renewInvite();
        HelloOptions hello;
        hello.code = h_.host->invite().code();
        hello.deviceTrust = false;
        lane.phone->sendHello(hello);
        auto welcome = await(lane.phone->next("welcome", 20000));
        if (!welcome || !*welcome) {
            failure_ = "phone not welcomed (" + lane.phone->lastError() + ")";
            return;
        }
        lane.phone->activate(gamepad_ ? "gamepad" : "mouse");
        auto activated = await(lane.phone->next("activated", 20000));
        if (!activated || !*activated) {
            failure_ = "activation refused";
            return;
        }
        if (gamepad_)
            lane.device = static_cast<std::uint32_t>((**activated).value("player", 0));
        lanes_.push_back(std::move(lane));
    }

    // The lanes outlive the host: its stop still reports releases to them.
    bool gamepad_;
    std::vector<Lane> lanes_;
    std::string failure_;
    std::shared_ptr<test::FakeVJoyDriver> driver_;
    test::LanHostHarness h_;
};

void report(const char* title, const Result& result)
{
    if (!result.failure.empty()) {
        std::printf("%-44s FAILED: %s\n", title, result.failure.c_str());
        return;
    }
    std::printf("%-44s %9.0f frames/s   p50 %7.1f us   p99 %7.1f us   max %8.1f us   (%zu frames)\n", title,
                result.framesPerSecond, result.p50Micros, result.p99Micros, result.maxMicros, result.frames);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::size_t frames = 20000;
    std::size_t latencyFrames = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--frames")
            frames = static_cast<std::size_t>(std::stoul(argv[i + 1]));
        else if (flag == "--latency-frames")
            latencyFrames = static_cast<std::size_t>(std::stoul(argv[i + 1]));
    }
    std::printf("session host over loopback TLS: %zu frames per phone (throughput, %zu in flight), %zu (latency, 1 "
                "in flight)\n",
                frames, kWindow, latencyFrames);

    struct Case {
        const char* name;
        bool gamepad;
        std::size_t phones;
    };
    const Case cases[] = {
        {"1 phone, mouse -> input sink", false, 1},
        {"1 phone, game controller -> driver", true, 1},
        {"4 phones, game controllers -> driver", true, 4},
    };
    for (const auto& c : cases) {
        Bench bench(c.gamepad, c.phones);
        if (!bench.ready()) {
            std::printf("%-44s FAILED: %s\n", c.name, bench.failure().c_str());
            continue;
        }
        // A short warm-up (TLS buffers, allocations), then the two measurements.
        bench.run(200, kWindow);
        report((std::string(c.name) + ", throughput").c_str(), bench.run(frames, kWindow));
        report((std::string(c.name) + ", latency").c_str(), bench.run(latencyFrames, 1));
    }
    return 0;
}
