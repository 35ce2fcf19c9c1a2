#pragma once
// The real media side of the workspace's screen share: a preparation over a new capture client
// (its own random scope on the host program's capture channel) and the host screen share over the
// prepared scope, fitted to the interfaces the share flows use.
#include "core/clock.h"
#include "core/method_channel.h"
#include "remote/windows_scoped_capture_backend.h"
#include "workspace/workspace_share.h"

namespace quenlo::remote {
class HostScreenShare;
}

namespace quenlo::workspace {

struct ScreenShareMedia {
    // The channel to the host program's capture service (required).
    core::BinaryMessenger* messenger = nullptr;
    // The capture client's and the shares' clock (the system's when null).
    Clock* clock = nullptr;
    // The video-only WebRTC runtime the captured streams are wrapped for.
    remote::CaptureWebRtc webrtc = remote::pluginCaptureWebRtc();
};

// The factory of real preparations and shares (empty when no messenger is given).
ScreenShareFactory screenShareFactory(ScreenShareMedia media);

// The flows' view of one host screen share, as the factory above fits each share it makes (also
// for a share made over other capture and peer parts).
std::shared_ptr<ScreenShareControl> hostShareControl(std::shared_ptr<remote::HostScreenShare> share);

} // namespace quenlo::workspace
