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
//
//   quenlo-bench-host --parse        the worst line a phone can send, parsed without and with the
//                                    parser's key and depth bounds
//   quenlo-bench-host --flood [S]    a victim phone's heartbeat answers for S seconds (default 5)
//                                    alone, then with three phones each sending 280 legal 8 KB
//                                    lines per second (under the host's 300), in one run
#include "phone_sim.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/random_id.h"
#include "lan/session/line_channel.h"
#include "input/gamepad_output.h"
#include "input/native_vjoy_api.h"
#include "input/vjoy_port.h"
#include "input/windows_input_sink.h"
#include "support/lan_host_harness.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <cmath>
#include <set>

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

// --- Parse cost of one line ---------------------------------------------------------------------

// The strict parser as it was before its bounds: nlohmann's ordered object (each key inserted by a
// linear search of the keys before it) with the duplicate-key check.
Json parseUnbounded(std::string_view text)
{
    std::vector<std::set<std::string>> seen;
    bool duplicate = false;
    Json::parser_callback_t cb = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start)
            seen.emplace_back();
        else if (event == Json::parse_event_t::object_end && !seen.empty())
            seen.pop_back();
        else if (event == Json::parse_event_t::key && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second)
            duplicate = true;
        return true;
    };
    Json value = Json::parse(text.begin(), text.end(), cb, true, false);
    if (duplicate)
        throw FormatError("invalid_json");
    return value;
}

// Median and worst microseconds of `runs` calls.
std::pair<double, double> timeCalls(const std::function<void()>& call, int runs)
{
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(runs));
    for (int i = 0; i < runs; ++i) {
        const std::int64_t start = nowNanos();
        call();
        micros.push_back(static_cast<double>(nowNanos() - start) / 1000.0);
    }
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

void parseBench()
{
    // The most keys one 8192-byte line holds: {"kind":"file_offer","a0":0,...} (~940 keys).
    std::string manyKeys = R"({"kind":"file_offer")";
    for (int i = 0;; ++i) {
        const std::string next = ",\"" + std::to_string(i) + "\":0";
        if (manyKeys.size() + next.size() + 1 > LineDecoder::kMaxLineBytes)
            break;
        manyKeys += next;
    }
    manyKeys += "}";
    // The costliest line the bounds still let through: objects of 64 short keys, as many as fit.
    std::string bounded = "[";
    for (int object = 0;; ++object) {
        std::string next = object ? ",{" : "{";
        for (std::size_t k = 0; k < kMaxJsonObjectKeys; ++k)
            next += (k ? ",\"" : "\"") + std::to_string(k) + "\":0";
        next += "}";
        if (bounded.size() + next.size() + 1 > LineDecoder::kMaxLineBytes)
            break;
        bounded += next;
    }
    bounded += "]";
    const std::size_t keys = parseUnbounded(manyKeys).size();
    const int runs = 2000;
    auto line = [](const char* what, std::pair<double, double> t, const std::string& text) {
        std::printf("%-62s median %8.1f us   p99 %8.1f us   (%zu bytes)\n", what, t.first, t.second, text.size());
    };
    std::printf("parse cost of one line (%d runs each)\n", runs);
    line(("before: " + std::to_string(keys) + " keys in one object, parsed in full").c_str(),
         timeCalls([&] { (void)parseUnbounded(manyKeys); }, runs), manyKeys);
    line(("after: " + std::to_string(keys) + " keys in one object, refused at key 65").c_str(), timeCalls(
             [&] {
                 try {
                     (void)parseJsonStrict(manyKeys);
                 } catch (const FormatError&) {
                 }
             },
             runs),
         manyKeys);
    line("after: worst accepted line (objects of 64 keys)", timeCalls([&] { (void)parseJsonStrict(bounded); }, runs),
         bounded);
    line("reference: the same line, nlohmann's parser without checks",
         timeCalls([&] { const Json parsed = Json::parse(bounded); static_cast<void>(parsed.size()); }, runs), bounded);
}

// --- One phone's heartbeat answers while three others send legal floods ------------------------

constexpr double kFloodLinesPerSecond = 280;
constexpr std::int64_t kVictimBeatMicros = 20'000;

struct FloodFigures {
    std::vector<double> answerMicros;
    std::size_t fences = 0;
    std::size_t closedLines = 0;
    std::size_t floodLines = 0;
    std::size_t unanswered = 0;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * p))];
}

class FloodBench {
public:
    FloodBench()
    {
        h_.approval = test::LanHostHarness::Approval::allow;
        test::LanHostHarness::Options options;
        options.gamepad = false;
        // Real time: the rate window and the input deadline see when lines really arrive.
        options.hostClock = &systemClock();
        h_.makeHost(options);
        h_.start();
        for (int i = 0; i < 4; ++i) {
            auto phone = pairPhone(i);
            if (!phone)
                return;
            phones_.push_back(std::move(phone));
        }
        PhoneSim& victim = *phones_[0];
        QObject::connect(&victim, &PhoneSim::lineReceived, &victim, [this, &victim](std::size_t index) {
            const auto& line = victim.received()[index];
            if (line.kind == "heartbeat") {
                const std::int64_t seq = line.json.value("seq", std::int64_t{0});
                if (auto it = beatsSent_.find(seq); it != beatsSent_.end()) {
                    figures_.answerMicros.push_back(static_cast<double>(nowNanos() - it->second) / 1000.0);
                    beatsSent_.erase(it);
                }
            } else if (line.kind == "suspended" && line.json.value("reason", std::string()) == "timeout") {
                ++figures_.fences;
            }
        });
        // Pairing the others took longer than the input deadline: a heartbeat on the epoch the
        // fence gave lifts it, then the victim takes the mouse.
        victim.heartbeat();
        await(victim.next("heartbeat", 20000));
        victim.activate("mouse");
        if (!await(victim.next("activated", 20000)).value_or(std::nullopt))
            failure_ = "the victim was not activated";
        // A legal line the host parses and ignores (no file channel): 8 KB, 63 keys.
        Json offer = Json::object();
        offer["kind"] = "file_offer";
        for (int i = 0; i < 62; ++i) {
            // Appended, not "k" + std::to_string(i): g++ 12 at -O2 warns (-Wrestrict) on that insert.
            std::string key = "k";
            key += std::to_string(i);
            offer[key] = std::string(110, static_cast<char>('a' + i % 26));
        }
        floodLine_ = dumpJson(offer);
    }

    const std::string& failure() const { return failure_; }

    FloodFigures run(bool flood, double seconds)
    {
        figures_ = FloodFigures{};
        beatsSent_.clear();
        const std::int64_t start = nowNanos();
        std::int64_t nextBeat = start;
        std::vector<std::size_t> sent(phones_.size(), 0);
        while (true) {
            const std::int64_t now = nowNanos();
            const double elapsed = static_cast<double>(now - start) / 1e9;
            if (elapsed >= seconds)
                break;
            if (now >= nextBeat && phones_[0]->connected()) {
                const std::int64_t at = nowNanos();
                beatsSent_[phones_[0]->heartbeat()] = at;
                nextBeat += kVictimBeatMicros * 1000;
            }
            if (flood) {
                const auto due = static_cast<std::size_t>(std::floor(elapsed * kFloodLinesPerSecond));
                for (std::size_t i = 1; i < phones_.size(); ++i) {
                    while (sent[i] < due && phones_[i]->connected()) {
                        phones_[i]->sendLine(floodLine_);
                        ++sent[i];
                        ++figures_.floodLines;
                    }
                }
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 1);
        }
        // Late answers still count.
        pumpUntil([&] { return beatsSent_.empty(); }, 2000);
        figures_.unanswered = beatsSent_.size();
        for (const auto& phone : phones_)
            figures_.closedLines += phone->closed() ? 1 : 0;
        return figures_;
    }

private:
    std::unique_ptr<PhoneSim> pairPhone(int index)
    {
        const auto account = h_.ownerPhone();
        PhoneSimOptions options;
        options.port = h_.host->port();
        options.hostFingerprint = h_.identity.fingerprint();
        options.identity = PhoneIdentity::shared(index);
        options.token = account.token;
        options.uid = account.uid;
        options.scope = h_.api.persistenceKey();
        options.name = index == 0 ? "Victim" : "Flooder " + std::to_string(index);
        options.waitClock = &systemClock();
        auto phone = std::make_unique<PhoneSim>(options);
        awaitVoid(phone->connect());
        h_.host->renewInvite();
        HelloOptions hello;
        hello.code = h_.host->invite().code();
        hello.deviceTrust = false;
        phone->sendHello(hello);
        if (!await(phone->next("welcome", 20000)).value_or(std::nullopt)) {
            failure_ = "phone " + std::to_string(index) + " not welcomed";
            return nullptr;
        }
        return phone;
    }

    test::LanHostHarness h_;
    std::vector<std::unique_ptr<PhoneSim>> phones_;
    std::map<std::int64_t, std::int64_t> beatsSent_;
    FloodFigures figures_;
    std::string floodLine_;
    std::string failure_;
};

void floodBench(double seconds)
{
    FloodBench bench;
    if (!bench.failure().empty()) {
        std::printf("flood: FAILED: %s\n", bench.failure().c_str());
        return;
    }
    std::printf("victim heartbeat answers every %lld ms for %.0f s; flooders: 3 phones x %.0f lines/s of 8 KB "
                "(63 keys, parsed and ignored)\n",
                static_cast<long long>(kVictimBeatMicros / 1000), seconds, kFloodLinesPerSecond);
    auto print = [](const char* what, const FloodFigures& f) {
        std::printf("%-22s p50 %8.1f us   p99 %8.1f us   max %8.1f us   answers %zu   unanswered %zu   fences %zu   "
                    "closed lines %zu   flood lines %zu\n",
                    what, percentile(f.answerMicros, 0.5), percentile(f.answerMicros, 0.99),
                    percentile(f.answerMicros, 1.0), f.answerMicros.size(), f.unanswered, f.fences, f.closedLines,
                    f.floodLines);
    };
    const FloodFigures alone = bench.run(false, seconds);
    print("alone", alone);
    const FloodFigures flooded = bench.run(true, seconds);
    print("with 3 flooders", flooded);
    const double limit = std::max(3 * percentile(alone.answerMicros, 0.99), 50'000.0);
    const bool met = percentile(flooded.answerMicros, 0.99) <= limit && flooded.fences == 0 && flooded.closedLines == 0
        && flooded.unanswered == 0;
    std::printf("target (p99 with flooders <= %.1f us, no fence, no line closed): %s\n", limit, met ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::size_t frames = 20000;
    std::size_t latencyFrames = 2000;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--parse") {
            parseBench();
            return 0;
        }
        if (flag == "--flood") {
            floodBench(i + 1 < argc ? std::stod(argv[i + 1]) : 5.0);
            return 0;
        }
    }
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
