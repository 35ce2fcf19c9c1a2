#include "input/vjoy_port.h"

#include <cmath>
#include <stdexcept>

namespace quenlo::input {

VJoyPort::VJoyPort(NativeVJoyApi api) : api_(std::move(api))
{
    if (!api_.enabled())
        throw VJoyUnavailable("driver_disabled");
    if (!api_.versionMatches())
        throw VJoyUnavailable("version_mismatch");
}

std::uint32_t VJoyPort::id(int slot)
{
    if (slot < 0 || slot >= kSlots)
        throw std::out_of_range("controller slot out of range");
    return static_cast<std::uint32_t>(slot + 1);
}

void VJoyPort::checkButtonsAndHat(std::uint32_t deviceId)
{
    if (api_.buttons(deviceId) < kMinButtons || api_.hats(deviceId) < kMinHats)
        throw VJoyUnavailable("configure_buttons_and_hat");
}

VJoyPort::Ranges VJoyPort::readRanges(std::uint32_t deviceId)
{
    Ranges ranges{};
    for (std::size_t i = 0; i < axisUsages.size(); ++i) {
        const auto range = api_.range(deviceId, axisUsages[i]);
        if (!range || range->first >= range->second)
            throw VJoyUnavailable("configure_six_axes");
        ranges[i] = *range;
    }
    return ranges;
}

void VJoyPort::checkConfiguration()
{
    for (int slot = 0; slot < kSlots; ++slot) {
        const auto deviceId = id(slot);
        if (api_.status(deviceId) != kStatusFree)
            throw VJoyUnavailable("device_not_free");
        checkButtonsAndHat(deviceId);
        readRanges(deviceId);
    }
}

void VJoyPort::attach(int slot)
{
    const auto deviceId = id(slot);
    if (attached(slot) || api_.status(deviceId) != kStatusFree)
        throw VJoyUnavailable("device_not_free");
    checkButtonsAndHat(deviceId);
    const auto ranges = readRanges(deviceId);
    if (!api_.acquire(deviceId))
        throw VJoyUnavailable("acquire_failed");
    ranges_[slot] = ranges;

    // Feedback is optional: any trouble here only leaves the slot without it.
    try {
        if (api_.feedbackSupported(deviceId)) {
            const auto token = api_.feedbackAttach(deviceId);
            if (token != 0)
                feedbackTokens_[slot] = token;
        }
    } catch (...) {
        endFeedback(slot);
    }
}

void VJoyPort::write(int slot, const GamepadReport& report)
{
    const auto deviceId = id(slot);
    const auto found = ranges_.find(slot);
    if (found == ranges_.end() || api_.status(deviceId) != kStatusOwned)
        throw GamepadOutputFailure();
    const auto& ranges = found->second;

    const std::array<double, axisUsages.size()> values{
        (report.lx() + 1) / 2, (-report.ly() + 1) / 2, (report.rx() + 1) / 2, (-report.ry() + 1) / 2,
        report.lt(), report.rt()};
    for (std::size_t i = 0; i < axisUsages.size(); ++i) {
        const auto [minimum, maximum] = ranges[i];
        const double raw = std::round(minimum + values[i] * (static_cast<double>(maximum) - minimum));
        if (!api_.axis(static_cast<std::int32_t>(raw), deviceId, axisUsages[i]))
            throw GamepadOutputFailure();
    }
    for (std::size_t i = 0; i < buttonMasks.size(); ++i) {
        const bool pressed = (report.buttons() & buttonMasks[i]) != 0;
        if (!api_.button(pressed, deviceId, static_cast<std::uint8_t>(i + 1)))
            throw GamepadOutputFailure();
    }
    if (!api_.hat(pov(report.buttons()), deviceId))
        throw GamepadOutputFailure();
}

void VJoyPort::detach(int slot)
{
    const auto deviceId = id(slot);
    endFeedback(slot);
    if (!attached(slot))
        return;
    bool neutralFailed = false;
    if (api_.status(deviceId) == kStatusOwned) {
        try {
            write(slot, GamepadReport());
        } catch (const std::exception&) {
            neutralFailed = true;
        }
        api_.relinquish(deviceId);
    }
    if (api_.status(deviceId) == kStatusOwned)
        throw GamepadOutputFailure();
    ranges_.erase(slot);
    if (neutralFailed)
        throw GamepadOutputFailure();
}

std::uint32_t VJoyPort::pov(std::uint16_t buttons)
{
    const int x = ((buttons & kPadRight) != 0 ? 1 : 0) - ((buttons & kPadLeft) != 0 ? 1 : 0);
    const int y = ((buttons & kPadDown) != 0 ? 1 : 0) - ((buttons & kPadUp) != 0 ? 1 : 0);
    // Indexed by (y + 1) * 3 + (x + 1).
    static constexpr std::array<std::uint32_t, 9> values{31500, 0, 4500, 27000, kHatCentred, 9000, 22500, 18000, 13500};
    return values[static_cast<std::size_t>((y + 1) * 3 + (x + 1))];
}

void VJoyPort::endFeedback(int slot)
{
    const auto found = feedbackTokens_.find(slot);
    if (found == feedbackTokens_.end())
        return;
    const auto token = found->second;
    feedbackTokens_.erase(found);
    const auto deviceId = id(slot);
    try {
        api_.feedbackAllow(deviceId, token, false);
    } catch (...) {
    }
    try {
        api_.feedbackDetach(deviceId, token);
    } catch (...) {
    }
}

bool VJoyPort::feedbackAvailable(int slot) const
{
    return attached(slot) && feedbackTokens_.count(slot) != 0;
}

bool VJoyPort::setFeedbackAllowed(int slot, bool allowed)
{
    if (!feedbackAvailable(slot))
        return false;
    bool accepted = false;
    try {
        accepted = api_.feedbackAllow(id(slot), feedbackTokens_.at(slot), allowed);
    } catch (...) {
        accepted = false;
    }
    if (!accepted)
        endFeedback(slot);
    return accepted;
}

double VJoyPort::feedbackLevel(int slot)
{
    if (!feedbackAvailable(slot))
        return 0.0;
    double level = 0.0;
    try {
        level = api_.feedbackPoll(id(slot), feedbackTokens_.at(slot));
    } catch (...) {
        endFeedback(slot);
        return 0.0;
    }
    if (!std::isfinite(level) || level < 0.0 || level > 1.0) {
        endFeedback(slot);
        return 0.0;
    }
    return level;
}

} // namespace quenlo::input
