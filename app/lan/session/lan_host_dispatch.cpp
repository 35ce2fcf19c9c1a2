// The session host's line dispatcher: every line of a welcomed phone, the command-frame path into
// the input sink and the game controllers, device rechecks, pausing, force feedback and the hooks
// of the control handoff.
#include "core/random_id.h"
#include "input/game_feedback_frame.h"
#include "input/gamepad_report.h"
#include "lan/session/lan_host.h"
#include "lan/session/lan_host_peer.h"

#include <algorithm>

namespace quenlo::lan {
namespace {

Json suspendedLine(const char* reason, const std::string* epoch)
{
    Json out = Json::object();
    out["kind"] = "suspended";
    out["reason"] = reason;
    if (epoch)
        out["epoch"] = *epoch;
    return out;
}

Json heartbeatLine(bool active, std::int64_t seq)
{
    Json out = Json::object();
    out["kind"] = "heartbeat";
    out["active"] = active;
    out["seq"] = seq;
    return out;
}

} // namespace

void LanHost::receive(const PeerPtr& peer, const std::string& line)
{
    if (!serving() || !open(peer))
        return;
    if (!peer->session) {
        if (peer->proofReply && !peer->proofReply->isDone()) {
            Json proof;
            try {
                proof = parseJsonStrict(line);
            } catch (...) {
                proof = Json();
            }
            if (!proof.is_object()) {
                closeLine(peer);
                return;
            }
            SharedResult<Json> reply = *peer->proofReply;
            reply.resolve(std::move(proof));
            return;
        }
        if (peer->helloSeen) {
            // A phone says nothing between its hello and the host's next message.
            closeLine(peer);
            return;
        }
        peer->helloSeen = true;
        auto running = hello(peer, line);
        (void)running;
        return;
    }
    receiveWelcomed(peer, line);
}

void LanHost::receiveWelcomed(const PeerPtr& peer, const std::string& line)
{
    try {
        if (peer->offlineLease && !peer->offlineLease->valid()) {
            closeLine(peer);
            return;
        }
        const std::int64_t now = accountTime();
        if (!serving())
            return;
        if (!peer->offlineLease && !peer->accountLease && now >= peer->accountDeadline) {
            closeLine(peer);
            return;
        }
        if (!(now < ownerDeadline_ || (!offlineOwner_ && peer->offlineLease))) {
            lastError_ = "reauth_required";
            stopDetached();
            return;
        }
        if (peer->accountLease && !peer->accountLease->valid()) {
            closeLine(peer);
            return;
        }
        // A line counts against the window by when it was read from the socket, not when its turn
        // came: lines that waited behind other phones' lines must not pile into one window.
        const std::int64_t readAt = std::min(now, peer->channel->lineReadAtMicros() - clockOrigin_);
        if (readAt - peer->rateWindowStart >= kRateWindowMicros) {
            peer->rateWindowStart = readAt;
            peer->rateCount = 0;
        }
        if (++peer->rateCount > kMaxLinesPerWindow)
            throw ProtocolException("rate_limit");
        route(peer, line);
    } catch (const InputFailure&) {
        closeLine(peer);
        failInput();
    } catch (const input::GamepadOutputFailure&) {
        closeLine(peer);
        failInput();
    } catch (...) {
        closeLine(peer);
    }
}

void LanHost::route(const PeerPtr& peer, const std::string& line)
{
    const Json message = parseJsonStrict(line);
    const std::optional<std::string> kind = message.is_object() ? jsonString(message, "kind") : std::nullopt;
    const std::string sessionId = peer->session->id();

    if (kind == "file_control_ready") {
        if (!peer->fileScope || !peer->fileScope->matches(message))
            throw ProtocolException("file_control_not_negotiated");
        peer->filesReady = true;
        send(peer, peer->fileScope->message());
        notifyChanged();
    } else if (kind == "file_offer" || kind == "file_decision" || kind == "file_cancel" || kind == "file_port") {
        if (auto channel = peer->fileChannel)
            channel->receive(message);
    } else if (kind == "remote_signal_ready") {
        if (!hasExactKeys(message, {"kind"}))
            throw ProtocolException("invalid_media_ready");
        peer->remoteReady = true;
        notifyChanged();
    } else if (kind == "remote_signal_stop") {
        if (!peer->remoteReady || !hasExactKeys(message, {"kind", "session", "epoch"})
            || message.at("session") != sessionId || !validHandoffId(message.at("epoch")))
            throw ProtocolException("invalid_media_stop");
        if (peer->signaling && message.at("epoch") == peer->signaling->epoch())
            closeRemote(peer, false);
    } else if (kind == "remote_signal_v1") {
        receiveSignal(peer, message);
    } else if (kind == "account_renew_response" || kind == "account_renew_deferred") {
        auto answering = accountResponse(peer, message);
        (void)answering;
    } else if (kind == "device_trust_query") {
        if (peer->recheck)
            throw ProtocolException("device_recheck_pending");
        auto answering = syncTrust(peer, message);
        (void)answering;
    } else if (kind == "device_recheck") {
        startRecheck(peer, message);
    } else if (kind == "device_reproof") {
        finishRecheck(peer, message);
    } else if (kind == "activation_denials_ready") {
        if (!hasExactKeys(message, {"kind"}))
            throw ProtocolException("invalid_capability");
        peer->denialsReady = true;
    } else if (kind == "control_handoff_ready") {
        HandoffWire::parseReady(message);
        if (!peer->denialsReady || !peer->session->hasMode(ControlMode::keyboard))
            throw ProtocolException("handoff_forbidden");
        peer->handoffReady = true;
    } else if (kind == "control_handoff_request" || kind == "control_handoff_answer"
               || kind == "control_handoff_cancel") {
        if (!peer->handoffReady)
            throw ProtocolException("handoff_not_negotiated");
        if (kind == "control_handoff_request") {
            handoff_.request(sessionId, HandoffWire::parseRequest(message));
        } else if (kind == "control_handoff_answer") {
            const auto answer = HandoffWire::parseAnswer(message);
            handoff_.answer(sessionId, answer.id, answer.serial, answer.accept);
        } else {
            const auto cancel = HandoffWire::parseCancel(message);
            handoff_.cancel(sessionId, cancel.id, cancel.serial);
        }
    } else {
        commandFrame(peer, line);
    }
}

void LanHost::startRecheck(const PeerPtr& peer, const Json& message)
{
    const Json offer = deviceRecheckOffer(message);
    if (peer->recheck || peer->trustQueryBusy || peer->session->active() || !peer->verified)
        throw ProtocolException("device_recheck_refused");
    auto handshake = std::make_unique<HostDeviceHandshake>(identity_, offer, accountScope_,
                                                           peer->session->accountUid(), clock_);
    if (handshake->context().phoneFingerprint() != peer->verified->context.phoneFingerprint())
        throw ProtocolException("device_recheck_refused");
    const Json challenge = handshake->rechallenge();
    peer->recheck = std::move(handshake);
    peer->trustStatus.reset();
    notifyChanged();
    setDeadline(peer, kRecheckDeadlineMicros);
    send(peer, challenge);
}

void LanHost::finishRecheck(const PeerPtr& peer, const Json& message)
{
    if (!peer->recheck)
        throw ProtocolException("device_recheck_missing");
    auto verified = peer->recheck->verifyReproof(message);
    if (!verified)
        throw ProtocolException("device_recheck_refused");
    peer->verified = std::move(verified);
    peer->verifiedGeneration += 1;
    peer->verifiedCertificate = peer->recheck->phoneCertificate();
    peer->recheck.reset();
    peer->deadline.cancel();
    send(peer, deviceRecheckedMessage());
    notifyChanged();
}

void LanHost::commandFrame(const PeerPtr& peer, const std::string& line)
{
    const Frame frame = Frame::decode(line);
    const Command command = frame.command();
    if (peer->recheck && command != Command::heartbeat && command != Command::suspend
        && command != Command::releaseAll)
        throw ProtocolException("device_recheck_pending");
    const std::string sessionId = peer->session->id();
    if (frame.session() != sessionId)
        throw ProtocolException("invalid_session");
    if (peer->session->retiredEpoch(frame.epoch()))
        return;
    if (command == Command::activate && frame.payload().contains("handoff") && !peer->handoffReady)
        throw ProtocolException("handoff_not_negotiated");

    const bool wasActive = peer->session->active();
    std::shared_ptr<ControlSession> session;
    try {
        session = guard_.accept(frame, peer->denialsReady);
    } catch (const InputEpochExpired&) {
        return;
    } catch (const ActivationDenied& denied) {
        handoff_.stopped(sessionId);
        feedbackOff(peer);
        Json answer = Json::object();
        answer["kind"] = "activation_denied";
        answer["seq"] = frame.seq();
        answer["reason"] = denied.reason();
        send(peer, answer);
        notifyChanged();
        return;
    }
    if (!open(peer))
        return;

    if (guard_.inputPaused()) {
        if (command == Command::heartbeat)
            send(peer, heartbeatLine(false, frame.seq()));
        else if (command == Command::activate)
            send(peer, suspendedLine("host_paused", nullptr));
        return;
    }

    applyFrame(*session, frame);

    if (command == Command::activate)
        handoff_.activated(sessionId);
    else if (command == Command::suspend || command == Command::releaseAll)
        handoff_.stopped(sessionId);

    if (command != Command::activate) {
        if (command == Command::heartbeat)
            send(peer, heartbeatLine(session->active(), frame.seq()));
        else if (wasActive && !session->active())
            send(peer, suspendedLine("requested", nullptr));
    } else {
        feedbackOff(peer);
        const bool gamepadMode = frame.payload().value("mode", Json()) == "gamepad";
        if (gamepadMode)
            peer->feedbackActivation = frame.seq();
        peer->lastFeedbackAt = accountClockReading() - kFeedbackIntervalMicros;
        Json activated = Json::object();
        activated["kind"] = "activated";
        activated["mode"] = session->mode() ? Json(std::string(controlModeName(*session->mode()))) : Json(nullptr);
        activated["seq"] = frame.seq();
        if (gamepadMode) {
            input::GamepadLeasePtr lease;
            if (auto it = gamepadLeases_.find(sessionId); it != gamepadLeases_.end())
                lease = it->second;
            bool reported = false;
            if (lease && gamepad_ && gamepad_->feedbackAvailable(lease)) {
                const bool wanted = frame.payload().value("feedback", Json(false)) == true;
                const bool accepted = gamepad_->setFeedbackAllowed(lease, wanted);
                peer->feedbackOn = wanted && accepted;
                reported = wanted ? accepted : true;
            }
            activated["gameFeedbackAvailable"] = reported;
            activated["player"] = lease ? lease->slot() + 1 : 0;
            activated["shortcutsEnabled"] = session->shortcutsEnabled();
        }
        send(peer, activated);
    }
    if (command == Command::activate || command == Command::suspend || command == Command::releaseAll)
        notifyChanged();
}

void LanHost::applyFrame(ControlSession& session, const Frame& frame)
{
    switch (frame.command()) {
    case Command::activate:
        if (frame.payload().value("mode", Json()) == "gamepad") {
            if (!gamepad_)
                throw ProtocolException("mode_unavailable");
            gamepadLeases_[session.id()] = gamepad_->acquire(session.id());
            return;
        }
        inputSink_.apply(frame);
        return;
    case Command::gamepadState: {
        auto it = gamepadLeases_.find(session.id());
        if (it == gamepadLeases_.end() || !gamepad_
            || !gamepad_->write(it->second, input::GamepadReport::fromPayload(frame.payload())))
            throw InputFailure();
        return;
    }
    case Command::mouseShortcut:
    case Command::gamepadShortcut:
        for (const KeyTransition& step : session.takeChordTransitions()) {
            Json payload = Json::object();
            payload["key"] = step.key;
            payload["down"] = step.down;
            inputSink_.apply(Frame(frame.session(), frame.epoch(), frame.seq(), Command::key, std::move(payload)));
        }
        return;
    default:
        inputSink_.apply(frame);
        return;
    }
}

void LanHost::feedbackOff(const PeerPtr& peer)
{
    peer->feedbackOn = false;
    peer->feedbackActivation.reset();
    peer->lastPower = 0;
}

void LanHost::releaseSession(ControlSession& session)
{
    for (const auto& peer : peers_)
        if (peer->session && peer->session->id() == session.id())
            feedbackOff(peer);
    bool sinkFailed = false;
    if (session.usesDesktopInput()) {
        try {
            inputSink_.release(session);
        } catch (...) {
            sinkFailed = true;
        }
    }
    if (auto it = gamepadLeases_.find(session.id()); it != gamepadLeases_.end()) {
        input::GamepadLeasePtr lease = it->second;
        gamepadLeases_.erase(it);
        if (gamepad_) {
            try {
                gamepad_->release(lease);
            } catch (...) {
                throw InputFailure();
            }
        }
    }
    if (sinkFailed)
        throw InputFailure();
}

void LanHost::inputExpired(ControlSession& session)
{
    const std::string id = session.id();
    handoff_.stopped(id);
    for (const auto& peer : std::vector<PeerPtr>(peers_)) {
        if (!peer->session || peer->session->id() != id || !open(peer))
            continue;
        feedbackOff(peer);
        send(peer, suspendedLine("timeout", &session.epoch()));
    }
    notifyChanged();
}

void LanHost::setInputPaused(bool paused)
{
    if (!serving() || paused == guard_.inputPaused())
        return;
    try {
        handoff_.cancelAll();
        guard_.setInputPaused(paused);
        if (paused) {
            for (const auto& peer : std::vector<PeerPtr>(peers_))
                closeRemote(peer, true);
            for (const auto& session : guard_.sessions())
                session->rotateEpoch(randomId());
            inputSink_.releaseAll();
            if (gamepad_)
                gamepad_->releaseAll();
        }
        for (const auto& peer : std::vector<PeerPtr>(peers_)) {
            if (!peer->session || !open(peer))
                continue;
            send(peer, suspendedLine(paused ? "host_paused" : "host_resumed", &peer->session->epoch()));
        }
        notifyChanged();
    } catch (...) {
        failInput();
    }
}

void LanHost::sendFeedback(const PeerPtr& peer)
{
    if (!peer->feedbackOn)
        return;
    if (serving() && !guard_.inputPaused() && open(peer) && peer->session && peer->session->active()
        && peer->session->mode() == ControlMode::gamepad && peer->feedbackActivation) {
        input::GamepadLeasePtr lease;
        if (auto it = gamepadLeases_.find(peer->session->id()); it != gamepadLeases_.end())
            lease = it->second;
        bool available = lease && gamepad_ && gamepad_->feedbackAvailable(lease);
        double level = available ? gamepad_->feedbackLevel(lease) : 0.0;
        available = available && gamepad_->feedbackAvailable(lease);
        if (!available || !(level >= 0.0))
            level = 0.0;
        level = std::min(level, 1.0);
        const std::int64_t now = accountClockReading();
        const bool quiet = available
            && ((level == 0.0 && peer->lastPower == 0.0)
                || (level > 0.0 && now - peer->lastFeedbackAt < kFeedbackIntervalMicros));
        if (!quiet) {
            const input::GameFeedbackFrame feedback(*peer->feedbackActivation, available, available ? level : 0.0);
            send(peer, feedback.toJson());
            peer->lastFeedbackAt = now;
            peer->lastPower = feedback.power();
        }
        if (available)
            return;
    }
    peer->feedbackOn = false;
}

std::optional<std::string> LanHost::currentControlOwnerName() const
{
    auto owner = guard_.inputOwner();
    if (!owner)
        return std::nullopt;
    auto peer = peerOfSession(owner->id());
    if (!peer)
        return std::nullopt;
    return peer->name;
}

bool LanHost::answerControlHandoff(const std::string& offerId, std::int64_t serial, bool accept)
{
    if (!serving())
        return false;
    try {
        return handoff_.answerFromPc(offerId, serial, accept);
    } catch (...) {
        failInput();
        return false;
    }
}

std::optional<HandoffPeer> LanHost::handoffPeer(const std::string& sessionId)
{
    auto peer = peerOfSession(sessionId, true);
    if (!peer)
        return std::nullopt;
    const std::int64_t now = accountTime();
    const bool eligible = serving() && accountStanding(peer, now) && ownerStanding(peer, now) && !peer->renewing
        && !peer->trustQueryBusy && !peer->recheck;
    return HandoffPeer{peer->session, peer->name, peer->handoffReady, eligible};
}

void LanHost::sendHandoff(const std::string& sessionId, const HandoffNotice& notice)
{
    for (const auto& peer : peers_) {
        if (peer->session && peer->session->id() == sessionId && open(peer) && peer->handoffReady) {
            send(peer, notice.toJson());
            return;
        }
    }
}

void LanHost::prepareHandoffRequester(const std::string& sessionId, const std::string& epoch,
                                      const HandoffIntent& intent)
{
    for (const auto& peer : peers_) {
        if (peer->session && peer->session->id() == sessionId && open(peer) && peer->handoffReady) {
            send(peer, HandoffWire::prepared(intent.id(), intent.serial(), epoch));
            return;
        }
    }
}

void LanHost::suspendHandoffOwner(const std::string& sessionId, const std::string& epoch)
{
    auto peer = peerOfSession(sessionId, true);
    if (!peer)
        return;
    feedbackOff(peer);
    send(peer, suspendedLine("control_handoff", &epoch));
}

} // namespace quenlo::lan
