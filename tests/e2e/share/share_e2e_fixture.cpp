#include "share_e2e_fixture.h"

#include "core/clock.h"
#include "quenlo/rtc/webrtc_runtime.h"
#include "remote/windows_scoped_capture_backend.h"
#include "remote_capture/rtc_shared_instance.h"
#include "remote_capture/windows_capture_coordinator.h"
#include "support/gated_shared_instance.h"
#include "support/host_phone.h"
#include "support/run_task.h"
#include "support/xorg_dummy.h"
#include "support/xvfb.h"
#include "workspace/local_file_sessions.h"
#include "workspace/workspace_share_media.h"

#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace quenlo::test {

using namespace std::chrono_literals;

namespace {

// The program's own X server, one per process: the system input port opens the display it first
// finds once per process, so every case shares it.
std::optional<std::string> shareDisplay(std::string* why)
{
    static std::unique_ptr<XvfbServer> server;
    static std::string failure;
    if (!server && failure.empty()) {
        server = XvfbServer::start(&failure, std::to_string(kShareScreenWidth) + "x"
                                                 + std::to_string(kShareScreenHeight) + "x24");
        if (server)
            ::setenv("DISPLAY", server->display().c_str(), 1);
        else if (failure.empty())
            failure = "Xvfb did not start";
    }
    if (!server) {
        *why = failure;
        return std::nullopt;
    }
    return server->display();
}

std::unique_ptr<XorgDummyServer>& xorgServer()
{
    static std::unique_ptr<XorgDummyServer> server;
    return server;
}

// Xorg with the dummy driver and two monitors as this process's X server, once per process.
std::optional<std::string> xorgDisplay(std::string* why)
{
    static std::string failure;
    auto& server = xorgServer();
    if (!server && failure.empty()) {
        server = XorgDummyServer::start(&failure);
        if (server) {
            server->xrandr({"--addmode", kXorgSharedOutput, "800x600"});
            std::string output;
            if (server->xrandr({"--output", kXorgFirstOutput, "--mode", "640x480", "--pos", "0x0", "--output",
                                kXorgSharedOutput, "--mode", "800x600", "--pos", "640x0"},
                               &output)
                != 0) {
                failure = "xrandr could not lay out the monitors: " + output;
                server.reset();
            } else {
                ::setenv("DISPLAY", server->display().c_str(), 1);
            }
        } else if (failure.empty()) {
            failure = "Xorg with the dummy driver did not start";
        }
    }
    if (!server) {
        *why = failure;
        return std::nullopt;
    }
    return server->display();
}

// The video-only runtime once per process; the reason when it cannot come up here.
std::optional<std::string> webrtcProblem()
{
    static std::optional<std::string> problem;
    static bool tried = false;
    if (!tried) {
        tried = true;
        try {
            runTask(rtc::initializeVideoOnlyWebRtc(), 60s);
        } catch (const std::exception& error) {
            problem = std::string("the WebRTC layer does not come up here: ") + error.what();
        }
    }
    return problem;
}

QCoro::Task<void> awaitTask(QCoro::Task<void> task)
{
    co_await std::move(task);
}

} // namespace

bool inShareNamespace()
{
    return qEnvironmentVariable("QUENLO_SHARE_E2E_NAMESPACE") == QLatin1String("1");
}

void AnsweringPicker::show(const workspace::ScreenPickerView& view,
                           std::function<void(std::optional<workspace::ScreenPick>)> answer)
{
    views.push_back(view);
    std::size_t index = 0;
    for (std::size_t i = 0; i < view.screens.size(); ++i)
        if (!screenName.empty() && view.screens[i].name == screenName)
            index = i;
    const workspace::ScreenPick pick{index, quality};
    const bool any = !view.screens.empty();
    QTimer::singleShot(0, [answer = std::move(answer), pick, any] {
        answer(any ? std::optional<workspace::ScreenPick>(pick) : std::nullopt);
    });
}

ShareE2e::ShareE2e() = default;
ShareE2e::~ShareE2e() = default;

void ShareE2e::SetUp()
{
    if (!inShareNamespace())
        GTEST_SKIP() << "runs inside the loopback-only namespace (ShareE2eNamespace.EveryCaseInALoopbackOnlyNamespace)";
    std::string why;
    if (!(twoMonitorsOnXorg ? xorgDisplay(&why) : shareDisplay(&why)))
        GTEST_SKIP() << "no X server for this test: " << why;
    if (!phonesim::ChromiumRunner::available())
        GTEST_SKIP() << "chromium is not installed";
    rtc::setIceAddresses({"127.0.0.1"});
    if (const auto problem = webrtcProblem())
        GTEST_SKIP() << *problem;

    // The host program's capture service on its end of the capture channel, as the program runs it.
    core::BinaryMessenger::link(appMessenger, hostMessenger);
    if (gatedInstance) {
        auto gated = std::make_unique<GatedSharedInstance>();
        gate = gated.get();
        instance_ = std::move(gated);
    } else {
        instance_ = std::make_unique<host::RtcSharedInstance>();
    }
    coordinator_ = std::make_unique<host::WindowsCaptureCoordinator>(&hostMessenger, instance_.get(),
                                                                     instance_->GetTaskPoster(), true);

    // The session host in real time: the phone's heartbeats and the control lease's deadlines run
    // on the system clock.
    LanHostHarness::Options options;
    options.hostClock = &systemClock();
    if (withFiles) {
        options.wifiAddresses = true;
        h.fileSessions = std::make_shared<files::LocalFileSessions>();
    }
    h.makeHost(options);
    h.start();

    // The workspace's share flows on that host, with the real media side.
    workspace::WorkspaceShareServices services;
    services.host = [this] { return h.host.get(); };
    services.disposed = [] { return false; };
    services.mounted = [] { return true; };
    services.redraw = [] {};
    services.exiting = [] { return false; };
    services.busy = [] { return false; };
    services.pageOpen = [] { return false; };
    services.accountUid = [this] { return h.ownerUid; };
    services.factory = workspace::screenShareFactory({&appMessenger});
    services.picker = picker;
    services.clock = &systemClock();
    flows = std::make_shared<workspace::WorkspaceShareFlows>(std::move(services));
    h.onSignal = [this](const std::string& id, const Json& message) { flows->deliverSignal(id, message); };
    h.onStopVideo = [this](const std::string& id) { flows->signalsEnded(id); };

    if (!pairPhoneInSetUp)
        return;
    // The owner's phone, paired over TLS, heartbeating and announcing screen-share signalling.
    auto phoneSettings = phoneOptions(h, h.ownerPhone());
    phoneSettings.announceOnWelcome = {"remote_signal_ready"};
    phone = std::make_unique<phonesim::PhoneSim>(phoneSettings);
    bridge = std::make_unique<phonesim::PhoneMediaBridge>(*phone, bridgeOptions);
    ASSERT_TRUE(bridge->start()) << bridge->error().toStdString();
    ASSERT_TRUE(pairPhone(h, *phone)) << phone->lastError();
    session = phone->sessionId();
    phone->startHeartbeats();
    ASSERT_TRUE(h.waitFor([&] { return h.host->remoteSignalsReady(session); }));
    ASSERT_TRUE(pumpUntil([&] { return bridge->pageConnected(); }, 60s)) << "the page never connected";
    ASSERT_TRUE(flows->canShareVideo(h.host.get(), session));
}

void ShareE2e::TearDown()
{
    if (flows && flows->hostShare())
        runTask(awaitTask(flows->stopHostVideo(flows->hostShare())), 20s);
    // The workspace going away, as it ends its flows.
    if (flows)
        flows->dispose();
    share.reset();
    bridge.reset();
    if (phone)
        phone->disconnect();
    phone.reset();
    h.onSignal = {};
    h.onStopVideo = {};
    if (h.host)
        h.stop();
    flows.reset();
    if (coordinator_)
        coordinator_->Shutdown();
    coordinator_.reset();
    gate = nullptr;
    instance_.reset();
    pumpFor(20ms);
}

int ShareE2e::xorgXrandr(const std::vector<std::string>& arguments, std::string* output)
{
    return xorgServer() ? xorgServer()->xrandr(arguments, output) : -1;
}

std::shared_ptr<workspace::ScreenShareControl> ShareE2e::startShare(remote::VideoQuality quality)
{
    picker->quality = quality;
    runTask(awaitTask(flows->shareScreen(h.host.get(), session, "Test Phone")), 30s);
    share = flows->hostShare();
    return share;
}

bool ShareE2e::watchShare(remote::VideoQuality quality, int width, int height)
{
    return startWatched(quality, [&] {
        return share && share->sending() && share->viewerCurrent() && bridge->frameWidth() == width
            && bridge->frameHeight() == height && bridge->framesDecoded() >= 10;
    });
}

bool ShareE2e::startWatched(remote::VideoQuality quality, const std::function<bool()>& watched,
                            std::chrono::milliseconds limit)
{
    for (int start = 1;; ++start) {
        // The steps of this start as the page saw them, in ms since the share button.
        const auto startedAt = std::chrono::steady_clock::now();
        std::string steps;
        QMetaObject::Connection stepping;
        if (bridge)
            stepping = QObject::connect(bridge.get(), &phonesim::PhoneMediaBridge::eventLine, [&](const std::string& line) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()
                                                                                       - startedAt);
                steps += (steps.empty() ? "" : ", ") + std::to_string(ms.count()) + " " + line;
            });
        struct Disconnect {
            QMetaObject::Connection& connection;
            ~Disconnect() { QObject::disconnect(connection); }
        } disconnect{stepping};
        // Why this start failed at its own limits, with the support code the user is shown.
        std::string failedStart;
        if (!startShare(quality)) {
            // A share that failed within its start is gone already; the flows' message tells it.
            if (!flows->videoMessage())
                return false;
            const auto& values = flows->videoMessageValues();
            const auto code = values.find("code");
            failedStart = "the share failed within its start, " + (code == values.end() ? "no code" : code->second)
                + " (" + *flows->videoMessage() + ")";
        } else {
            bool sent = false;
            pumpUntil(
                [&] {
                    sent = sent || (share && share->sending());
                    // A failed share does not come back.
                    return watched() || !share || share->failure().has_value();
                },
                limit);
            if (watched())
                return true;
            if (sent || !share || !share->failure())
                return false;
            failedStart = "the share failed before it sent, " + workspace::shareFailureCode(*share->failure()) + " ("
                + describe() + ")";
            runTask(awaitTask(flows->stopHostVideo(share)), 20s);
            share.reset();
        }
        failedStart += "; its steps in ms since the start: " + (steps.empty() ? std::string("none") : steps);
        if (start == kShareStarts) {
            ADD_FAILURE() << "the share failed at its start limits " << start
                          << " times, and a case may start it again once only; the last start: " << failedStart;
            return false;
        }
        std::cout << "start " << start << ": " << failedStart << "; starting it again" << std::endl;
        pumpUntil([&] { return rtc::livePeerConnectionCount() == 0; }, 10s);
    }
}

bool ShareE2e::grantControl()
{
    if (!share)
        return false;
    // As a person does: "Kontrole izin ver" is pressed once it is offered.
    if (!pumpUntil([&] { return flows->canGrant(*share); }, 5s)) {
        auto& guard = h.host->guard();
        const auto lease = guard.externalLease();
        std::cout << "grant not offered: viewer " << share->viewerCurrent() << ", grantable " << share->grantable()
                  << ", geometry " << share->hasGeometry() << ", closing " << share->closing() << ", input paused "
                  << h.host->inputPaused() << ", input owner " << (guard.inputOwner() != nullptr) << ", lease "
                  << (lease && !lease->released()) << ", reservation " << guard.controlReservation().has_value()
                  << std::endl;
        return false;
    }
    const std::int64_t before = bridge->controlGeneration();
    const auto started = std::chrono::steady_clock::now();
    runTask(awaitTask(flows->grantHostVideoControl(share)), 10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (!share->controlActive()) {
        std::cout << "grant refused after " << took.count() << " ms: message " << flows->videoMessage().value_or("none")
                  << ", viewer " << share->viewerCurrent() << ", lease " << (h.host->guard().externalLease() != nullptr)
                  << std::endl;
        return false;
    }
    if (!pumpUntil([&] { return bridge->controlGeneration() > before; }, 5s)) {
        std::cout << "grant never reached the phone (" << took.count() << " ms to grant)" << std::endl;
        return false;
    }
    return true;
}

std::optional<bool> ShareE2e::inputResult(std::int64_t sequence, std::chrono::milliseconds limit)
{
    if (!pumpUntil([&] { return bridge->inputResults().count(sequence) == 1; }, limit))
        return std::nullopt;
    return bridge->inputResults().at(sequence);
}

void ShareE2e::stopAndExpectFreed(bool failed)
{
    ASSERT_TRUE(share);
    runTask(awaitTask(flows->stopHostVideo(share)), 20s);
    EXPECT_FALSE(flows->hostShare()) << "the share was released";
    if (!failed) {
        EXPECT_FALSE(flows->videoMessage()) << *flows->videoMessage();
    }
    if (bridge) {
        EXPECT_TRUE(pumpUntil([&] { return !bridge->granted(); }, 5s)) << "the phone's binding was revoked";
    }
    EXPECT_TRUE(pumpUntil([&] { return rtc::livePeerConnectionCount() == 0; }, 5s))
        << rtc::livePeerConnectionCount() << " peer connections alive";
    share.reset();
    // The host program holds no scope: a fresh preparation lists the screen again.
    auto next = remote::WindowsScopedCaptureBackend::create(appMessenger, systemClock());
    EXPECT_EQ(runTask(next->screens(), 20s).size(), 1u) << "the host's capture scope was freed";
    runTask(next->discardPreparation().wait(), 20s);
}

std::string ShareE2e::describe() const
{
    std::ostringstream out;
    out << "share " << (share ? (share->sending() ? "sending" : "not sending") : "none");
    if (share) {
        out << ", viewer " << (share->viewerCurrent() ? "current" : "not current");
        if (const auto failure = share->failure())
            out << ", failed " << workspace::shareFailureCode(*failure);
        // What the control card tells the user when control ended.
        if (const auto reason = share->controlEndReason())
            out << ", control ended " << *reason;
    }
    if (!bridge)
        return out.str();
    out << "; page " << bridge->connectionState() << " " << bridge->frameWidth() << "x" << bridge->frameHeight()
        << " decoded " << bridge->framesDecoded() << ", probes " << bridge->receivedCount("frame_probe")
        << ", receipts " << bridge->sentCount("frame_receipt") << "; events:";
    const auto& events = bridge->events();
    for (std::size_t i = events.size() > 12 ? events.size() - 12 : 0; i < events.size(); ++i)
        out << "\n  " << events[i];
    return out.str();
}

} // namespace quenlo::test
