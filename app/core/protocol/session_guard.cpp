#include "core/protocol/session_guard.h"

#include "core/json.h"
#include "core/random_id.h"
#include "core/text.h"

#include <algorithm>
#include <stdexcept>

namespace quenlo {

namespace {

bool offersMode(const std::set<ControlMode>& modes, ControlMode mode)
{
    return modes.count(mode) != 0;
}

// The mode a non-activation command needs, or nothing for the commands that need no mode.
std::optional<ControlMode> requiredMode(Command command)
{
    switch (command) {
    case Command::mouseDelta:
    case Command::scroll:
    case Command::button:
    case Command::mouseShortcut:
        return ControlMode::mouse;
    case Command::key:
    case Command::text:
        return ControlMode::keyboard;
    case Command::gamepadState:
    case Command::gamepadShortcut:
        return ControlMode::gamepad;
    default:
        return std::nullopt;
    }
}

bool payloadFlag(const Json& payload, const char* key)
{
    auto it = payload.find(key);
    return it != payload.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

bool ExternalDesktopInputLease::active()
{
    if (invalid_)
        return false;
    bool valid = false;
    try {
        valid = check_ && check_();
    } catch (...) {
        valid = false;
    }
    if (!valid)
        invalid_ = true;
    return valid;
}

SessionGuard::SessionGuard(Clock& clock, SessionCallback inputExpired, SessionCallback release,
                           std::set<ControlMode> hostModes, EpochSource epochSource)
    : clock_(clock)
    , inputExpired_(std::move(inputExpired))
    , release_(std::move(release))
    , hostModes_(std::move(hostModes))
    , epochSource_(epochSource ? std::move(epochSource) : EpochSource(&randomId))
{
}

SessionGuard::~SessionGuard() = default;

std::string SessionGuard::freshEpoch()
{
    return epochSource_();
}

std::shared_ptr<ControlSession> SessionGuard::approve(const std::set<ControlMode>& modes, const std::string& deviceId,
                                                      const std::string& epoch, const std::string& sessionId,
                                                      const std::string& accountUid, bool approved)
{
    if (!approved)
        throw ProtocolException("approval_required");
    if (sessionId.empty() || deviceId.empty() || accountUid.empty() || epoch.empty())
        throw ProtocolException("invalid_identity");
    for (const auto& existing : sessions_) {
        if (existing->id() == sessionId || existing->deviceId() == deviceId)
            throw ProtocolException("duplicate_device");
    }
    if (sessions_.size() >= kMaxSessions)
        throw ProtocolException("capacity");
    if (modes.empty() || !std::includes(hostModes_.begin(), hostModes_.end(), modes.begin(), modes.end()))
        throw ProtocolException("invalid_capabilities");
    auto session = std::make_shared<ControlSession>(modes, sessionId, deviceId, accountUid, epoch, now());
    sessions_.push_back(session);
    return session;
}

std::vector<std::shared_ptr<ControlSession>> SessionGuard::sessions() const
{
    return sessions_;
}

std::shared_ptr<ControlSession> SessionGuard::session(std::string_view sessionId) const
{
    for (const auto& session : sessions_) {
        if (session->id() == sessionId)
            return session;
    }
    return nullptr;
}

std::shared_ptr<ControlSession> SessionGuard::inputOwner() const
{
    return owner_ ? session(*owner_) : nullptr;
}

void SessionGuard::expireReservation()
{
    if (reservation_ && now() >= reservation_->expiresAtMicros)
        reservation_.reset();
}

std::optional<ControlReservation> SessionGuard::controlReservation()
{
    expireReservation();
    return reservation_;
}

bool SessionGuard::offersKeyboardTo(const ControlSession& session) const
{
    return offersMode(hostModes_, ControlMode::keyboard) && session.hasMode(ControlMode::keyboard);
}

void SessionGuard::suspend(ControlSession& session)
{
    // The release callback may fail; the session must then stay exactly as it was, so it runs
    // before anything is reset.
    if (session.active_ || !session.heldKeys_.empty() || !session.heldButtons_.empty())
        release_(session);
    session.active_ = false;
    session.shortcutsEnabled_ = false;
    // The release callback already let go of every key, so the chords' key steps are not needed.
    session.chords_.releaseAll();
    session.pendingChordTransitions_.clear();
    session.mode_.reset();
    session.heldKeys_.clear();
    session.heldButtons_.clear();
    if (owner_ == session.id_)
        owner_.reset();
    if (reservation_ && reservation_->sessionId == session.id_)
        reservation_.reset();
}

void SessionGuard::fence(ControlSession& session)
{
    suspend(session);
    session.rotateEpoch(freshEpoch());
    session.fencedAtMicros_ = now();
    inputExpired_(session);
}

bool SessionGuard::inputInTime(ControlSession& session, Command command)
{
    // While paused no phone may send input, so none is held to the deadline: a paused phone's
    // one suspension is the pause's own.
    if (inputPaused_)
        return true;
    const auto at = now();
    if (!session.fencedAtMicros_) {
        if (at - session.lastInputMicros_ < kInputDeadlineMicros)
            return true;
        fence(session);
        return false;
    }
    // Fenced: the session holds and owns nothing until the phone confirms the new epoch. A
    // heartbeat on it lifts the fence whenever it arrives: on a link whose round trip is 400 ms
    // or more it cannot come sooner, and fencing again would only move the epoch out of reach.
    if (command == Command::heartbeat) {
        session.fencedAtMicros_.reset();
        return true;
    }
    // Anything else is refused and the phone told again; the epoch stays.
    inputExpired_(session);
    return false;
}

std::shared_ptr<ControlSession> SessionGuard::accept(const Frame& frame, bool denialsUnderstood)
{
    auto session = this->session(frame.session());
    if (!session || frame.epoch() != session->epoch())
        throw ProtocolException("invalid_session");
    if (frame.seq() <= session->lastSequence())
        throw ProtocolException("replay");
    frame.validatePayload();
    expireReservation();
    session->pendingChordTransitions_.clear();
    if (!inputInTime(*session, frame.command()))
        throw InputEpochExpired();
    if (!inputPaused_) {
        switch (frame.command()) {
        case Command::activate:
            activate(*session, frame, denialsUnderstood);
            break;
        case Command::suspend:
        case Command::releaseAll:
            suspend(*session);
            break;
        case Command::heartbeat:
            break;
        default:
            applyInput(*session, frame);
            break;
        }
    }
    session->lastSequence_ = frame.seq();
    session->lastInputMicros_ = now();
    return session;
}

void SessionGuard::activate(ControlSession& session, const Frame& frame, bool denialsUnderstood)
{
    const Json& payload = frame.payload();
    const auto named = controlModeFromName(payload.at("mode").get<std::string>());
    if (!named)
        throw ProtocolException("invalid_payload");
    const ControlMode mode = *named;
    const bool shortcuts = mode == ControlMode::gamepad && payloadFlag(payload, "shortcuts");
    const bool wantsDesktop = mode != ControlMode::gamepad || shortcuts;

    auto deny = [&](const char* reason) {
        if (!denialsUnderstood)
            throw ProtocolException(reason);
        suspend(session);
        session.lastSequence_ = frame.seq();
        session.lastInputMicros_ = now();
        throw ActivationDenied(reason);
    };

    if (lease_ && wantsDesktop)
        deny("control_owned");
    auto handoff = payload.find("handoff");
    if (handoff != payload.end()) {
        if (!reservation_ || reservation_->sessionId != session.id() || !handoff->is_string()
            || handoff->get<std::string>() != reservation_->token)
            deny("handoff_expired");
    }
    if (reservation_ && reservation_->sessionId == session.id()
        && (reservation_->mode != mode || reservation_->shortcuts != shortcuts))
        deny("mode_unavailable");
    if (!offersMode(hostModes_, mode) || !session.hasMode(mode))
        deny("mode_unavailable");
    if (shortcuts && !offersKeyboardTo(session))
        deny("mode_unavailable");
    if (wantsDesktop && (owner_ || reservation_)) {
        const std::string& holder = owner_ ? *owner_ : reservation_->sessionId;
        if (holder != session.id())
            deny("control_owned");
    }

    // Starts clean: releases what it held, ends its ownership and consumes its reservation.
    suspend(session);
    session.mode_ = mode;
    session.active_ = true;
    session.shortcutsEnabled_ = shortcuts;
    if (wantsDesktop)
        owner_ = session.id();
}

void SessionGuard::applyInput(ControlSession& session, const Frame& frame)
{
    const Command command = frame.command();
    if (!session.active_)
        throw ProtocolException("activation_required");
    const auto needed = requiredMode(command);
    if (!needed || session.mode_ != *needed || !session.hasMode(*needed))
        throw ProtocolException("wrong_mode");
    const Json& payload = frame.payload();

    if (command == Command::mouseShortcut || command == Command::gamepadShortcut) {
        if (owner_ != session.id() || !offersKeyboardTo(session)
            || (command == Command::gamepadShortcut && !session.shortcutsEnabled_))
            throw ProtocolException("shortcut_not_allowed");
        std::vector<KeyTransition> transitions;
        try {
            const std::string source = std::string(command == Command::mouseShortcut ? "mouse" : "pad") + ":"
                + payload.at("button").get<std::string>();
            const KeyChord chord = KeyChord::fromJson(payload.at("keys"));
            transitions = session.chords_.change(source, chord, payload.at("down").get<bool>());
        } catch (const FormatError&) {
            throw ProtocolException("invalid_shortcut_state");
        }
        session.pendingChordTransitions_ = std::move(transitions);
        const auto held = session.chords_.heldKeys();
        session.heldKeys_ = std::set<std::string>(held.begin(), held.end());
        return;
    }
    if (command == Command::key || command == Command::button) {
        auto& held = command == Command::key ? session.heldKeys_ : session.heldButtons_;
        const std::string name = payload.at(command == Command::key ? "key" : "button").get<std::string>();
        if (payload.at("down").get<bool>())
            held.insert(name);
        else
            held.erase(name);
    }
}

std::optional<ControlReservation> SessionGuard::reserveControl(const std::string& ownerId, const std::string& token,
                                                               ControlMode mode, const std::string& requesterId,
                                                               bool shortcuts)
{
    if (!isLowerHex(token, kRandomIdLength))
        throw std::invalid_argument("invalid_handoff_token");
    expireReservation();
    if (lease_ || inputPaused_ || reservation_)
        return std::nullopt;
    auto requester = session(requesterId);
    auto owner = inputOwner();
    if (!requester || !owner || owner->id() != ownerId || ownerId == requesterId || !owner->active())
        return std::nullopt;
    if (owner->accountUid() != requester->accountUid())
        return std::nullopt;
    const bool forDesktop = mode != ControlMode::gamepad || shortcuts;
    const bool shortcutsFit = mode == ControlMode::gamepad || !shortcuts;
    if (!forDesktop || !shortcutsFit)
        return std::nullopt;
    if (!offersMode(hostModes_, mode) || !requester->hasMode(mode) || (shortcuts && !offersKeyboardTo(*requester)))
        return std::nullopt;
    const auto at = now();
    auto recent = [&](const ControlSession& s) {
        const auto silence = at - s.lastInputMicros();
        return silence >= 0 && silence < kInputDeadlineMicros;
    };
    if (!recent(*requester) || !recent(*owner))
        return std::nullopt;

    suspend(*owner);
    suspend(*requester);
    reservation_ = ControlReservation{requesterId, mode, shortcuts, now() + kReservationMicros, token};
    return reservation_;
}

bool SessionGuard::cancelControlReservation(std::string_view sessionId)
{
    expireReservation();
    if (reservation_ && reservation_->sessionId == sessionId) {
        reservation_.reset();
        return true;
    }
    return false;
}

void SessionGuard::expire()
{
    if (lease_ && !lease_->active())
        releaseExternalInput(lease_);
    expireReservation();
    if (inputPaused_)
        return;
    // Read before any silence is judged: the first reading after the host's own stall counts what
    // waited for it as heard.
    const auto at = now();
    // Callbacks may change the table; work on a snapshot and skip sessions that left meanwhile.
    for (const auto& session : sessions()) {
        if (this->session(session->id()) != session || session->fencedAtMicros_)
            continue;
        if (at - session->lastInputMicros_ >= kInputDeadlineMicros)
            fence(*session);
    }
}

void SessionGuard::heard(std::string_view sessionId)
{
    if (auto waiting = session(sessionId))
        waiting->lastInputMicros_ = std::max(waiting->lastInputMicros_, now());
}

void SessionGuard::setInputPaused(bool paused)
{
    if (paused == inputPaused_)
        return;
    inputPaused_ = paused;
    if (!paused) {
        // The deadline runs again from the resume: each phone has its full window to answer the
        // resume notice on the epoch it was given.
        for (const auto& session : sessions())
            session->lastInputMicros_ = now();
        return;
    }
    if (lease_)
        releaseExternalInput(lease_);
    reservation_.reset();
    for (const auto& session : sessions()) {
        if (this->session(session->id()) == session) {
            suspend(*session);
            // The pause's suspension (and the epoch the host gives with it) replaces a fence.
            session->fencedAtMicros_.reset();
        }
    }
}

bool SessionGuard::leaseStillValid(const ExternalDesktopInputLease& lease, const std::weak_ptr<ControlSession>& weak,
                                   const std::string& epoch, std::int64_t& lastCheck) const
{
    const auto at = now();
    if (at < lastCheck)
        return false;
    lastCheck = at;
    if (inputPaused_ || lease_.get() != &lease)
        return false;
    auto held = weak.lock();
    if (!held || session(lease.sessionId()) != held || held->epoch() != epoch)
        return false;
    const auto silence = at - held->lastInputMicros();
    return silence >= 0 && silence < kInputDeadlineMicros;
}

std::shared_ptr<ExternalDesktopInputLease> SessionGuard::acquireExternalInput(const std::string& sessionId,
                                                                              std::function<bool()> release)
{
    expireReservation();
    auto borrower = session(sessionId);
    if (inputPaused_ || !borrower || !borrower->hasMode(ControlMode::keyboard) || lease_ || owner_ || reservation_)
        return nullptr;
    const auto at = now();
    const auto silence = at - borrower->lastInputMicros();
    if (silence < 0 || silence >= kInputDeadlineMicros)
        return nullptr;

    auto lease = std::shared_ptr<ExternalDesktopInputLease>(new ExternalDesktopInputLease(sessionId, std::move(release)));
    lease->check_ = [alive = std::weak_ptr<Alive>(alive_), guard = this, self = lease.get(),
                     weak = std::weak_ptr<ControlSession>(borrower), epoch = borrower->epoch(),
                     lastCheck = at]() mutable {
        if (alive.expired())
            return false;
        return guard->leaseStillValid(*self, weak, epoch, lastCheck);
    };
    lease_ = lease;
    return lease;
}

bool SessionGuard::releaseExternalInput(const std::shared_ptr<ExternalDesktopInputLease>& lease)
{
    if (!lease)
        return false;
    if (lease != lease_)
        return lease->released_;
    lease->invalid_ = true;
    if (lease->releasing_)
        return false;
    lease->releasing_ = true;
    bool withdrawn = false;
    try {
        withdrawn = lease->release_ && lease->release_();
    } catch (...) {
        withdrawn = false;
    }
    lease->releasing_ = false;
    if (!withdrawn)
        return false;
    lease->released_ = true;
    if (lease_ == lease)
        lease_.reset();
    return true;
}

void SessionGuard::disconnect(std::string_view sessionId)
{
    if (lease_ && lease_->sessionId() == sessionId)
        releaseExternalInput(lease_);
    auto gone = session(sessionId);
    if (!gone)
        return;
    suspend(*gone);
    std::erase(sessions_, gone);
}

void SessionGuard::close()
{
    if (lease_)
        releaseExternalInput(lease_);
    reservation_.reset();
    for (const auto& session : sessions()) {
        if (this->session(session->id()) == session)
            suspend(*session);
    }
    sessions_.clear();
    owner_.reset();
}

} // namespace quenlo
