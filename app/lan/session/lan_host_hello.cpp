// The session host's handshakes: the online hello with the pairing code, the desktop user's
// approval, the device-trust proof, remembering the phone and the account lease; the offline hello
// of a remembered phone; the device trust query; account renewal and the offline lease check; and
// the peer authorisation that screen-share signalling relies on.
#include "core/bounded_owned_future.h"
#include "core/crypto.h"
#include "core/random_id.h"
#include "core/text.h"
#include "lan/session/lan_host.h"
#include "lan/session/lan_host_peer.h"

#include <QString>

#include <algorithm>
#include <cctype>

namespace quenlo::lan {
namespace {

QCoro::Task<bool> completion(QCoro::Task<void> task)
{
    co_await std::move(task);
    co_return true;
}

QCoro::Task<void> discard(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

// The confirmation phrase: the first 8 characters of a fresh random identifier, upper-cased.
std::string drawPhrase()
{
    std::string phrase = randomId().substr(0, 8);
    for (char& c : phrase)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return phrase;
}

bool isIntegerOne(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end())
        return false;
    auto value = jsonInt64(*it);
    return value && *value == 1;
}

bool hasCodePointBelowSpace(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// The online hello's rule: no code point below U+0020. U+007F passes here; such a name cannot go
// into a handoff offer, and the handoff refuses that on the requester's own line alone.
bool validOnlinePhoneName(const std::string& name)
{
    return !name.empty() && isValidUtf8(name) && utf16Length(name) <= kMaxPhoneNameUnits
        && !hasCodePointBelowSpace(name);
}

// The offline hello's rule refuses U+007F as well.
bool validPhoneName(const std::string& name)
{
    return validOnlinePhoneName(name) && !hasControlCodePoint(name);
}

Json modesList(const ControlModes& modes)
{
    std::vector<ControlMode> ordered;
    for (ControlMode mode : allControlModes())
        if (modes.count(mode))
            ordered.push_back(mode);
    return controlModesToJson(ordered);
}

} // namespace

Json LanHost::welcomeLine(const PeerPtr& peer, bool offline) const
{
    const ControlSession& session = *peer->session;
    const bool keyboard = session.hasMode(ControlMode::keyboard);
    Json out = Json::object();
    out["kind"] = "welcome";
    if (!offline && peer->fileScope)
        out["fileControl"] = peer->fileScope->capability();
    out["remoteSignalV1"] = true;
    out["activationDenialsV1"] = true;
    out["handoffV1"] = keyboard;
    out["feedbackV1"] = true;
    out["shortcutsV1"] = keyboard;
    out["v"] = 1;
    out["session"] = session.id();
    out["epoch"] = session.epoch();
    if (offline)
        out["offline"] = true;
    else if (peer->renewal)
        out["accountRenewalEpoch"] = peer->renewal->renewalEpoch();
    out["modes"] = modesList(session.modes());
    if (!offline && peer->verified) {
        out["deviceRecheck"] = true;
        out["deviceTrustSync"] = true;
    }
    out["keyboardFeatures"] = keyboard ? Json::array({"right_alt"}) : Json::array();
    out["hostName"] = hostName_;
    out["inputPaused"] = guard_.inputPaused();
    if (hostId_)
        out["hostId"] = *hostId_;
    return out;
}

void LanHost::drawSession(const PeerPtr& peer, const ControlModes& modes, const std::string& deviceId,
                          const std::string& uid, bool verified)
{
    const std::string sessionId = randomId();
    const std::string epoch = randomId();
    peer->session = guard_.approve(modes, deviceId, epoch, sessionId, uid, verified);
}

QCoro::Task<void> LanHost::hello(PeerPtr peer, std::string line)
{
    auto alive = alive_;
    bool failureRecorded = false;
    try {
        record(ConnectionEvent::helloReceived);
        Json message = parseJsonStrict(line);
        if (message.is_object()) {
            const auto kind = jsonString(message, "kind");
            auto v = message.find("v");
            if ((kind == "hello" || kind == "offline_hello") && v != message.end() && isJsonInteger(*v)
                && jsonInt64(*v) != std::optional<std::int64_t>(1)) {
                diagnostics_.record(ConnectionEvent::protocolMismatch);
                failureRecorded = true;
                notifyChanged();
                Json mismatch = Json::object();
                mismatch["kind"] = "protocol_mismatch";
                mismatch["supported"] = 1;
                auto closing = peer->channel->sendAndClose(std::move(mismatch));
                co_await std::move(closing);
                co_return;
            }
            if (kind == "offline_hello") {
                auto offline = helloOffline(peer, std::move(message), failureRecorded);
                co_await std::move(offline);
                co_return;
            }
        }
        auto online = helloOnline(peer, std::move(message), failureRecorded);
        co_await std::move(online);
    } catch (...) {
        if (!*alive)
            co_return;
        if (!failureRecorded)
            record(ConnectionEvent::handshakeFailed);
        closeLine(peer);
    }
}

QCoro::Task<void> LanHost::helloOnline(PeerPtr peer, Json hello, bool& failureRecorded)
{
    auto alive = alive_;
    auto recordFailure = [&](ConnectionEvent event) {
        diagnostics_.record(event);
        failureRecorded = true;
        notifyChanged();
    };

    if (offlineOwner_ || accountTime() >= ownerDeadline_)
        throw ProtocolException("owner_auth_required");

    if (!hello.is_object() || !isIntegerOne(hello, "v") || jsonString(hello, "kind") != "hello")
        throw ProtocolException("invalid_hello");
    const auto token = jsonString(hello, "token");
    const auto code = jsonString(hello, "code");
    const auto deviceId = jsonString(hello, "deviceId");
    const auto name = jsonString(hello, "name");
    if (!token || !code || !deviceId || !name)
        throw ProtocolException("invalid_hello");

    if (!isRandomId(*deviceId) || !validOnlinePhoneName(*name) || utf16Length(*token) > kMaxHelloTokenLength
        || !invite_.available() || !invite_.matches(*code)) {
        recordFailure(ConnectionEvent::invalidInvite);
        try {
            invite_.consume("");
        } catch (...) {
        }
        throw FormatError("invalid_invite");
    }

    const std::int64_t t = accountTime();
    std::optional<auth::AccountSession> phone;
    try {
        auto lookup = accountService_.lookup(*token);
        phone.emplace(co_await std::move(lookup));
    } catch (...) {
        if (*alive)
            recordFailure(ConnectionEvent::accountLookupFailed);
        throw;
    }
    if (!*alive)
        co_return;
    peer->accountDeadline = t + kAccountWindowMicros;
    if (!open(peer) || !serving())
        co_return;

    const bool guest = phone->uid() != owner_.uid();
    if (!phone->verified()) {
        recordFailure(ConnectionEvent::emailUnverified);
        throw ProtocolException("phone_auth_required");
    }
    if (guest && !allowGuests_) {
        recordFailure(ConnectionEvent::accountMismatch);
        throw ProtocolException("phone_auth_required");
    }
    try {
        invite_.consume(*code);
    } catch (...) {
        recordFailure(ConnectionEvent::invalidInvite);
        throw;
    }

    setDeadline(peer, kApprovalDeadlineMicros);
    const std::string phrase = drawPhrase();
    Json pending = Json::object();
    pending["kind"] = "pending";
    pending["phrase"] = phrase;
    send(peer, pending);
    record(ConnectionEvent::awaitingApproval);

    const bool wantsTrust = hello.contains("deviceTrust");
    auto rememberRequested = std::make_shared<bool>(false);
    PairRequest request;
    request.name = *name;
    request.email = phone->email();
    request.phrase = phrase;
    request.guest = guest;
    request.closed = peer->closed;
    if (!guest && wantsTrust)
        request.remember = [rememberRequested]() { *rememberRequested = true; };
    bool allowed = false;
    if (callbacks_.approve) {
        auto approving = callbacks_.approve(std::move(request));
        allowed = co_await std::move(approving);
    }
    if (!*alive || !open(peer) || !serving())
        co_return;
    if (!allowed) {
        recordFailure(ConnectionEvent::hostRejected);
        throw ProtocolException("host_rejected");
    }

    if (wantsTrust) {
        HostDeviceHandshake handshake(identity_, hello.at("deviceTrust"), accountScope_, phone->uid(), clock_);
        SharedResult<Json> reply;
        peer->proofReply = reply;
        setDeadline(peer, kProofDeadlineMicros);
        send(peer, handshake.challenge());
        const Json proof = co_await reply;
        if (!*alive || !open(peer) || !serving())
            co_return;
        peer->proofReply.reset();
        std::optional<VerifiedDevicePeer> verified;
        if (proof.is_object())
            verified = handshake.verify(proof);
        if (!verified)
            throw ProtocolException("device_proof_required");
        peer->verified = std::move(verified);
        peer->verifiedGeneration += 1;
        peer->verifiedCertificate = handshake.phoneCertificate();

        if (*rememberRequested) {
            setDeadline(peer, kRememberDeadlineMicros);
            auto running = std::make_shared<bool>(true);
            std::weak_ptr<Peer> weak = peer;
            std::function<bool()> stillCurrent = [this, alive, running, weak]() {
                if (!*alive || !*running)
                    return false;
                auto p = weak.lock();
                return p && serving() && open(p);
            };
            bool remembered = false;
            try {
                if (!callbacks_.rememberDevice)
                    throw StateError("remember_unavailable");
                auto call = completion(callbacks_.rememberDevice(*peer->verified, offeredModes_, stillCurrent));
                auto bounded = boundedOwnedFuture<bool>(std::move(call), {}, clock_, kRememberCallMicros,
                                                        "remember_timeout");
                remembered = co_await std::move(bounded);
            } catch (...) {
                remembered = false;
            }
            *running = false;
            if (!*alive)
                co_return;
            rememberFailed_ = !remembered;
            notifyChanged();
            if (!open(peer) || !serving())
                co_return;
        }
    }

    if (hello.contains("accountRenewal") && hello.at("accountRenewal") == true && peer->verified) {
        const std::int64_t t2 = accountTime();
        std::weak_ptr<Peer> weak = peer;
        auto endLine = [this, alive, weak](AccountLeaseEnd) {
            if (!*alive)
                return;
            if (auto p = weak.lock())
                closeLine(p);
        };
        auto opening = openAccountLease(*token, phone->uid(), std::move(endLine));
        setDeadline(peer, kLeaseDeadlineMicros);
        BoundedWaitOptions options;
        options.isCancelled = [this, alive, weak]() {
            if (!*alive)
                return true;
            auto p = weak.lock();
            return !p || !open(p) || !serving();
        };
        auto bounded = boundedOwnedFuture<std::shared_ptr<ConnectionAccountLease>>(
            std::move(opening),
            [](std::shared_ptr<ConnectionAccountLease> late) {
                if (late)
                    late->close();
            },
            clock_, kLeaseOpenMicros, "account_lease_timeout", options);
        std::shared_ptr<ConnectionAccountLease> lease = co_await std::move(bounded);
        if (!*alive) {
            lease->close();
            co_return;
        }
        peer->accountLease = lease;
        if (!open(peer) || !serving()) {
            lease->close();
            co_return;
        }
        ownerVerifiedAt(t2);
    }

    const ControlModes modes = guest ? ControlModes{ControlMode::gamepad} : offeredModes_;
    drawSession(peer, modes, *deviceId, phone->uid(), phone->verified());
    const std::string& sessionId = peer->session->id();
    if (peer->accountLease) {
        const auto* clock = &clock_;
        const std::int64_t origin = clockOrigin_;
        peer->renewal = std::make_shared<AccountRenewalExchange>(
            randomId(), peer->accountLease, [clock, origin]() { return clock->nowMicros() - origin; }, sessionId);
    }
    peer->name = *name;
    if (!guest && peer->verified && peer->allowOffline && !peer->peerAddress.isLoopback())
        peer->fileScope = std::make_shared<files::FileControlScope>(sessionId, randomId());

    record(ConnectionEvent::paired);
    peer->deadline.cancel();
    send(peer, welcomeLine(peer, false));
    notifyChanged();
}

QCoro::Task<std::shared_ptr<ConnectionAccountLease>>
LanHost::openAccountLease(std::string phoneToken, std::string phoneUid,
                          std::function<void(AccountLeaseEnd)> onEnd)
{
    auto alive = alive_;
    if (!callbacks_.connectionAccount)
        throw ProtocolException("owner_auth_required");
    auto fetching = callbacks_.connectionAccount();
    const auth::AccountSession account = co_await std::move(fetching);
    if (!*alive)
        throw StateError("Host stopped");
    if (!account.verified() || account.uid() != owner_.uid())
        throw ProtocolException("owner_auth_required");
    const auto* clock = &clock_;
    const std::int64_t origin = clockOrigin_;
    auto opening = ConnectionAccountLease::open(
        accountLookup_, account.idToken(), owner_.uid(), [clock, origin]() { return clock->nowMicros() - origin; },
        clock_, std::move(onEnd), std::move(phoneToken), std::move(phoneUid));
    auto lease = co_await std::move(opening);
    co_return lease;
}

QCoro::Task<void> LanHost::helloOffline(PeerPtr peer, Json hello, bool& failureRecorded)
{
    (void)failureRecorded;
    auto alive = alive_;
    const auto uid = jsonString(hello, "uid");
    const auto deviceId = jsonString(hello, "deviceId");
    const auto name = jsonString(hello, "name");
    if (!peer->allowOffline || hello.size() != 6 || !isIntegerOne(hello, "v") || !uid || *uid != owner_.uid()
        || !deviceId || !isRandomId(*deviceId) || !name || !validPhoneName(*name) || !hello.contains("deviceTrust"))
        throw ProtocolException("offline_trust_required");
    if (offlineOwner_ && accountTime() >= ownerDeadline_)
        throw ProtocolException("offline_trust_required");

    HostDeviceHandshake handshake(identity_, hello.at("deviceTrust"), accountScope_, owner_.uid(), clock_);
    const std::string phrase = drawPhrase();
    Json pending = Json::object();
    pending["kind"] = "pending";
    pending["phrase"] = phrase;
    send(peer, pending);

    SharedResult<Json> reply;
    peer->proofReply = reply;
    setDeadline(peer, kProofDeadlineMicros);
    send(peer, handshake.challenge());
    const Json proof = co_await reply;
    if (!*alive || !proof.is_object() || !open(peer) || !serving())
        co_return;
    peer->proofReply.reset();

    if (!hasExactKeys(proof, {"kind", "signature", "offlineModes"}) || !proof.at("offlineModes").is_array())
        throw ProtocolException("offline_modes_required");
    const Json& list = proof.at("offlineModes");
    if (list.empty() || list.size() > 3)
        throw ProtocolException("offline_modes_required");
    std::set<std::string> names;
    for (const auto& item : list) {
        if (!item.is_string() || !parseControlMode(item.get_ref<const std::string&>())
            || !names.insert(item.get<std::string>()).second)
            throw ProtocolException("offline_modes_required");
    }
    Json plain = proof;
    plain.erase("offlineModes");
    auto verified = handshake.verify(plain);
    if (!verified)
        throw ProtocolException("offline_proof_required");
    peer->verified = std::move(verified);
    peer->verifiedGeneration += 1;
    peer->verifiedCertificate = handshake.phoneCertificate();

    ControlModes requested;
    for (ControlMode mode : offeredModes_)
        if (names.count(std::string(controlModeName(mode))))
            requested.insert(mode);

    std::weak_ptr<Peer> weak = peer;
    auto closeAction = [this, alive, weak]() {
        if (!*alive)
            return;
        if (auto p = weak.lock())
            closeLine(p);
    };
    std::optional<std::int64_t> limit;
    if (offlineOwner_)
        limit = offlineOwner_->expiresAtMillis;
    auto opening = TrustedOfflineLease::open(limit, closeAction, *peer->verified, trustStore_, requested);
    std::shared_ptr<TrustedOfflineLease> lease = co_await std::move(opening);
    if (!*alive) {
        lease->close();
        co_return;
    }
    peer->offlineLease = lease;
    if (!open(peer) || !serving()) {
        lease->close();
        co_return;
    }

    setDeadline(peer, kApprovalDeadlineMicros);
    record(ConnectionEvent::awaitingApproval);
    PairRequest request;
    request.name = *name;
    request.email = offlineOwner_ ? offlineOwner_->email : owner_.email();
    request.phrase = phrase;
    request.guest = false;
    request.closed = peer->closed;
    bool allowed = false;
    if (callbacks_.approve) {
        auto approving = callbacks_.approve(std::move(request));
        allowed = co_await std::move(approving);
    }
    if (!*alive || !open(peer) || !serving())
        co_return;
    if (!allowed)
        throw ProtocolException("offline_approval_required");
    auto refreshing = lease->refresh();
    const bool refreshed = co_await std::move(refreshing);
    if (!*alive)
        co_return;
    if (!refreshed)
        throw ProtocolException("offline_approval_required");
    if (!open(peer) || !serving())
        co_return;

    drawSession(peer, lease->modes(), *deviceId, owner_.uid(), true);
    peer->name = *name;
    peer->deadline.cancel();
    record(ConnectionEvent::paired);
    send(peer, welcomeLine(peer, true));
    notifyChanged();
}

QCoro::Task<void> LanHost::syncTrust(PeerPtr peer, Json query)
{
    auto alive = alive_;
    try {
        if (!peer->verified || peer->trustQueryBusy)
            throw ProtocolException("invalid_trust_query");
        const DeviceTrustQuery parsed = parseDeviceTrustQuery(query, clock_.wallMillis());
        peer->trustQueryBusy = true;
        const std::string id = parsed.id;
        const auto phoneStatus = parsed.phoneStatus;
        const std::uint64_t generation = peer->verifiedGeneration;
        // A grant is only resolved for a fresh proof. A later query (the welcome invites them at
        // any time) is answered as a phone without a grant would be, nothing is stored, and the
        // line stays: the phone can recheck its device to refresh the proof.
        const std::int64_t verifiedAt = peer->verified->verifiedAt;
        const auto proofFresh = [this, verifiedAt]() {
            const std::int64_t now = clock_.wallMillis();
            return verifiedAt <= now && now - verifiedAt < kProofFreshMillis;
        };
        std::optional<TrustedDeviceGrant> grant;
        if (proofFresh()) {
            QCoro::Task<std::optional<TrustedDeviceGrant>> resolving = callbacks_.resolveGrant
                ? callbacks_.resolveGrant(*peer->verified)
                : []() -> QCoro::Task<std::optional<TrustedDeviceGrant>> { co_return std::nullopt; }();
            auto bounded = boundedOwnedFuture<std::optional<TrustedDeviceGrant>>(
                std::move(resolving), {}, clock_, kTrustQueryMicros, "trust_query_timeout");
            std::exception_ptr failure;
            try {
                grant = co_await std::move(bounded);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!*alive)
                co_return;
            // The proof aged past its window while the store worked: the same answer as above.
            if (failure && proofFresh())
                std::rethrow_exception(failure);
            if (failure)
                grant.reset();
        }
        if (serving() && open(peer) && peer->verifiedGeneration == generation && peer->session) {
            const std::int64_t now = clock_.wallMillis();
            const auto hostStatus = DeviceTrustStatus::fromGrant(grant, now);
            peer->trustStatus = DeviceTrustStatus::intersect(hostStatus, phoneStatus, peer->session->modes(), now);
            send(peer, deviceTrustStateMessage(id, hostStatus));
            notifyChanged();
        }
        peer->trustQueryBusy = false;
    } catch (...) {
        if (!*alive)
            co_return;
        peer->trustStatus.reset();
        peer->trustQueryBusy = false;
        closeLine(peer);
    }
}

std::optional<DeviceTrustStatus> LanHost::trustStatus(const std::string& sessionId) const
{
    auto peer = peerOfSession(sessionId);
    if (!peer || !peer->trustStatus || !peer->trustStatus->validAt(clock_.wallMillis()))
        return std::nullopt;
    return peer->trustStatus;
}

bool LanHost::accountStanding(const PeerPtr& peer, std::int64_t now)
{
    if (peer->offlineLease)
        return peer->offlineLease->valid();
    if (peer->accountLease)
        return peer->accountLease->valid();
    return now < peer->accountDeadline;
}

bool LanHost::ownerStanding(const PeerPtr& peer, std::int64_t now) const
{
    if (now < ownerDeadline_)
        return true;
    return !offlineOwner_ && peer->offlineLease && peer->offlineLease->valid();
}

bool LanHost::remoteAuthorized(const PeerPtr& peer)
{
    const std::int64_t now = accountTime();
    if (!serving() || guard_.inputPaused())
        return false;
    if (!open(peer) || !peer->session || peer->recheck)
        return false;
    if (peer->offlineLease && !peer->offlineLease->valid())
        return false;
    if (peer->accountLease && !peer->accountLease->valid())
        return false;
    if (!peer->offlineLease && !peer->accountLease && now >= peer->accountDeadline)
        return false;
    if (!(now < ownerDeadline_ || (!offlineOwner_ && peer->offlineLease)))
        return false;
    return std::find(peers_.begin(), peers_.end(), peer) != peers_.end();
}

void LanHost::checkOffline(const PeerPtr& peer)
{
    if (!peer->offlineLease)
        return;
    if (!peer->offlineLease->valid()) {
        closeLine(peer);
        return;
    }
    if (peer->offlineRefreshing || accountTime() < peer->nextOfflineRefresh)
        return;
    peer->offlineRefreshing = true;
    peer->nextOfflineRefresh = accountTime() + kOfflineRefreshMicros;
    auto refresh = refreshOffline(peer);
    (void)refresh;
}

QCoro::Task<void> LanHost::refreshOffline(PeerPtr peer)
{
    auto alive = alive_;
    auto lease = peer->offlineLease;
    bool ok = false;
    try {
        auto refreshing = lease->refresh();
        ok = co_await std::move(refreshing);
    } catch (...) {
        ok = false;
    }
    if (!*alive)
        co_return;
    if (!ok)
        closeLine(peer);
    peer->offlineRefreshing = false;
}

QCoro::Task<bool> LanHost::renewAccounts(std::string sessionId)
{
    auto alive = alive_;
    auto peer = peerOfSession(sessionId);
    if (!serving() || !peer || !peer->renewal || peer->renewing)
        co_return false;
    peer->renewing = true;
    bool result = false;
    try {
        auto run = renewalRun(peer);
        result = co_await std::move(run);
    } catch (...) {
        result = false;
    }
    if (*alive) {
        peer->renewing = false;
        peer->renewalAnswer.reset();
    }
    co_return result;
}

QCoro::Task<bool> LanHost::renewalRun(PeerPtr peer)
{
    auto alive = alive_;
    const std::int64_t t = accountTime();
    peer->nextRenewal = t + kRenewalRetryMicros;

    enum class Outcome { ok, giveUp, reauth, closeLine };
    Outcome outcome = Outcome::ok;
    std::optional<auth::AccountSession> account;
    try {
        if (!callbacks_.connectionAccount)
            throw auth::AuthFailure("network_error");
        auto fetching = callbacks_.connectionAccount();
        auto bounded = boundedOwnedFuture<auth::AccountSession>(std::move(fetching), {}, clock_,
                                                                kOwnerAccountWaitMicros, "owner_account_timeout");
        account.emplace(co_await std::move(bounded));
    } catch (const TimeoutError&) {
        outcome = Outcome::giveUp;
    } catch (const auth::AuthFailure& failure) {
        outcome = failure.code() == "network_error" ? Outcome::giveUp : Outcome::reauth;
    } catch (...) {
        outcome = Outcome::closeLine;
    }
    if (!*alive)
        co_return false;
    if (outcome == Outcome::ok && (!open(peer) || !serving()))
        co_return false;
    if (outcome == Outcome::ok && (!account->verified() || account->uid() != owner_.uid()))
        outcome = Outcome::reauth;

    if (outcome == Outcome::ok) {
        auto lease = peer->accountLease;
        bool renewed = false;
        try {
            auto renewing = lease->renew(AccountLeaseSide::local, account->idToken());
            renewed = co_await std::move(renewing);
        } catch (...) {
            renewed = false;
        }
        if (!*alive)
            co_return false;
        if (!renewed) {
            if (lease->end() == AccountLeaseEnd::rejected)
                outcome = Outcome::reauth;
            else
                co_return false;
        }
    }
    if (outcome == Outcome::giveUp)
        co_return false;
    if (outcome == Outcome::closeLine) {
        closeLine(peer);
        co_return false;
    }
    if (outcome == Outcome::reauth) {
        lastError_ = "reauth_required";
        auto discardTask = discard(stop());
        co_await std::move(discardTask);
        co_return false;
    }

    if (!open(peer) || !serving())
        co_return false;
    ownerVerifiedAt(t);

    SharedResult<bool> answer;
    peer->renewalAnswer = answer;
    try {
        send(peer, peer->renewal->challenge());
    } catch (...) {
        closeLine(peer);
        co_return false;
    }
    bool accepted = false;
    bool timedOut = false;
    try {
        auto bounded = boundedOwnedFuture<bool>(answer.wait(), {}, clock_, kRenewalAnswerWaitMicros,
                                                "renewal_answer_timeout");
        accepted = co_await std::move(bounded);
    } catch (...) {
        timedOut = true;
    }
    if (!*alive)
        co_return false;
    if (timedOut) {
        closeLine(peer);
        co_return false;
    }
    co_return accepted;
}

QCoro::Task<void> LanHost::accountResponse(PeerPtr peer, Json message)
{
    auto alive = alive_;
    try {
        if (!peer->renewing || !peer->renewalAnswer || peer->renewalAnswer->isDone() || !peer->renewal)
            throw ProtocolException("unexpected_renewal_answer");
        auto exchange = peer->renewal;
        auto accepting = exchange->accept(std::move(message));
        const Json result = co_await std::move(accepting);
        if (!*alive)
            co_return;
        if (open(peer) && serving()) {
            send(peer, result);
            const bool accepted = result.is_object() && result.contains("accepted") && result.at("accepted") == true;
            if (peer->renewalAnswer)
                peer->renewalAnswer->resolve(accepted);
        }
    } catch (...) {
        if (*alive)
            closeLine(peer);
    }
}

} // namespace quenlo::lan
