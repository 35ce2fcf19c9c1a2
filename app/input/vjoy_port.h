#pragma once
// The four virtual controllers of the driver, slots 0 to 3 (device id = slot + 1): the start-up
// check of their configuration, attach, writing a controller state, detach, and the force-feedback
// token of each attached controller. Used on the UI thread only; every driver call is synchronous.
#include "input/gamepad_report.h"
#include "input/native_vjoy_api.h"
#include "input/vjoy_errors.h"

#include <array>
#include <cstdint>
#include <map>
#include <utility>

namespace quenlo::input {

class VJoyPort {
public:
    static constexpr int kSlots = 4;
    static constexpr std::int32_t kMinButtons = 10;
    static constexpr std::int32_t kMinHats = 1;
    static constexpr std::int32_t kStatusOwned = 0;
    static constexpr std::int32_t kStatusFree = 1;
    static constexpr std::uint32_t kHatCentred = 0xFFFFFFFFu;

    // Axis usages in the order they are read and written: X, Y, RX, RY, Z, RZ. They carry lx, -ly,
    // rx, -ry, lt, rt.
    static constexpr std::array<std::uint32_t, 6> axisUsages{0x30, 0x31, 0x33, 0x34, 0x32, 0x35};
    // The report bits of driver buttons 1 to 10: A, B, X, Y, left and right shoulder, back, start,
    // left and right stick press.
    static constexpr std::array<std::uint16_t, 10> buttonMasks{0x1000, 0x2000, 0x4000, 0x8000, 0x0100,
                                                               0x0200, 0x0020, 0x0010, 0x0040, 0x0080};

    // VJoyUnavailable "driver_disabled" or "version_mismatch" when the driver cannot be used.
    explicit VJoyPort(NativeVJoyApi api);

    // Every device 1 to 4 must be free, have 10 buttons and a continuous hat and the six axes;
    // otherwise VJoyUnavailable "device_not_free", "configure_buttons_and_hat" or
    // "configure_six_axes".
    void checkConfiguration();

    // Acquires the slot's device (VJoyUnavailable on failure; nothing is held then) and takes a
    // force-feedback token when the device offers feedback.
    void attach(int slot);
    // GamepadOutputFailure when the slot is not attached and owned or the driver refuses a value.
    void write(int slot, const GamepadReport& report);
    // Ends feedback, writes the neutral state and relinquishes the device. GamepadOutputFailure
    // when the device stays owned (the slot then stays attached) or the neutral write failed.
    void detach(int slot);

    // The continuous-hat value of the d-pad bits: hundredths of a degree, or centred.
    static std::uint32_t pov(std::uint16_t buttons);

    bool attached(int slot) const { return ranges_.count(slot) != 0; }
    bool setFeedbackAllowed(int slot, bool allowed);
    double feedbackLevel(int slot);
    bool feedbackAvailable(int slot) const;

    NativeVJoyApi& api() { return api_; }

private:
    using Range = std::pair<std::int32_t, std::int32_t>;
    using Ranges = std::array<Range, axisUsages.size()>;

    static std::uint32_t id(int slot);
    void checkButtonsAndHat(std::uint32_t id);
    Ranges readRanges(std::uint32_t id);
    void endFeedback(int slot);

    NativeVJoyApi api_;
    std::map<int, Ranges> ranges_;
    std::map<int, std::uint32_t> feedbackTokens_;
};

} // namespace quenlo::input
