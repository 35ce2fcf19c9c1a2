// The controller state a phone sends and the feedback report it gets back.
#include "bridge_exports.h"
#include "core/protocol/frame.h"
#include "input/game_feedback_frame.h"
#include "input/gamepad_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quenlo::test {
namespace {

using input::GameFeedbackFrame;
using input::GamepadReport;

TEST(GameFeedbackFrame, ValidatesItsValues)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::int64_t activation;
        bool available;
        double power;
        bool valid;
    };
    for (const Case& c : {Case{7, true, 0.0, true}, Case{1, true, 1.0, true}, Case{9007199254740991, false, 0.0, true},
                          Case{3, true, 0.42, true}, Case{0, true, 0.5, false}, Case{-1, true, 0.5, false},
                          Case{9007199254740992, true, 0.5, false}, Case{7, false, 0.3, false},
                          Case{7, true, 1.0000001, false}, Case{7, true, -0.1, false}, Case{7, true, nan, false},
                          Case{7, true, inf, false}}) {
        const std::string code = codeOf<FormatError>([&] { GameFeedbackFrame(c.activation, c.available, c.power); });
        EXPECT_EQ(code, c.valid ? "no error" : "invalid_game_feedback")
            << c.activation << " " << c.available << " " << c.power;
    }
}

TEST(GameFeedbackFrame, ExactJson)
{
    EXPECT_EQ(dumpJson(GameFeedbackFrame(7, true, 0).toJson()),
              R"({"kind":"game_feedback","activation":7,"power":0.0,"available":true})");
    EXPECT_EQ(dumpJson(GameFeedbackFrame(9007199254740991, true, 0.5).toJson()),
              R"({"kind":"game_feedback","activation":9007199254740991,"power":0.5,"available":true})");
    EXPECT_EQ(dumpJson(GameFeedbackFrame(12, false, -0.0).toJson()),
              R"({"kind":"game_feedback","activation":12,"power":0.0,"available":false})");
    const auto json = GameFeedbackFrame(3, true, 1).toJson();
    EXPECT_TRUE(hasExactKeys(json, {"kind", "activation", "power", "available"}));
    EXPECT_EQ(json.at("power").get<double>(), 1.0);
}

Json statePayload()
{
    return Json::parse(R"({"lx":-1,"ly":0.25,"rx":1,"ry":-0.5,"lt":0,"rt":0.75,"buttons":4097})");
}

TEST(GamepadReport, FromPayload)
{
    const auto report = GamepadReport::fromPayload(statePayload());
    EXPECT_EQ(report, GamepadReport(-1, 0.25, 1, -0.5, 0, 0.75, 0x1001));
    EXPECT_EQ(GamepadReport(), GamepadReport(0, 0, 0, 0, 0, 0, 0)) << "the neutral report";

    struct Case {
        const char* key;
        Json value;
    };
    for (const Case& c : {Case{"lt", 1.2}, Case{"lx", -1.01}, Case{"rt", -0.1}, Case{"buttons", 65536},
                          Case{"buttons", -1}, Case{"buttons", 1.5}, Case{"ry", "0"}, Case{"lx", nullptr}}) {
        auto payload = statePayload();
        payload[c.key] = c.value;
        EXPECT_EQ(codeOf<ProtocolException>([&] { GamepadReport::fromPayload(payload); }), "invalid_payload")
            << c.key << " " << c.value.dump();
    }
    for (const char* key : {"buttons", "lx", "rt"}) {
        auto payload = statePayload();
        payload.erase(key);
        EXPECT_EQ(codeOf<ProtocolException>([&] { GamepadReport::fromPayload(payload); }), "invalid_payload") << key;
    }
    EXPECT_EQ(codeOf<ProtocolException>([&] { GamepadReport::fromPayload(Json::array()); }), "invalid_payload");
    EXPECT_EQ(GamepadReport::fromPayload(Json::parse(R"({"lx":0,"ly":0,"rx":0,"ry":0,"lt":1,"rt":1,"buttons":65535})"))
                  .buttons(),
              0xFFFF);
}

TEST(GamepadReport, ConstructorChecksRanges)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(codeOf<FormatError>([&] { GamepadReport(nan, 0, 0, 0, 0, 0, 0); }), "invalid_gamepad_report");
    EXPECT_EQ(codeOf<FormatError>([&] { GamepadReport(0, 0, 0, 0, -0.01, 0, 0); }), "invalid_gamepad_report");
    EXPECT_EQ(codeOf<FormatError>([&] { GamepadReport(0, 0, 0, 1.5, 0, 0, 0); }), "invalid_gamepad_report");
}

} // namespace
} // namespace quenlo::test
