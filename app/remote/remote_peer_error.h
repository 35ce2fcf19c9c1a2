#pragma once
// Why a screen peer failed. Failures inside the peer carry English sentences that never reach the
// user; the peer turns each into one of these values, which the workspace maps to a help text.
#include <string_view>

namespace quenlo::remote {

enum class RemotePeerError { stream, timeout, transport, protocol, native, cleanup };

// "stream", "timeout", ...
std::string_view remotePeerErrorName(RemotePeerError error);

} // namespace quenlo::remote
