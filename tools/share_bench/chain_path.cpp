#include "core/clock.h"
#include "core/method_channel.h"
#include "core/random_id.h"
#include "core/shared_result.h"
#include "quenlo/rtc/webrtc_runtime.h"
#include "remote/host_screen_share.h"
#include "remote/host_share_parts.h"
#include "remote/remote_signaling.h"
#include "remote/windows_scoped_capture_backend.h"
#include "remote_capture/rtc_shared_instance.h"
#include "remote_capture/windows_capture_coordinator.h"
#include "share_paths.h"
#include "support/run_task.h"

#include <QObject>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

namespace quenlo::sharebench {
namespace {

using namespace std::chrono_literals;

const std::string kSession = "bench-phone";

std::int64_t stopwatch()
{
    return systemClock().nowMicros();
}

// The page's clock: wall time in milliseconds.
double pageClockMillis()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Records the first time of each step of a share's start.
struct StartTimeline {
    double started = NAN, offer = NAN, answer = NAN, pageIce = NAN, firstProbe = NAN, firstReceipt = NAN;
    static void mark(double& at)
    {
        if (std::isnan(at))
            at = pageClockMillis();
    }
};

QCoro::Task<bool> awaitShared(SharedResult<bool> result)
{
    co_return co_await result;
}

class ChainPath final : public SharePath {
public:
    ChainPath(BenchPage& page, remote::VideoQuality quality) : page_(page), quality_(quality) {}
    ~ChainPath() override { stop(); }

    bool start(std::string* error) override
    {
        // A fresh channel for each start: a start after a failed one finds no handler of the last.
        messenger_ = std::make_unique<core::BinaryMessenger>();
        instance_ = std::make_unique<host::RtcSharedInstance>();
        coordinator_ = std::make_unique<host::WindowsCaptureCoordinator>(messenger_.get(), instance_.get(),
                                                                         instance_->GetTaskPoster(), true);
        auto backend = remote::WindowsScopedCaptureBackend::create(*messenger_, systemClock());
        std::vector<remote::ScreenSource> screens;
        try {
            screens = test::runTask(backend->screens(), 20s);
        } catch (const std::exception& e) {
            *error = std::string("listing the screens failed: ") + e.what();
            return false;
        }
        if (screens.size() != 1) {
            *error = "expected one screen, found " + std::to_string(screens.size());
            return false;
        }
        const std::string epoch = randomId();
        desk_.emplace(epoch, stopwatch, kSession);
        phone_.emplace(epoch, stopwatch, kSession);
        page_.onSignal = [this](const Json& message) { fromPage(message); };
        share_ = remote::makeHostScreenShare(
            backend, epoch, [] {}, [](const std::string&) {}, quality_,
            [this](const Json& message) { return fromComputer(message); }, kSession, screens[0].id, systemClock());
        bool started = false;
        timeline_ = StartTimeline{};
        lastReceipt_ = 0;
        try {
            started = test::runTask(awaitShared(share_->start()), 30s);
            StartTimeline::mark(timeline_.started);
        } catch (const std::exception& e) {
            *error = std::string("the share's start failed: ") + e.what();
            return false;
        }
        if (!started) {
            *error = "the share did not start: " + share_->supportCode().value_or("no code");
            return false;
        }
        return true;
    }

    std::string timeline(double since) const override
    {
        auto at = [since](double t) { return std::isnan(t) ? std::string("-") : std::to_string(std::lround(t - since)); };
        return "started " + at(timeline_.started) + ", offer " + at(timeline_.offer) + ", answer " + at(timeline_.answer)
            + ", page's first candidate " + at(timeline_.pageIce) + ", first probe " + at(timeline_.firstProbe)
            + ", first receipt " + at(timeline_.firstReceipt);
    }

    std::string endedWith() const override
    {
        if (!share_)
            return {};
        return share_->supportCode().value_or(std::string());
    }

    void stop() override
    {
        page_.onSignal = nullptr;
        if (share_) {
            try {
                test::runTask(awaitShared(share_->close()), 15s);
            } catch (...) {
            }
            share_.reset();
        }
        page_.send({{"type", "close"}});
        context_ = std::make_unique<QObject>(); // drops queued lines of the ended share
        if (coordinator_)
            coordinator_->Shutdown();
        coordinator_.reset();
        instance_.reset();
        desk_.reset();
        phone_.reset();
    }

private:
    void post(std::function<void()> work)
    {
        QMetaObject::invokeMethod(context_.get(), std::move(work), Qt::QueuedConnection);
    }

    // The share's send function: the computer's binding cuts the message into lines; the phone's
    // binding takes them one event-loop turn each, as over the phone's line.
    bool fromComputer(const Json& message)
    {
        std::vector<Json> lines;
        try {
            lines = desk_->encode(message);
        } catch (...) {
            return false;
        }
        for (auto& line : lines)
            post([this, line] {
                std::optional<Json> whole;
                try {
                    whole = phone_->accept(line);
                } catch (...) {
                }
                if (whole)
                    atPhone(*whole);
            });
        return true;
    }

    void atPhone(const Json& message)
    {
        const auto type = message.at("type").get<std::string>();
        if (type == "offer") {
            StartTimeline::mark(timeline_.offer);
            page_.send({{"type", "offer"}, {"sdp", message.at("sdp")}});
        } else if (type == "ice") {
            const auto& index = message.at("sdpMLineIndex");
            const auto& mid = message.at("sdpMid");
            page_.send({{"type", "ice"},
                        {"candidate", message.at("candidate")},
                        {"sdpMid", mid},
                        {"sdpMLineIndex", index.is_null() ? Json(0) : index}});
        } else if (type == "frame_probe") {
            StartTimeline::mark(timeline_.firstProbe);
            // A receipt proves frames decoded since the last one; with none new the phone stays quiet.
            const std::int64_t decoded = page_.latestStats().framesDecoded;
            if (decoded <= lastReceipt_)
                return;
            lastReceipt_ = decoded;
            StartTimeline::mark(timeline_.firstReceipt);
            toComputer({{"type", "frame_receipt"}, {"nonce", message.at("nonce")}, {"decodedCount", decoded}});
        }
    }

    void fromPage(const Json& message)
    {
        const std::string type = message.value("type", "");
        if (type == "answer") {
            StartTimeline::mark(timeline_.answer);
            toComputer({{"type", "answer"}, {"sdp", message.at("sdp")}});
        } else if (type == "ice") {
            StartTimeline::mark(timeline_.pageIce);
            Json ice = Json::object();
            ice["type"] = "ice";
            ice["candidate"] = message.at("candidate");
            ice["sdpMid"] = message.at("sdpMid");
            ice["sdpMLineIndex"] = message.at("sdpMLineIndex");
            toComputer(ice);
        } else if (type == "log") {
            std::fprintf(stderr, "page: %s\n", message.value("text", "").c_str());
        }
    }

    void toComputer(const Json& message)
    {
        if (!phone_)
            return;
        std::vector<Json> lines;
        try {
            lines = phone_->encode(message);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the phone's binding refused %s: %s\n", message.value("type", "").c_str(), e.what());
            return;
        }
        for (auto& line : lines)
            post([this, line] {
                std::optional<Json> whole;
                try {
                    whole = desk_->accept(line);
                } catch (...) {
                }
                if (whole && share_) {
                    auto task = share_->receive(std::move(*whole));
                    (void)task;
                }
            });
    }

    BenchPage& page_;
    remote::VideoQuality quality_;
    std::unique_ptr<core::BinaryMessenger> messenger_;
    std::unique_ptr<host::RtcSharedInstance> instance_;
    std::unique_ptr<host::WindowsCaptureCoordinator> coordinator_;
    std::unique_ptr<remote::HostScreenShare> share_;
    std::optional<remote::RemoteSignaling> desk_;  // the computer's binding for this phone
    std::optional<remote::RemoteSignaling> phone_; // the phone's own
    std::int64_t lastReceipt_ = 0;
    StartTimeline timeline_;
    std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
};

} // namespace

std::unique_ptr<SharePath> makeChainPath(BenchPage& page, remote::VideoQuality quality)
{
    return std::make_unique<ChainPath>(page, quality);
}

} // namespace quenlo::sharebench
