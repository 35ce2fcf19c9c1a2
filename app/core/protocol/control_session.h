#pragma once
// One approved phone's control session as the session guard keeps it: the modes it may use, its
// input epoch (and the few it used before), its sequence and timing, the mode it activated and
// everything it holds pressed on the desktop, including whole shortcut chords.
//
// The session host holds sessions through shared pointers handed out by the guard; it may read
// everything, rotate the epoch (when input is paused) and take the key steps of the last accepted
// shortcut frame. Everything else changes only through the guard.
#include "core/protocol/frame.h"
#include "core/protocol/key_chord.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo {

class SessionGuard;

class ControlSession {
public:
    // How many earlier epochs a session remembers, so that late frames of them are dropped quietly.
    static constexpr std::size_t kMaxRetiredEpochs = 4;
    // Length bounds of an epoch, in UTF-16 code units (the bounds of a frame's "epoch").
    static constexpr std::size_t kMaxEpochLength = 128;

    ControlSession(std::set<ControlMode> modes, std::string id, std::string deviceId, std::string accountUid,
                   std::string epoch, std::int64_t approvedAtMicros);

    ControlSession(const ControlSession&) = delete;
    ControlSession& operator=(const ControlSession&) = delete;

    const std::set<ControlMode>& modes() const { return modes_; }
    bool hasMode(ControlMode mode) const { return modes_.count(mode) != 0; }
    const std::string& id() const { return id_; }
    const std::string& deviceId() const { return deviceId_; }
    const std::string& accountUid() const { return accountUid_; }
    const std::string& epoch() const { return epoch_; }
    // Oldest first, at most kMaxRetiredEpochs.
    const std::deque<std::string>& retiredEpochs() const { return retiredEpochs_; }
    std::int64_t lastInputMicros() const { return lastInputMicros_; }
    std::optional<std::int64_t> fencedAtMicros() const { return fencedAtMicros_; }
    std::int64_t lastSequence() const { return lastSequence_; }
    bool active() const { return active_; }
    std::optional<ControlMode> mode() const { return mode_; }
    const std::set<std::string>& heldKeys() const { return heldKeys_; }
    const std::set<std::string>& heldButtons() const { return heldButtons_; }
    bool shortcutsEnabled() const { return shortcutsEnabled_; }
    const HeldKeyChords& chords() const { return chords_; }

    // True while the session drives (or may still hold something on) the desktop's mouse and
    // keyboard: mouse or keyboard mode, shortcuts enabled, or any key or button still held.
    bool usesDesktopInput() const;

    // Moves to a new epoch. The new one must be 1 to 128 UTF-16 code units of valid UTF-8 and
    // differ from the current and every retired epoch; otherwise std::invalid_argument
    // "invalid_epoch" and nothing changes. The current epoch joins the retired list (oldest
    // dropped beyond four).
    void rotateEpoch(const std::string& newEpoch);
    // Whether the epoch is one this session used before.
    bool retiredEpoch(std::string_view epoch) const;
    // The key steps of the last accepted shortcut frame, handed out once.
    std::vector<KeyTransition> takeChordTransitions();

private:
    friend class SessionGuard;

    std::set<ControlMode> modes_;
    std::string id_;
    std::string deviceId_;
    std::string accountUid_;
    std::string epoch_;
    std::deque<std::string> retiredEpochs_;
    std::int64_t lastInputMicros_ = 0;
    std::optional<std::int64_t> fencedAtMicros_;
    std::int64_t lastSequence_ = 0;
    bool active_ = false;
    std::optional<ControlMode> mode_;
    std::set<std::string> heldKeys_;
    std::set<std::string> heldButtons_;
    bool shortcutsEnabled_ = false;
    HeldKeyChords chords_;
    std::vector<KeyTransition> pendingChordTransitions_;
};

} // namespace quenlo
