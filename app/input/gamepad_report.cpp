#include "input/gamepad_report.h"

#include "core/errors.h"
#include "core/protocol/frame.h"

#include <cmath>

namespace quenlo::input {

namespace {

bool within(double v, double low, double high) { return std::isfinite(v) && v >= low && v <= high; }

} // namespace

GamepadReport::GamepadReport(double lx, double ly, double rx, double ry, double lt, double rt, std::uint16_t buttons)
    : lx_(lx), ly_(ly), rx_(rx), ry_(ry), lt_(lt), rt_(rt), buttons_(buttons)
{
    for (double stick : {lx, ly, rx, ry}) {
        if (!within(stick, -1.0, 1.0))
            throw FormatError("invalid_gamepad_report");
    }
    for (double trigger : {lt, rt}) {
        if (!within(trigger, 0.0, 1.0))
            throw FormatError("invalid_gamepad_report");
    }
}

GamepadReport GamepadReport::fromPayload(const Json& payload)
{
    // The frame's own rule decides what a controller state may hold.
    const Frame frame("report", "report", 1, Command::gamepadState, payload);
    frame.validatePayload();
    try {
        const auto number = [&](const char* key) { return jsonFiniteNumber(payload.at(key)).value(); };
        const auto buttons = jsonInt64(payload.at("buttons")).value();
        return GamepadReport(number("lx"), number("ly"), number("rx"), number("ry"), number("lt"), number("rt"),
                             static_cast<std::uint16_t>(buttons));
    } catch (const std::exception&) {
        throw ProtocolException("invalid_payload");
    }
}

} // namespace quenlo::input
