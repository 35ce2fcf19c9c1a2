// Kept apart from the adapters: only a program that really makes shares links the WebRTC layer's
// video-only connections.
#include "quenlo/rtc/webrtc_runtime.h"
#include "remote/host_share_parts.h"

#include <utility>

namespace quenlo::remote {

std::unique_ptr<HostScreenShare> makeHostScreenShare(std::shared_ptr<WindowsScopedCaptureBackend> backend,
                                                     std::string epoch, std::function<void()> onChanged,
                                                     HostScreenShare::OnStop onStop, VideoQuality quality,
                                                     HostScreenShare::Send send, std::string session,
                                                     std::string source, Clock& clock)
{
    auto capture = std::make_shared<ControllerShareCapture>(
        ScreenCaptureController::create(std::move(backend), quality, clock));
    auto peers = remotePeerFactory(capture, clock, [] { return rtc::createVideoOnlyPeerConnection(); });
    return std::make_unique<HostScreenShare>(std::move(capture), std::move(peers), std::move(epoch),
                                             std::move(onChanged), std::move(onStop), quality, std::move(send),
                                             std::move(session), std::move(source), clock);
}

} // namespace quenlo::remote
