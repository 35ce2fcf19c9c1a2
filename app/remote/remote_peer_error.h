#pragma once
// Why a screen peer failed. Failures inside the peer carry English sentences that never reach the
// user; the peer turns each into one of these values, which the workspace maps to a help text.
#include <string_view>

namespace quenlo::remote {

// In this order. The peer itself never raises `permission`: it is the screen share's own refusal
// for a share the desktop user did not approve, kept so its help text has a value to key on.
enum class RemotePeerError { stream, timeout, transport, protocol, native, permission, cleanup };

// "stream", "timeout", ...
std::string_view remotePeerErrorName(RemotePeerError error);

} // namespace quenlo::remote
