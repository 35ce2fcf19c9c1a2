#include "remote/remote_view_guard.h"

#include "core/random_id.h"

#include <openssl/crypto.h>

#include <limits>

namespace quenlo::remote {

namespace {

// now + span, or nothing when it would not fit (a clock near the end of its range).
std::optional<std::int64_t> later(std::int64_t now, std::int64_t span)
{
    if (now > std::numeric_limits<std::int64_t>::max() - span)
        return std::nullopt;
    return now + span;
}

} // namespace

bool sameSecret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

RemoteViewGuard::RemoteViewGuard(ClockFunction clock, std::function<void()> onEnd)
    : clock_(std::move(clock)), onEnd_(std::move(onEnd))
{
}

void RemoteViewGuard::expiryCheck()
{
    if (expiresAt_ && clock_() >= *expiresAt_)
        invalidate();
}

void RemoteViewGuard::tick()
{
    expiryCheck();
    if (!confirmedAt_)
        return;
    const std::int64_t now = clock_();
    if (now < *confirmedAt_ || now - *confirmedAt_ >= kViewCurrentMicros)
        invalidate();
}

bool RemoteViewGuard::grant(const std::string& epoch, const std::string& source, const std::string& session)
{
    expiryCheck();
    if (session_ || session.empty() || source.empty() || !isRandomId(epoch) || usedEpochs_.contains(epoch)
        || usedEpochs_.size() >= kMaxEpochs)
        return false;
    const auto expiresAt = later(clock_(), kViewGrantMicros);
    if (!expiresAt)
        return false;
    usedEpochs_.insert(epoch);
    session_ = session;
    epoch_ = epoch;
    source_ = source;
    revision_ = 1;
    expiresAt_ = expiresAt;
    confirmedAt_.reset();
    challenge_.reset();
    challengedAt_.reset();
    lastDecodedCount_ = 0;
    return true;
}

bool RemoteViewGuard::allowsFrame(const std::string& epoch, const std::string& source, const std::string& session)
{
    expiryCheck();
    return session_ && *session_ == session && *epoch_ == epoch && *source_ == source && revision_ == 1;
}

std::optional<std::string> RemoteViewGuard::frameChallenge(const std::string& epoch, const std::string& source,
                                                           const std::string& session)
{
    tick();
    if (!allowsFrame(epoch, source, session))
        return std::nullopt;
    const std::int64_t now = clock_();
    if (challenge_ && challengedAt_ && now >= *challengedAt_ && now - *challengedAt_ < kChallengeAnswerMicros)
        return challenge_;
    challenge_ = randomId();
    challengedAt_ = now;
    return challenge_;
}

bool RemoteViewGuard::decodedFrame(std::int64_t count, const std::string& epoch, const std::string& nonce,
                                   const std::string& source, const std::string& session)
{
    tick();
    if (!allowsFrame(epoch, source, session))
        return false;
    const std::int64_t now = clock_();
    if (!challenge_ || !challengedAt_ || !sameSecret(nonce, *challenge_) || now < *challengedAt_
        || now - *challengedAt_ >= kChallengeAnswerMicros)
        return false;
    if (count <= lastDecodedCount_ || count > kMaxDecodedCount)
        return false;
    confirmedAt_ = challengedAt_;
    challenge_.reset();
    challengedAt_.reset();
    lastDecodedCount_ = count;
    return true;
}

bool RemoteViewGuard::renew()
{
    if (!currentFrame())
        return false;
    const auto expiresAt = later(clock_(), kViewGrantMicros);
    if (!expiresAt)
        return false;
    expiresAt_ = expiresAt;
    return true;
}

bool RemoteViewGuard::currentFrame()
{
    tick();
    return session_ && confirmedAt_;
}

std::optional<std::int64_t> RemoteViewGuard::remainingFrameLifetime()
{
    if (!currentFrame())
        return std::nullopt;
    const std::int64_t now = clock_();
    if (now >= *confirmedAt_) {
        const std::int64_t untilLapse = *confirmedAt_ + kViewCurrentMicros - now;
        const std::int64_t untilExpiry = *expiresAt_ - now;
        const std::int64_t smaller = untilLapse < untilExpiry ? untilLapse : untilExpiry;
        if (smaller > 0)
            return smaller;
    }
    invalidate();
    return std::nullopt;
}

void RemoteViewGuard::invalidate()
{
    if (!session_)
        return;
    source_.reset();
    epoch_.reset();
    session_.reset();
    revision_.reset();
    confirmedAt_.reset();
    expiresAt_.reset();
    challenge_.reset();
    challengedAt_.reset();
    lastDecodedCount_ = 0;
    onEnd_();
}

} // namespace quenlo::remote
