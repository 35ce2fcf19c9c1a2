#pragma once
// The X input port with its connection chosen by the caller (Linux only). The program uses
// openSystemInputPort(); tests open ports on X servers of their own (another screen size) and
// with a button the server refuses, to see a refusal travel up as a failed record.
#include "quenlo/platform/input_port.h"

#include <functional>
#include <memory>
#include <string>

namespace quenlo::platform {

struct XTestPortOptions {
    // The X display name; empty: $DISPLAY.
    std::string display;
    // The X buttons the two extra mouse buttons (XBUTTON1, XBUTTON2) press.
    unsigned xButton1 = 8;
    unsigned xButton2 = 9;
    // Test seam, never set by the program: called on the port's thread each time the port has read
    // the keyboard map to bind spare keycodes and before it writes the span of keys [low, high]
    // back, so a test can have another client change a key of that span in between. Unset: nothing
    // is called and nothing else changes.
    std::function<void(unsigned low, unsigned high)> betweenMapReadAndWrite = nullptr;
};

// Throws InputPortUnavailable.
std::unique_ptr<InputPort> openXTestInputPort(const XTestPortOptions& options);

} // namespace quenlo::platform
