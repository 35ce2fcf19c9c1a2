#include "phone_sim.h"

#include "core/crypto.h"
#include "core/random_id.h"
#include "lan/identity/connection_account_lease.h"
#include "lan/session/line_channel.h"
#include "lan/identity/x509_utility.h"

#include <QSslConfiguration>
#include <QSslSocket>

#include <algorithm>
#include <cctype>

namespace quenlo::phonesim {

namespace {

// The key that signs a "wrongKey" proof and backs a "foreignCertificate" offer: never a phone's own.
constexpr int kForeignIdentityIndex = 1'000'000;
// A relay's answer to a join is one short line; anything longer is not an answer.
constexpr qsizetype kMaxRelayAnswerBytes = 4096;

std::string fingerprintOf(const std::string& pem)
{
    auto der = lan::x509::pemCertificateDer(pem);
    return der ? certificateFingerprint(*der) : std::string();
}

} // namespace

PhoneSim::PhoneSim(PhoneSimOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &systemClock()),
      waitClock_(options_.waitClock ? options_.waitClock : &systemClock())
{
    identity_ = options_.identity ? options_.identity : PhoneIdentity::generate(clock_->wallMillis());
    deviceId_ = options_.deviceId.empty() ? randomId() : options_.deviceId;
    if (!options_.hostFingerprint.empty())
        pin_ = normalizeFingerprint(options_.hostFingerprint);
}

PhoneSim::~PhoneSim()
{
    *alive_ = false;
    heartbeatTimer_.cancel();
    delayTimer_.cancel();
    auto waiters = std::move(waiters_);
    for (auto& waiter : waiters)
        waiter.resolve();
}

// --- Connection ------------------------------------------------------------------------------------

QCoro::Task<void> PhoneSim::connect(std::int64_t timeoutMillis)
{
    if (connected())
        throw PhoneSimError("already_connected");
    channel_.reset();
    resetLineState();
    skipReceived();

    struct Attempt {
        SharedResult<void> done;
        bool pinMismatch = false;
        bool timedOut = false;
        bool relayRefused = false;
        bool relayAnswered = false;
    };
    auto attempt = std::make_shared<Attempt>();
    auto alive = alive_;

    auto socket = std::make_unique<QSslSocket>();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setCaCertificates({});
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (options_.presentCertificate) {
        config.setLocalCertificate(identity_->tlsCertificate());
        config.setPrivateKey(identity_->tlsKey());
    }
    socket->setSslConfiguration(config);

    // Self-signed computer certificates never verify; the pinned fingerprint is the only trust.
    QSslSocket* raw = socket.get();
    QObject::connect(raw, &QSslSocket::sslErrors, raw, [raw, pin = pin_, attempt](const QList<QSslError>&) {
        const QSslCertificate peer = raw->peerCertificate();
        if (!pin.empty() && !peer.isNull() && certificateFingerprint(peer.toDer()) == pin)
            raw->ignoreSslErrors();
        else
            attempt->pinMismatch = true;
    });
    // Queued, so the attempt resumes outside the socket's own signal (it may drop the socket).
    const auto onEncrypted = QObject::connect(
        raw, &QSslSocket::encrypted, this, [attempt]() { attempt->done.resolve(); }, Qt::QueuedConnection);
    const auto onError = QObject::connect(
        raw, &QAbstractSocket::errorOccurred, this, [attempt](QAbstractSocket::SocketError) { attempt->done.resolve(); },
        Qt::QueuedConnection);
    const auto onDisconnected = QObject::connect(
        raw, &QAbstractSocket::disconnected, this, [attempt]() { attempt->done.resolve(); }, Qt::QueuedConnection);
    TimerHandle limit = waitClock_->schedule(timeoutMillis * kMicrosPerMilli, [attempt]() {
        attempt->timedOut = true;
        attempt->done.resolve();
    });

    QMetaObject::Connection onRelayAnswer;
    if (options_.relayRoom.empty()) {
        raw->connectToHostEncrypted(options_.host, options_.port);
    } else {
        // The relay's answer is one line; TLS starts only after it, so no tunnel byte is read here.
        auto answer = std::make_shared<QByteArray>();
        onRelayAnswer = QObject::connect(raw, &QIODevice::readyRead, this, [raw, answer, attempt]() {
            if (attempt->relayAnswered)
                return;
            while (!answer->contains('\n') && answer->size() <= kMaxRelayAnswerBytes) {
                char c = 0;
                if (!raw->getChar(&c))
                    return;
                answer->append(c);
            }
            attempt->relayAnswered = true;
            const QByteArray line = answer->left(answer->indexOf('\n'));
            Json reply;
            try {
                reply = parseJsonStrict(line.toStdString());
            } catch (const std::exception&) {
                reply = nullptr;
            }
            if (!reply.is_object() || reply.size() != 1 || jsonString(reply, "kind") != "paired") {
                attempt->relayRefused = true;
                attempt->done.resolve();
                return;
            }
            raw->startClientEncryption();
        });
        raw->connectToHost(options_.host, options_.port);
        const Json join = {{"kind", "join"}, {"role", "phone"}, {"room", options_.relayRoom}};
        raw->write(QByteArray::fromStdString(dumpJson(join) + "\n"));
    }
    co_await attempt->done;
    if (!*alive)
        co_return;
    limit.cancel();
    QObject::disconnect(onEncrypted);
    QObject::disconnect(onError);
    QObject::disconnect(onDisconnected);
    QObject::disconnect(onRelayAnswer);

    if (!raw->isEncrypted() || raw->state() != QAbstractSocket::ConnectedState) {
        closed_ = true;
        lastError_ = attempt->pinMismatch    ? "pin_mismatch"
                     : attempt->relayRefused ? "relay_refused"
                     : attempt->timedOut     ? "connect_timeout"
                                             : "connect_failed";
        raw->abort();
        socket.release()->deleteLater();
        throw PhoneSimError(lastError_);
    }

    raw->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    hostCertificatePem_ = raw->peerCertificate().toPem().toStdString();
    localPort_ = raw->localPort();
    channel_ = std::make_unique<LineChannel>(
        socket.release(), [this]() { onClosed(); }, [this](const std::string& text) { onLine(text); }, *clock_);
}

bool PhoneSim::connected() const
{
    return channel_ && !channel_->isClosed() && !closed_;
}

void PhoneSim::disconnect()
{
    if (!channel_ || channel_->isReleased())
        return;
    if (lastError_.empty())
        lastError_ = "local_closed";
    channel_->close();
}

void PhoneSim::closeGracefully()
{
    if (!channel_ || !channel_->socket())
        return;
    if (lastError_.empty())
        lastError_ = "local_closed";
    channel_->socket()->disconnectFromHost();
}

QCoro::Task<bool> PhoneSim::waitClosed(std::int64_t timeoutMillis)
{
    auto alive = alive_;
    Clock* clock = waitClock_;
    const std::int64_t deadline = clock->nowMicros() + timeoutMillis * kMicrosPerMilli;
    while (true) {
        if (closed_)
            co_return true;
        const std::int64_t left = deadline - clock->nowMicros();
        if (left <= 0)
            co_return false;
        SharedResult<void> wake;
        waiters_.push_back(wake);
        TimerHandle timer = clock->schedule(left, [wake]() mutable { wake.resolve(); });
        co_await wake;
        if (!*alive)
            co_return false;
    }
}

void PhoneSim::resetLineState()
{
    closed_ = false;
    lastError_.clear();
    hostCertificatePem_.clear();
    localPort_ = 0;
    phoneNonce_.clear();
    offeredFingerprint_.clear();
    trustUid_.clear();
    offlineHello_ = false;
    hostProofValid_.reset();
    phrase_.clear();
    welcome_ = nullptr;
    sessionId_.clear();
    epoch_.clear();
    seq_ = 0;
    renewalEpoch_.clear();
    heartbeatTimer_.cancel();
    delayTimer_.cancel();
    delayed_.clear();
    handoffRequests_.clear();
    handoffLease_.clear();
    renewalChallenges_ = 0;
}

LineChannel& PhoneSim::line()
{
    if (!channel_)
        throw PhoneSimError("not_connected");
    return *channel_;
}

// --- Raw output ------------------------------------------------------------------------------------

void PhoneSim::sendJson(const Json& message)
{
    sendLine(dumpJson(message));
}

void PhoneSim::sendLine(std::string_view text)
{
    LineChannel& channel = line();
    if (options_.writeDelayMicros <= 0) {
        channel.sendLine(text);
        return;
    }
    if (text.size() > LineChannel::kMaxLineBytes || text.find('\n') != std::string_view::npos)
        throw FormatError("message_too_large");
    delayed_.emplace_back(clock_->nowMicros() + options_.writeDelayMicros, std::string(text));
    if (delayed_.size() == 1)
        scheduleDelayed();
}

void PhoneSim::scheduleDelayed()
{
    if (delayed_.empty())
        return;
    const std::int64_t wait = std::max<std::int64_t>(0, delayed_.front().first - clock_->nowMicros());
    delayTimer_ = clock_->schedule(wait, [this]() { flushDelayed(); });
}

void PhoneSim::flushDelayed()
{
    delayTimer_.detach(); // this timer has fired
    const std::int64_t now = clock_->nowMicros();
    while (!delayed_.empty() && delayed_.front().first <= now) {
        const std::string text = std::move(delayed_.front().second);
        delayed_.pop_front();
        if (channel_ && !channel_->isClosed())
            channel_->sendLine(text);
    }
    scheduleDelayed();
}

void PhoneSim::writeRaw(const QByteArray& bytes)
{
    if (QTcpSocket* socket = line().socket())
        socket->write(bytes);
}

QCoro::Task<void> PhoneSim::sendRaw(QByteArray bytes, std::vector<std::size_t> chunkSizes, std::int64_t gapMicros)
{
    auto alive = alive_;
    line();
    qsizetype at = 0;
    std::size_t index = 0;
    while (at < bytes.size()) {
        std::size_t size = chunkSizes.empty() ? static_cast<std::size_t>(bytes.size())
                                              : chunkSizes[std::min(index, chunkSizes.size() - 1)];
        size = std::max<std::size_t>(size, 1);
        ++index;
        const QByteArray chunk = bytes.mid(at, static_cast<qsizetype>(size));
        at += chunk.size();
        auto* socket = channel_ ? qobject_cast<QSslSocket*>(channel_->socket()) : nullptr;
        if (!socket)
            co_return;
        socket->write(chunk);
        socket->flush();
        if (at < bytes.size()) {
            // Lets the chunk leave before the next one is written.
            auto sleepTask = waitClock_->sleep(gapMicros);
            co_await std::move(sleepTask);
            if (!*alive)
                co_return;
        }
    }
}

void PhoneSim::applyEdits(Json& message, const Json& set, const std::vector<std::string>& drop)
{
    if (set.is_object()) {
        for (auto it = set.begin(); it != set.end(); ++it)
            message[it.key()] = it.value();
    }
    for (const auto& key : drop)
        message.erase(key);
}

// --- Pairing ---------------------------------------------------------------------------------------

Json PhoneSim::deviceOffer(OfferFault fault)
{
    phoneNonce_ = randomId();
    std::string certificate = identity_->certificatePem();
    std::string nonce = phoneNonce_;
    switch (fault) {
    case OfferFault::emptyCertificate:
        certificate.clear();
        break;
    case OfferFault::oversizedCertificate:
        certificate.resize(4097, '\n');
        break;
    case OfferFault::upperCaseNonce:
        std::transform(nonce.begin(), nonce.end(), nonce.begin(), [](unsigned char c) { return std::toupper(c); });
        break;
    case OfferFault::hostCertificate:
        certificate = hostCertificatePem_;
        break;
    case OfferFault::foreignCertificate:
        certificate = PhoneIdentity::shared(kForeignIdentityIndex)->certificatePem();
        break;
    default:
        break;
    }
    // The computer builds its trust context around the certificate offered, whatever it is.
    offeredFingerprint_ = fingerprintOf(certificate);
    if (offeredFingerprint_.empty())
        offeredFingerprint_ = identity_->fingerprint();

    Json offer = Json::object();
    offer["v"] = fault == OfferFault::version2 ? 2 : 1;
    offer["certificate"] = certificate;
    offer["nonce"] = nonce;
    if (fault == OfferFault::extraKey)
        offer["extra"] = true;
    return offer;
}

Json PhoneSim::buildHello(const HelloOptions& hello)
{
    Json message = Json::object();
    message["kind"] = "hello";
    message["v"] = 1;
    message["token"] = hello.token.value_or(options_.token);
    message["code"] = hello.code;
    message["deviceId"] = hello.deviceId.value_or(deviceId_);
    message["name"] = hello.name.value_or(options_.name);
    offlineHello_ = false;
    trustUid_ = options_.uid;
    if (hello.deviceTrust)
        message["deviceTrust"] = deviceOffer(hello.offerFault);
    else
        phoneNonce_.clear();
    if (hello.accountRenewal)
        message["accountRenewal"] = *hello.accountRenewal;
    applyEdits(message, hello.set, hello.drop);
    return message;
}

void PhoneSim::sendHello(const HelloOptions& hello)
{
    sendJson(buildHello(hello));
}

Json PhoneSim::buildOfflineHello(const OfflineHelloOptions& hello)
{
    Json message = Json::object();
    message["kind"] = "offline_hello";
    message["v"] = 1;
    message["uid"] = hello.uid.value_or(options_.uid);
    message["deviceId"] = hello.deviceId.value_or(deviceId_);
    message["name"] = hello.name.value_or(options_.name);
    message["deviceTrust"] = deviceOffer(hello.offerFault);
    offlineHello_ = true;
    offlineModes_ = hello.offlineModes;
    // Offline, the computer signs for its owner's account, which is the phone's own.
    trustUid_ = options_.uid;
    applyEdits(message, hello.set, hello.drop);
    return message;
}

void PhoneSim::sendOfflineHello(const OfflineHelloOptions& hello)
{
    sendJson(buildOfflineHello(hello));
}

TrustTerms PhoneSim::trustTerms(const std::string& uid) const
{
    TrustTerms terms;
    terms.scope = options_.scope;
    terms.uid = uid;
    terms.hostFingerprint = fingerprintOf(hostCertificatePem_);
    terms.phoneFingerprint = offeredFingerprint_.empty() ? identity_->fingerprint() : offeredFingerprint_;
    return terms;
}

std::string PhoneSim::proofSignature(const std::string& hostNonce, const std::string& uid)
{
    TrustTerms terms = trustTerms(uid);
    std::shared_ptr<const PhoneIdentity> signer = identity_;
    std::string role = "phone";
    std::string nonce = hostNonce;
    switch (proofFault_) {
    case ProofFault::wrongRole:
        role = "host";
        break;
    case ProofFault::ownNonce:
        nonce = phoneNonce_;
        break;
    case ProofFault::wrongKey:
        signer = PhoneIdentity::shared(kForeignIdentityIndex);
        break;
    case ProofFault::wrongScope:
        terms.scope += ".other";
        break;
    case ProofFault::wrongUid:
        terms.uid += "-other";
        break;
    default:
        break;
    }
    std::string signature = trustSignature(*signer, terms, role, nonce);
    switch (proofFault_) {
    case ProofFault::corruptSignature: {
        QByteArray bytes = base64DecodeCanonical(signature).value_or(QByteArray());
        if (!bytes.isEmpty())
            bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
        signature = base64Encode(bytes);
        break;
    }
    case ProofFault::unpadded:
        while (!signature.empty() && signature.back() == '=')
            signature.pop_back();
        break;
    case ProofFault::shortSignature:
        signature.pop_back();
        break;
    case ProofFault::longSignature:
        signature.push_back('A');
        break;
    default:
        break;
    }
    return signature;
}

void PhoneSim::answerChallenge(const Json& challenge, bool recheck)
{
    if (phoneNonce_.empty()) {
        lastError_ = "unexpected_challenge";
        return;
    }
    const auto nonce = jsonString(challenge, "nonce");
    const auto hostSignature = jsonString(challenge, "signature");
    const bool valid = nonce && hostSignature &&
                       verifyHostSignature(hostCertificatePem_, trustTerms(trustUid_), phoneNonce_, *hostSignature);
    hostProofValid_ = valid;
    if (!valid && options_.checkHostProof) {
        // The phone app does not prove itself to a computer that could not prove itself.
        lastError_ = "host_proof_invalid";
        disconnect();
        return;
    }
    if (proofFault_ == ProofFault::silent)
        return;

    Json proof = Json::object();
    proof["kind"] = recheck ? "device_reproof" : "device_proof";
    if (proofFault_ != ProofFault::missingSignature) {
        try {
            proof["signature"] = proofSignature(nonce.value_or(std::string()), trustUid_);
        } catch (const std::exception&) {
            lastError_ = "proof_unsignable";
            return;
        }
    }
    if (!recheck && offlineHello_)
        proof["offlineModes"] = offlineModes_;
    if (proofFault_ == ProofFault::extraKey)
        proof["extra"] = true;
    sendJson(proof);
    ++proofsSent_;
}

// --- Frames ----------------------------------------------------------------------------------------

Json PhoneSim::buildFrame(const std::string& command, Json payload, const FrameOverrides& overrides)
{
    if ((!overrides.session && sessionId_.empty()) || (!overrides.epoch && epoch_.empty()))
        throw PhoneSimError("no_session");
    Json frame = Json::object();
    frame["v"] = 1;
    frame["session"] = overrides.session.value_or(sessionId_);
    frame["epoch"] = overrides.epoch.value_or(epoch_);
    frame["seq"] = overrides.seq ? *overrides.seq : ++seq_;
    frame["command"] = command;
    frame["payload"] = std::move(payload);
    applyEdits(frame, overrides.set, overrides.drop);
    return frame;
}

std::int64_t PhoneSim::sendFrame(const std::string& command, Json payload, const FrameOverrides& overrides)
{
    Json frame = buildFrame(command, std::move(payload), overrides);
    sendJson(frame);
    return jsonInt64(frame.value("seq", Json())).value_or(0);
}

std::int64_t PhoneSim::activate(const std::string& mode, const ActivateOptions& options)
{
    Json payload = Json::object();
    payload["mode"] = mode;
    if (options.handoff)
        payload["handoff"] = *options.handoff;
    if (options.feedback)
        payload["feedback"] = *options.feedback;
    if (options.shortcuts)
        payload["shortcuts"] = *options.shortcuts;
    return sendFrame("activate", std::move(payload));
}

std::int64_t PhoneSim::mouseDelta(double dx, double dy)
{
    return sendFrame("mouseDelta", Json{{"dx", dx}, {"dy", dy}});
}

std::int64_t PhoneSim::scroll(double ticks)
{
    return sendFrame("scroll", Json{{"ticks", ticks}});
}

std::int64_t PhoneSim::button(const std::string& name, bool down)
{
    return sendFrame("button", Json{{"button", name}, {"down", down}});
}

std::int64_t PhoneSim::key(const std::string& name, bool down)
{
    return sendFrame("key", Json{{"key", name}, {"down", down}});
}

std::int64_t PhoneSim::text(const std::string& text)
{
    return sendFrame("text", Json{{"text", text}});
}

std::int64_t PhoneSim::gamepadState(double lx, double ly, double rx, double ry, double lt, double rt,
                                    std::int64_t buttons)
{
    return sendFrame("gamepadState", Json{{"lx", lx}, {"ly", ly}, {"rx", rx}, {"ry", ry}, {"lt", lt}, {"rt", rt},
                                          {"buttons", buttons}});
}

std::int64_t PhoneSim::mouseShortcut(const std::string& button, bool down, const std::vector<std::string>& keys)
{
    return sendFrame("mouseShortcut", Json{{"button", button}, {"down", down}, {"keys", keys}});
}

std::int64_t PhoneSim::gamepadShortcut(const std::string& button, bool down, const std::vector<std::string>& keys)
{
    return sendFrame("gamepadShortcut", Json{{"button", button}, {"down", down}, {"keys", keys}});
}

void PhoneSim::startHeartbeats(std::int64_t intervalMicros)
{
    heartbeatTimer_ = clock_->every(intervalMicros, [this]() {
        if (connected() && welcomed())
            heartbeat();
    });
}

void PhoneSim::stopHeartbeats()
{
    heartbeatTimer_.cancel();
}

bool PhoneSim::heartbeating() const
{
    return heartbeatTimer_.active();
}

// --- Capabilities, trust, handoff ------------------------------------------------------------------

void PhoneSim::announceFileControl()
{
    const Json fileControl = welcome_.is_object() ? welcome_.value("fileControl", Json()) : Json();
    if (!fileControl.is_object())
        throw PhoneSimError("no_file_control");
    Json ready = Json::object();
    ready["kind"] = "file_control_ready";
    ready["v"] = fileControl.value("v", Json());
    ready["session"] = fileControl.value("session", Json());
    ready["epoch"] = fileControl.value("epoch", Json());
    sendJson(ready);
}

void PhoneSim::announce(const std::string& kind)
{
    if (kind == "file_control_ready")
        announceFileControl();
    else
        sendJson(Json{{"kind", kind}});
}

void PhoneSim::stopRemoteSignals(const std::string& epoch)
{
    sendJson(Json{{"kind", "remote_signal_stop"}, {"session", sessionId_}, {"epoch", epoch}});
}

void PhoneSim::sendDeviceRecheck(OfferFault fault)
{
    Json message = Json::object();
    message["kind"] = "device_recheck";
    message["offer"] = deviceOffer(fault);
    sendJson(message);
}

std::string PhoneSim::sendTrustQuery(Json grant)
{
    std::string id = randomId();
    Json message = Json::object();
    message["kind"] = "device_trust_query";
    message["id"] = id;
    message["grant"] = std::move(grant);
    sendJson(message);
    return id;
}

Json PhoneSim::grantWire(std::int64_t expiresMillis, std::vector<std::string> modes)
{
    std::sort(modes.begin(), modes.end());
    return Json{{"expires", expiresMillis}, {"modes", modes}};
}

HandoffTicket PhoneSim::requestHandoff(const std::string& mode, bool shortcuts, bool feedback)
{
    HandoffTicket ticket{randomId(), ++handoffSerial_, mode, shortcuts, feedback};
    handoffRequests_[ticket.id] = ticket;
    Json message = Json::object();
    message["kind"] = "control_handoff_request";
    message["id"] = ticket.id;
    message["serial"] = ticket.serial;
    message["mode"] = mode;
    message["shortcuts"] = shortcuts;
    message["feedback"] = feedback;
    sendJson(message);
    return ticket;
}

void PhoneSim::cancelHandoff(const HandoffTicket& ticket)
{
    sendJson(Json{{"kind", "control_handoff_cancel"}, {"id", ticket.id}, {"serial", ticket.serial}});
}

void PhoneSim::answerHandoff(const std::string& offerId, std::int64_t serial, bool accept)
{
    sendJson(Json{{"kind", "control_handoff_answer"}, {"id", offerId}, {"serial", serial}, {"accept", accept}});
}

void PhoneSim::answerOffer(const Json& offer)
{
    if (offerPolicy_ == OfferPolicy::manual)
        return;
    const auto id = jsonString(offer, "id");
    const auto serial = jsonInt64(offer.value("serial", Json()));
    if (!id || !serial)
        return;
    answerHandoff(*id, *serial, offerPolicy_ == OfferPolicy::accept);
}

void PhoneSim::activateAfterHandoff(const Json& result)
{
    const auto id = jsonString(result, "id");
    const auto found = id ? handoffRequests_.find(*id) : handoffRequests_.end();
    if (!autoActivateOnHandoff_ || found == handoffRequests_.end())
        return;
    const HandoffTicket ticket = found->second;
    ActivateOptions options;
    options.handoff = handoffLease_;
    if (ticket.mode == "gamepad") {
        options.shortcuts = ticket.shortcuts;
        options.feedback = ticket.feedback;
    }
    activate(ticket.mode, options);
}

void PhoneSim::answerRenewal(const Json& challenge)
{
    ++renewalChallenges_;
    if (renewalPolicy_ == RenewalPolicy::ignore)
        return;
    if (renewalPolicy_ == RenewalPolicy::defer) {
        Json deferred = Json::object();
        deferred["kind"] = "account_renew_deferred";
        deferred["session"] = sessionId_;
        deferred["epoch"] = renewalEpoch_;
        deferred["nonce"] = challenge.value("nonce", Json());
        sendJson(deferred);
        return;
    }
    Json response;
    try {
        response = lan::AccountRenewalExchange::response(challenge, renewalEpoch_, sessionId_, options_.token);
    } catch (const FormatError&) {
        // Not a challenge for this session: the phone app leaves it unanswered.
        lastError_ = "renewal_challenge_invalid";
        return;
    }
    if (renewalPolicy_ == RenewalPolicy::corrupt)
        response["nonce"] = randomId();
    sendJson(response);
}

// --- Incoming lines --------------------------------------------------------------------------------

void PhoneSim::onLine(const std::string& text)
{
    ReceivedLine entry;
    entry.text = text;
    entry.atMicros = clock_->nowMicros();
    try {
        entry.json = parseJsonStrict(text);
    } catch (const FormatError&) {
        entry.json = nullptr;
    }
    if (entry.json.is_object())
        entry.kind = jsonString(entry.json, "kind").value_or(std::string());
    log_.push_back(std::move(entry));
    const std::size_t index = log_.size() - 1;
    if (log_[index].json.is_object()) {
        const Json message = log_[index].json;
        try {
            handle(message);
        } catch (const std::exception& error) {
            // A phone-side reaction that could not be sent is noted; the line itself goes on.
            lastError_ = error.what();
        }
    }
    Q_EMIT lineReceived(index);
    wakeWaiters();
}

void PhoneSim::handle(const Json& message)
{
    const std::string kind = jsonString(message, "kind").value_or(std::string());
    if (kind == "pending") {
        phrase_ = jsonString(message, "phrase").value_or(std::string());
    } else if (kind == "device_challenge") {
        answerChallenge(message, false);
    } else if (kind == "device_rechallenge") {
        answerChallenge(message, true);
    } else if (kind == "welcome") {
        welcome_ = message;
        sessionId_ = jsonString(message, "session").value_or(std::string());
        epoch_ = jsonString(message, "epoch").value_or(std::string());
        renewalEpoch_ = jsonString(message, "accountRenewalEpoch").value_or(std::string());
        seq_ = 0;
        for (const auto& announcement : options_.announceOnWelcome) {
            if (announcement == "file_control_ready" && !message.value("fileControl", Json()).is_object())
                continue;
            announce(announcement);
        }
    } else if (kind == "suspended") {
        if (auto epoch = jsonString(message, "epoch"))
            epoch_ = *epoch;
    } else if (kind == "control_handoff_result") {
        if (message.value("result", Json()) == "accepted") {
            if (auto epoch = jsonString(message, "epoch"))
                epoch_ = *epoch;
            handoffLease_ = jsonString(message, "lease").value_or(std::string());
            activateAfterHandoff(message);
        }
    } else if (kind == "control_handoff_offer") {
        answerOffer(message);
    } else if (kind == "account_renew_challenge") {
        answerRenewal(message);
    }
}

void PhoneSim::onClosed()
{
    closed_ = true;
    if (lastError_.empty())
        lastError_ = "remote_closed";
    heartbeatTimer_.cancel();
    Q_EMIT lineClosed();
    wakeWaiters();
}

void PhoneSim::wakeWaiters()
{
    // Waiters resume on a later turn of the event loop, never inside the line's own handler, so a
    // test may drop the phone as soon as it has what it waited for.
    if (wakeQueued_)
        return;
    wakeQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this]() {
            wakeQueued_ = false;
            auto waiters = std::move(waiters_);
            waiters_.clear();
            for (auto& waiter : waiters)
                waiter.resolve();
        },
        Qt::QueuedConnection);
}

std::optional<std::size_t>
PhoneSim::findUntaken(const std::function<bool(const Json&, const std::string&)>& match) const
{
    for (std::size_t i = 0; i < log_.size(); ++i) {
        if (!log_[i].taken && match(log_[i].json, log_[i].kind))
            return i;
    }
    return std::nullopt;
}

std::vector<Json> PhoneSim::receivedOfKind(std::string_view kind) const
{
    std::vector<Json> out;
    for (const auto& entry : log_) {
        if (entry.kind == kind)
            out.push_back(entry.json);
    }
    return out;
}

std::size_t PhoneSim::countOfKind(std::string_view kind) const
{
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [&](const ReceivedLine& entry) { return entry.kind == kind; }));
}

void PhoneSim::skipReceived()
{
    for (auto& entry : log_)
        entry.taken = true;
}

QCoro::Task<std::optional<Json>> PhoneSim::next(std::string kind, std::int64_t timeoutMillis)
{
    auto match = [kind](const Json& json) { return json.is_object() && json.value("kind", Json()) == kind; };
    auto task = nextMatching(match, timeoutMillis);
    co_return co_await std::move(task);
}

QCoro::Task<std::optional<Json>> PhoneSim::nextMatching(std::function<bool(const Json&)> match,
                                                        std::int64_t timeoutMillis)
{
    auto alive = alive_;
    Clock* clock = waitClock_;
    const std::int64_t deadline = clock->nowMicros() + timeoutMillis * kMicrosPerMilli;
    while (true) {
        if (auto index = findUntaken([&](const Json& json, const std::string&) { return match(json); })) {
            log_[*index].taken = true;
            Json found = log_[*index].json;
            co_return found;
        }
        if (closed_ || !channel_)
            co_return std::nullopt;
        const std::int64_t left = deadline - clock->nowMicros();
        if (left <= 0)
            co_return std::nullopt;
        SharedResult<void> wake;
        waiters_.push_back(wake);
        TimerHandle timer = clock->schedule(left, [wake]() mutable { wake.resolve(); });
        co_await wake;
        if (!*alive)
            co_return std::nullopt;
    }
}

} // namespace quenlo::phonesim
