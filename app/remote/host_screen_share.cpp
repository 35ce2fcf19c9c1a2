#include "remote/host_screen_share.h"

#include "core/errors.h"
#include "core/random_id.h"
#include "core/single_flight.h"
#include "core/text.h"
#include "remote/remote_signaling.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>
#include <utility>

namespace quenlo::remote {

// What one control grant keeps for its lease's release step: its generation, the caller's release
// step, the native input session once it exists, and whether the phone was told of the revoke.
struct HostScreenShare::Grant {
    std::int64_t generation = 0;
    std::function<bool()> callerRelease;
    std::shared_ptr<ShareInputSession> session;
    std::weak_ptr<RemoteControlLease> lease;
    bool revokeNoticeDone = false;
    // "control_grant" went out: the phone had control, so its end is reported.
    bool announced = false;
    // The share's stopwatch at the grant.
    std::int64_t grantedAt = 0;
    // The first of the grant's own checks that failed.
    std::optional<ControlEndReason> endReason;
};

namespace {

bool validScopeText(const std::string& text, std::size_t maxUnits)
{
    if (!isValidUtf8(text))
        return false;
    const std::size_t units = utf16Length(text);
    if (units < 1 || units > maxUnits)
        return false;
    // Control characters are single bytes in valid UTF-8.
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

bool validEpoch(const std::string& epoch)
{
    return epoch.size() == 48 && std::all_of(epoch.begin(), epoch.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} // namespace

std::string_view hostShareStateName(HostShareState state)
{
    switch (state) {
    case HostShareState::idle:
        return "idle";
    case HostShareState::capturing:
        return "capturing";
    case HostShareState::negotiating:
        return "negotiating";
    case HostShareState::sending:
        return "sending";
    case HostShareState::closed:
        return "closed";
    case HostShareState::failed:
        return "failed";
    }
    return "failed";
}

std::string_view hostShareErrorName(HostShareError error)
{
    switch (error) {
    case HostShareError::capture:
        return "capture";
    case HostShareError::media:
        return "media";
    case HostShareError::cleanup:
        return "cleanup";
    }
    return "cleanup";
}

std::string_view controlEndReasonName(ControlEndReason reason)
{
    switch (reason) {
    case ControlEndReason::viewLapsed:
        return "viewLapsed";
    case ControlEndReason::inputLost:
        return "inputLost";
    case ControlEndReason::screenChanged:
        return "screenChanged";
    case ControlEndReason::expired:
        return "expired";
    case ControlEndReason::inputRefused:
        return "inputRefused";
    case ControlEndReason::phoneReleased:
        return "phoneReleased";
    case ControlEndReason::stopped:
        return "stopped";
    case ControlEndReason::shareEnded:
        return "shareEnded";
    }
    return "stopped";
}

HostScreenShare::HostScreenShare(std::shared_ptr<ShareCapture> capture, SharePeerFactory peerFactory,
                                 std::string epoch, std::function<void()> onChanged, OnStop onStop,
                                 VideoQuality quality, Send send, std::string session, std::string source,
                                 Clock& clock)
    : session_(std::move(session)), epoch_(std::move(epoch)), source_(std::move(source)), quality_(quality),
      send_(std::move(send)), onStop_(std::move(onStop)), onChanged_(std::move(onChanged)),
      capture_(std::move(capture)), peerFactory_(std::move(peerFactory)), clock_(clock),
      startedAtMicros_(clock.nowMicros()), receipts_(stopwatch(), [this] { onViewEnd(); })
{
    if (!validScopeText(session_, kMaxSessionUnits) || !validEpoch(epoch_)
        || !validScopeText(source_, kMaxSourceUnits) || !capture_ || !peerFactory_)
        throw std::invalid_argument("Invalid screen share scope");
    capture_->setOnChanged([this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired())
            onCaptureChanged();
    });
}

HostScreenShare::~HostScreenShare()
{
    closing_ = true;
    alive_.reset();
    probeTimer_.cancel();
    viewEndRedraw_.cancel();
    peerVerdictTimer_.cancel();
    try {
        capture_->setOnChanged({});
    } catch (...) {
    }
}

RemoteViewGuard::ClockFunction HostScreenShare::stopwatch() const
{
    // Leases and gateways may outlive the share in a coroutine's hands: they hold the clock, not
    // the share.
    return [clock = &clock_, start = startedAtMicros_] { return clock->nowMicros() - start; };
}

void HostScreenShare::notifyChanged()
{
    if (!onChanged_)
        return;
    try {
        onChanged_();
    } catch (...) {
    }
}

void HostScreenShare::setState(HostShareState state)
{
    if (closing_ && state != HostShareState::closed && state != HostShareState::failed)
        return;
    state_ = state;
    syncOwnedInput();
    notifyChanged();
}

void HostScreenShare::fail(HostShareError error)
{
    if (closing_)
        return;
    // With the phone's line gone, a send that did not go out or a peer that stopped is that end,
    // which the owner shows as a stop; what the capture or the clean-up failed at stays a failure.
    if (error == HostShareError::media && signalsEnded_) {
        close();
        return;
    }
    failure_ = error;
    setState(HostShareState::failed);
    close();
}

void HostScreenShare::signalsEnded()
{
    signalsEnded_ = true;
}

bool HostScreenShare::sendMessage(const Json& message)
{
    if (signalsEnded_)
        return false;
    try {
        return send_ && send_(message);
    } catch (...) {
        return false;
    }
}

std::optional<RemotePeerError> HostScreenShare::peerFailure() const
{
    if (!peer_)
        return std::nullopt;
    return peer_->failure();
}

std::optional<std::string> HostScreenShare::supportCode() const
{
    if (!failure_)
        return std::nullopt;
    std::string code = "RD-HOST-";
    for (char c : hostShareErrorName(*failure_))
        code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A media failure is the line's or the peer's; what the capture noted meanwhile is not its cause.
    if (*failure_ == HostShareError::media)
        return code;
    if (auto channelCode = capture_->failureCode())
        code += ":" + *channelCode;
    else if (auto name = capture_->failureName())
        code += ":" + *name;
    return code;
}

std::shared_ptr<const RemoteScreenGeometry> HostScreenShare::geometry()
{
    return capture_->geometry();
}

bool HostScreenShare::viewerCurrent()
{
    return !closing_ && receipts_.currentFrame();
}

// ---------------------------------------------------------------------------------------------
// Start

SharedResult<bool> HostScreenShare::start()
{
    if (started_ || closing_)
        return SharedResult<bool>::resolved(false);
    started_ = true;
    released_ = false;
    failure_.reset();
    setState(HostShareState::capturing);
    if (closing_)
        return SharedResult<bool>::resolved(false);
    return startSingleFlight(opening_, [this](SharedResult<bool> result) { return runStart(result); });
}

QCoro::Task<void> HostScreenShare::runStart(SharedResult<bool> result)
{
    std::weak_ptr<bool> alive = alive_;
    auto capture = capture_;
    bool outcome = false;
    try {
        auto starting = capture->start(source_);
        const bool captured = co_await std::move(starting);
        if (alive.expired()) {
            result.resolve(false);
            co_return;
        }
        if (closing_) {
            result.resolve(false);
            co_return;
        }
        if (!captured || !capture->holdsStream()) {
            fail(HostShareError::capture);
            result.resolve(false);
            co_return;
        }

        SharePeerCallbacks callbacks;
        callbacks.send = [this, alive](const Json& message) {
            return !alive.expired() && sendMessage(message);
        };
        callbacks.releaseCapture = [capture]() -> QCoro::Task<void> {
            auto closing = capture->close();
            if (!co_await std::move(closing))
                throw StateError("Capture cleanup pending");
        };
        callbacks.changed = [this, alive] {
            if (!alive.expired())
                onPeerChanged();
        };
        callbacks.frames = [this, alive](const std::string& epoch, std::int64_t frames) {
            if (!alive.expired())
                onPeerFrames(epoch, frames);
        };
        callbacks.stopped = [this, alive](const std::string&) {
            if (!alive.expired())
                onPeerStopped();
        };
        peer_ = peerFactory_(session_, epoch_, quality_, std::move(callbacks));
        if (!peer_)
            throw StateError("Missing screen peer");
        auto peer = peer_;

        // A refused grant only means that no probe is ever sent.
        receipts_.grant(epoch_, source_, session_);

        setState(HostShareState::negotiating);
        if (closing_) {
            result.resolve(false);
            co_return;
        }

        if (auto geometry = capture->geometry()) {
            Json info = Json::object();
            info["type"] = "screen_info";
            info["epoch"] = epoch_;
            info["source"] = source_;
            info["revision"] = 1;
            info["geometry"] = geometry->toMap();
            RemoteSignaling::validateMessage(info);
            // A send that throws did not go out either: that is a media failure, like a false one.
            if (!sendMessage(info)) {
                fail(HostShareError::media);
                result.resolve(false);
                co_return;
            }
        }

        auto peerStart = peer->start();
        const bool offered = co_await std::move(peerStart);
        if (alive.expired()) {
            result.resolve(false);
            co_return;
        }
        if (closing_) {
            result.resolve(false);
            co_return;
        }
        if (!offered) {
            fail(HostShareError::media);
            result.resolve(false);
            co_return;
        }
        outcome = true;
    } catch (...) {
        if (!alive.expired() && !closing_)
            fail(HostShareError::capture);
        outcome = false;
    }
    result.resolve(outcome);
}

void HostScreenShare::onCaptureChanged()
{
    if (!started_ || closing_ || !capture_->ended() || awaitingPeerVerdict_)
        return;
    // The capture's first-frame wait began before the peer's start wait, and no frame is encoded
    // before the phone connects: a phone that never answers, or whose ICE never connects, ends that
    // wait first. The peer's own timeout then says why, so the user gets the network advice rather
    // than the advice for a screen that produced nothing.
    if (capture_->failureName() == std::string_view("frameTimeout") && peer_ && !peer_->connected()
        && !peer_->failure()) {
        awaitingPeerVerdict_ = true;
        peerVerdictTimer_ = clock_.schedule(kPeerVerdictMicros, [this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired())
                fail(HostShareError::capture);
        });
        return;
    }
    fail(HostShareError::capture);
}

void HostScreenShare::onPeerChanged()
{
    if (closing_ || !peer_ || !peer_->connected())
        return;
    if (awaitingPeerVerdict_) {
        // Connected after the capture had given up: nothing was captured for it to send.
        fail(HostShareError::capture);
        return;
    }
    if (!probeTimer_.active()) {
        probeTimer_ = clock_.every(kProbeIntervalMicros, [this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired())
                probeFrame();
        });
    }
    probeFrame();
}

void HostScreenShare::onPeerFrames(const std::string& epoch, std::int64_t frames)
{
    if (closing_ || epoch != epoch_ || frames <= 0)
        return;
    try {
        capture_->firstFrame();
    } catch (...) {
    }
    if (capture_->live() && state_ != HostShareState::sending)
        setState(HostShareState::sending);
}

void HostScreenShare::onPeerStopped()
{
    if (!closing_)
        fail(HostShareError::media);
}

void HostScreenShare::probeFrame()
{
    if (auto lease = controlLease_)
        lease->tick();
    if (closing_ || !peer_ || !peer_->connected())
        return;
    auto challenge = receipts_.frameChallenge(epoch_, source_, session_);
    if (!challenge || closing_)
        return;
    Json probe = Json::object();
    probe["type"] = "frame_probe";
    probe["nonce"] = *challenge;
    if (!sendMessage(probe))
        fail(HostShareError::media);
}

void HostScreenShare::onViewEnd()
{
    revokeControlFor(ControlEndReason::viewLapsed);
    probeTimer_.cancel();
    viewerConfirmed_ = false;
    viewEndRedraw_ = clock_.schedule(0, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired() && !closing_)
            setState(state_);
    });
}

// ---------------------------------------------------------------------------------------------
// Receiving

QCoro::Task<bool> HostScreenShare::receive(Json message)
{
    if (closing_)
        co_return false;
    std::string type;
    if (message.is_object()) {
        const auto it = message.find("type");
        if (it != message.end() && it->is_string())
            type = it->get<std::string>();
    }
    if (type == "control_release") {
        std::optional<RemoteControlRelease> release;
        try {
            release.emplace(RemoteControlRelease::fromMessage(message));
        } catch (...) {
        }
        if (!release) {
            fail(HostShareError::media);
            co_return false;
        }
        auto task = phoneRelease(std::move(*release));
        co_return co_await std::move(task);
    }
    if (type == "remote_input") {
        std::optional<RemoteInputEvent> input;
        try {
            input.emplace(RemoteInputEvent::fromMessage(message));
        } catch (...) {
        }
        if (!input) {
            fail(HostShareError::media);
            co_return false;
        }
        auto task = remoteInput(std::move(*input));
        co_return co_await std::move(task);
    }
    if (type == "frame_receipt") {
        auto task = receiveFrameReceipt(message);
        co_return co_await std::move(task);
    }
    auto peer = peer_;
    if (!peer)
        co_return false;
    bool taken = false;
    try {
        auto task = peer->receive(std::move(message));
        taken = co_await std::move(task);
    } catch (...) {
        taken = false;
    }
    co_return taken;
}

QCoro::Task<bool> HostScreenShare::receiveFrameReceipt(const Json& message)
{
    bool accepted = false;
    try {
        RemoteSignaling::validateMessage(message);
        const auto count = jsonInt64(message.at("decodedCount"));
        if (!count)
            throw FormatError("invalid_frame_receipt");
        accepted = receipts_.decodedFrame(*count, epoch_, message.at("nonce").get<std::string>(), source_, session_);
        if (accepted && !closing_) {
            receipts_.renew();
            if (!viewerConfirmed_) {
                viewerConfirmed_ = true;
                setState(state_);
            }
        }
    } catch (...) {
        fail(HostShareError::media);
        co_return false;
    }
    co_return accepted;
}

QCoro::Task<bool> HostScreenShare::remoteInput(RemoteInputEvent input)
{
    std::weak_ptr<bool> alive = alive_;
    bool answer = false;
    if (auto gateway = inputGateway_) {
        try {
            auto task = gateway->receive(input, session_);
            answer = co_await std::move(task);
        } catch (...) {
            answer = false;
        }
        if (alive.expired())
            co_return answer;
    }
    if (!closing_)
        sendMessage(RemoteInputReceipt(input, answer).toMessage());
    co_return answer;
}

QCoro::Task<bool> HostScreenShare::phoneRelease(RemoteControlRelease release)
{
    std::weak_ptr<bool> alive = alive_;
    if (release.epoch() != epoch_ || release.source() != source_)
        co_return false;
    if (const auto it = retiredTokens_.find(release.generation());
        it != retiredTokens_.end() && sameSecret(it->second, release.token())) {
        sendMessage(release.toMessage(true));
        co_return true;
    }
    if (!controlToken_ || !sameSecret(*controlToken_, release.token()) || release.generation() != controlGeneration_)
        co_return false;
    if (!controlRetirement_) {
        retiringControl_ = true;
        SharedResult<bool> retirement;
        controlRetirement_ = retirement;
        auto run = runRetirement(retirement);
        (void)run;
    }
    // Copied: the retirement may already have finished and been forgotten.
    SharedResult<bool> retirement = *controlRetirement_;
    bool cleaned = false;
    try {
        cleaned = co_await retirement;
    } catch (...) {
        cleaned = false;
    }
    if (alive.expired())
        co_return cleaned;
    if (!closing_)
        sendMessage(release.toMessage(cleaned));
    if (controlRetirement_ && controlRetirement_->sameAs(retirement)) {
        controlRetirement_.reset();
        retiringControl_ = false;
        setState(state_);
    }
    co_return cleaned;
}

QCoro::Task<void> HostScreenShare::runRetirement(SharedResult<bool> result)
{
    std::weak_ptr<bool> alive = alive_;
    revokeControlFor(ControlEndReason::phoneReleased);
    if (nativeRevoke_) {
        SharedResult<bool> pending = *nativeRevoke_;
        try {
            co_await pending;
        } catch (...) {
        }
        if (alive.expired()) {
            result.resolve(false);
            co_return;
        }
    }
    syncOwnedInput();
    result.resolve(controlLease_ && controlLease_->revoked() && !controlCleanupPending() && !ownedInput_);
}

// ---------------------------------------------------------------------------------------------
// Control

bool HostScreenShare::controlCleanupPending() const
{
    if (controlLease_ && controlLease_->releasePending())
        return true;
    return nativeInput_ && nativeInput_->retired() && nativeInput_->grantRequested() && !nativeInput_->released();
}

bool HostScreenShare::revokeControl()
{
    const bool done = revokeControlFor(ControlEndReason::stopped);
    // A grant whose native input was released at once is over now: give the borrowed desktop
    // input back here, or it would stay lent (and block the next grant) until the next state change.
    syncOwnedInput();
    return done;
}

bool HostScreenShare::revokeControlFor(ControlEndReason cause)
{
    // Nested revokes (the release step, the guard's take-back) keep the outer cause.
    const bool outer = !revokeCause_;
    if (outer)
        revokeCause_ = cause;
    bool done = false;
    try {
        done = revokeControlSteps();
    } catch (...) {
        if (outer)
            revokeCause_.reset();
        throw;
    }
    if (outer)
        revokeCause_.reset();
    return done;
}

bool HostScreenShare::revokeControlSteps()
{
    bool gatewayDone = true;
    bool leaseDone = true;
    if (auto gateway = inputGateway_)
        gatewayDone = gateway->close();
    if (auto lease = controlLease_)
        leaseDone = lease->revoke();
    return gatewayDone && leaseDone;
}

std::optional<std::int64_t> HostScreenShare::remainingInputLifetime()
{
    if (closing_ || !capture_->geometry())
        return std::nullopt;
    auto session = nativeInput_;
    if (!session || !session->active())
        return std::nullopt;
    auto lease = controlLease_;
    if (!lease)
        return std::nullopt;
    const auto leaseLeft = lease->remainingLifetime();
    const auto viewLeft = receipts_.remainingFrameLifetime();
    if (!leaseLeft || !viewLeft)
        return std::nullopt;
    return std::min(*leaseLeft, *viewLeft);
}

bool HostScreenShare::canGrantControl()
{
    if (closing_ || retiringControl_ || granting_ || ownedInput_ || pendingGrant_)
        return false;
    if (controlLease_ && controlLease_->check())
        return false;
    if (controlCleanupPending() || controlGeneration_ >= kMaxControlGeneration)
        return false;
    return capture_->geometry() != nullptr && receipts_.currentFrame();
}

QCoro::Task<std::optional<std::string>> HostScreenShare::grantOwnedControl(SessionGuard& guard)
{
    std::weak_ptr<bool> alive = alive_;
    if (!canGrantControl())
        co_return std::nullopt;
    auto loan = guard.acquireExternalInput(session_, [this, alive] {
        // A share that is gone holds nothing any more.
        if (alive.expired())
            return true;
        const bool revoked = revokeControlFor(ControlEndReason::inputLost);
        return revoked && !controlCleanupPending();
    });
    if (!loan)
        co_return std::nullopt;
    ownedInputGuard_ = &guard;
    ownedInputGuardAlive_ = guard.liveness();
    ownedInput_ = loan;
    granting_ = true;

    std::optional<std::string> token;
    std::exception_ptr error;
    try {
        auto task = grantControl([loan] { return loan->active(); }, [] { return true; });
        token = co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    if (alive.expired()) {
        if (error)
            std::rethrow_exception(error);
        co_return std::nullopt;
    }
    granting_ = false;
    syncOwnedInput();
    if (error)
        std::rethrow_exception(error);
    co_return token;
}

QCoro::Task<std::optional<std::string>> HostScreenShare::grantControl(std::function<bool()> inputCheck,
                                                                      std::function<bool()> releaseStep)
{
    if (pendingGrant_)
        co_return std::nullopt;
    SharedResult<std::optional<std::string>> result;
    pendingGrant_ = result;
    auto run = runGrantAttempt(result, std::move(inputCheck), std::move(releaseStep));
    (void)run;
    co_return co_await result;
}

QCoro::Task<void> HostScreenShare::runGrantAttempt(SharedResult<std::optional<std::string>> result,
                                                   std::function<bool()> inputCheck,
                                                   std::function<bool()> releaseStep)
{
    std::weak_ptr<bool> alive = alive_;
    const auto finish = [this, &alive, &result](std::optional<std::string> token) {
        if (!alive.expired() && pendingGrant_ && pendingGrant_->sameAs(result))
            pendingGrant_.reset();
        result.resolve(std::move(token));
    };
    std::shared_ptr<RemoteControlLease> lease;
    try {
        const auto geometry = capture_->geometry();
        if (retiringControl_ || closing_ || !geometry || !receipts_.currentFrame()) {
            finish(std::nullopt);
            co_return;
        }
        if (controlLease_ && (controlLease_->check() || controlLease_->releasePending())) {
            finish(std::nullopt);
            co_return;
        }
        if (controlGeneration_ >= kMaxControlGeneration) {
            finish(std::nullopt);
            co_return;
        }
        if (controlLease_ && controlLease_->revoked() && !controlCleanupPending() && controlToken_) {
            retiredTokens_[controlGeneration_] = *controlToken_;
            while (retiredTokens_.size() > kMaxRetiredTokens)
                retiredTokens_.erase(retiredTokens_.begin());
        }
        const std::int64_t generation = ++controlGeneration_;

        auto grant = std::make_shared<Grant>();
        grant->generation = generation;
        grant->callerRelease = std::move(releaseStep);
        const std::weak_ptr<const RemoteScreenGeometry> grantedGeometry = geometry;
        grant->grantedAt = elapsed();
        const std::weak_ptr<Grant> record = grant;
        auto viewCheck = [this, alive, grantedGeometry, record] {
            if (alive.expired() || closing_)
                return false;
            const auto now = capture_->geometry();
            const auto then = grantedGeometry.lock();
            std::optional<ControlEndReason> failed;
            if (!now || !then || now != then)
                failed = ControlEndReason::screenChanged;
            else if (!receipts_.currentFrame())
                failed = ControlEndReason::viewLapsed;
            if (auto held = record.lock(); held && failed && !held->endReason)
                held->endReason = failed;
            return !failed;
        };
        auto inputHolds = [record, check = std::move(inputCheck)] {
            const bool holds = check && check();
            if (auto held = record.lock(); held && !holds && !held->endReason)
                held->endReason = ControlEndReason::inputLost;
            return holds;
        };
        // The lease keeps the grant record through its release step; the record only points back.
        auto onRevoke = [this, alive, grant] {
            // A share that is gone has nothing left to tell or to release here.
            if (alive.expired())
                return true;
            return leaseReleaseStep(grant);
        };
        lease = std::make_shared<RemoteControlLease>(session_, epoch_, source_, stopwatch(), std::move(viewCheck),
                                                     std::move(inputHolds), std::move(onRevoke));
        grant->lease = lease;
        const auto token = lease->grant();
        if (!token) {
            finish(std::nullopt);
            co_return;
        }
        controlLease_ = lease;
        controlToken_ = token;

        bool opened = false;
        try {
            auto session = capture_->createInputSession(generation, *token);
            nativeInput_ = session;
            grant->session = session;
            if (session && session->geometry() == geometry) {
                auto granting = session->grant();
                const bool granted = co_await std::move(granting);
                if (alive.expired()) {
                    lease->revoke();
                    result.resolve(std::nullopt);
                    co_return;
                }
                if (granted && !closing_ && !lease->revoked() && lease->check() && session->active()
                    && controlLease_ == lease) {
                    inputGateway_ = std::make_shared<RemoteInputGateway>(
                        lease, *geometry, stopwatch(), clock_, nativeInputDispatch(session),
                        [this, alive] {
                            return alive.expired() ? std::nullopt : remainingInputLifetime();
                        });
                    opened = true;
                }
            }
        } catch (...) {
            if (alive.expired()) {
                result.resolve(std::nullopt);
                co_return;
            }
            opened = false;
        }
        if (!opened) {
            lease->revoke();
            finish(std::nullopt);
            co_return;
        }

        Json message = Json::object();
        message["type"] = "control_grant";
        message["epoch"] = epoch_;
        message["source"] = source_;
        message["revision"] = 1;
        message["token"] = *token;
        message["generation"] = generation;
        if (!sendMessage(message)) {
            lease->revoke();
            fail(HostShareError::media);
            finish(std::nullopt);
            co_return;
        }
        grant->announced = true;
        controlEndReason_.reset();

        if (!closing_ && controlLease_ == lease && lease->check()) {
            finish(token);
            co_return;
        }
        lease->revoke();
        finish(std::nullopt);
    } catch (...) {
        if (lease) {
            try {
                lease->revoke();
            } catch (...) {
            }
        }
        if (!alive.expired() && pendingGrant_ && pendingGrant_->sameAs(result))
            pendingGrant_.reset();
        result.reject(std::current_exception());
    }
}

bool HostScreenShare::leaseReleaseStep(const std::shared_ptr<Grant>& grant)
{
    if (!grant->revokeNoticeDone) {
        grant->revokeNoticeDone = true;
        if (grant->announced) {
            // The grant's own failed check says why; else the revoke's cause; else the lease ran
            // out its time or the gateway closed on an input it could not carry out.
            auto reason = grant->endReason ? grant->endReason : revokeCause_;
            if (closing_)
                reason = ControlEndReason::shareEnded;
            if (!reason)
                reason = elapsed() - grant->grantedAt >= RemoteControlLease::kLifetimeMicros ? ControlEndReason::expired
                                                                                            : ControlEndReason::inputRefused;
            controlEndReason_ = reason;
        }
        // A phone whose line ended has nobody to tell: its control ended with the line.
        if (!closing_ && !signalsEnded_) {
            Json message = Json::object();
            message["type"] = "control_revoke";
            message["epoch"] = epoch_;
            message["generation"] = grant->generation;
            if (!sendMessage(message))
                fail(HostShareError::media);
        }
    }
    bool callerDone = false;
    try {
        callerDone = grant->callerRelease && grant->callerRelease();
    } catch (...) {
        callerDone = false;
    }
    const auto session = grant->session;
    if (session && (!session->retired() || (session->grantRequested() && !session->released())))
        startNativeRevoke(grant);
    if (!callerDone)
        return false;
    if (!session)
        return true;
    if (session->retired())
        return !(session->grantRequested() && !session->released());
    return false;
}

void HostScreenShare::startNativeRevoke(const std::shared_ptr<Grant>& grant)
{
    if (nativeRevoke_)
        return;
    SharedResult<bool> result;
    nativeRevoke_ = result;
    auto run = runNativeRevoke(result, grant);
    (void)run;
}

QCoro::Task<void> HostScreenShare::runNativeRevoke(SharedResult<bool> result, std::shared_ptr<Grant> grant)
{
    std::weak_ptr<bool> alive = alive_;
    auto session = grant->session;
    bool confirmed = false;
    try {
        auto revoking = session->revoke();
        confirmed = co_await std::move(revoking);
    } catch (...) {
        confirmed = false;
    }
    if (alive.expired()) {
        result.resolve(confirmed);
        co_return;
    }
    if (nativeRevoke_ && nativeRevoke_->sameAs(result))
        nativeRevoke_.reset();
    auto lease = grant->lease.lock();
    if (confirmed && lease && lease->revoked() && session->retired()
        && (session->released() || !session->grantRequested()))
        lease->revoke(); // runs the release step again, which now finds everything released
    setState(state_);
    result.resolve(confirmed);
}

void HostScreenShare::syncOwnedInput()
{
    if (granting_)
        return;
    if (controlLease_ && controlLease_->check())
        return;
    if (controlCleanupPending())
        return;
    giveBackOwnedInput();
}

bool HostScreenShare::giveBackOwnedInput()
{
    // A guard that is gone took its loan with it: nothing is lent any more.
    if (!ownedInput_ || !ownedInputGuard_ || ownedInputGuardAlive_.expired()) {
        ownedInput_.reset();
        ownedInputGuard_ = nullptr;
        ownedInputGuardAlive_.reset();
        return true;
    }
    // Held in a local: the guard's take-back runs our revoke, which may come back here.
    auto loan = ownedInput_;
    bool givenBack = false;
    try {
        givenBack = ownedInputGuard_->releaseExternalInput(loan);
    } catch (...) {
        givenBack = false;
    }
    if (givenBack && ownedInput_ == loan) {
        ownedInput_.reset();
        ownedInputGuard_ = nullptr;
        ownedInputGuardAlive_.reset();
    }
    return givenBack;
}

// ---------------------------------------------------------------------------------------------
// Close

SharedResult<bool> HostScreenShare::close()
{
    closing_ = true;
    revokeControlSteps();
    probeTimer_.cancel();
    peerVerdictTimer_.cancel();
    receipts_.invalidate();
    capture_->setOnChanged({});
    if (!stopNotified_ && !notifyingStop_) {
        notifyingStop_ = true;
        try {
            if (onStop_)
                onStop_(epoch_);
            stopNotified_ = true;
        } catch (...) {
        }
        notifyingStop_ = false;
    }
    if (releasing_)
        return *releasing_;
    SharedResult<bool> result;
    releasing_ = result;
    if (state_ != HostShareState::failed)
        setState(HostShareState::closed);
    auto run = runRelease(result);
    (void)run;
    return result;
}

QCoro::Task<void> HostScreenShare::runRelease(SharedResult<bool> result)
{
    std::weak_ptr<bool> alive = alive_;
    auto capture = capture_;
    auto peer = peer_;

    auto firstCaptureClose = capture->close();
    std::optional<QCoro::Task<bool>> firstPeerClose;
    if (peer)
        firstPeerClose.emplace(peer->close());
    try {
        co_await std::move(firstCaptureClose);
    } catch (...) {
    }
    if (firstPeerClose) {
        try {
            co_await std::move(*firstPeerClose);
        } catch (...) {
        }
    }
    if (alive.expired()) {
        result.resolve(false);
        co_return;
    }
    if (opening_) {
        SharedResult<bool> opening = *opening_;
        try {
            co_await opening;
        } catch (...) {
        }
        if (alive.expired()) {
            result.resolve(false);
            co_return;
        }
    }
    if (pendingGrant_) {
        SharedResult<std::optional<std::string>> grant = *pendingGrant_;
        try {
            co_await grant;
        } catch (...) {
        }
        if (alive.expired()) {
            result.resolve(false);
            co_return;
        }
    }
    if (auto gateway = inputGateway_) {
        SharedResult<void> tail = gateway->queueTail();
        co_await tail;
        if (alive.expired()) {
            result.resolve(false);
            co_return;
        }
    }

    // One turn of the event loop first: a close started from inside a revoke (a "control_revoke"
    // that did not go out) must not judge the grant before that revoke has finished.
    {
        auto turn = clock_.sleep(0);
        co_await std::move(turn);
    }
    if (alive.expired()) {
        result.resolve(false);
        co_return;
    }
    // Second pass: releases what a start still running meanwhile acquired, and retries what the
    // first pass left.
    peer = peer_;
    auto secondCaptureClose = capture->close();
    std::optional<QCoro::Task<bool>> secondPeerClose;
    if (peer)
        secondPeerClose.emplace(peer->close());
    bool captureReleased = false;
    bool peerReleased = !peer;
    try {
        captureReleased = co_await std::move(secondCaptureClose);
    } catch (...) {
        captureReleased = false;
    }
    if (secondPeerClose) {
        try {
            peerReleased = co_await std::move(*secondPeerClose);
        } catch (...) {
            peerReleased = false;
        }
    }
    if (alive.expired()) {
        result.resolve(false);
        co_return;
    }

    const bool released = captureReleased && peerReleased && stopNotified_ && revokeControlSteps()
                          && giveBackOwnedInput();
    released_ = released;
    if (!released) {
        failure_ = HostShareError::cleanup;
        setState(HostShareState::failed);
    }
    if (releasing_ && releasing_->sameAs(result))
        releasing_.reset();
    result.resolve(released);
}

} // namespace quenlo::remote
