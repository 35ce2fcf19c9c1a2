#pragma once
// The virtual-joystick driver's client library as the game-controller output uses it: found in its
// install places, opened at run time, each driver function bound on first use. The force-feedback
// bridge of the host program is reached through the same object and loaded at the first feedback
// call.
#include "input/native_vjoy_feedback.h"
#include "input/vjoy_errors.h"

#include "quenlo/platform/vjoy_driver.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quenlo::input {

class NativeVJoyApi {
public:
    // Opens the library from the first of the loader's places that holds it. VJoyUnavailable
    // "not_installed" when none does, "library_load_failed" when it cannot be opened.
    static NativeVJoyApi installed(platform::VJoyLoader& loader = platform::systemVJoyLoader());
    static NativeVJoyApi installed(platform::VJoyLoader& loader, NativeVJoyFeedback::ExportResolver exports);

    // Over an opened library; the feedback bridge is bound through `exports` (the running program's
    // own exports when empty).
    explicit NativeVJoyApi(std::shared_ptr<platform::VJoyLibrary> library,
                           NativeVJoyFeedback::ExportResolver exports = {});

    const std::u16string& path() const { return path_; }
    platform::VJoyLibrary& library() { return *library_; }

    // Driver calls; a function the library lacks raises platform::VJoyMissingFunction.
    bool enabled();
    bool versionMatches();
    std::int32_t status(std::uint32_t id);
    std::int32_t buttons(std::uint32_t id);
    std::int32_t hats(std::uint32_t id);
    // (minimum, maximum), or nothing when the axis is absent or a bound cannot be read.
    std::optional<std::pair<std::int32_t, std::int32_t>> range(std::uint32_t id, std::uint32_t usage);
    bool acquire(std::uint32_t id);
    void relinquish(std::uint32_t id);
    bool axis(std::int32_t value, std::uint32_t id, std::uint32_t usage);
    bool button(bool pressed, std::uint32_t id, std::uint8_t number);
    // Continuous hat 1.
    bool hat(std::uint32_t value, std::uint32_t id);

    // Force feedback of device 1 to 4 (slot = id - 1); no/0 for other ids or without a bridge.
    bool feedbackSupported(std::uint32_t id);
    std::uint32_t feedbackAttach(std::uint32_t id);
    bool feedbackAllow(std::uint32_t id, std::uint32_t token, bool allowed);
    double feedbackPoll(std::uint32_t id, std::uint32_t token);
    void feedbackDetach(std::uint32_t id, std::uint32_t token);

private:
    const NativeVJoyFeedback* bridge();

    std::shared_ptr<platform::VJoyLibrary> library_;
    std::u16string path_;
    NativeVJoyFeedback::ExportResolver exports_;
    bool bridgeTried_ = false;
    std::optional<NativeVJoyFeedback> bridge_;
};

} // namespace quenlo::input
