#pragma once
// The screen share end to end: the real session host (LanHostHarness) on 127.0.0.1, the host
// program's capture coordinator publishing through the WebRTC layer's shared instance on a private
// 2560×1440 Xvfb, the workspace's share flows with the real media side (screenShareFactory over the
// capture channel, as the program wires it), and the phone simulator paired over TLS with its media
// bridge to headless Chromium.
//
// Everything runs inside a fresh network namespace that holds only loopback, so neither Chromium
// nor ICE can reach anything else: the launcher test (ShareE2eNamespace) runs this program again
// under `unshare -n` as root, and the ShareE2e cases skip unless they run there. A fixture derived
// from ShareE2e runs in the namespace too (the launcher runs every case but its own).
#include "chromium_runner.h"
#include "phone_media_bridge.h"
#include "phone_sim.h"

#include "core/method_channel.h"
#include "remote/video_policy.h"
#include "support/lan_host_harness.h"
#include "workspace/workspace_share.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::host {
class WebRtcSharedInstance;
class WindowsCaptureCoordinator;
} // namespace quenlo::host

namespace quenlo::test {

class GatedSharedInstance;

// The shared screen: Xvfb's only monitor.
inline constexpr int kShareScreenWidth = 2560;
inline constexpr int kShareScreenHeight = 1440;

// The monitors of ShareE2e::twoMonitorsOnXorg, and the shared one as the picker names it.
inline constexpr const char* kXorgFirstOutput = "DUMMY0";
inline constexpr const char* kXorgSharedOutput = "DUMMY1";
inline constexpr const char* kXorgSharedScreenName = "Display 2 (800 × 600)";

// True in the run inside the loopback-only namespace.
bool inShareNamespace();

// The picker as a user answers it: the first screen at the quality set, on the next turn.
class AnsweringPicker final : public workspace::ScreenPickerPort {
public:
    void show(const workspace::ScreenPickerView& view,
              std::function<void(std::optional<workspace::ScreenPick>)> answer) override;
    bool topmost() const override { return true; }
    void close() override {}

    remote::VideoQuality quality = remote::VideoQuality::balanced;
    // The screen of that name; the first one when empty (or when none has it: the flows then
    // share the first and the case's own checks tell).
    std::string screenName;
    std::vector<workspace::ScreenPickerView> views;
};

class ShareE2e : public ::testing::Test {
protected:
    ShareE2e();
    ~ShareE2e() override;
    // Skips (with the reason) outside the namespace run or where Xvfb, Chromium or the WebRTC layer
    // is missing; then starts the host, pairs the phone and opens the page.
    void SetUp() override;
    void TearDown() override;

    // The desktop user's share button, picker answered with the first screen at `quality`; the
    // share the flows started (null when none).
    std::shared_ptr<workspace::ScreenShareControl> startShare(remote::VideoQuality quality);
    // startShare, then until the page decodes at width × height, the share is sending and the
    // viewer current: the capture and the view keep the share's real-time rules (a
    // frame at least every 500 ms, a receipt within 500 ms of its probe) on a busy computer too.
    // Only a share that failed before it ever sent, at one of its start limits (8 s each for the
    // capture's steps, the connection and the first frame, which a machine loaded at twice its
    // cores can reach), is started again, as the user would after seeing RD-HOST-CAPTURE, once:
    // the second start is printed with the first one's support code and steps, and a case whose
    // second start fails at its limits too fails (kShareStarts).
    bool watchShare(remote::VideoQuality quality, int width, int height);
    // The same for any test of being watched.
    bool startWatched(remote::VideoQuality quality, const std::function<bool()>& watched,
                      std::chrono::milliseconds limit = std::chrono::seconds(40));
    static constexpr int kShareStarts = 2;
    // The desktop user's grant ("Kontrole izin ver") through the flows; true once the phone holds
    // the control grant.
    bool grantControl();
    // The answer to an input of that sequence (nothing within the wait).
    std::optional<bool> inputResult(std::int64_t sequence, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Stops the share as the card's "Durdur" does and checks that it left nothing behind: the
    // phone's binding revoked, no peer connection (so no GStreamer pipeline) alive, and the host
    // program's capture scope freed (a new preparation lists the screen again).
    // `failed`: the share failed on its own before (its message stays).
    void stopAndExpectFreed(bool failed = false);

    // Diagnostics for a failed wait.
    std::string describe() const;

    // Set by a derived fixture's constructor: no phone is paired in SetUp (the case brings its own),
    // and how the paired phone's bridge runs Chromium.
    bool pairPhoneInSetUp = true;
    // The host offers file control over Wi-Fi addresses (the phone's line shows private addresses
    // in place of loopback), with the real file subsystem behind it.
    bool withFiles = false;
    phonesim::PhoneMediaBridgeOptions bridgeOptions;
    // The host's shared instance behind a gate (`gate`, open at first) that can keep every frame
    // from the encoder while the capture goes on.
    bool gatedInstance = false;
    // The process's X server is a private Xorg with the dummy driver and two monitors side by side
    // (kXorgFirstOutput 640×480, then kXorgSharedOutput 800×600) in place of the 2560×1440 Xvfb.
    // Every case of a process shares its X server, so only a child process of its own may set it.
    bool twoMonitorsOnXorg = false;

    LanHostHarness h;
    core::BinaryMessenger appMessenger;
    core::BinaryMessenger hostMessenger;
    std::shared_ptr<AnsweringPicker> picker = std::make_shared<AnsweringPicker>();
    std::shared_ptr<workspace::WorkspaceShareFlows> flows;
    // The phone paired in SetUp, with its media bridge.
    std::unique_ptr<phonesim::PhoneSim> phone;
    std::unique_ptr<phonesim::PhoneMediaBridge> bridge;
    std::shared_ptr<workspace::ScreenShareControl> share;
    std::string session;

    GatedSharedInstance* gate = nullptr; // with gatedInstance

    // Runs xrandr against the Xorg of twoMonitorsOnXorg; its exit status (-1 without that server).
    static int xorgXrandr(const std::vector<std::string>& arguments, std::string* output = nullptr);

private:
    std::unique_ptr<host::WebRtcSharedInstance> instance_;
    std::unique_ptr<host::WindowsCaptureCoordinator> coordinator_;
};

} // namespace quenlo::test
