#pragma once
// The force-feedback packet format of the drivers that live in this program (the Linux uinput
// driver and the test fake). The Windows driver has its own format behind its own readers; the
// bridge sees only the readers' outputs, so the two never meet.
//
// Layout of the report bytes (little-endian):
//   byte 0       device id (1 to 15)
//   byte 1       packet type (VJoyPacketType)
//   bytes 2...   the fields of that type, zero-padded to at least kVJoyPacketMinSize bytes
//     effect report      2 block, 3..6 effect type, 7..8 duration, 9..10 start delay, 11 gain,
//                        12 trigger button
//     envelope           2 block, 3..6 attack level, 7..10 fade level, 11..14 attack time,
//                        15..18 fade time
//     periodic           2 block, 3..6 magnitude, 7..10 offset
//     constant           2 block, 3..6 magnitude
//     ramp               2 block, 3..6 start, 7..10 end
//     effect operation   2 block, 3..6 operation, 7 loop count
//     block free         2..5 block index
//     device control     2..5 control code
//     device gain        2 gain
//     create new effect  2..5 effect type, 6..9 new block index
// Create-new-effect packets travel as set-feature requests, every other one as a write-report.
#include "quenlo/platform/vjoy_driver.h"

#include <cstdint>
#include <vector>

namespace quenlo::platform {

enum class VJoyPacketType : std::uint8_t {
    EffectReport = 1,
    Envelope = 2,
    Periodic = 4,
    Constant = 5,
    Ramp = 6,
    EffectOperation = 10,
    BlockFree = 11,
    DeviceControl = 12,
    DeviceGain = 13,
    CreateNewEffect = 17,
};

constexpr std::uint32_t kVJoyPacketMinSize = 10;

// Effect operations and device control codes as the bridge reads them.
enum VJoyEffectOp : std::uint32_t { kVJoyOpStart = 1, kVJoyOpSolo = 2, kVJoyOpStop = 3 };
enum VJoyDeviceControl : std::uint32_t {
    kVJoyEnableActuators = 1,
    kVJoyDisableActuators = 2,
    kVJoyStopAll = 3,
    kVJoyDeviceReset = 4,
    kVJoyDevicePause = 5,
    kVJoyDeviceContinue = 6,
};

// Effect types (1 constant, 2 ramp, 3 square, 4 sine, 5 triangle, 6 sawtooth up, 7 sawtooth down).
enum VJoyEffectType : std::uint32_t {
    kVJoyEffectConstant = 1,
    kVJoyEffectRamp = 2,
    kVJoyEffectSquare = 3,
    kVJoyEffectSine = 4,
    kVJoyEffectTriangle = 5,
    kVJoyEffectSawtoothUp = 6,
    kVJoyEffectSawtoothDown = 7,
};

// One encoded packet; record() points into bytes, so keep the object alive while it is used.
struct VJoyPacketBytes {
    std::uint32_t command = kVJoyWriteReportCommand;
    std::vector<std::uint8_t> bytes;

    VJoyFeedbackPacket record() const
    {
        return VJoyFeedbackPacket{static_cast<std::uint32_t>(bytes.size()), command, bytes.data()};
    }
};

// A signed model value (-32768 to 32767) as the driver carries it: 16-bit two's complement.
std::int32_t vjoyPackSigned16(int value);

namespace vjoy_packets {
VJoyPacketBytes effectReport(std::uint8_t device, const VJoyEffectReport& report);
VJoyPacketBytes envelope(std::uint8_t device, const VJoyEnvelopeReport& report);
VJoyPacketBytes periodic(std::uint8_t device, const VJoyPeriodicReport& report);
VJoyPacketBytes constant(std::uint8_t device, const VJoyConstantReport& report);
VJoyPacketBytes ramp(std::uint8_t device, const VJoyRampReport& report);
VJoyPacketBytes effectOperation(std::uint8_t device, const VJoyEffectOperation& operation);
VJoyPacketBytes blockFree(std::uint8_t device, std::uint32_t blockIndex);
VJoyPacketBytes deviceControl(std::uint8_t device, std::uint32_t control);
VJoyPacketBytes deviceGain(std::uint8_t device, std::uint8_t gain);
VJoyPacketBytes createNewEffect(std::uint8_t device, const VJoyNewEffect& effect);
// Any bytes, for malformed packets.
VJoyPacketBytes raw(std::uint32_t command, std::vector<std::uint8_t> bytes);

// The readers of this format: false when the packet is missing, too short or of another type.
bool readDeviceId(const VJoyFeedbackPacket* packet, std::uint32_t* id);
bool readType(const VJoyFeedbackPacket* packet, std::uint32_t* type);
bool readBlockIndex(const VJoyFeedbackPacket* packet, std::uint32_t* index);
bool readEffectReport(const VJoyFeedbackPacket* packet, VJoyEffectReport* out);
bool readConstant(const VJoyFeedbackPacket* packet, VJoyConstantReport* out);
bool readRamp(const VJoyFeedbackPacket* packet, VJoyRampReport* out);
bool readPeriodic(const VJoyFeedbackPacket* packet, VJoyPeriodicReport* out);
bool readEnvelope(const VJoyFeedbackPacket* packet, VJoyEnvelopeReport* out);
bool readEffectOperation(const VJoyFeedbackPacket* packet, VJoyEffectOperation* out);
bool readDeviceControl(const VJoyFeedbackPacket* packet, std::uint32_t* control);
bool readDeviceGain(const VJoyFeedbackPacket* packet, std::uint8_t* gain);
bool readNewEffect(const VJoyFeedbackPacket* packet, VJoyNewEffect* out);
} // namespace vjoy_packets

} // namespace quenlo::platform
