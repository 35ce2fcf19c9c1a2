// The media signalling binding: fragment sizes and numbering, reassembly with its digest and
// message checks, ignored and refused fragments, expiry, and the message table it validates.
#include "core/crypto.h"
#include "core/random_id.h"
#include "remote/remote_messages.h"
#include "remote/remote_signaling.h"

#include <gtest/gtest.h>

namespace quenlo::test {
namespace {

using remote::RemoteControlRelease;
using remote::RemoteInputEvent;
using remote::RemoteInputReceipt;
using remote::RemotePoint;
using remote::RemoteRect;
using remote::RemoteScreenGeometry;
using remote::RemoteSignaling;

template <typename F>
std::string failureCode(F&& action)
{
    try {
        action();
    } catch (const QuenloError& error) {
        return error.code();
    } catch (const std::exception& error) {
        return std::string("other:") + error.what();
    }
    return "none";
}

// An "offer" whose JSON text is exactly `bytes` long.
Json offerOfSize(std::size_t bytes)
{
    Json message = {{"type", "offer"}, {"sdp", ""}};
    const std::size_t overhead = dumpJson(message).size();
    message["sdp"] = std::string(bytes - overhead, 'v');
    return message;
}

struct Binding {
    std::int64_t now = 0;
    std::string epoch = randomId();
    std::string session = "session-1";
    RemoteSignaling signaling{epoch, [this]() { return now; }, session};
};

Json screenInfo(const std::string& epoch)
{
    return {{"type", "screen_info"},
            {"epoch", epoch},
            {"source", "source-1"},
            {"revision", 1},
            {"geometry",
             {{"screen", {{"left", 0}, {"top", 0}, {"width", 1920}, {"height", 1080}}},
              {"desktop", {{"left", 0}, {"top", 0}, {"width", 1920}, {"height", 1080}}}}}};
}

TEST(RemoteSignaling, FragmentCountsFollowTheMessageSize)
{
    struct Case {
        std::size_t bytes;
        std::vector<std::size_t> parts;
    };
    const std::vector<Case> cases = {
        {2048, {2048}},
        {2049, {2048, 1}},
        {65536, std::vector<std::size_t>(32, 2048)},
    };
    for (const auto& c : cases) {
        Binding b;
        const auto lines = b.signaling.encode(offerOfSize(c.bytes));
        ASSERT_EQ(lines.size(), c.parts.size()) << c.bytes;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            auto body = base64DecodeCanonical(lines[i]["body"].get<std::string>());
            ASSERT_TRUE(body);
            EXPECT_EQ(static_cast<std::size_t>(body->size()), c.parts[i]);
            EXPECT_EQ(lines[i]["part"], i);
            EXPECT_EQ(lines[i]["parts"], lines.size());
            EXPECT_LE(dumpJson(lines[i]).size(), 8192u);
        }
    }
    Binding b;
    EXPECT_EQ(failureCode([&] { b.signaling.encode(offerOfSize(65537)); }), "media_message_limit");
}

TEST(RemoteSignaling, LineKeysInOrderAndIdsRiseFromOne)
{
    Binding b;
    const auto first = b.signaling.encode(offerOfSize(100));
    const auto second = b.signaling.encode(offerOfSize(100));
    std::vector<std::string> keys;
    for (const auto& [key, value] : first[0].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "session", "epoch", "id", "part", "parts", "hash", "body"}));
    EXPECT_EQ(first[0]["id"], 1);
    EXPECT_EQ(second[0]["id"], 2);
    EXPECT_EQ(first[0]["hash"], sha256Hex(QByteArray::fromStdString(dumpJson(offerOfSize(100)))));
}

TEST(RemoteSignaling, RoundTripThroughASecondBinding)
{
    Binding sender;
    RemoteSignaling receiver(sender.epoch, [] { return 0; }, sender.session);
    const Json message = offerOfSize(5000);
    const auto lines = sender.signaling.encode(message);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_FALSE(receiver.accept(lines[0]));
    EXPECT_FALSE(receiver.accept(lines[1]));
    auto complete = receiver.accept(lines[2]);
    ASSERT_TRUE(complete);
    EXPECT_EQ(*complete, message);
    // The same message again is an id already finished: ignored.
    EXPECT_FALSE(receiver.accept(lines[0]));
}

TEST(RemoteSignaling, MalformedFragmentsAreRefused)
{
    Binding b;
    const Json good = b.signaling.encode(offerOfSize(3000))[0];
    const std::vector<std::pair<std::string, std::function<void(Json&)>>> cases = {
        {"ninth entry", [](Json& l) { l["extra"] = 1; }},
        {"parts 33", [](Json& l) { l["parts"] = 33; }},
        {"part equals parts", [](Json& l) { l["part"] = l["parts"]; }},
        {"upper-case hash", [](Json& l) {
             std::string h = l["hash"];
             for (auto& c : h)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             l["hash"] = h;
         }},
        {"body of 2733", [](Json& l) { l["body"] = std::string(2733, 'A'); }},
        {"unpadded body", [](Json& l) { l["body"] = "AAE"; }},
        {"url-safe body", [](Json& l) { l["body"] = std::string(2728, '-') + "AA=="; }},
        {"empty body", [](Json& l) { l["body"] = ""; }},
        {"short non-last part", [](Json& l) { l["body"] = base64Encode(QByteArray(2047, 'x')); }},
        {"other session", [](Json& l) { l["session"] = "session-2"; }},
        {"id 0", [](Json& l) { l["id"] = 0; }},
        {"id as real", [](Json& l) { l["id"] = 1.0; }},
    };
    for (const auto& [name, edit] : cases) {
        Binding fresh;
        Json line = good;
        line["session"] = fresh.session;
        line["epoch"] = fresh.epoch;
        edit(line);
        EXPECT_EQ(failureCode([&] { fresh.signaling.accept(line); }), "invalid_media_fragment") << name;
    }
}

TEST(RemoteSignaling, OrderingFaults)
{
    Binding sender;
    const auto one = sender.signaling.encode(offerOfSize(3000));
    const auto two = sender.signaling.encode(offerOfSize(3000));
    {
        RemoteSignaling r(sender.epoch, [] { return 0; }, sender.session);
        EXPECT_EQ(failureCode([&] { r.accept(one[1]); }), "missing_media_start");
    }
    {
        RemoteSignaling r(sender.epoch, [] { return 0; }, sender.session);
        r.accept(one[0]);
        EXPECT_EQ(failureCode([&] { r.accept(two[0]); }), "interleaved_media_fragment");
        EXPECT_EQ(failureCode([&] { r.accept(one[0]); }), "interleaved_media_fragment");
        // The open assembly survived both refusals.
        EXPECT_TRUE(r.accept(one[1]));
    }
}

TEST(RemoteSignaling, ForeignEpochIsIgnoredAndStaleAssemblyExpires)
{
    Binding sender;
    std::int64_t now = 0;
    RemoteSignaling r(sender.epoch, [&] { return now; }, sender.session);
    Json foreign = sender.signaling.encode(offerOfSize(100))[0];
    foreign["epoch"] = randomId();
    EXPECT_FALSE(r.accept(foreign));

    const auto slow = sender.signaling.encode(offerOfSize(3000));
    r.accept(slow[0]);
    now = 3'000'000;
    r.expire();
    EXPECT_FALSE(r.accept(slow[1])) << "the rest of an expired message is ignored";
    const auto next = sender.signaling.encode(offerOfSize(40));
    EXPECT_TRUE(r.accept(next[0]));
}

TEST(RemoteSignaling, DigestAndContentChecksConsumeTheId)
{
    Binding sender;
    RemoteSignaling r(sender.epoch, [] { return 0; }, sender.session);
    Json line = sender.signaling.encode(offerOfSize(50))[0];
    Json wrong = line;
    wrong["hash"] = std::string(64, '0');
    EXPECT_EQ(failureCode([&] { r.accept(wrong); }), "media_digest_mismatch");
    EXPECT_FALSE(r.accept(line)) << "the id was consumed";

    // A reassembled array and a foreign-epoch screen_info.
    auto craft = [&](const std::string& text, std::int64_t id) {
        const QByteArray bytes = QByteArray::fromStdString(text);
        return Json{{"kind", "remote_signal_v1"}, {"session", sender.session}, {"epoch", sender.epoch},
                    {"id", id},  {"part", 0},  {"parts", 1}, {"hash", sha256Hex(bytes)}, {"body", base64Encode(bytes)}};
    };
    EXPECT_EQ(failureCode([&] { r.accept(craft("[1,2]", 10)); }), "invalid_media_message");
    EXPECT_EQ(failureCode([&] { r.accept(craft(dumpJson(screenInfo(randomId())), 11)); }),
              "screen_info_epoch_mismatch");
    EXPECT_TRUE(r.accept(craft(dumpJson(screenInfo(sender.epoch)), 12)));
    EXPECT_EQ(failureCode([&] { sender.signaling.encode(screenInfo(randomId())); }), "screen_info_epoch_mismatch");
}

TEST(RemoteSignaling, ClosedBindingAndBadConstruction)
{
    Binding b;
    b.signaling.close();
    EXPECT_EQ(failureCode([&] { b.signaling.encode(offerOfSize(100)); }), "media_closed");
    EXPECT_FALSE(b.signaling.accept(Json::object()));
    for (const std::string& session : {std::string(), std::string(129, 'a'), std::string("a\x7f")}) {
        EXPECT_EQ(failureCode([&] { RemoteSignaling(randomId(), [] { return 0; }, session); }),
                  "invalid_media_binding");
    }
    EXPECT_EQ(failureCode([&] { RemoteSignaling(std::string(48, 'A'), [] { return 0; }, "s"); }),
              "invalid_media_binding");
}

TEST(RemoteSignaling, MessageTable)
{
    const std::string epoch = randomId();
    const std::string token = randomId();
    const Json input = {{"type", "remote_input"}, {"epoch", epoch},     {"source", "src"},
                        {"revision", 1},          {"token", token},     {"sequence", 5},
                        {"command", "scroll"},    {"payload", {{"ticks", 2.5}}}};
    struct Case {
        std::string name;
        Json message;
        std::string code;
    };
    auto with = [](Json m, const std::string& key, Json value) {
        m[key] = std::move(value);
        return m;
    };
    const std::vector<Case> cases = {
        {"ice with empty candidate", {{"type", "ice"}, {"candidate", ""}, {"sdpMid", nullptr}, {"sdpMLineIndex", 0}}, "none"},
        {"ice index 32", {{"type", "ice"}, {"candidate", ""}, {"sdpMid", "0"}, {"sdpMLineIndex", 32}}, "invalid_media_candidate"},
        {"ice index 1.0", {{"type", "ice"}, {"candidate", ""}, {"sdpMid", "0"}, {"sdpMLineIndex", 1.0}}, "invalid_media_candidate"},
        {"empty sdp", {{"type", "answer"}, {"sdp", ""}}, "invalid_media_description"},
        {"frame receipt", {{"type", "frame_receipt"}, {"nonce", randomId()}, {"decodedCount", 1}}, "none"},
        {"receipt count 0", {{"type", "frame_receipt"}, {"nonce", randomId()}, {"decodedCount", 0}}, "invalid_frame_receipt"},
        {"unknown type", {{"type", "video"}}, "unsupported_media_message"},
        {"no type", {{"sdp", "x"}}, "unsupported_media_message"},
        {"remote input scroll 2.5", input, "none"},
        {"remote input revision 2", with(input, "revision", 2), "invalid_remote_input"},
        {"remote input sequence 0", with(input, "sequence", 0), "invalid_remote_input"},
        {"remote input big sequence", with(input, "sequence", 2147483648LL), "invalid_remote_input"},
        {"remote input upper token", with(input, "token", std::string(48, 'A')), "invalid_remote_input"},
        {"scroll 11", with(input, "payload", {{"ticks", 11}}), "invalid_remote_payload"},
        {"point far", with(with(input, "command", "point"), "payload", {{"x", 65537}, {"y", 0}}), "invalid_remote_point"},
        {"point edge", with(with(input, "command", "point"), "payload", {{"x", -65536}, {"y", 0}}), "none"},
        {"key F13", with(with(input, "command", "key"), "payload", {{"key", "F13"}, {"down", true}}), "invalid_remote_payload"},
        {"hold with entry", with(with(input, "command", "hold"), "payload", {{"x", 1}}), "invalid_remote_payload"},
        {"control grant", {{"type", "control_grant"}, {"epoch", epoch}, {"source", "s"}, {"revision", 1}, {"token", token}, {"generation", 1}}, "none"},
        {"control revoke bad generation", {{"type", "control_revoke"}, {"epoch", epoch}, {"generation", 0}}, "invalid_control_permission"},
        {"release with cleaned", {{"type", "control_release"}, {"epoch", epoch}, {"source", "s"}, {"revision", 1}, {"token", token}, {"generation", 1}, {"cleaned", true}}, "invalid_control_release"},
        {"input result text flag", {{"type", "input_result"}, {"epoch", epoch}, {"source", "s"}, {"revision", 1}, {"token", token}, {"sequence", 1}, {"accepted", "true"}}, "invalid_input_result"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureCode([&] { RemoteSignaling::validateMessage(c.message); }), c.code) << c.name;
}

TEST(RemoteScreenGeometry, InvariantsAndAbsolutePoints)
{
    auto geometry = [](std::int64_t w, std::int64_t h) {
        return RemoteScreenGeometry(RemoteRect{0, 0, w, h}, RemoteRect{0, 0, 8192, 8192});
    };
    EXPECT_NO_THROW(geometry(8192, 2048));
    EXPECT_EQ(failureCode([&] { geometry(8192, 2049); }), "invalid_remote_screen_geometry");
    EXPECT_EQ(failureCode([&] { geometry(8193, 1); }), "invalid_remote_screen_geometry");
    EXPECT_EQ(failureCode([&] { RemoteScreenGeometry(RemoteRect{0, 0, 1, 1}, RemoteRect{0, 0, 1, 10}); }),
              "invalid_remote_screen_geometry");
    EXPECT_EQ(failureCode([&] { RemoteScreenGeometry(RemoteRect{1, 0, 100, 10}, RemoteRect{0, 0, 100, 10}); }),
              "invalid_remote_screen_geometry");
    EXPECT_NO_THROW(RemoteScreenGeometry(RemoteRect{-1920, 0, 1920, 1080}, RemoteRect{-1920, 0, 3840, 1080}));
    Json fraction = {{"screen", {{"left", 0}, {"top", 0}, {"width", 1920.0}, {"height", 10}}},
                     {"desktop", {{"left", 0}, {"top", 0}, {"width", 3840}, {"height", 10}}}};
    EXPECT_EQ(failureCode([&] { RemoteScreenGeometry::fromMap(fraction); }), "invalid_remote_screen_geometry");

    const RemoteScreenGeometry wide(RemoteRect{0, 0, 1920, 1080}, RemoteRect{0, 0, 3840, 1080});
    EXPECT_EQ(wide.absolutePoint({0, 0}), (RemotePoint{0, 0}));
    EXPECT_EQ(wide.absolutePoint({1920, 0}), std::nullopt);
    const RemoteScreenGeometry right(RemoteRect{1920, 0, 1920, 1080}, RemoteRect{0, 0, 3840, 1080});
    EXPECT_EQ(right.absolutePoint({3839, 0})->x, 65535);
    EXPECT_EQ(RemoteScreenGeometry::fromMap(wide.toMap()), wide);
}

TEST(RemoteMessages, ReceiptAndReleaseRoundTrip)
{
    const std::string epoch = randomId();
    const std::string token = randomId();
    const Json hold = {{"type", "remote_input"}, {"epoch", epoch}, {"source", "s"}, {"revision", 1},
                       {"token", token},        {"sequence", 9}, {"command", "hold"}, {"payload", Json::object()}};
    const RemoteInputReceipt receipt(RemoteInputEvent::fromMessage(hold), true);
    const auto back = RemoteInputReceipt::fromMessage(receipt.toMessage());
    EXPECT_TRUE(back.accepted());
    EXPECT_EQ(back.event().sequence(), 9);
    EXPECT_EQ(failureCode([&] { RemoteInputEvent::fromMessage(hold).toFrame(); }), "capture_owned_hold_required");

    const Json release = {{"type", "control_release"}, {"epoch", epoch}, {"source", "s"},
                          {"revision", 1},             {"token", token}, {"generation", 3}};
    const auto parsed = RemoteControlRelease::fromMessage(release);
    EXPECT_EQ(parsed.generation(), 3);
    EXPECT_EQ(RemoteControlRelease::fromMessage(parsed.toMessage(true)).generation(), 3);
}

} // namespace
} // namespace quenlo::test
