#pragma once
// Shares the four virtual controllers of one VJoyPort among the control sessions of the phone
// session host. A session that turns on game-controller mode leases the lowest free slot; its
// controller states go through the lease; when it ends, its lease is cleaned (feedback off,
// neutral state, device detached). The first driver failure in an acquire, a write or a clean-up
// makes the whole output failed for the rest of its life: every lease is cleaned and
// GamepadOutputFailure raised; a failed output no longer acquires or writes, but still releases.
//
// UI thread only; every call is synchronous.
#include "input/gamepad_report.h"
#include "input/vjoy_errors.h"
#include "input/vjoy_port.h"

#include <memory>
#include <string>
#include <vector>

namespace quenlo::input {

// One session's hold on one controller. A lease is current while the output holds this very
// object; a released lease stays stale even when the slot is leased again with equal fields.
class GamepadLease {
public:
    GamepadLease(std::string owner, int slot) : owner_(std::move(owner)), slot_(slot) {}
    // The control session's id.
    const std::string& owner() const { return owner_; }
    // 0 to 3; the phone shows it as player slot + 1.
    int slot() const { return slot_; }

private:
    std::string owner_;
    int slot_;
};

using GamepadLeasePtr = std::shared_ptr<const GamepadLease>;

class GamepadOutput {
public:
    // Longest owner id, in UTF-16 code units.
    static constexpr std::size_t kMaxOwnerUnits = 128;

    explicit GamepadOutput(VJoyPort port);
    GamepadOutput(const GamepadOutput&) = delete;
    GamepadOutput& operator=(const GamepadOutput&) = delete;

    // The owner's lease (the same object when it has one already) on the lowest free slot, attached
    // and set to the neutral state. FormatError "invalid_owner" for an empty or too long id,
    // StateError "gamepad_capacity" when all four slots are leased (both leave the output as it
    // was), GamepadOutputFailure when the output failed or fails now.
    GamepadLeasePtr acquire(const std::string& owner);
    // True when written; false (nothing written) when the lease is not current.
    bool write(const GamepadLeasePtr& lease, const GamepadReport& report);
    // True when cleaned; false when the lease is not current. GamepadOutputFailure after cleaning
    // every other lease when this clean-up failed.
    bool release(const GamepadLeasePtr& lease);
    // Cleans every lease, continuing after failures; GamepadOutputFailure at the end when any
    // clean-up failed. Works on a failed output too.
    void releaseAll();

    // Force feedback of a lease's controller; false or 0 for a stale lease or a failed output, and
    // any trouble switches feedback off for the slot rather than raising.
    double feedbackLevel(const GamepadLeasePtr& lease);
    bool feedbackAvailable(const GamepadLeasePtr& lease);
    bool setFeedbackAllowed(const GamepadLeasePtr& lease, bool allowed);

    bool failed() const { return failed_; }
    // The current leases in the order they were made.
    std::vector<GamepadLeasePtr> leases() const { return leases_; }
    VJoyPort& port() { return port_; }

private:
    bool current(const GamepadLeasePtr& lease) const;
    bool cleanup(const GamepadLeasePtr& lease);
    void failAndCleanAll();
    void removeSlot(int slot);

    VJoyPort port_;
    // Insertion order; at most one lease per slot.
    std::vector<GamepadLeasePtr> leases_;
    bool failed_ = false;
};

} // namespace quenlo::input
