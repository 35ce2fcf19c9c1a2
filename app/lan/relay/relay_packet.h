#pragma once
// Version-2 relay framing: every packet is a kind byte, a 4-byte big-endian payload length and the
// payload. Tunnel bytes travel as `data` packets, steering messages as `control` packets holding
// one compact JSON object.
#include "core/json.h"

#include <QByteArray>

#include <cstdint>
#include <functional>

namespace quenlo::lan {

enum class RelayPacketKind : std::uint8_t { data = 0, control = 1 };

constexpr int kRelayPacketHeaderBytes = 5;
constexpr int kRelayDataPayloadLimit = 65536;
constexpr int kRelayControlPayloadLimit = 8192;

int relayPayloadLimit(RelayPacketKind kind);

// A received packet: its kind and a read-only view of its own payload buffer (implicitly shared,
// so handing it on copies nothing).
struct RelayPacket {
    RelayPacketKind kind = RelayPacketKind::data;
    QByteArray payload;

    // Header plus payload. FormatError("invalid_relay_packet") for an empty payload or one above
    // the kind's limit.
    static QByteArray encode(RelayPacketKind kind, QByteArrayView payload);
    // The compact JSON text of `message` as a control packet; same failure above 8192 bytes.
    static QByteArray control(const Json& message);
    // The JSON object of a control packet. FormatError("not_relay_control") for a data packet,
    // FormatError("invalid_relay_control") for bad UTF-8, bad JSON or a non-object.
    static Json readControl(const RelayPacket& packet);
};

// Incremental decoder: feed received chunks in order; each completed packet reaches the callback
// before add() returns. A packet may span chunks and a chunk may hold several packets. After any
// failure (including one thrown by the callback) or finish(), the decoder is closed for good.
class RelayPacketDecoder {
public:
    using Callback = std::function<void(RelayPacket)>;
    explicit RelayPacketDecoder(Callback callback);

    // StateError("relay_decoder_closed") once failed or finished; FormatError("invalid_relay_kind")
    // for a kind byte above 1; FormatError("relay_packet_too_large") for a zero length or one
    // above the kind's limit; or the callback's failure.
    void add(QByteArrayView chunk);
    // Ends the input. StateError("relay_decoder_closed") when already closed;
    // FormatError("truncated_relay_packet") when a packet was cut off.
    void finish();

    bool closed() const { return failed_ || finished_; }

private:
    void consume(QByteArrayView chunk);
    void clearPartial();

    Callback callback_;
    unsigned char header_[kRelayPacketHeaderBytes] = {};
    int headerFilled_ = 0;
    bool hasPayload_ = false;
    QByteArray payload_;
    int payloadFilled_ = 0;
    RelayPacketKind kind_ = RelayPacketKind::data;
    bool failed_ = false;
    bool finished_ = false;
};

} // namespace quenlo::lan
