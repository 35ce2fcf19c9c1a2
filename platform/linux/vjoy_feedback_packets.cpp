#include "quenlo/platform/vjoy_feedback_packets.h"

namespace quenlo::platform {

std::int32_t vjoyPackSigned16(int value)
{
    return static_cast<std::int32_t>(static_cast<std::uint16_t>(static_cast<std::int16_t>(value)));
}

namespace vjoy_packets {

namespace {

class Writer {
public:
    Writer(std::uint8_t device, VJoyPacketType type)
    {
        bytes_.push_back(device);
        bytes_.push_back(static_cast<std::uint8_t>(type));
    }
    Writer& u8(std::uint8_t v)
    {
        bytes_.push_back(v);
        return *this;
    }
    Writer& u16(std::uint16_t v)
    {
        for (int i = 0; i < 2; ++i)
            bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Writer& u32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    VJoyPacketBytes done(std::uint32_t command = kVJoyWriteReportCommand)
    {
        if (bytes_.size() < kVJoyPacketMinSize)
            bytes_.resize(kVJoyPacketMinSize, 0);
        return VJoyPacketBytes{command, std::move(bytes_)};
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// A view of a packet's bytes that answers false for anything past the end.
class Reader {
public:
    explicit Reader(const VJoyFeedbackPacket* packet) : packet_(packet) {}

    bool valid() const { return packet_ != nullptr && packet_->data != nullptr && packet_->size >= 2; }
    bool isType(VJoyPacketType type) const
    {
        return valid() && packet_->data[1] == static_cast<std::uint8_t>(type);
    }
    bool u8(std::size_t at, std::uint8_t* out) const
    {
        if (!valid() || at + 1 > packet_->size)
            return false;
        *out = packet_->data[at];
        return true;
    }
    bool u16(std::size_t at, std::uint16_t* out) const
    {
        if (!valid() || at + 2 > packet_->size)
            return false;
        *out = static_cast<std::uint16_t>(packet_->data[at] | (packet_->data[at + 1] << 8));
        return true;
    }
    bool u32(std::size_t at, std::uint32_t* out) const
    {
        if (!valid() || at + 4 > packet_->size)
            return false;
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | packet_->data[at + static_cast<std::size_t>(i)];
        *out = v;
        return true;
    }
    bool i32(std::size_t at, std::int32_t* out) const
    {
        std::uint32_t v = 0;
        if (!u32(at, &v))
            return false;
        *out = static_cast<std::int32_t>(v);
        return true;
    }

private:
    const VJoyFeedbackPacket* packet_;
};

} // namespace

VJoyPacketBytes effectReport(std::uint8_t device, const VJoyEffectReport& r)
{
    return Writer(device, VJoyPacketType::EffectReport)
        .u8(r.blockIndex).u32(r.effectType).u16(r.duration).u16(r.startDelay).u8(r.gain).u8(r.triggerButton)
        .done();
}

VJoyPacketBytes envelope(std::uint8_t device, const VJoyEnvelopeReport& r)
{
    return Writer(device, VJoyPacketType::Envelope)
        .u8(r.blockIndex).u32(r.attackLevel).u32(r.fadeLevel).u32(r.attackTime).u32(r.fadeTime)
        .done();
}

VJoyPacketBytes periodic(std::uint8_t device, const VJoyPeriodicReport& r)
{
    return Writer(device, VJoyPacketType::Periodic)
        .u8(r.blockIndex).u32(r.magnitude).u32(static_cast<std::uint32_t>(r.offset))
        .done();
}

VJoyPacketBytes constant(std::uint8_t device, const VJoyConstantReport& r)
{
    return Writer(device, VJoyPacketType::Constant).u8(r.blockIndex).u32(static_cast<std::uint32_t>(r.magnitude)).done();
}

VJoyPacketBytes ramp(std::uint8_t device, const VJoyRampReport& r)
{
    return Writer(device, VJoyPacketType::Ramp)
        .u8(r.blockIndex).u32(static_cast<std::uint32_t>(r.start)).u32(static_cast<std::uint32_t>(r.end))
        .done();
}

VJoyPacketBytes effectOperation(std::uint8_t device, const VJoyEffectOperation& op)
{
    return Writer(device, VJoyPacketType::EffectOperation).u8(op.blockIndex).u32(op.operation).u8(op.loopCount).done();
}

VJoyPacketBytes blockFree(std::uint8_t device, std::uint32_t blockIndex)
{
    return Writer(device, VJoyPacketType::BlockFree).u32(blockIndex).done();
}

VJoyPacketBytes deviceControl(std::uint8_t device, std::uint32_t control)
{
    return Writer(device, VJoyPacketType::DeviceControl).u32(control).done();
}

VJoyPacketBytes deviceGain(std::uint8_t device, std::uint8_t gain)
{
    return Writer(device, VJoyPacketType::DeviceGain).u8(gain).done();
}

VJoyPacketBytes createNewEffect(std::uint8_t device, const VJoyNewEffect& effect)
{
    return Writer(device, VJoyPacketType::CreateNewEffect)
        .u32(effect.effectType).u32(effect.blockIndex)
        .done(kVJoySetFeatureCommand);
}

VJoyPacketBytes raw(std::uint32_t command, std::vector<std::uint8_t> bytes)
{
    return VJoyPacketBytes{command, std::move(bytes)};
}

bool readDeviceId(const VJoyFeedbackPacket* packet, std::uint32_t* id)
{
    std::uint8_t v = 0;
    if (!Reader(packet).u8(0, &v))
        return false;
    *id = v;
    return true;
}

bool readType(const VJoyFeedbackPacket* packet, std::uint32_t* type)
{
    std::uint8_t v = 0;
    if (!Reader(packet).u8(1, &v))
        return false;
    *type = v;
    return true;
}

bool readBlockIndex(const VJoyFeedbackPacket* packet, std::uint32_t* index)
{
    Reader r(packet);
    if (r.isType(VJoyPacketType::BlockFree))
        return r.u32(2, index);
    if (r.isType(VJoyPacketType::CreateNewEffect))
        return r.u32(6, index);
    std::uint8_t v = 0;
    if (!r.valid() || !r.u8(2, &v))
        return false;
    *index = v;
    return true;
}

bool readEffectReport(const VJoyFeedbackPacket* packet, VJoyEffectReport* out)
{
    Reader r(packet);
    VJoyEffectReport v;
    if (!r.isType(VJoyPacketType::EffectReport) || !r.u8(2, &v.blockIndex) || !r.u32(3, &v.effectType)
        || !r.u16(7, &v.duration) || !r.u16(9, &v.startDelay) || !r.u8(11, &v.gain) || !r.u8(12, &v.triggerButton))
        return false;
    *out = v;
    return true;
}

bool readConstant(const VJoyFeedbackPacket* packet, VJoyConstantReport* out)
{
    Reader r(packet);
    VJoyConstantReport v;
    if (!r.isType(VJoyPacketType::Constant) || !r.u8(2, &v.blockIndex) || !r.i32(3, &v.magnitude))
        return false;
    *out = v;
    return true;
}

bool readRamp(const VJoyFeedbackPacket* packet, VJoyRampReport* out)
{
    Reader r(packet);
    VJoyRampReport v;
    if (!r.isType(VJoyPacketType::Ramp) || !r.u8(2, &v.blockIndex) || !r.i32(3, &v.start) || !r.i32(7, &v.end))
        return false;
    *out = v;
    return true;
}

bool readPeriodic(const VJoyFeedbackPacket* packet, VJoyPeriodicReport* out)
{
    Reader r(packet);
    VJoyPeriodicReport v;
    if (!r.isType(VJoyPacketType::Periodic) || !r.u8(2, &v.blockIndex) || !r.u32(3, &v.magnitude)
        || !r.i32(7, &v.offset))
        return false;
    *out = v;
    return true;
}

bool readEnvelope(const VJoyFeedbackPacket* packet, VJoyEnvelopeReport* out)
{
    Reader r(packet);
    VJoyEnvelopeReport v;
    if (!r.isType(VJoyPacketType::Envelope) || !r.u8(2, &v.blockIndex) || !r.u32(3, &v.attackLevel)
        || !r.u32(7, &v.fadeLevel) || !r.u32(11, &v.attackTime) || !r.u32(15, &v.fadeTime))
        return false;
    *out = v;
    return true;
}

bool readEffectOperation(const VJoyFeedbackPacket* packet, VJoyEffectOperation* out)
{
    Reader r(packet);
    VJoyEffectOperation v;
    if (!r.isType(VJoyPacketType::EffectOperation) || !r.u8(2, &v.blockIndex) || !r.u32(3, &v.operation)
        || !r.u8(7, &v.loopCount))
        return false;
    *out = v;
    return true;
}

bool readDeviceControl(const VJoyFeedbackPacket* packet, std::uint32_t* control)
{
    Reader r(packet);
    return r.isType(VJoyPacketType::DeviceControl) && r.u32(2, control);
}

bool readDeviceGain(const VJoyFeedbackPacket* packet, std::uint8_t* gain)
{
    Reader r(packet);
    return r.isType(VJoyPacketType::DeviceGain) && r.u8(2, gain);
}

bool readNewEffect(const VJoyFeedbackPacket* packet, VJoyNewEffect* out)
{
    Reader r(packet);
    VJoyNewEffect v;
    if (!r.isType(VJoyPacketType::CreateNewEffect) || !r.u32(2, &v.effectType) || !r.u32(6, &v.blockIndex))
        return false;
    *out = v;
    return true;
}

} // namespace vjoy_packets

} // namespace quenlo::platform
