#pragma once
// What the capture code asks of the system, gathered so tests can replace each piece: the capture
// port, the monotonic microsecond clock (the same time base as the frames' times and the
// application's input deadlines) and the interactive-desktop check.
#include "quenlo/platform/screen_capture.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quenlo::host {

struct CaptureEnvironment {
    std::shared_ptr<platform::CapturePort> port;
    std::function<std::int64_t()> clockMicros;
    std::function<bool()> interactiveDesktop;
};

// The system's port, platform::monotonicMicros and IsInteractiveConsoleDesktop.
CaptureEnvironment systemCaptureEnvironment();

// The capture clock: throws std::runtime_error("capture clock unavailable") without a clock and
// "capture clock invalid" for a negative reading.
std::int64_t CaptureClockMicros(const CaptureEnvironment& environment);

// The input clock: nothing when the clock is missing, throws or reads negative.
std::optional<std::int64_t> InputClockMicros(const CaptureEnvironment& environment);

bool InteractiveDesktop(const CaptureEnvironment& environment);

} // namespace quenlo::host
