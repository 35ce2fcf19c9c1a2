#pragma once
#include "quenlo/rtc/peer_connection.h"

#include <memory>
#include <string>
#include <vector>

namespace quenlo::rtc::detail {

// A peer connection over one GStreamer pipeline holding webrtcbin (max-bundle, no STUN or TURN),
// gathering host candidates on `iceAddresses` (all interfaces when empty). UI thread.
std::shared_ptr<PeerConnection> makeGstPeerConnection(const std::vector<std::string>& iceAddresses);

int livePeerConnections();

} // namespace quenlo::rtc::detail
