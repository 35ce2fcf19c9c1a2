#pragma once
// The operating system's monotonic high-resolution counter. Plain C++ so the Win32 side builds
// with the cross compiler.
#include <cstdint>

namespace quenlo::platform {

// Microseconds from an arbitrary fixed origin; never goes back.
std::int64_t monotonicMicros();

} // namespace quenlo::platform
