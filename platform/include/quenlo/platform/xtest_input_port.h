#pragma once
// The X input port with its connection chosen by the caller (Linux only). The program uses
// openSystemInputPort(); tests open ports on X servers of their own (another screen size) and
// with a button the server refuses, to see a refusal travel up as a failed record.
#include "quenlo/platform/input_port.h"

#include <memory>
#include <string>

namespace quenlo::platform {

struct XTestPortOptions {
    // The X display name; empty: $DISPLAY.
    std::string display;
    // The X buttons the two extra mouse buttons (XBUTTON1, XBUTTON2) press.
    unsigned xButton1 = 8;
    unsigned xButton2 = 9;
};

// Throws InputPortUnavailable.
std::unique_ptr<InputPort> openXTestInputPort(const XTestPortOptions& options);

} // namespace quenlo::platform
