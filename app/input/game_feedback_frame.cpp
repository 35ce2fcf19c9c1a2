#include "input/game_feedback_frame.h"

#include "core/errors.h"

#include <cmath>

namespace quenlo::input {

GameFeedbackFrame::GameFeedbackFrame(std::int64_t activation, bool available, double power)
    : activation_(activation), available_(available), power_(power == 0.0 ? 0.0 : power)
{
    if (activation < 1 || activation > kMaxActivation || !std::isfinite(power) || power < 0.0 || power > 1.0
        || (!available && power != 0.0))
        throw FormatError("invalid_game_feedback");
}

Json GameFeedbackFrame::toJson() const
{
    Json json = Json::object();
    json["kind"] = "game_feedback";
    json["activation"] = activation_;
    json["power"] = power_;
    json["available"] = available_;
    return json;
}

} // namespace quenlo::input
