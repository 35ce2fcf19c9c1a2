#pragma once
// One grant of mouse and keyboard control to the viewing phone. The lease issues a random control
// token once, valid for at most two minutes and only while the owner's view check and borrowed
// desktop input check both hold; it takes remote-input sequence numbers in strictly rising order.
// Revoking it runs the owner's release step, again on each later revoke or tick, until that step
// reports everything released. Driven only by calls on the UI thread; no timer of its own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quenlo::remote {

class RemoteControlLease {
public:
    using ClockFunction = std::function<std::int64_t()>; // microseconds since the owner's start

    // The longest a control token is valid.
    static constexpr std::int64_t kLifetimeMicros = 120'000'000;
    static constexpr std::size_t kMaxSessionUnits = 128;

    // Throws std::invalid_argument("Invalid remote control scope") for a session of other than 1 to
    // 128 UTF-16 units, a source of other than 1 to 256, a control character in either, or an
    // epoch that is not 48 lower-case hexadecimal characters.
    RemoteControlLease(std::string session, std::string epoch, std::string source, ClockFunction clock,
                       std::function<bool()> viewCheck, std::function<bool()> inputCheck,
                       std::function<bool()> onRevoke);
    RemoteControlLease(const RemoteControlLease&) = delete;
    RemoteControlLease& operator=(const RemoteControlLease&) = delete;

    // The control token, issued at most once in the lease's life.
    std::optional<std::string> grant();
    // A remote input carries this lease's identity and token, and the lease is valid.
    bool recognizes(const std::string& epoch, const std::string& source, const std::string& token,
                    const std::string& session);
    // Consumes one remote-input sequence number; a refused one leaves the lease as it was.
    bool accept(const std::string& epoch, std::int64_t sequence, const std::string& source, const std::string& token,
                const std::string& session);
    std::optional<std::int64_t> remainingLifetime();
    // Revokes a lapsed lease; retries a pending release.
    void tick();
    // Ends the lease for good; true when nothing is left to release.
    bool revoke();
    // The validity check; a failure revokes.
    bool check();

    bool revoked() const { return revoked_; }
    bool releasePending() const { return releasePending_; }
    bool hasToken() const { return token_.has_value(); }
    std::int64_t lastSequence() const { return lastSequence_; }
    const std::string& session() const { return session_; }
    const std::string& epoch() const { return epoch_; }
    const std::string& source() const { return source_; }

private:
    bool sameScope(const std::string& epoch, const std::string& source, const std::string& token,
                   const std::string& session) const;

    std::string session_;
    std::string epoch_;
    std::string source_;
    int revision_ = 1;
    std::int64_t lifetime_ = kLifetimeMicros;
    ClockFunction clock_;
    std::function<bool()> viewCheck_;
    std::function<bool()> inputCheck_;
    std::function<bool()> onRevoke_;
    std::optional<std::string> token_;
    std::optional<std::int64_t> expiresAt_;
    std::optional<std::int64_t> lastValidAt_;
    std::int64_t lastSequence_ = 0;
    bool revoked_ = false;
    bool releasePending_ = false;
    bool revoking_ = false;
};

} // namespace quenlo::remote
