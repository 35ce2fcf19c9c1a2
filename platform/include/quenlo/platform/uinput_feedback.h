#pragma once
// Linux only: how the uinput game controllers turn the force-feedback requests of a game into
// the driver packets that the force-feedback bridge reads (vjoy_feedback_packets.h).
//
// An uploaded effect (kernel effect id n) lives in block n + 1. A new upload creates the block;
// every upload sends the effect report, the parameters of its kind and its envelope. Rumble, the
// effect most Linux games use, becomes a constant force of the stronger motor's magnitude. Erasing
// frees the block; playing starts it with the game's repeat count (255 and above: endless),
// stopping stops it; the game's gain becomes the device gain.
#include "quenlo/platform/vjoy_feedback_packets.h"

#include <optional>
#include <vector>

struct ff_effect;
struct input_event;

namespace quenlo::platform {

// Effects a uinput controller accepts at once: kernel ids 0 to 95 (blocks 1 to 96). The kernel
// allows no more, as the effect-play codes above them name the gain and autocentre controls.
constexpr unsigned kUinputEffectSlots = 96;

std::vector<VJoyPacketBytes> uinputUploadPackets(std::uint8_t device, const ff_effect& effect, bool isNew);
VJoyPacketBytes uinputErasePacket(std::uint8_t device, int effectId);
// The packet for an EV_FF event written by the game, or nothing for events the model ignores.
std::optional<VJoyPacketBytes> uinputFeedbackEventPacket(std::uint8_t device, const input_event& event);

} // namespace quenlo::platform
