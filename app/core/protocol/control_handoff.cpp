#include "core/protocol/control_handoff.h"

#include "core/errors.h"
#include "core/random_id.h"
#include "core/text.h"

namespace quenlo {

namespace {

constexpr std::string_view kOfferKind = "control_handoff_offer";
constexpr std::string_view kResultKind = "control_handoff_result";
constexpr std::string_view kClosedKind = "control_handoff_closed";

bool validSerial(std::int64_t serial)
{
    return serial >= 1 && serial <= kMaxHandoffSerial;
}

std::optional<std::int64_t> wireSerial(const Json& value)
{
    auto serial = jsonInt64(value);
    if (!serial || !validSerial(*serial))
        return std::nullopt;
    return serial;
}

bool hasKind(const Json& message, std::string_view kind)
{
    auto it = message.find("kind");
    return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

// Key set and kind first, then "id" and "serial".
void checkEnvelope(const Json& message, std::string_view kind, std::initializer_list<std::string_view> keys)
{
    if (!message.is_object() || !hasExactKeys(message, keys) || !hasKind(message, kind))
        throw FormatError("invalid_handoff_message");
    if (!validHandoffId(message.at("id")) || !wireSerial(message.at("serial")))
        throw FormatError("invalid_handoff_key");
}

bool offerableName(const std::string& name)
{
    return isValidUtf8(name) && !name.empty() && utf16Length(name) <= HandoffNotice::kMaxNameLength
        && !hasControlCodePoint(name);
}

} // namespace

bool validHandoffId(std::string_view value)
{
    return isLowerHex(value, kRandomIdLength);
}

bool validHandoffId(const Json& value)
{
    return value.is_string() && validHandoffId(std::string_view(value.get_ref<const std::string&>()));
}

HandoffIntent::HandoffIntent(std::string id, std::int64_t serial, ControlMode mode, bool shortcuts, bool feedback)
    : id_(std::move(id)), serial_(serial), mode_(mode), shortcuts_(shortcuts), feedback_(feedback)
{
    if (!validHandoffId(std::string_view(id_)) || !validSerial(serial_)
        || ((shortcuts_ || feedback_) && mode_ != ControlMode::gamepad))
        throw FormatError("invalid_handoff_intent");
}

std::string_view handoffCodeName(HandoffCode code)
{
    switch (code) {
    case HandoffCode::available: return "available";
    case HandoffCode::busy: return "busy";
    case HandoffCode::unavailable: return "unavailable";
    case HandoffCode::waiting: return "waiting";
    case HandoffCode::pcApproval: return "pcApproval";
    case HandoffCode::accepted: return "accepted";
    case HandoffCode::declined: return "declined";
    case HandoffCode::cancelled: return "cancelled";
    case HandoffCode::timeout: return "timeout";
    case HandoffCode::obsolete: return "obsolete";
    }
    return "obsolete";
}

HandoffNotice HandoffNotice::offer(const HandoffIntent& ownerIntent, const std::string& requesterName)
{
    if (!offerableName(requesterName))
        throw FormatError("invalid_handoff_offer");
    HandoffNotice notice(ownerIntent, HandoffNoticeKind::offer);
    notice.name_ = requesterName;
    notice.expiresInMs_ = kOfferExpiresInMs;
    return notice;
}

HandoffNotice HandoffNotice::result(const HandoffIntent& intent, HandoffCode code, std::optional<std::string> epoch,
                                    std::optional<std::string> lease)
{
    const bool fits = code == HandoffCode::accepted
        ? (epoch && lease && validHandoffId(std::string_view(*epoch)) && validHandoffId(std::string_view(*lease)))
        : (!epoch && !lease);
    if (!fits)
        throw FormatError("invalid_handoff_result");
    HandoffNotice notice(intent, HandoffNoticeKind::result);
    notice.code_ = code;
    notice.epoch_ = std::move(epoch);
    notice.lease_ = std::move(lease);
    return notice;
}

HandoffNotice HandoffNotice::closed(const HandoffIntent& ownerIntent, HandoffCode code)
{
    HandoffNotice notice(ownerIntent, HandoffNoticeKind::closed);
    notice.code_ = code;
    return notice;
}

Json HandoffNotice::toJson() const
{
    Json json = Json::object();
    switch (kind_) {
    case HandoffNoticeKind::offer: json["kind"] = kOfferKind; break;
    case HandoffNoticeKind::result: json["kind"] = kResultKind; break;
    case HandoffNoticeKind::closed: json["kind"] = kClosedKind; break;
    }
    json["id"] = intent_.id();
    json["serial"] = intent_.serial();
    if (kind_ == HandoffNoticeKind::offer) {
        json["name"] = *name_;
        json["mode"] = controlModeName(intent_.mode());
        json["shortcuts"] = intent_.shortcuts();
        json["feedback"] = intent_.feedback();
        json["expiresInMs"] = *expiresInMs_;
    } else {
        json["result"] = handoffCodeName(*code_);
    }
    if (epoch_)
        json["epoch"] = *epoch_;
    if (lease_)
        json["lease"] = *lease_;
    return json;
}

HandoffIntent HandoffRequest::ownerIntent() const
{
    return HandoffIntent(offerId, intent.serial(), intent.mode(), intent.shortcuts(), intent.feedback());
}

void HandoffWire::parseReady(const Json& message)
{
    if (!message.is_object() || !hasExactKeys(message, {"kind"}) || !hasKind(message, "control_handoff_ready"))
        throw FormatError("invalid_handoff_message");
}

HandoffIntent HandoffWire::parseRequest(const Json& message)
{
    checkEnvelope(message, "control_handoff_request", {"kind", "id", "serial", "mode", "shortcuts", "feedback"});
    const Json& modeValue = message.at("mode");
    std::optional<ControlMode> mode;
    if (modeValue.is_string())
        mode = controlModeFromName(modeValue.get_ref<const std::string&>());
    if (!mode || !message.at("shortcuts").is_boolean() || !message.at("feedback").is_boolean())
        throw FormatError("invalid_handoff_mode");
    return HandoffIntent(message.at("id").get<std::string>(), *wireSerial(message.at("serial")), *mode,
                         message.at("shortcuts").get<bool>(), message.at("feedback").get<bool>());
}

HandoffWire::Answer HandoffWire::parseAnswer(const Json& message)
{
    checkEnvelope(message, "control_handoff_answer", {"kind", "id", "serial", "accept"});
    if (!message.at("accept").is_boolean())
        throw FormatError("invalid_handoff_answer");
    return Answer{message.at("id").get<std::string>(), *wireSerial(message.at("serial")),
                  message.at("accept").get<bool>()};
}

HandoffWire::Cancel HandoffWire::parseCancel(const Json& message)
{
    checkEnvelope(message, "control_handoff_cancel", {"kind", "id", "serial"});
    return Cancel{message.at("id").get<std::string>(), *wireSerial(message.at("serial"))};
}

Json HandoffWire::prepared(const std::string& requestId, std::int64_t serial, const std::string& epoch)
{
    Json message = Json::object();
    message["kind"] = "suspended";
    message["reason"] = "control_handoff_prepared";
    message["epoch"] = epoch;
    message["requestId"] = requestId;
    message["requestSerial"] = serial;
    parsePrepared(message);
    return message;
}

HandoffWire::Prepared HandoffWire::parsePrepared(const Json& message)
{
    if (!message.is_object() || !hasExactKeys(message, {"kind", "reason", "epoch", "requestId", "requestSerial"})
        || !hasKind(message, "suspended") || message.at("reason") != "control_handoff_prepared"
        || !validHandoffId(message.at("epoch")) || !validHandoffId(message.at("requestId"))
        || !wireSerial(message.at("requestSerial")))
        throw FormatError("invalid_handoff_preparation");
    return Prepared{message.at("requestId").get<std::string>(), *wireSerial(message.at("requestSerial")),
                    message.at("epoch").get<std::string>()};
}

ControlHandoff::ControlHandoff(SessionGuard& guard, Clock& clock, std::function<void()> changed,
                               std::string ownerAccountUid, PeerLookup peerLookup, PrepareRequester prepareRequester,
                               Send send, SuspendOwner suspendOwner, EpochSource epochSource)
    : guard_(guard)
    , ownerAccountUid_(std::move(ownerAccountUid))
    , clock_(clock)
    , peerLookup_(std::move(peerLookup))
    , send_(std::move(send))
    , suspendOwner_(std::move(suspendOwner))
    , prepareRequester_(std::move(prepareRequester))
    , epochSource_(epochSource ? std::move(epochSource) : EpochSource(&randomId))
    , changed_(std::move(changed))
{
}

bool ControlHandoff::allowed(const HandoffPeer& peer, const HandoffIntent& intent) const
{
    if (!peer.eligible || !peer.session || peer.session->accountUid() != ownerAccountUid_)
        return false;
    // Plain game-controller play is not desktop input; nothing to hand over.
    if (intent.mode() == ControlMode::gamepad && !intent.shortcuts())
        return false;
    const auto& hostModes = guard_.hostModes();
    if (!hostModes.count(intent.mode()) || !peer.session->hasMode(intent.mode()))
        return false;
    if (intent.shortcuts() && (!hostModes.count(ControlMode::keyboard) || !peer.session->hasMode(ControlMode::keyboard)))
        return false;
    return true;
}

void ControlHandoff::sendIfReady(const std::string& sessionId, const HandoffNotice& notice)
{
    auto peer = peerLookup_(sessionId);
    if (peer && peer->ready)
        send_(sessionId, notice);
}

HandoffCode ControlHandoff::respond(const std::string& sessionId, const HandoffIntent& intent, HandoffCode code)
{
    sendIfReady(sessionId, HandoffNotice::result(intent, code));
    return code;
}

bool ControlHandoff::reservationHeld(const ControlReservation& reservation)
{
    auto current = guard_.controlReservation();
    return current && current->sessionId == reservation.sessionId && current->token == reservation.token;
}

HandoffCode ControlHandoff::request(const std::string& sessionId, const HandoffIntent& intent)
{
    tick();
    auto requester = peerLookup_(sessionId);
    if (!requester || !requester->ready || !requester->session)
        throw ProtocolException("handoff_not_negotiated");
    auto last = lastSerial_.find(sessionId);
    if (last != lastSerial_.end() && intent.serial() <= last->second)
        throw ProtocolException("handoff_replay");
    lastSerial_[sessionId] = intent.serial();

    if (!allowed(*requester, intent) || guard_.inputPaused())
        return respond(sessionId, intent, HandoffCode::unavailable);
    if (pending_ && pending_->requester == sessionId)
        throw ProtocolException("handoff_pending");

    const auto at = now();
    std::optional<std::int64_t> previous;
    if (auto it = lastRequestAt_.find(sessionId); it != lastRequestAt_.end())
        previous = it->second;
    lastRequestAt_[sessionId] = at;
    if (pending_ || (previous && at - *previous < kRepeatWindowMicros))
        return respond(sessionId, intent, HandoffCode::busy);

    auto owner = guard_.inputOwner();
    if (!owner) {
        // controlReservation() drops an expired reservation first.
        return respond(sessionId, intent, guard_.controlReservation() ? HandoffCode::busy : HandoffCode::available);
    }
    auto ownerPeer = peerLookup_(owner->id());
    if (!ownerPeer || !ownerPeer->session || !ownerPeer->eligible || ownerPeer->session->accountUid() != ownerAccountUid_
        || owner->id() == sessionId)
        return respond(sessionId, intent, HandoffCode::unavailable);

    const std::string offerId = epochSource_();
    const std::string& ownerEpoch = ownerPeer->session->epoch();
    const std::string& requesterEpoch = requester->session->epoch();
    if (!validHandoffId(std::string_view(offerId)) || offerId == intent.id() || offerId == ownerEpoch
        || offerId == requesterEpoch)
        throw ProtocolException("invalid_handoff_offer_id");

    HandoffRequest request{intent,         sessionId,      owner->id(),
                           offerId,        requesterEpoch, ownerEpoch,
                           requester->name, at + kOfferMicros, std::nullopt};
    // The offer carries the requester's own name, so a name that cannot be offered is refused here,
    // inside the requester's line handling and before anything is stored or sent: it can only end
    // the requester's line. Every later notice is built from the already validated offer, so the
    // owner's answer, the desktop user's answer and the tick never meet this refusal.
    HandoffNotice offer = HandoffNotice::offer(request.ownerIntent(), requester->name);
    pending_ = std::move(request);

    HandoffCode code = HandoffCode::pcApproval;
    if (ownerPeer->ready) {
        send_(owner->id(), offer);
        code = HandoffCode::waiting;
    }
    respond(sessionId, intent, code);
    if (changed_)
        changed_();
    return code;
}

bool ControlHandoff::answer(const std::string& sessionId, const std::string& offerId, std::int64_t serial, bool accept)
{
    return decide(sessionId, offerId, serial, accept);
}

bool ControlHandoff::answerFromPc(const std::string& offerId, std::int64_t serial, bool accept)
{
    return decide(std::nullopt, offerId, serial, accept);
}

bool ControlHandoff::decide(const std::optional<std::string>& answeringSession, const std::string& offerId,
                            std::int64_t serial, bool accept)
{
    tick();
    if (!pending_ || pending_->offerId != offerId || pending_->intent.serial() != serial || pending_->reservation)
        return false;
    if (answeringSession) {
        auto peer = peerLookup_(*answeringSession);
        if (*answeringSession != pending_->owner || !peer || !peer->ready)
            throw ProtocolException("handoff_answer_scope");
    }
    if (!accept) {
        finish(HandoffCode::declined);
        return true;
    }

    const HandoffRequest current = *pending_;
    auto ownerSession = guard_.session(current.owner);
    auto requesterSession = guard_.session(current.requester);
    const std::string ownerEpoch = epochSource_();
    const std::string requesterEpoch = epochSource_();
    // Both sessions must be able to move to their new epoch once the reservation suspended them,
    // so every collision is refused before anything changes.
    auto usable = [&](const std::string& fresh, const std::string& old, const std::shared_ptr<ControlSession>& s) {
        return validHandoffId(std::string_view(fresh)) && fresh != current.offerId && fresh != old
            && (!s || (fresh != s->epoch() && !s->retiredEpoch(fresh)));
    };
    if (ownerEpoch == requesterEpoch || !usable(ownerEpoch, current.ownerEpoch, ownerSession)
        || !usable(requesterEpoch, current.requesterEpoch, requesterSession))
        throw ProtocolException("invalid_handoff_epoch");

    auto reservation = guard_.reserveControl(current.owner, current.offerId, current.intent.mode(), current.requester,
                                             current.intent.shortcuts());
    if (!reservation) {
        finish(HandoffCode::obsolete);
        return false;
    }
    // The guard found both sessions to reserve, so both exist.
    guard_.session(current.owner)->rotateEpoch(ownerEpoch);
    guard_.session(current.requester)->rotateEpoch(requesterEpoch);

    HandoffRequest reserved = current;
    reserved.ownerEpoch = ownerEpoch;
    reserved.requesterEpoch = requesterEpoch;
    reserved.expiresAtMicros = reservation->expiresAtMicros;
    reserved.reservation = reservation;
    pending_ = reserved;

    suspendOwner_(reserved.owner, ownerEpoch);
    sendIfReady(reserved.owner, HandoffNotice::closed(reserved.ownerIntent(), HandoffCode::accepted));
    prepareRequester_(reserved.requester, requesterEpoch, reserved.intent);
    sendIfReady(reserved.requester,
                HandoffNotice::result(reserved.intent, HandoffCode::accepted, requesterEpoch, reserved.offerId));
    if (changed_)
        changed_();
    return true;
}

bool ControlHandoff::cancel(const std::string& sessionId, const std::string& requestId, std::int64_t serial)
{
    if (!pending_ || pending_->requester != sessionId || pending_->intent.id() != requestId
        || pending_->intent.serial() != serial)
        return false;
    finish(HandoffCode::cancelled);
    return true;
}

void ControlHandoff::activated(const std::string& sessionId)
{
    if (!pending_ || !pending_->reservation || pending_->requester != sessionId)
        return;
    auto owner = guard_.inputOwner();
    if (!owner || owner->id() != sessionId || owner->mode() != pending_->intent.mode()
        || owner->shortcutsEnabled() != pending_->intent.shortcuts())
        return;
    pending_.reset();
    if (changed_)
        changed_();
}

void ControlHandoff::stopped(const std::string& sessionId)
{
    if (pending_ && (pending_->requester == sessionId || (pending_->owner == sessionId && !pending_->reservation)))
        finish(HandoffCode::cancelled);
}

void ControlHandoff::peerGone(const std::string& sessionId)
{
    lastSerial_.erase(sessionId);
    lastRequestAt_.erase(sessionId);
    if (pending_ && (pending_->requester == sessionId || (pending_->owner == sessionId && !pending_->reservation)))
        finish(HandoffCode::obsolete);
}

void ControlHandoff::cancelAll()
{
    if (pending_)
        finish(HandoffCode::cancelled);
}

void ControlHandoff::tick()
{
    if (!pending_)
        return;
    if (guard_.inputPaused()) {
        finish(HandoffCode::cancelled);
        return;
    }
    if (now() >= pending_->expiresAtMicros) {
        finish(HandoffCode::timeout);
        return;
    }
    auto requester = peerLookup_(pending_->requester);
    if (requester && requester->session && allowed(*requester, pending_->intent)
        && requester->session->epoch() == pending_->requesterEpoch) {
        if (pending_->reservation) {
            if (reservationHeld(*pending_->reservation))
                return;
            activated(pending_->requester);
            if (!pending_)
                return;
        } else {
            auto owner = peerLookup_(pending_->owner);
            auto inputOwner = guard_.inputOwner();
            if (owner && owner->session && owner->eligible && owner->session->epoch() == pending_->ownerEpoch
                && owner->session->accountUid() == ownerAccountUid_ && inputOwner && inputOwner == owner->session)
                return;
        }
    }
    finish(HandoffCode::obsolete);
}

void ControlHandoff::finish(HandoffCode code)
{
    const HandoffRequest ended = std::move(*pending_);
    pending_.reset();
    if (ended.reservation && reservationHeld(*ended.reservation))
        guard_.cancelControlReservation(ended.requester);
    sendIfReady(ended.owner, HandoffNotice::closed(ended.ownerIntent(), code));
    sendIfReady(ended.requester, HandoffNotice::result(ended.intent, code));
    if (changed_)
        changed_();
}

} // namespace quenlo
