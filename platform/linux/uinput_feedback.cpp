#include "quenlo/platform/uinput_feedback.h"

#include <linux/input.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quenlo::platform {

namespace {

constexpr double kModelFullScale = 10000.0;
constexpr double kKernelSignedFullScale = 0x7fff;
constexpr double kKernelUnsignedFullScale = 0xffff;
// The model's endless duration; the kernel's is 0.
constexpr std::uint16_t kEndless = 65535;
constexpr std::uint8_t kEffectGain = 255;
constexpr std::uint8_t kEndlessLoops = 255;

int scaleSigned(int kernelLevel)
{
    const double v = std::round(kernelLevel * kModelFullScale / kKernelSignedFullScale);
    return static_cast<int>(std::clamp(v, -kModelFullScale, kModelFullScale));
}

std::uint32_t scaleLevel(unsigned kernelLevel)
{
    const double v = std::round(kernelLevel * kModelFullScale / kKernelSignedFullScale);
    return static_cast<std::uint32_t>(std::clamp(v, 0.0, kModelFullScale));
}

std::uint8_t blockOf(int effectId) { return static_cast<std::uint8_t>(effectId + 1); }

VJoyEnvelopeReport envelopeOf(std::uint8_t block, const ff_envelope& envelope)
{
    VJoyEnvelopeReport r;
    r.blockIndex = block;
    r.attackLevel = scaleLevel(envelope.attack_level);
    r.fadeLevel = scaleLevel(envelope.fade_level);
    r.attackTime = envelope.attack_length;
    r.fadeTime = envelope.fade_length;
    return r;
}

std::uint32_t waveformType(std::uint16_t waveform)
{
    switch (waveform) {
    case FF_SQUARE:
        return kVJoyEffectSquare;
    case FF_TRIANGLE:
        return kVJoyEffectTriangle;
    case FF_SAW_UP:
        return kVJoyEffectSawtoothUp;
    case FF_SAW_DOWN:
        return kVJoyEffectSawtoothDown;
    default:
        return kVJoyEffectSine;
    }
}

} // namespace

std::vector<VJoyPacketBytes> uinputUploadPackets(std::uint8_t device, const ff_effect& effect, bool isNew)
{
    std::vector<VJoyPacketBytes> packets;
    if (effect.id < 0 || effect.id >= static_cast<int>(kUinputEffectSlots))
        return packets;
    const std::uint8_t block = blockOf(effect.id);

    VJoyEffectReport report;
    report.blockIndex = block;
    report.duration = effect.replay.length == 0 ? kEndless : std::min<std::uint16_t>(effect.replay.length, kEndless - 1);
    report.startDelay = effect.replay.delay;
    report.gain = kEffectGain;
    report.triggerButton = effect.trigger.button != 0 ? 1 : 0;

    VJoyPacketBytes parameters;
    VJoyEnvelopeReport envelope{block, 10000, 10000, 0, 0};
    switch (effect.type) {
    case FF_CONSTANT:
        report.effectType = kVJoyEffectConstant;
        parameters = vjoy_packets::constant(device, {block, vjoyPackSigned16(scaleSigned(effect.u.constant.level))});
        envelope = envelopeOf(block, effect.u.constant.envelope);
        break;
    case FF_RAMP:
        report.effectType = kVJoyEffectRamp;
        parameters = vjoy_packets::ramp(device, {block, vjoyPackSigned16(scaleSigned(effect.u.ramp.start_level)),
                                                 vjoyPackSigned16(scaleSigned(effect.u.ramp.end_level))});
        envelope = envelopeOf(block, effect.u.ramp.envelope);
        break;
    case FF_PERIODIC:
        report.effectType = waveformType(effect.u.periodic.waveform);
        parameters = vjoy_packets::periodic(
            device, {block, static_cast<std::uint32_t>(std::abs(scaleSigned(effect.u.periodic.magnitude))),
                     vjoyPackSigned16(scaleSigned(effect.u.periodic.offset))});
        envelope = envelopeOf(block, effect.u.periodic.envelope);
        break;
    case FF_RUMBLE: {
        report.effectType = kVJoyEffectConstant;
        const unsigned strongest = std::max(effect.u.rumble.strong_magnitude, effect.u.rumble.weak_magnitude);
        const auto magnitude = static_cast<int>(std::round(strongest * kModelFullScale / kKernelUnsignedFullScale));
        parameters = vjoy_packets::constant(device, {block, vjoyPackSigned16(magnitude)});
        break;
    }
    default:
        return packets;
    }
    if (isNew)
        packets.push_back(vjoy_packets::createNewEffect(device, {report.effectType, block}));
    packets.push_back(vjoy_packets::effectReport(device, report));
    packets.push_back(std::move(parameters));
    packets.push_back(vjoy_packets::envelope(device, envelope));
    return packets;
}

VJoyPacketBytes uinputErasePacket(std::uint8_t device, int effectId)
{
    return vjoy_packets::blockFree(device, static_cast<std::uint32_t>(effectId + 1));
}

std::optional<VJoyPacketBytes> uinputFeedbackEventPacket(std::uint8_t device, const input_event& event)
{
    if (event.type != EV_FF)
        return std::nullopt;
    if (event.code == FF_GAIN) {
        const auto gain = std::round(std::clamp(event.value, 0, 0xffff) * 255.0 / kKernelUnsignedFullScale);
        return vjoy_packets::deviceGain(device, static_cast<std::uint8_t>(gain));
    }
    if (event.code >= kUinputEffectSlots)
        return std::nullopt;
    VJoyEffectOperation op;
    op.blockIndex = blockOf(event.code);
    if (event.value <= 0) {
        op.operation = kVJoyOpStop;
    } else {
        op.operation = kVJoyOpStart;
        op.loopCount = static_cast<std::uint8_t>(std::min(event.value, static_cast<int>(kEndlessLoops)));
    }
    return vjoy_packets::effectOperation(device, op);
}

} // namespace quenlo::platform
