// Fuzzes relay framing: the byte stream a relay server sends on a version-2 connection. Each
// input is cut into chunks and decoded by RelayPacketDecoder, and the same chunks reach a
// FramedRelayChannel as WebSocket messages on a live loopback connection. Beyond "no crash, no
// sanitizer report", each input checks that:
// - the decoder fails only with its own codes, and the chunking never changes the packets it
//   delivers or how it fails;
// - every packet is within its kind's limit and re-encodes to exactly the bytes it came from;
// - a control packet reads as a JSON object or fails with "invalid_relay_control", and an object
//   sent with RelayPacket::control reads back the same;
// - the framed channel hands on the same data payloads and control messages, in order, and ends
//   with an error exactly where the stream turns bad.
#include "core/errors.h"
#include "core/json.h"
#include "fuzz_support.h"
#include "lan/relay/relay_channel.h"
#include "lan/relay/relay_packet.h"

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quenlo::lan;
using quenlo::fuzz::violated;

constexpr const char* kTarget = "fuzz_relay_packets";

struct Decoded {
    std::vector<RelayPacket> packets;
    std::string error = "none";
};

Decoded decode(const std::vector<std::string_view>& chunks, bool finish)
{
    Decoded out;
    RelayPacketDecoder decoder([&](RelayPacket packet) { out.packets.push_back(std::move(packet)); });
    try {
        for (auto chunk : chunks)
            decoder.add(QByteArrayView(chunk.data(), static_cast<qsizetype>(chunk.size())));
        if (finish)
            decoder.finish();
    } catch (const quenlo::QuenloError& e) {
        out.error = e.code();
    }
    if (!decoder.closed() && finish)
        violated(kTarget, "decoder open after finish");
    return out;
}

bool isDecoderCode(const std::string& code)
{
    return code == "none" || code == "invalid_relay_kind" || code == "relay_packet_too_large"
        || code == "truncated_relay_packet";
}

// The control message of a packet, or nothing when it does not read.
std::optional<quenlo::Json> controlOf(const RelayPacket& packet)
{
    try {
        return RelayPacket::readControl(packet);
    } catch (const quenlo::FormatError& e) {
        if (e.code() != "invalid_relay_control")
            violated(kTarget, "readControl failed with an unknown code");
        return std::nullopt;
    }
}

bool samePackets(const std::vector<RelayPacket>& a, const std::vector<RelayPacket>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].payload != b[i].payload)
            return false;
    return true;
}

void checkPackets(std::string_view stream, const Decoded& decoded)
{
    std::size_t offset = 0;
    for (const auto& packet : decoded.packets) {
        if (packet.payload.isEmpty() || packet.payload.size() > relayPayloadLimit(packet.kind))
            violated(kTarget, "a packet outside its kind's limit");
        const QByteArray again = RelayPacket::encode(packet.kind, packet.payload);
        if (std::string_view(again.constData(), static_cast<std::size_t>(again.size()))
            != stream.substr(offset, static_cast<std::size_t>(again.size())))
            violated(kTarget, "a packet re-encodes differently");
        offset += static_cast<std::size_t>(again.size());
        if (packet.kind != RelayPacketKind::control)
            continue;
        auto message = controlOf(packet);
        if (!message)
            continue;
        if (!message->is_object())
            violated(kTarget, "readControl gave a non-object");
        QByteArray sent;
        try {
            sent = RelayPacket::control(*message);
        } catch (const quenlo::FormatError&) {
            continue; // the compact form may exceed the limit (1e2 becomes 100.0)
        }
        Decoded back = decode({std::string_view(sent.constData(), static_cast<std::size_t>(sent.size()))}, true);
        if (back.error != "none" || back.packets.size() != 1 || !controlOf(back.packets[0])
            || quenlo::dumpJson(*controlOf(back.packets[0])) != quenlo::dumpJson(*message))
            violated(kTarget, "a control message does not survive a round trip");
    }
}

// What the framed channel handed on.
struct Received {
    std::vector<QByteArray> data;
    std::vector<std::string> controls;
    bool failed = false;
    bool done = false;
};

void checkFramed(const std::vector<std::string_view>& chunks, const Decoded& decoded)
{
    auto received = std::make_shared<Received>();
    auto channel = WebSocketRelayChannel::create(QtOwned<QWebSocket>(quenlo::fuzz::connectedWebSocket()),
                                                 quenlo::systemClock());
    auto framed = FramedRelayChannel::create(channel, quenlo::systemClock());
    framed->incoming().listen([received](QByteArray payload) { received->data.push_back(std::move(payload)); },
                              [received](std::exception_ptr) { received->failed = true; },
                              [received]() { received->done = true; });
    framed->controls().listen(
        [received](RelayControlMessage control) { received->controls.push_back(quenlo::dumpJson(control.message)); },
        [received](std::exception_ptr) { received->failed = true; }, [received]() { received->done = true; });
    QPointer<QWebSocket> socket = channel->socket();
    for (auto chunk : chunks)
        if (socket)
            Q_EMIT socket->binaryMessageReceived(QByteArray(chunk.data(), static_cast<qsizetype>(chunk.size())));

    // Expected: the packets up to the first control that does not read.
    std::vector<QByteArray> data;
    std::vector<std::string> controls;
    bool bad = decoded.error != "none" && decoded.error != "truncated_relay_packet";
    for (const auto& packet : decoded.packets) {
        if (packet.kind == RelayPacketKind::data) {
            data.push_back(packet.payload);
            continue;
        }
        auto message = controlOf(packet);
        if (!message) {
            bad = true;
            break;
        }
        controls.push_back(quenlo::dumpJson(*message));
    }
    if (received->data != data || received->controls != controls)
        violated(kTarget, "the framed channel handed on other packets than the decoder");
    if (bad != (received->failed || framed->ended()))
        violated(kTarget, "the framed channel failed where the stream was good, or went on after a fault");
    // Dropped at once rather than closed politely: a closing socket lingers for its grace period,
    // and thousands of them would slow every later run.
    if (socket)
        socket->abort();
    framed->destroy();
    channel->destroy();
    framed.reset();
    channel.reset();
    quenlo::fuzz::pumpBriefly();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    quenlo::fuzz::application();
    if (size == 0)
        return 0;
    const std::uint32_t seed = data[0];
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto whole = quenlo::fuzz::chunksOf(stream, 0);
    const auto chunked = quenlo::fuzz::chunksOf(stream, seed);

    const Decoded a = decode(whole, true);
    if (!isDecoderCode(a.error))
        violated(kTarget, "RelayPacketDecoder raised an unknown code");
    const Decoded b = decode(chunked, true);
    if (a.error != b.error || !samePackets(a.packets, b.packets))
        violated(kTarget, "chunking changed what RelayPacketDecoder delivered");
    checkPackets(stream, a);
    checkFramed(chunked, a);
    return 0;
}
