#include "lan/relay/relay_packet.h"

#include "core/errors.h"
#include "core/text.h"

#include <algorithm>
#include <cstring>

namespace quenlo::lan {

int relayPayloadLimit(RelayPacketKind kind)
{
    return kind == RelayPacketKind::data ? kRelayDataPayloadLimit : kRelayControlPayloadLimit;
}

QByteArray RelayPacket::encode(RelayPacketKind kind, QByteArrayView payload)
{
    if (payload.isEmpty() || payload.size() > relayPayloadLimit(kind))
        throw FormatError("invalid_relay_packet");
    const auto length = static_cast<std::uint32_t>(payload.size());
    QByteArray out;
    out.reserve(kRelayPacketHeaderBytes + payload.size());
    out.append(static_cast<char>(kind));
    out.append(static_cast<char>((length >> 24) & 0xff));
    out.append(static_cast<char>((length >> 16) & 0xff));
    out.append(static_cast<char>((length >> 8) & 0xff));
    out.append(static_cast<char>(length & 0xff));
    out.append(payload.data(), payload.size());
    return out;
}

QByteArray RelayPacket::control(const Json& message)
{
    if (!message.is_object())
        throw FormatError("invalid_relay_packet");
    const std::string text = dumpJson(message);
    return encode(RelayPacketKind::control, QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

Json RelayPacket::readControl(const RelayPacket& packet)
{
    if (packet.kind != RelayPacketKind::control)
        throw FormatError("not_relay_control");
    const std::string_view text(packet.payload.constData(), static_cast<std::size_t>(packet.payload.size()));
    if (!isValidUtf8(text))
        throw FormatError("invalid_relay_control");
    Json value;
    try {
        value = parseJsonStrict(text);
    } catch (const FormatError&) {
        throw FormatError("invalid_relay_control");
    }
    if (!value.is_object())
        throw FormatError("invalid_relay_control");
    return value;
}

RelayPacketDecoder::RelayPacketDecoder(Callback callback) : callback_(std::move(callback)) {}

void RelayPacketDecoder::add(QByteArrayView chunk)
{
    if (closed())
        throw StateError("relay_decoder_closed");
    try {
        consume(chunk);
    } catch (...) {
        failed_ = true;
        clearPartial();
        throw;
    }
}

void RelayPacketDecoder::consume(QByteArrayView chunk)
{
    qsizetype at = 0;
    while (at < chunk.size()) {
        if (!hasPayload_) {
            const qsizetype take = std::min<qsizetype>(kRelayPacketHeaderBytes - headerFilled_, chunk.size() - at);
            std::memcpy(header_ + headerFilled_, chunk.data() + at, static_cast<std::size_t>(take));
            headerFilled_ += static_cast<int>(take);
            at += take;
            if (headerFilled_ < kRelayPacketHeaderBytes)
                return;
            if (header_[0] > 1)
                throw FormatError("invalid_relay_kind");
            const auto kind = static_cast<RelayPacketKind>(header_[0]);
            const std::uint32_t length = (std::uint32_t(header_[1]) << 24) | (std::uint32_t(header_[2]) << 16)
                | (std::uint32_t(header_[3]) << 8) | std::uint32_t(header_[4]);
            if (length == 0 || length > static_cast<std::uint32_t>(relayPayloadLimit(kind)))
                throw FormatError("relay_packet_too_large");
            kind_ = kind;
            payload_ = QByteArray(static_cast<qsizetype>(length), Qt::Uninitialized);
            payloadFilled_ = 0;
            hasPayload_ = true;
        }
        const qsizetype take = std::min<qsizetype>(payload_.size() - payloadFilled_, chunk.size() - at);
        if (take > 0) {
            std::memcpy(payload_.data() + payloadFilled_, chunk.data() + at, static_cast<std::size_t>(take));
            payloadFilled_ += static_cast<int>(take);
            at += take;
        }
        if (payloadFilled_ == payload_.size()) {
            RelayPacket packet{kind_, std::move(payload_)};
            clearPartial();
            callback_(std::move(packet));
        }
    }
}

void RelayPacketDecoder::finish()
{
    if (closed())
        throw StateError("relay_decoder_closed");
    finished_ = true;
    if (headerFilled_ > 0 || hasPayload_) {
        clearPartial();
        throw FormatError("truncated_relay_packet");
    }
}

void RelayPacketDecoder::clearPartial()
{
    headerFilled_ = 0;
    hasPayload_ = false;
    payload_ = QByteArray();
    payloadFilled_ = 0;
    kind_ = RelayPacketKind::data;
}

} // namespace quenlo::lan
