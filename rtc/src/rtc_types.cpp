#include "quenlo/rtc/peer_connection.h"
#include "quenlo/rtc/webrtc_runtime.h"

namespace quenlo::rtc {

const char* toString(PeerConnectionState state)
{
    switch (state) {
    case PeerConnectionState::newState: return "new";
    case PeerConnectionState::connecting: return "connecting";
    case PeerConnectionState::connected: return "connected";
    case PeerConnectionState::disconnected: return "disconnected";
    case PeerConnectionState::failed: return "failed";
    case PeerConnectionState::closed: return "closed";
    }
    return "unknown";
}

const char* toString(IceConnectionState state)
{
    switch (state) {
    case IceConnectionState::newState: return "new";
    case IceConnectionState::checking: return "checking";
    case IceConnectionState::connected: return "connected";
    case IceConnectionState::completed: return "completed";
    case IceConnectionState::failed: return "failed";
    case IceConnectionState::disconnected: return "disconnected";
    case IceConnectionState::closed: return "closed";
    }
    return "unknown";
}

std::vector<std::shared_ptr<MediaStreamTrack>> MediaStream::getTracks() const
{
    auto tracks = getAudioTracks();
    auto video = getVideoTracks();
    tracks.insert(tracks.end(), video.begin(), video.end());
    return tracks;
}

} // namespace quenlo::rtc
