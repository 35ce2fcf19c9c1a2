#include "remote_capture/capture_environment.h"

#include "native_input_output.h"
#include "quenlo/platform/monotonic_clock.h"

#include <stdexcept>

namespace quenlo::host {

CaptureEnvironment systemCaptureEnvironment()
{
    return CaptureEnvironment{platform::systemCapturePort(), [] { return platform::monotonicMicros(); },
                              [] { return IsInteractiveConsoleDesktop(); }};
}

std::int64_t CaptureClockMicros(const CaptureEnvironment& environment)
{
    if (!environment.clockMicros)
        throw std::runtime_error("capture clock unavailable");
    const std::int64_t now = environment.clockMicros();
    if (now < 0)
        throw std::runtime_error("capture clock invalid");
    return now;
}

std::optional<std::int64_t> InputClockMicros(const CaptureEnvironment& environment)
{
    try {
        if (!environment.clockMicros)
            return std::nullopt;
        const std::int64_t now = environment.clockMicros();
        if (now < 0)
            return std::nullopt;
        return now;
    } catch (...) {
        return std::nullopt;
    }
}

bool InteractiveDesktop(const CaptureEnvironment& environment)
{
    try {
        return environment.interactiveDesktop && environment.interactiveDesktop();
    } catch (...) {
        return false;
    }
}

} // namespace quenlo::host
