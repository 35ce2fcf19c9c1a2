#pragma once
// The real parts of a host screen share: the capture controller over the capture client that
// prepared the screen list, and the WebRTC screen peer on a video-only peer connection, seen
// through the share's interfaces.
#include "core/clock.h"
#include "remote/host_screen_share.h"
#include "remote/host_share_capture.h"
#include "remote/remote_peer.h"
#include "remote/windows_scoped_capture_backend.h"

#include <memory>
#include <string>

namespace quenlo::remote {

class RemoteSharePeer final : public SharePeer {
public:
    // stream: the captured stream the peer sends (nothing when the capture held none).
    RemoteSharePeer(std::shared_ptr<RemotePeer> peer, CaptureStream stream);

    QCoro::Task<bool> start() override;
    QCoro::Task<bool> receive(Json message) override;
    QCoro::Task<bool> close() override;
    bool connected() const override { return peer_->state() == RemotePeerState::connected; }
    std::optional<RemotePeerError> failure() const override { return peer_->failure(); }

    const std::shared_ptr<RemotePeer>& peer() const { return peer_; }

private:
    std::shared_ptr<RemotePeer> peer_;
    CaptureStream stream_;
};

// Makes RemotePeer objects for a share whose capture is `capture`, each on a new peer connection
// from `connections` (std::invalid_argument when it is empty).
SharePeerFactory remotePeerFactory(std::shared_ptr<ControllerShareCapture> capture, Clock& clock,
                                   RemotePeer::ConnectionFactory connections);

// A share as the workspace makes it after the picker: the capture controller is made here for the
// backend (whose prepared scope the workspace transfers to the share) and the quality, and its
// peer always uses the video-only peer connection of the WebRTC layer. Throws
// std::invalid_argument("Invalid screen share scope") like the share itself.
std::unique_ptr<HostScreenShare> makeHostScreenShare(std::shared_ptr<WindowsScopedCaptureBackend> backend,
                                                     std::string epoch, std::function<void()> onChanged,
                                                     HostScreenShare::OnStop onStop, VideoQuality quality,
                                                     HostScreenShare::Send send, std::string session,
                                                     std::string source, Clock& clock = systemClock());

} // namespace quenlo::remote
