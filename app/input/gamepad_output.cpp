#include "input/gamepad_output.h"

#include "core/errors.h"
#include "core/text.h"

#include <algorithm>
#include <cmath>

namespace quenlo::input {

GamepadOutput::GamepadOutput(VJoyPort port) : port_(std::move(port)) {}

bool GamepadOutput::current(const GamepadLeasePtr& lease) const
{
    return lease != nullptr && std::find(leases_.begin(), leases_.end(), lease) != leases_.end();
}

void GamepadOutput::removeSlot(int slot)
{
    std::erase_if(leases_, [slot](const GamepadLeasePtr& l) { return l->slot() == slot; });
}

GamepadLeasePtr GamepadOutput::acquire(const std::string& owner)
{
    if (failed_)
        throw GamepadOutputFailure();
    if (owner.empty() || !isValidUtf8(owner) || utf16Length(owner) > kMaxOwnerUnits)
        throw FormatError("invalid_owner");
    for (const auto& lease : leases_) {
        if (lease->owner() == owner)
            return lease;
    }
    int slot = -1;
    for (int candidate = 0; candidate < VJoyPort::kSlots; ++candidate) {
        const bool taken = std::any_of(leases_.begin(), leases_.end(),
                                       [candidate](const GamepadLeasePtr& l) { return l->slot() == candidate; });
        if (!taken) {
            slot = candidate;
            break;
        }
    }
    if (slot < 0)
        throw StateError("gamepad_capacity");

    auto lease = std::make_shared<const GamepadLease>(owner, slot);
    leases_.push_back(lease);
    try {
        port_.attach(slot);
        port_.write(slot, GamepadReport());
    } catch (...) {
        failAndCleanAll();
        throw GamepadOutputFailure();
    }
    return lease;
}

bool GamepadOutput::write(const GamepadLeasePtr& lease, const GamepadReport& report)
{
    if (!current(lease))
        return false;
    if (failed_)
        throw GamepadOutputFailure();
    try {
        port_.write(lease->slot(), report);
    } catch (...) {
        failAndCleanAll();
        throw GamepadOutputFailure();
    }
    return true;
}

void GamepadOutput::failAndCleanAll()
{
    failed_ = true;
    const auto copy = leases_;
    for (const auto& lease : copy)
        cleanup(lease);
}

bool GamepadOutput::cleanup(const GamepadLeasePtr& lease)
{
    const int slot = lease->slot();
    try {
        port_.setFeedbackAllowed(slot, false);
    } catch (...) {
    }
    bool clean = true;
    try {
        port_.write(slot, GamepadReport());
    } catch (...) {
        failed_ = true;
        clean = false;
    }
    try {
        port_.detach(slot);
    } catch (...) {
        // The device may still be held; the lease stays so a later release can try again.
        failed_ = true;
        return false;
    }
    removeSlot(slot);
    return clean;
}

bool GamepadOutput::release(const GamepadLeasePtr& lease)
{
    if (!current(lease))
        return false;
    if (cleanup(lease))
        return true;
    const auto copy = leases_;
    for (const auto& other : copy) {
        if (other != lease)
            cleanup(other);
    }
    throw GamepadOutputFailure();
}

void GamepadOutput::releaseAll()
{
    const auto copy = leases_;
    bool allClean = true;
    for (const auto& lease : copy) {
        if (!cleanup(lease))
            allClean = false;
    }
    if (!allClean)
        throw GamepadOutputFailure();
}

double GamepadOutput::feedbackLevel(const GamepadLeasePtr& lease)
{
    if (!current(lease) || failed_)
        return 0.0;
    double level = 0.0;
    try {
        level = port_.feedbackLevel(lease->slot());
        if (std::isfinite(level) && level >= 0.0 && level <= 1.0)
            return level;
    } catch (...) {
    }
    try {
        port_.setFeedbackAllowed(lease->slot(), false);
    } catch (...) {
    }
    return 0.0;
}

bool GamepadOutput::feedbackAvailable(const GamepadLeasePtr& lease)
{
    if (!current(lease) || failed_)
        return false;
    try {
        return port_.feedbackAvailable(lease->slot());
    } catch (...) {
        return false;
    }
}

bool GamepadOutput::setFeedbackAllowed(const GamepadLeasePtr& lease, bool allowed)
{
    if (!current(lease) || failed_)
        return false;
    try {
        return port_.setFeedbackAllowed(lease->slot(), allowed);
    } catch (...) {
        return false;
    }
}

} // namespace quenlo::input
