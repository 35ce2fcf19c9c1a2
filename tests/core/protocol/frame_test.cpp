#include "core/protocol/frame.h"

#include <gtest/gtest.h>

#include <functional>

namespace quenlo {
namespace {

std::string reasonOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const ProtocolException& e) {
        return e.reason();
    }
    return "ok";
}

std::string decodeReason(const std::string& line)
{
    return reasonOf([&] { Frame::decode(line); });
}

std::string frameLine(const std::string& command, const std::string& payload)
{
    return R"({"v":1,"session":"s1","epoch":"e1","seq":7,"command":")" + command + R"(","payload":)" + payload + "}";
}

std::string repeat(const std::string& unit, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += unit;
    return out;
}

const std::string kEmoji = "\xF0\x9F\x98\x80"; // U+1F600: one code point, two UTF-16 units
const std::string kHandoff = std::string(40, 'a') + "0123456f";

TEST(ProtocolException, CarriesItsReason)
{
    ProtocolException e("invalid_envelope");
    EXPECT_EQ(e.reason(), "invalid_envelope");
    EXPECT_EQ(e.code(), "invalid_envelope");
    EXPECT_EQ(e.toString(), "ProtocolException(invalid_envelope)");
    EXPECT_STREQ(e.what(), "invalid_envelope");
    try {
        throw ProtocolException("unknown_command");
    } catch (const QuenloError& base) {
        EXPECT_EQ(base.code(), "unknown_command");
    }
}

TEST(Vocabulary, NamesRoundTrip)
{
    const std::vector<std::string_view> names = {"heartbeat", "activate", "suspend", "releaseAll", "mouseDelta", "scroll",
                                                 "button", "key", "text", "gamepadState", "mouseShortcut", "gamepadShortcut"};
    ASSERT_EQ(allCommands().size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(commandName(allCommands()[i]), names[i]);
        EXPECT_EQ(commandFromName(names[i]), allCommands()[i]);
    }
    EXPECT_EQ(commandFromName("ReleaseAll"), std::nullopt);
    EXPECT_EQ(commandFromName(""), std::nullopt);

    EXPECT_EQ(allControlModes(), (std::array{ControlMode::mouse, ControlMode::keyboard, ControlMode::gamepad}));
    for (auto mode : allControlModes())
        EXPECT_EQ(controlModeFromName(controlModeName(mode)), mode);
    EXPECT_EQ(controlModeFromName("Gamepad"), std::nullopt);
    EXPECT_EQ(dumpJson(controlModesToJson({ControlMode::mouse, ControlMode::gamepad})), R"(["mouse","gamepad"])");
}

TEST(FrameDecode, ReadsTheEnvelope)
{
    const Frame frame = Frame::decode(
        R"({"payload":{"dy":-3,"dx":1.5},"command":"mouseDelta","seq":9223372036854775807,"epoch":"ep","session":"se","v":1,"extra":[1]})");
    EXPECT_EQ(frame.session(), "se");
    EXPECT_EQ(frame.epoch(), "ep");
    EXPECT_EQ(frame.seq(), INT64_MAX);
    EXPECT_EQ(frame.command(), Command::mouseDelta);
    EXPECT_EQ(dumpJson(frame.payload()), R"({"dy":-3,"dx":1.5})");

    const Frame again = Frame::decode(dumpJson(frame.toJson()));
    EXPECT_EQ(dumpJson(again.toJson()), dumpJson(frame.toJson()));
}

TEST(FrameDecode, EnvelopeTable)
{
    const std::string ok = frameLine("heartbeat", "{}");
    const auto envelope = [](const std::string& fields) { return "{" + fields + R"(,"command":"heartbeat","payload":{}})"; };
    struct Case {
        std::string line;
        std::string reason;
    } cases[] = {
        {ok, "ok"},
        // "v"
        {envelope(R"("v":1.0,"session":"s","epoch":"e","seq":1)"), "invalid_envelope"},
        {envelope(R"("v":2,"session":"s","epoch":"e","seq":1)"), "invalid_envelope"},
        {envelope(R"("v":"1","session":"s","epoch":"e","seq":1)"), "invalid_envelope"},
        {envelope(R"("session":"s","epoch":"e","seq":1)"), "invalid_envelope"},
        // "seq"
        {envelope(R"("v":1,"session":"s","epoch":"e","seq":0)"), "invalid_envelope"},
        {envelope(R"("v":1,"session":"s","epoch":"e","seq":-1)"), "invalid_envelope"},
        {envelope(R"("v":1,"session":"s","epoch":"e","seq":1.0)"), "invalid_envelope"},
        {envelope(R"("v":1,"session":"s","epoch":"e","seq":1e2)"), "invalid_envelope"},
        {envelope(R"("v":1,"session":"s","epoch":"e","seq":"1")"), "invalid_envelope"},
        {envelope(R"("v":1,"session":"s","epoch":"e","seq":9223372036854775808)"), "invalid_envelope"},
        {envelope(R"("v":1,"session":"s","epoch":"e")"), "invalid_envelope"},
        // "session" and "epoch"
        {envelope(R"("v":1,"session":"","epoch":"e","seq":1)"), "invalid_envelope"},
        {envelope(R"("v":1,"session":"s","epoch":"","seq":1)"), "invalid_envelope"},
        {envelope(R"("v":1,"session":"s","epoch":")" + std::string(129, 'e') + R"(","seq":1)"), "invalid_envelope"},
        {envelope(R"("v":1,"session":"s","epoch":")" + std::string(128, 'e') + R"(","seq":1)"), "ok"},
        {envelope(R"("v":1,"session":")" + repeat(kEmoji, 64) + R"(","epoch":"e","seq":1)"), "ok"},
        {envelope(R"("v":1,"session":")" + repeat(kEmoji, 64) + R"(a","epoch":"e","seq":1)"), "invalid_envelope"},
        {envelope(R"("v":1,"session":1,"epoch":"e","seq":1)"), "invalid_envelope"},
        {envelope(R"("v":1,"session":"s","epoch":null,"seq":1)"), "invalid_envelope"},
        // "payload"
        {R"({"v":1,"session":"s","epoch":"e","seq":1,"command":"heartbeat"})", "invalid_envelope"},
        {R"({"v":1,"session":"s","epoch":"e","seq":1,"command":"heartbeat","payload":[]})", "invalid_envelope"},
        {R"({"v":1,"session":"s","epoch":"e","seq":1,"command":"heartbeat","payload":null})", "invalid_envelope"},
        // not an object, not JSON
        {"[1,2]", "invalid_envelope"},
        {R"("heartbeat")", "invalid_envelope"},
        {"null", "invalid_envelope"},
        {"{", "invalid_json"},
        {"", "invalid_json"},
        {ok + " x", "invalid_json"},
        {R"({"v":1,"v":1,"session":"s","epoch":"e","seq":1,"command":"heartbeat","payload":{}})", "invalid_json"},
        {frameLine("text", "{\"text\":\"\xC3\"}"), "invalid_json"},     // ill-formed UTF-8
        {frameLine("text", R"({"text":"\ud800"})"), "invalid_json"},     // lone surrogate
        {frameLine("mouseDelta", R"({"dx":1e400,"dy":0})"), "invalid_json"},
        // "command"
        {frameLine("Heartbeat", "{}"), "unknown_command"},
        {frameLine("releaseall", "{}"), "unknown_command"},
        {frameLine("quit", "{}"), "unknown_command"},
        {R"({"v":1,"session":"s","epoch":"e","seq":1,"payload":{}})", "unknown_command"},
        {R"({"v":1,"session":"s","epoch":"e","seq":1,"command":3,"payload":{}})", "unknown_command"},
        // an envelope fault wins over a bad command, and a bad command over a bad payload
        {R"({"v":1,"session":"s","epoch":"e","seq":0,"command":"quit","payload":{}})", "invalid_envelope"},
        {R"({"v":1,"session":"s","epoch":"e","seq":1,"command":"quit","payload":{"x":1}})", "unknown_command"},
        {frameLine("heartbeat", R"({"x":1})"), "invalid_payload"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeReason(c.line), c.reason) << c.line.substr(0, 200);
}

TEST(FrameDecode, LineSizeBoundaryInBytes)
{
    // Pad through an ignored envelope key to an exact byte length.
    const auto lineOfBytes = [](std::size_t total, const std::string& filler) {
        const std::string head = R"({"v":1,"session":"s","epoch":"e","seq":1,"command":"heartbeat","payload":{},"pad":")";
        const std::string tail = "\"}";
        std::string pad;
        while (head.size() + pad.size() + filler.size() + tail.size() <= total)
            pad += filler;
        while (head.size() + pad.size() + tail.size() < total)
            pad += 'x';
        return head + pad + tail;
    };
    for (const std::string& filler : {std::string("x"), std::string("\xC3\xA9"), kEmoji}) {
        const auto atLimit = lineOfBytes(8192, filler);
        const auto overLimit = lineOfBytes(8193, filler);
        ASSERT_EQ(atLimit.size(), 8192u);
        ASSERT_EQ(overLimit.size(), 8193u);
        EXPECT_EQ(decodeReason(atLimit), "ok");
        EXPECT_EQ(decodeReason(overLimit), "message_too_large");
    }
    // The size check comes before parsing.
    EXPECT_EQ(decodeReason(std::string(8193, '{')), "message_too_large");
    EXPECT_EQ(decodeReason(std::string(8192, '{')), "invalid_json");
}

TEST(FrameDecode, PayloadTable)
{
    const std::string pad = R"("lx":0,"ly":-1,"rx":1,"ry":0.5,"lt":0,"rt":1)";
    struct Case {
        std::string command;
        std::string payload;
        bool valid;
    } cases[] = {
        {"heartbeat", "{}", true},
        {"heartbeat", R"({"x":1})", false},
        {"suspend", "{}", true},
        {"suspend", R"({"reason":null})", false},
        {"releaseAll", "{}", true},
        {"releaseAll", R"({"all":true})", false},

        {"activate", R"({"mode":"mouse"})", true},
        {"activate", R"({"mode":"keyboard"})", true},
        {"activate", R"({"mode":"gamepad"})", true},
        {"activate", R"({"mode":"gamepad","feedback":true,"shortcuts":false})", true},
        {"activate", R"({"mode":"keyboard","handoff":")" + kHandoff + R"("})", true},
        {"activate", R"({"handoff":")" + kHandoff + R"(","mode":"gamepad","shortcuts":true})", true},
        {"activate", R"({})", false},
        {"activate", R"({"mode":"Mouse"})", false},
        {"activate", R"({"mode":1})", false},
        {"activate", R"({"mode":"mouse","feedback":true})", false},
        {"activate", R"({"mode":"keyboard","shortcuts":false})", false},
        {"activate", R"({"mode":"mouse","extra":1})", false},
        {"activate", R"({"mode":"gamepad","extra":1})", false},
        {"activate", R"({"mode":"gamepad","feedback":1})", false},
        {"activate", R"({"mode":"gamepad","shortcuts":"true"})", false},
        {"activate", R"({"mode":"mouse","handoff":")" + std::string(48, 'A') + R"("})", false},
        {"activate", R"({"mode":"mouse","handoff":")" + std::string(47, 'a') + R"("})", false},
        {"activate", R"({"mode":"mouse","handoff":")" + std::string(49, 'a') + R"("})", false},
        {"activate", R"({"mode":"mouse","handoff":")" + std::string(47, 'a') + R"(g"})", false},
        {"activate", R"({"mode":"mouse","handoff":null})", false},

        {"mouseDelta", R"({"dx":200.0,"dy":-200})", true},
        {"mouseDelta", R"({"dx":0.25,"dy":3,"ignored":"yes"})", true},
        {"mouseDelta", R"({"dx":200.5,"dy":0})", false},
        {"mouseDelta", R"({"dx":0,"dy":-200.001})", false},
        {"mouseDelta", R"({"dx":1})", false},
        {"mouseDelta", R"({"dx":"1","dy":1})", false},
        {"mouseDelta", R"({"dx":true,"dy":1})", false},
        {"mouseDelta", R"({"dx":null,"dy":1})", false},

        {"scroll", R"({"ticks":2.5})", true},
        {"scroll", R"({"ticks":-10})", true},
        {"scroll", R"({"ticks":10.0})", true},
        {"scroll", R"({"ticks":10.01})", false},
        {"scroll", R"({"ticks":[1]})", false},
        {"scroll", R"({})", false},

        {"button", R"({"button":"left","down":true})", true},
        {"button", R"({"button":"forward","down":false})", true},
        {"button", R"({"button":"middle","down":true,"x":0})", true},
        {"button", R"({"button":"Left","down":true})", false},
        {"button", R"({"button":"up","down":true})", false},
        {"button", R"({"button":"back","down":"true"})", false},
        {"button", R"({"button":"back"})", false},

        {"key", R"({"key":"A","down":true})", true},
        {"key", R"({"key":"F12","down":false})", true},
        {"key", R"({"key":"AltGr","down":false})", true},
        {"key", R"({"key":"a","down":true})", false},
        {"key", R"({"key":"F13","down":true})", false},
        {"key", R"({"key":"A","down":1})", false},
        {"key", R"({"down":true})", false},

        {"text", R"({"text":"hello"})", true},
        {"text", R"({"text":"\u00e7\u0080"})", true},
        {"text", R"({"text":")" + std::string(32, 'a') + R"("})", true},
        {"text", R"({"text":")" + std::string(33, 'a') + R"("})", false},
        {"text", R"({"text":")" + repeat(kEmoji, 16) + R"("})", true},
        {"text", R"({"text":")" + repeat(kEmoji, 16) + R"(a"})", false},
        {"text", R"({"text":")" + std::string(31, 'a') + kEmoji + R"("})", false},
        {"text", R"({"text":"\ud83d\ude00"})", true},
        {"text", R"({"text":""})", false},
        {"text", R"({"text":"a\tb"})", false},
        {"text", R"({"text":"a\nb"})", false},
        {"text", R"({"text":"\u007f"})", false},
        {"text", R"({"text":"\u001f"})", false},
        {"text", R"({"text":5})", false},
        {"text", R"({})", false},

        {"gamepadState", "{" + pad + R"(,"buttons":65535})", true},
        {"gamepadState", "{" + pad + R"(,"buttons":0})", true},
        {"gamepadState", "{" + pad + R"(,"buttons":65536})", false},
        {"gamepadState", "{" + pad + R"(,"buttons":1.0})", false},
        {"gamepadState", "{" + pad + R"(,"buttons":-1})", false},
        {"gamepadState", "{" + pad + R"(,"buttons":1e2})", false},
        {"gamepadState", "{" + pad + "}", false},
        {"gamepadState", R"({"lx":1.01,"ly":0,"rx":0,"ry":0,"lt":0,"rt":0,"buttons":1})", false},
        {"gamepadState", R"({"lx":0,"ly":0,"rx":-1.5,"ry":0,"lt":0,"rt":0,"buttons":1})", false},
        {"gamepadState", R"({"lx":0,"ly":0,"rx":0,"ry":0,"lt":-0.1,"rt":0,"buttons":1})", false},
        {"gamepadState", R"({"lx":0,"ly":0,"rx":0,"ry":0,"lt":0,"rt":1.5,"buttons":1})", false},
        {"gamepadState", R"({"lx":0,"ly":0,"rx":0,"lt":0,"rt":0,"buttons":1})", false},

        {"mouseShortcut", R"({"button":"back","down":true,"keys":["Shift","Control","C"]})", true},
        {"mouseShortcut", R"({"keys":["Alt"],"down":false,"button":"forward"})", true},
        {"mouseShortcut", R"({"button":"back","down":true,"keys":["Control","C"],"extra":1})", false},
        {"mouseShortcut", R"({"button":"left","down":true,"keys":["Control","C"]})", false},
        {"mouseShortcut", R"({"button":"back","down":"yes","keys":["Control","C"]})", false},
        {"mouseShortcut", R"({"button":"back","keys":["Control","C"]})", false},
        {"mouseShortcut", R"({"button":"back","down":true,"keys":["Meta","L"]})", false},
        {"mouseShortcut", R"({"button":"back","down":true,"keys":["A","B"]})", false},
        {"mouseShortcut", R"({"button":"back","down":true,"keys":[]})", false},
        {"mouseShortcut", R"({"button":"back","down":true,"keys":"Control"})", false},
        {"mouseShortcut", R"({"button":"back","down":true,"keys":["A","B","C","D","E"]})", false},

        {"gamepadShortcut", R"({"button":"a","down":true,"keys":["Alt","Tab"]})", true},
        {"gamepadShortcut", R"({"button":"start","down":false,"keys":["Escape"]})", true},
        {"gamepadShortcut", R"({"button":"back","down":false,"keys":["Escape"]})", true},
        {"gamepadShortcut", R"({"button":"r3","down":false,"keys":["Escape"]})", true},
        {"gamepadShortcut", R"({"button":"A","down":true,"keys":["Escape"]})", false},
        {"gamepadShortcut", R"({"button":"forward","down":true,"keys":["Escape"]})", false},
        {"gamepadShortcut", R"({"button":"a","down":true,"keys":["AltGr","Delete"]})", false},
        {"gamepadShortcut", R"({"button":"a","down":true})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeReason(frameLine(c.command, c.payload)), c.valid ? "ok" : "invalid_payload")
            << c.command << " " << c.payload;
}

TEST(FrameValidatePayload, ChecksFramesBuiltInCode)
{
    const auto reasonFor = [](Command command, Json payload) {
        return reasonOf([&] { Frame("report", "report", 1, command, std::move(payload)).validatePayload(); });
    };
    Json report = {{"lx", 0}, {"ly", 0}, {"rx", 0}, {"ry", 0}, {"lt", 0}, {"rt", 0}, {"buttons", 65535}};
    EXPECT_EQ(reasonFor(Command::gamepadState, report), "ok");
    report["buttons"] = 65536;
    EXPECT_EQ(reasonFor(Command::gamepadState, report), "invalid_payload");
    report["buttons"] = 1;
    report["lx"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(reasonFor(Command::gamepadState, report), "invalid_payload");
    report["lx"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(reasonFor(Command::gamepadState, report), "invalid_payload");
    EXPECT_EQ(reasonFor(Command::heartbeat, Json::array()), "invalid_payload");
    EXPECT_EQ(reasonFor(Command::heartbeat, Json()), "invalid_payload");
    EXPECT_EQ(reasonFor(Command::text, Json{{"text", std::string("a\xC3")}}), "invalid_payload");
    EXPECT_EQ(reasonFor(Command::key, Json{{"key", "Enter"}, {"down", true}}), "ok");
    // Construction itself checks nothing.
    Frame unchecked("", "", 0, Command::text, Json::object());
    EXPECT_EQ(unchecked.seq(), 0);
}

} // namespace
} // namespace quenlo
