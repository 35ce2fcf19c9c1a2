#include "core/protocol/control_session.h"

#include "core/text.h"

#include <algorithm>
#include <stdexcept>

namespace quenlo {

ControlSession::ControlSession(std::set<ControlMode> modes, std::string id, std::string deviceId,
                               std::string accountUid, std::string epoch, std::int64_t approvedAtMicros)
    : modes_(std::move(modes))
    , id_(std::move(id))
    , deviceId_(std::move(deviceId))
    , accountUid_(std::move(accountUid))
    , epoch_(std::move(epoch))
    , lastInputMicros_(approvedAtMicros)
{
}

bool ControlSession::usesDesktopInput() const
{
    return mode_ == ControlMode::mouse || mode_ == ControlMode::keyboard || shortcutsEnabled_ || !heldKeys_.empty()
        || !heldButtons_.empty();
}

void ControlSession::rotateEpoch(const std::string& newEpoch)
{
    const bool wellFormed = isValidUtf8(newEpoch) && !newEpoch.empty() && utf16Length(newEpoch) <= kMaxEpochLength;
    if (!wellFormed || newEpoch == epoch_ || retiredEpoch(newEpoch))
        throw std::invalid_argument("invalid_epoch");
    retiredEpochs_.push_back(std::move(epoch_));
    while (retiredEpochs_.size() > kMaxRetiredEpochs)
        retiredEpochs_.pop_front();
    epoch_ = newEpoch;
}

bool ControlSession::retiredEpoch(std::string_view epoch) const
{
    return std::find(retiredEpochs_.begin(), retiredEpochs_.end(), epoch) != retiredEpochs_.end();
}

std::vector<KeyTransition> ControlSession::takeChordTransitions()
{
    std::vector<KeyTransition> taken;
    taken.swap(pendingChordTransitions_);
    return taken;
}

} // namespace quenlo
