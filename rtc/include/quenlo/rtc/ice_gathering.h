#pragma once
// What a webrtcbin may gather: only the given local addresses, never a router's forwarded port.
// Shared by the layer's connections and every receiving webrtcbin the tools and tests build.
#include <optional>
#include <string>
#include <vector>

typedef struct _GstElement GstElement;

namespace quenlo::rtc {

// Adds each address to the ICE agent of `webrtcbin` and turns off libnice's UPnP search, which
// would otherwise ask any router on the network to open a public port to the media socket.
// Returns the first address the agent refuses (the element is then unusable for the caller).
std::optional<std::string> limitIceGathering(GstElement* webrtcbin, const std::vector<std::string>& addresses);

} // namespace quenlo::rtc
