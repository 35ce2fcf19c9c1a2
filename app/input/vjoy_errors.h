#pragma once
// The two failure kinds of the virtual-joystick layers.
#include "core/errors.h"

#include <stdexcept>
#include <string>

namespace quenlo::input {

// The driver cannot serve game controllers; code() says why, the text is "vJoy: " and the code.
// Codes: "not_installed", "library_load_failed", "driver_disabled", "version_mismatch",
// "device_not_free", "configure_buttons_and_hat", "configure_six_axes", "acquire_failed".
class VJoyUnavailable : public QuenloError {
public:
    explicit VJoyUnavailable(std::string code) : QuenloError(code), text_("vJoy: " + code) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// A driver call failed while controllers were in use; the game-controller output is then done.
class GamepadOutputFailure : public std::runtime_error {
public:
    GamepadOutputFailure() : std::runtime_error("Gamepad output failed") {}
};

} // namespace quenlo::input
