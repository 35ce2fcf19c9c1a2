#include "remote/remote_control_lease.h"

#include "core/random_id.h"
#include "core/text.h"
#include "remote/remote_messages.h"
#include "remote/remote_view_guard.h"

#include <limits>
#include <stdexcept>

namespace quenlo::remote {

namespace {

bool validLeaseText(const std::string& text, std::size_t maxUnits)
{
    if (!isValidUtf8(text))
        return false;
    const std::size_t units = utf16Length(text);
    if (units < 1 || units > maxUnits)
        return false;
    // Control characters are single bytes in valid UTF-8.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

bool validLeaseSequence(std::int64_t sequence)
{
    return sequence >= 1 && sequence <= kMaxRemoteSequence;
}

} // namespace

RemoteControlLease::RemoteControlLease(std::string session, std::string epoch, std::string source,
                                       ClockFunction clock, std::function<bool()> viewCheck,
                                       std::function<bool()> inputCheck, std::function<bool()> onRevoke)
    : session_(std::move(session)), epoch_(std::move(epoch)), source_(std::move(source)), clock_(std::move(clock)),
      viewCheck_(std::move(viewCheck)), inputCheck_(std::move(inputCheck)), onRevoke_(std::move(onRevoke))
{
    if (!validLeaseText(session_, kMaxSessionUnits) || !validLeaseText(source_, kMaxSourceUnits)
        || !isRandomId(epoch_))
        throw std::invalid_argument("Invalid remote control scope");
}

bool RemoteControlLease::check()
{
    if (revoked_ || !token_)
        return false;
    try {
        const std::int64_t now = clock_();
        bool holds = !(lastValidAt_ && now < *lastValidAt_) && now < *expiresAt_ && viewCheck_() && !revoked_
                     && inputCheck_() && !revoked_;
        if (holds) {
            const std::int64_t now2 = clock_();
            holds = !revoked_ && now2 >= now && now2 < *expiresAt_;
            if (holds) {
                lastValidAt_ = now2;
                return true;
            }
        }
    } catch (...) {
    }
    revoke();
    return false;
}

std::optional<std::string> RemoteControlLease::grant()
{
    if (revoked_ || token_)
        return std::nullopt;
    try {
        const std::int64_t start = clock_();
        if (start < 0 || start > std::numeric_limits<std::int64_t>::max() - lifetime_)
            return std::nullopt;
        if (!viewCheck_() || !inputCheck_() || revoked_)
            return std::nullopt;
        const std::int64_t now = clock_();
        if (now < start || now >= start + lifetime_)
            return std::nullopt;
        std::string token = randomId();
        token_ = token;
        lastValidAt_ = now;
        expiresAt_ = start + lifetime_;
        return token;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> RemoteControlLease::remainingLifetime()
{
    if (!check())
        return std::nullopt;
    try {
        const std::int64_t now = clock_();
        const std::int64_t remaining = *expiresAt_ - now;
        if (now < *lastValidAt_ || remaining < 1) {
            revoke();
            return std::nullopt;
        }
        lastValidAt_ = now;
        return remaining;
    } catch (...) {
        revoke();
        return std::nullopt;
    }
}

bool RemoteControlLease::sameScope(const std::string& epoch, const std::string& source, const std::string& token,
                                   const std::string& session) const
{
    return sameSecret(token, *token_) && session == session_ && epoch == epoch_ && source == source_;
}

bool RemoteControlLease::recognizes(const std::string& epoch, const std::string& source, const std::string& token,
                                    const std::string& session)
{
    if (revoked_ || !token_ || !sameScope(epoch, source, token, session))
        return false;
    return check();
}

bool RemoteControlLease::accept(const std::string& epoch, std::int64_t sequence, const std::string& source,
                                const std::string& token, const std::string& session)
{
    if (revoked_ || !token_ || !sameScope(epoch, source, token, session))
        return false;
    if (!(lastSequence_ < sequence && validLeaseSequence(sequence)))
        return false;
    if (!check())
        return false;
    lastSequence_ = sequence;
    return true;
}

void RemoteControlLease::tick()
{
    if (!revoked_)
        check();
    else if (releasePending_)
        revoke();
}

bool RemoteControlLease::revoke()
{
    const bool hadToken = token_.has_value();
    revoked_ = true;
    token_.reset();
    expiresAt_.reset();
    lastValidAt_.reset();
    lastSequence_ = 0;
    releasePending_ = hadToken || releasePending_;
    if (!releasePending_)
        return true;
    if (revoking_)
        return false;
    revoking_ = true;
    try {
        if (onRevoke_())
            releasePending_ = false;
    } catch (...) {
    }
    revoking_ = false;
    return !releasePending_;
}

} // namespace quenlo::remote
