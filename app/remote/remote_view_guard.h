#pragma once
// Decides whether the phone is really watching the shared screen right now. A view is granted for
// one share epoch; the share sends the phone random per-frame challenges and the phone answers each
// with its decoded-frame count. The view stays current only while the last answered challenge was
// issued less than a second ago, so a phone that stops decoding loses the view (and with it remote
// control) within a second. Time comes from the owner's clock; the guard has no timer of its own
// and is driven only by calls, all on the UI thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace quenlo::remote {

class RemoteViewGuard {
public:
    using ClockFunction = std::function<std::int64_t()>; // microseconds since the owner's start

    // How long a grant lasts without a renewal.
    static constexpr std::int64_t kViewGrantMicros = 120'000'000;
    // The view is current for less than this after the issue of the last answered challenge.
    static constexpr std::int64_t kViewCurrentMicros = 1'000'000;
    // A challenge must be answered within this of its issue; until then it is handed out again.
    static constexpr std::int64_t kChallengeAnswerMicros = 500'000;
    // Decoded-frame counts travel as JSON numbers: nothing above 2^53 - 1 is exact.
    static constexpr std::int64_t kMaxDecodedCount = 9'007'199'254'740'991;
    // A guard grants at most this many views (one epoch each) in its life.
    static constexpr std::size_t kMaxEpochs = 128;

    // onEnd runs each time a grant ends; an error it throws reaches the caller of that step.
    RemoteViewGuard(ClockFunction clock, std::function<void()> onEnd);

    bool grant(const std::string& epoch, const std::string& source, const std::string& session);
    // The challenge to send with the next frame, or nothing when no matching grant exists.
    std::optional<std::string> frameChallenge(const std::string& epoch, const std::string& source,
                                              const std::string& session);
    // The phone's receipt for a challenge: true when it was fresh and the count rose.
    bool decodedFrame(std::int64_t count, const std::string& epoch, const std::string& nonce,
                      const std::string& source, const std::string& session);
    bool renew();
    bool currentFrame();
    std::optional<std::int64_t> remainingFrameLifetime();
    bool allowsFrame(const std::string& epoch, const std::string& source, const std::string& session);
    void tick();
    void invalidate();

    bool granted() const { return session_.has_value(); }
    std::int64_t lastDecodedCount() const { return lastDecodedCount_; }
    std::size_t usedEpochCount() const { return usedEpochs_.size(); }

private:
    void expiryCheck();

    ClockFunction clock_;
    std::function<void()> onEnd_;
    std::optional<std::string> session_;
    std::optional<std::string> epoch_;
    std::optional<std::string> source_;
    std::optional<int> revision_;
    std::optional<std::int64_t> expiresAt_;
    std::optional<std::int64_t> confirmedAt_;
    std::optional<std::string> challenge_;
    std::optional<std::int64_t> challengedAt_;
    std::int64_t lastDecodedCount_ = 0;
    std::set<std::string> usedEpochs_;
};

// Equal texts, compared in time that does not depend on where they differ (challenges, tokens).
bool sameSecret(const std::string& a, const std::string& b);

} // namespace quenlo::remote
