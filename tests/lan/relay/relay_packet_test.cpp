// Relay packet encoding and the incremental decoder.
#include "core/errors.h"
#include "lan/relay/relay_packet.h"
#include "relay_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlo::lan {
namespace {

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

using testing::failureCode;

TEST(RelayPacket, EncodesKindLengthAndPayload)
{
    EXPECT_EQ(RelayPacket::encode(RelayPacketKind::data, bytes({7, 8, 9})), bytes({0, 0, 0, 0, 3, 7, 8, 9}));
    const QByteArray big(70000, 'x');
    const QByteArray control = RelayPacket::encode(RelayPacketKind::control, QByteArrayView(big).first(8192));
    EXPECT_EQ(control.left(5), bytes({1, 0, 0, 0x20, 0}));
    EXPECT_EQ(control.size(), 8197);
    EXPECT_EQ(RelayPacket::encode(RelayPacketKind::data, QByteArrayView(big).first(65536)).left(5), bytes({0, 0, 1, 0, 0}));
}

TEST(RelayPacket, RefusesEmptyAndOversizedPayloads)
{
    const QByteArray big(70000, 'x');
    struct Case {
        RelayPacketKind kind;
        qsizetype size;
    } cases[] = {{RelayPacketKind::data, 0}, {RelayPacketKind::control, 0},
                 {RelayPacketKind::data, 65537}, {RelayPacketKind::control, 8193}};
    for (const auto& c : cases) {
        EXPECT_EQ(failureCode<FormatError>([&] { RelayPacket::encode(c.kind, QByteArrayView(big).first(c.size)); }),
                  "invalid_relay_packet")
            << c.size;
    }
}

TEST(RelayPacket, ControlRoundTripAndLimits)
{
    Json message = {{"kind", "waiting"}};
    QByteArray packet = RelayPacket::control(message);
    EXPECT_EQ(packet.mid(5), QByteArray(R"({"kind":"waiting"})"));

    // Exactly 8192 bytes of compact JSON pass both ways; one more is refused on both sides.
    const std::string filler(8192 - std::string(R"({"a":""})").size(), 'z');
    Json exact = {{"a", filler}};
    QByteArray exactPacket = RelayPacket::control(exact);
    EXPECT_EQ(exactPacket.size(), 8192 + 5);
    std::vector<RelayPacket> got;
    RelayPacketDecoder decoder([&](RelayPacket p) { got.push_back(std::move(p)); });
    decoder.add(exactPacket);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(RelayPacket::readControl(got[0]) == exact);

    Json over = {{"a", filler + "z"}};
    EXPECT_EQ(failureCode<FormatError>([&] { RelayPacket::control(over); }), "invalid_relay_packet");
    QByteArray overWire = bytes({1, 0, 0, 0x20, 1});
    RelayPacketDecoder decoder2([](RelayPacket) {});
    EXPECT_EQ(failureCode<FormatError>([&] { decoder2.add(overWire); }), "relay_packet_too_large");
}

TEST(RelayPacket, ReadControlRefusals)
{
    struct Case {
        RelayPacket packet;
        const char* code;
    } cases[] = {
        {{RelayPacketKind::data, "{}"}, "not_relay_control"},
        {{RelayPacketKind::control, "\xff{}"}, "invalid_relay_control"},
        {{RelayPacketKind::control, "{\"a\":"}, "invalid_relay_control"},
        {{RelayPacketKind::control, "[1]"}, "invalid_relay_control"},
        {{RelayPacketKind::control, "{\"a\":1,\"a\":2}"}, "invalid_relay_control"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureCode<FormatError>([&] { RelayPacket::readControl(c.packet); }), c.code) << c.packet.payload.toStdString();
}

TEST(RelayPacketDecoder, SplitsAndJoinsChunks)
{
    std::vector<RelayPacket> got;
    RelayPacketDecoder decoder([&](RelayPacket p) { got.push_back(std::move(p)); });
    const QByteArray first = RelayPacket::encode(RelayPacketKind::data, "abc");
    const QByteArray second = RelayPacket::control({{"kind", "paired"}});
    decoder.add(first + second); // two packets in one chunk
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload, QByteArray("abc"));
    EXPECT_EQ(got[1].kind, RelayPacketKind::control);

    got.clear();
    const QByteArray third = RelayPacket::encode(RelayPacketKind::data, QByteArray(300, 'q'));
    for (char c : third) {
        EXPECT_TRUE(got.empty());
        decoder.add(QByteArrayView(&c, 1)); // one byte per chunk
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, QByteArray(300, 'q'));
    decoder.finish(); // after a complete packet
}

TEST(RelayPacketDecoder, RefusesBadHeaders)
{
    struct Case {
        QByteArray wire;
        const char* code;
    } cases[] = {
        {bytes({2, 0, 0, 0, 1, 0}), "invalid_relay_kind"},
        {bytes({0, 0, 0, 0, 0}), "relay_packet_too_large"}, // zero length is "too large", not its own error
        {bytes({1, 0, 0, 0, 0}), "relay_packet_too_large"},
        {bytes({0, 0, 1, 0, 1}), "relay_packet_too_large"},
    };
    for (const auto& c : cases) {
        int delivered = 0;
        RelayPacketDecoder decoder([&](RelayPacket) { ++delivered; });
        EXPECT_EQ(failureCode<FormatError>([&] { decoder.add(c.wire); }), c.code);
        EXPECT_EQ(delivered, 0);
        // A failed decoder stays closed.
        EXPECT_EQ(failureCode<StateError>([&] { decoder.add(bytes({0})); }), "relay_decoder_closed");
        EXPECT_EQ(failureCode<StateError>([&] { decoder.finish(); }), "relay_decoder_closed");
    }
}

TEST(RelayPacketDecoder, FinishRules)
{
    RelayPacketDecoder decoder([](RelayPacket) {});
    decoder.add(bytes({0, 0, 0}));
    EXPECT_EQ(failureCode<FormatError>([&] { decoder.finish(); }), "truncated_relay_packet");
    EXPECT_EQ(failureCode<StateError>([&] { decoder.finish(); }), "relay_decoder_closed");

    RelayPacketDecoder midPayload([](RelayPacket) {});
    midPayload.add(bytes({0, 0, 0, 0, 4, 1, 2}));
    EXPECT_EQ(failureCode<FormatError>([&] { midPayload.finish(); }), "truncated_relay_packet");
}

TEST(RelayPacketDecoder, CallbackFailureClosesTheDecoder)
{
    int calls = 0;
    RelayPacketDecoder decoder([&](RelayPacket) {
        ++calls;
        throw StateError("listener_failed");
    });
    const QByteArray two = RelayPacket::encode(RelayPacketKind::data, "a") + RelayPacket::encode(RelayPacketKind::data, "b");
    EXPECT_EQ(failureCode<StateError>([&] { decoder.add(two); }), "listener_failed");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(failureCode<StateError>([&] { decoder.add(two); }), "relay_decoder_closed");
}

} // namespace
} // namespace quenlo::lan
