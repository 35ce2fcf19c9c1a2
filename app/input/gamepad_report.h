#pragma once
// One state of a virtual game controller: two sticks, two triggers and the buttons in the layout
// of the XInput gamepad button word.
#include "core/json.h"

#include <cstdint>

namespace quenlo::input {

// Button bits of GamepadReport::buttons(). 0x0400 and 0x0800 are not used.
enum GamepadButton : std::uint16_t {
    kPadUp = 0x0001,
    kPadDown = 0x0002,
    kPadLeft = 0x0004,
    kPadRight = 0x0008,
    kPadStart = 0x0010,
    kPadBack = 0x0020,
    kPadLeftStick = 0x0040,
    kPadRightStick = 0x0080,
    kPadLeftShoulder = 0x0100,
    kPadRightShoulder = 0x0200,
    kPadA = 0x1000,
    kPadB = 0x2000,
    kPadX = 0x4000,
    kPadY = 0x8000,
};

class GamepadReport {
public:
    // The neutral report: sticks centred, triggers released, no button.
    GamepadReport() = default;
    // Sticks finite from -1 to 1, triggers finite from 0 to 1; otherwise a FormatError
    // "invalid_gamepad_report".
    GamepadReport(double lx, double ly, double rx, double ry, double lt, double rt, std::uint16_t buttons);

    // A gamepadState payload as the phone sends it; ProtocolException "invalid_payload" when it does
    // not fit the command's rule.
    static GamepadReport fromPayload(const Json& payload);

    double lx() const { return lx_; }
    double ly() const { return ly_; }
    double rx() const { return rx_; }
    double ry() const { return ry_; }
    double lt() const { return lt_; }
    double rt() const { return rt_; }
    std::uint16_t buttons() const { return buttons_; }

    bool operator==(const GamepadReport&) const = default;

private:
    double lx_ = 0;
    double ly_ = 0;
    double rx_ = 0;
    double ry_ = 0;
    double lt_ = 0;
    double rt_ = 0;
    std::uint16_t buttons_ = 0;
};

} // namespace quenlo::input
