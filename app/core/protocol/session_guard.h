#pragma once
// The session guard decides whether a command frame of an approved phone may reach the desktop.
//
// It keeps up to four control sessions and enforces, per session, the current input epoch, a
// strictly rising sequence and a 400 ms input deadline (a phone that falls silent is fenced: it
// loses its activation and its epoch and must answer with a heartbeat on the new epoch). It also
// makes sure at most one session owns the desktop's mouse and keyboard, holds the two-second
// reservation through which a control handoff passes ownership, and lends desktop input to the
// screen share.
//
// The guard touches neither the desktop nor the phone's line: the session host gives it a clock,
// a release callback and an input-expired callback. Everything is synchronous and single-threaded;
// callbacks run inside guard operations.
#include "core/clock.h"
#include "core/protocol/control_session.h"
#include "core/errors.h"
#include "core/protocol/frame.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo {

// A refused activation of a phone that announced it understands refusals ("activation_denials_ready"):
// the line stays open and the phone is told the reason.
class ActivationDenied : public ProtocolException {
public:
    using ProtocolException::ProtocolException;
};

// A frame arrived after its session's input deadline; the session host drops it silently.
// Deliberately not a ProtocolException: it never closes a line.
class InputEpochExpired : public QuenloError {
public:
    InputEpochExpired() : QuenloError("input_epoch_expired") {}
};

// Desktop input reserved for one session for a short while, so that it can activate after a
// control handoff before anyone else takes the desktop.
struct ControlReservation {
    std::string sessionId;
    ControlMode mode = ControlMode::mouse;
    bool shortcuts = false;
    std::int64_t expiresAtMicros = 0;
    // The handoff's lease token (48 lower-case hex characters) that the activation may present.
    std::string token;

    friend bool operator==(const ControlReservation&, const ControlReservation&) = default;
};

// Desktop input lent to the screen share while one phone views the screen. It stays valid only as
// long as that phone keeps its session (same epoch) and keeps sending frames in time.
class ExternalDesktopInputLease {
public:
    ExternalDesktopInputLease(const ExternalDesktopInputLease&) = delete;
    ExternalDesktopInputLease& operator=(const ExternalDesktopInputLease&) = delete;

    const std::string& sessionId() const { return sessionId_; }
    // False once invalid. Otherwise runs the guard's check; a false or failing check makes the
    // lease invalid for good.
    bool active();
    bool invalid() const { return invalid_; }
    bool released() const { return released_; }
    bool releasing() const { return releasing_; }

private:
    friend class SessionGuard;
    ExternalDesktopInputLease(std::string sessionId, std::function<bool()> release)
        : sessionId_(std::move(sessionId)), release_(std::move(release))
    {
    }

    std::string sessionId_;
    std::function<bool()> check_;
    // Withdraws the lent input; true once withdrawn, false or a failure means "not yet".
    std::function<bool()> release_;
    bool invalid_ = false;
    bool released_ = false;
    bool releasing_ = false;
};

class SessionGuard {
public:
    using SessionCallback = std::function<void(ControlSession&)>;
    using EpochSource = std::function<std::string()>;

    static constexpr std::size_t kMaxSessions = 4;
    static constexpr std::int64_t kInputDeadlineMicros = 400 * kMicrosPerMilli;
    static constexpr std::int64_t kReservationMicros = 2 * kMicrosPerSecond;

    // inputExpired: the session was fenced or its late frame refused; the host tells the phone
    //   ("suspended", reason "timeout", the session's current epoch) and stops its handoff.
    // release: let go of everything the session pressed (desktop and game controller); it reads
    //   usesDesktopInput() before the guard resets the session. A failure (InputFailure) passes
    //   out of the guard operation and leaves that session as it was.
    // hostModes: the modes this listener offers. epochSource: fresh epochs (randomId by default).
    SessionGuard(Clock& clock, SessionCallback inputExpired, SessionCallback release, std::set<ControlMode> hostModes,
                 EpochSource epochSource = {});
    ~SessionGuard();
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;

    // Adds an approved session, inactive, last input now, last sequence 0. ProtocolException, in
    // this order: "approval_required", "invalid_identity", "duplicate_device", "capacity",
    // "invalid_capabilities".
    std::shared_ptr<ControlSession> approve(const std::set<ControlMode>& modes, const std::string& deviceId,
                                            const std::string& epoch, const std::string& sessionId,
                                            const std::string& accountUid, bool approved);

    // Admits one decoded frame and returns the session it acts for. Refusals: ProtocolException
    // ("invalid_session", "replay", "invalid_payload", "activation_required", "wrong_mode",
    // "shortcut_not_allowed", "invalid_shortcut_state", and for activations "control_owned",
    // "handoff_expired", "mode_unavailable"), ActivationDenied instead of the latter three when
    // denialsUnderstood, InputEpochExpired for a late frame. While input is paused the frame is
    // checked and counted but changes nothing else.
    std::shared_ptr<ControlSession> accept(const Frame& frame, bool denialsUnderstood);

    // The sessions in approval order (a copy).
    std::vector<std::shared_ptr<ControlSession>> sessions() const;
    std::shared_ptr<ControlSession> session(std::string_view sessionId) const;
    std::shared_ptr<ControlSession> inputOwner() const;
    const std::set<ControlMode>& hostModes() const { return hostModes_; }
    bool inputPaused() const { return inputPaused_; }
    // The lease currently lent to the screen share, if any (possibly already invalid).
    std::shared_ptr<ExternalDesktopInputLease> externalLease() const { return lease_; }
    // Expires when the guard is destroyed. A borrower that keeps a pointer to the guard beyond one
    // call (the screen share giving its loan back after the host program answered) checks this
    // first: the session host, and this guard with it, may be gone by then.
    std::weak_ptr<const void> liveness() const { return alive_; }

    // Drops an expired reservation, then returns the current one.
    std::optional<ControlReservation> controlReservation();
    // Reserves desktop input for requesterId for two seconds, suspending owner and requester.
    // std::invalid_argument "invalid_handoff_token" for a token that is not 48 lower-case hex
    // characters; nothing when the reservation is not possible now.
    std::optional<ControlReservation> reserveControl(const std::string& ownerId, const std::string& token,
                                                     ControlMode mode, const std::string& requesterId,
                                                     bool shortcuts);
    // Drops an expired reservation; then removes the reservation when it is for that session.
    bool cancelControlReservation(std::string_view sessionId);

    // The periodic check (every host tick): withdraws a lapsed external lease, drops an expired
    // reservation and fences every unfenced session silent for 400 ms or more.
    void expire();
    // The session's phone has input waiting that the host has not read yet, because the host's
    // own loop was stalled: it counts as heard now, as it would have been had the loop run. The
    // host calls this on waking, before anything is judged on the time.
    void heard(std::string_view sessionId);
    // Pausing withdraws the external lease, drops the reservation and suspends every session.
    void setInputPaused(bool paused);

    // Lends desktop input to the screen share for a phone that may use the keyboard, has sent a
    // frame within 400 ms and while nobody owns, reserves or borrows desktop input.
    std::shared_ptr<ExternalDesktopInputLease> acquireExternalInput(const std::string& sessionId,
                                                                    std::function<bool()> release);
    // True once the lease was withdrawn; false while its borrower cannot withdraw it yet (the
    // lease then stays installed, invalid, and the next expire() tries again).
    bool releaseExternalInput(const std::shared_ptr<ExternalDesktopInputLease>& lease);

    // The session's line closed: withdraws its external lease, suspends and removes it.
    void disconnect(std::string_view sessionId);
    // The listener stops: withdraws the lease, drops the reservation, suspends every session and
    // empties the table.
    void close();

private:
    struct Alive {};

    std::int64_t now() const { return clock_.nowMicros(); }
    std::string freshEpoch();
    void suspend(ControlSession& session);
    void fence(ControlSession& session);
    void expireReservation();
    // True when the frame is in time; otherwise the session was fenced (or told again) and the
    // frame must be dropped.
    bool inputInTime(ControlSession& session, Command command);
    void activate(ControlSession& session, const Frame& frame, bool denialsUnderstood);
    void applyInput(ControlSession& session, const Frame& frame);
    bool leaseStillValid(const ExternalDesktopInputLease& lease, const std::weak_ptr<ControlSession>& session,
                         const std::string& epoch, std::int64_t& lastCheck) const;
    bool offersKeyboardTo(const ControlSession& session) const;

    Clock& clock_;
    SessionCallback inputExpired_;
    SessionCallback release_;
    std::set<ControlMode> hostModes_;
    EpochSource epochSource_;
    std::vector<std::shared_ptr<ControlSession>> sessions_;
    std::optional<std::string> owner_;
    std::optional<ControlReservation> reservation_;
    std::shared_ptr<ExternalDesktopInputLease> lease_;
    bool inputPaused_ = false;
    // Leases outlive the guard in the screen share's hands; their check answers false once the
    // guard is gone.
    std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
};

} // namespace quenlo
