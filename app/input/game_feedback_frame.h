#pragma once
// The force-feedback report for the phone that holds a controller: one "game_feedback" line
// message {"kind":"game_feedback","activation","power","available"}.
#include "core/json.h"

#include <cstdint>

namespace quenlo::input {

class GameFeedbackFrame {
public:
    // Largest activation: the largest integer a phone's JSON number holds exactly (2^53 - 1).
    static constexpr std::int64_t kMaxActivation = 9007199254740991;

    // activation 1 to kMaxActivation (the sequence number of the frame that turned on
    // game-controller mode), power finite from 0 to 1 and exactly 0 while feedback is not available;
    // otherwise FormatError "invalid_game_feedback".
    GameFeedbackFrame(std::int64_t activation, bool available, double power);

    std::int64_t activation() const { return activation_; }
    bool available() const { return available_; }
    double power() const { return power_; }

    // Exactly the four keys, in this order: "kind", "activation", "power" (always a JSON real),
    // "available".
    Json toJson() const;

    bool operator==(const GameFeedbackFrame&) const = default;

private:
    std::int64_t activation_;
    bool available_;
    double power_;
};

} // namespace quenlo::input
