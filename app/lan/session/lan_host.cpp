// The session host's life: construction checks, start, accepting lines, removing them, the tick
// and stop. The handshakes, the line dispatcher and the file and signalling hooks live in the
// other lan_host_*.cpp files.
#include "lan/session/lan_host.h"

#include "core/bounded_owned_future.h"
#include "core/crypto.h"
#include "core/random_id.h"
#include "lan/session/lan_host_peer.h"
#include "quenlo/platform/socket_options.h"

#include <QAbstractSocket>

#include <algorithm>
#include <stdexcept>

namespace quenlo::lan {
namespace {

std::string checkedScope(auth::FirebaseAuthApi& api, const auth::AccountSession& owner, const HostIdentity& identity,
                         const TrustedDeviceStore& store, bool allowGuests, const input::GamepadOutput* gamepad)
{
    const std::string scope = api.persistenceKey();
    bool matches = false;
    try {
        matches = store.role() == DeviceTrustRole::host && store.identity().fingerprint() == identity.fingerprint()
            && store.key() == TrustedDeviceStore::storageKey(scope, DeviceTrustRole::host, owner.uid());
    } catch (...) {
        matches = false;
    }
    if (!matches)
        throw std::invalid_argument("offline_store_scope_mismatch");
    if (allowGuests && gamepad == nullptr)
        throw std::invalid_argument("guest_gamepad_output_required");
    return scope;
}

ControlModes offeredModes(const input::GamepadOutput* gamepad)
{
    ControlModes modes{ControlMode::mouse, ControlMode::keyboard};
    if (gamepad)
        modes.insert(ControlMode::gamepad);
    return modes;
}

QCoro::Task<void> ignoreFailure(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

QCoro::Task<void> discardResult(QCoro::Task<bool> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

} // namespace

LanHost::LanHost(auth::FirebaseAuthApi& accountService, auth::AccountSession owner, HostIdentity identity,
                 TrustedDeviceStore trustStore, InputSink& inputSink, input::GamepadOutput* gamepad, bool allowGuests,
                 std::string hostName, std::optional<std::string> hostId, std::optional<std::uint16_t> discoveryPort,
                 ConnectionDiagnostics& diagnostics, LanHostCallbacks callbacks, LanHostOptions options)
    : accountService_(accountService),
      accountLookup_(accountService),
      owner_(std::move(owner)),
      identity_(std::move(identity)),
      trustStore_(std::move(trustStore)),
      inputSink_(inputSink),
      gamepad_(gamepad),
      allowGuests_(allowGuests),
      hostName_(std::move(hostName)),
      hostId_(std::move(hostId)),
      discoveryPort_(discoveryPort),
      diagnostics_(diagnostics),
      callbacks_(std::move(callbacks)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : systemClock()),
      accountScope_(checkedScope(accountService_, owner_, identity_, trustStore_, allowGuests_, gamepad_)),
      clockOrigin_(clock_.nowMicros()),
      invite_([this]() { return accountClockReading(); }),
      offeredModes_(offeredModes(gamepad_)),
      listening_(clock_, kTickMicros),
      guard_(
          listening_, [this](ControlSession& session) { inputExpired(session); },
          [this](ControlSession& session) { releaseSession(session); }, offeredModes_),
      handoff_(
          guard_, listening_, [this]() { notifyChanged(); }, owner_.uid(),
          [this](const std::string& sessionId) { return handoffPeer(sessionId); },
          [this](const std::string& sessionId, const std::string& epoch, const HandoffIntent& intent) {
              prepareHandoffRequester(sessionId, epoch, intent);
          },
          [this](const std::string& sessionId, const HandoffNotice& notice) { sendHandoff(sessionId, notice); },
          [this](const std::string& sessionId, const std::string& epoch) { suspendHandoffOwner(sessionId, epoch); })
{
    listening_.onWake([this]() { heardWhatWaited(); });
    invite_.renew();
}

LanHost::~LanHost()
{
    *alive_ = false;
    tickTimer_.cancel();
    if (discovery_)
        discovery_->close();
    auto peers = std::move(peers_);
    peers_.clear();
    for (const auto& peer : peers) {
        peer->removed = true;
        peer->deadline.cancel();
        if (peer->fileChannel)
            peer->fileChannel->close();
        if (peer->signaling)
            peer->signaling->close();
        if (peer->offlineLease)
            peer->offlineLease->close();
        if (peer->renewal)
            peer->renewal->close();
        if (peer->accountLease)
            peer->accountLease->close();
        if (peer->renewalAnswer)
            peer->renewalAnswer->resolve(false);
        if (peer->proofReply)
            peer->proofReply->resolve(Json(nullptr));
        peer->closed.resolve();
    }
    if (server_) {
        server_->disconnect();
        server_->close();
        server_.release()->deleteLater();
    }
    if (stopping_ && !stopping_->isDone())
        stopping_->reject(std::make_exception_ptr(StateError("Host stopped")));
}

std::int64_t LanHost::accountClockReading() const
{
    return clock_.nowMicros() - clockOrigin_;
}

std::int64_t LanHost::accountTime()
{
    const std::int64_t t = accountClockReading();
    if (t < lastAccountTime_ || t < 0) {
        lastError_ = "reauth_required";
        stopDetached();
    } else {
        lastAccountTime_ = t;
    }
    return t;
}

void LanHost::ownerVerifiedAt(std::int64_t t)
{
    ownerDeadline_ = std::max(ownerDeadline_, t + kAccountWindowMicros);
}

void LanHost::notifyChanged()
{
    if (!*alive_ || !callbacks_.changed)
        return;
    try {
        callbacks_.changed();
    } catch (...) {
    }
}

void LanHost::record(ConnectionEvent event)
{
    diagnostics_.record(event);
    notifyChanged();
}

void LanHost::stopDetached()
{
    ignoreFailure(stop());
}

void LanHost::failInput()
{
    lastError_ = "input_failed";
    stopDetached();
}

bool LanHost::listening() const
{
    return server_ != nullptr && !stopped_;
}

bool LanHost::serving() const
{
    return listening();
}

bool LanHost::open(const PeerPtr& peer) const
{
    return peer && !peer->removed && peer->isOpen();
}

std::uint16_t LanHost::port() const
{
    return server_ ? server_->serverPort() : 0;
}

std::uint16_t LanHost::discoveryPort() const
{
    return discovery_ && !discovery_->isClosed() ? discovery_->boundPort() : 0;
}

QCoro::Task<void> LanHost::start(std::optional<auth::OfflineAccountIdentity> offlineOwner)
{
    if (server_ || stopped_ || starting_)
        throw StateError("Host already started/stopped");
    auto alive = alive_;
    starting_ = true;
    try {
        const std::int64_t t = accountTime();
        if (!offlineOwner) {
            auto lookup = accountService_.lookup(owner_.idToken());
            const auth::AccountSession account = co_await std::move(lookup);
            if (!*alive)
                co_return;
            ownerVerifiedAt(t);
            if (stopped_ || !account.verified() || account.uid() != owner_.uid())
                throw ProtocolException("owner_auth_required");
        } else {
            const std::int64_t now = clock_.wallMillis();
            if (offlineOwner->uid != owner_.uid() || offlineOwner->expiresAtMillis <= now)
                throw ProtocolException("offline_owner_required");
            offlineOwner_ = offlineOwner;
            ownerDeadline_ = t + (offlineOwner->expiresAtMillis - now) * kMicrosPerMilli;
        }

        auto server = std::unique_ptr<QSslServer>(new QSslServer());
        QSslConfiguration configuration = identity_.context();
        // Phones present their own certificate so that the file socket can pin it later; one that
        // presents none still pairs (it only gets no file transfer).
        configuration.setPeerVerifyMode(QSslSocket::QueryPeer);
        server->setSslConfiguration(configuration);
        if (!server->listen(options_.listenAddress, options_.listenPort))
            throw StateError("listen_failed");
        if (stopped_) {
            server->close();
            throw StateError("Host stopped");
        }

        QSslServer* raw = server.get();
        QObject::connect(raw, &QSslServer::pendingConnectionAvailable, raw, [this]() { onPendingConnection(); });
        QObject::connect(raw, &QSslServer::errorOccurred, raw, [this](QSslSocket*, QAbstractSocket::SocketError) {
            if (listening())
                record(ConnectionEvent::handshakeFailed);
        });
        QObject::connect(raw, &QTcpServer::acceptError, raw, [this](QAbstractSocket::SocketError) {
            if (!listening())
                return;
            lastError_ = "listener_failed";
            stopDetached();
        });
        server_ = std::move(server);
        const std::uint64_t generation = ++serverGeneration_;

        if (discoveryPort_) {
            try {
                LanDiscoveryHost::Options discovery;
                discovery.fingerprint = identity_.fingerprint();
                discovery.hostId = hostId_;
                discovery.name = hostName_;
                discovery.scope = lanDiscoveryScope(accountScope_, owner_.uid());
                discovery.tlsPort = port();
                discovery.bindPort = *discoveryPort_;
                auto responder = LanDiscoveryHost::start(discovery, clock_);
                if (stopped_ || serverGeneration_ != generation)
                    responder->close();
                else
                    discovery_ = std::move(responder);
            } catch (...) {
                discoveryNotice_ = kDiscoveryNotice;
            }
        }
        if (stopped_ || serverGeneration_ != generation)
            throw StateError("Host stopped");
        tickTimer_ = clock_.every(kTickMicros, [this]() { tick(); });
        starting_ = false;
        notifyChanged();
    } catch (...) {
        if (*alive)
            starting_ = false;
        throw;
    }
}

void LanHost::onPendingConnection()
{
    while (server_ && server_->hasPendingConnections()) {
        QTcpSocket* socket = server_->nextPendingConnection();
        auto* tls = qobject_cast<QSslSocket*>(socket);
        if (!tls) {
            if (socket) {
                socket->abort();
                socket->deleteLater();
            }
            continue;
        }
        connected(tls, true);
    }
}

void LanHost::acceptTunnel(QSslSocket* socket)
{
    if (!socket)
        return;
    if (!socket->peerAddress().isLoopback()) {
        socket->setParent(nullptr);
        socket->abort();
        socket->deleteLater();
        return;
    }
    connected(socket, false);
}

void LanHost::connected(QSslSocket* socket, bool allowOffline)
{
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const auto seen = [this](const QHostAddress& address, bool peer) {
        return options_.addressMap ? options_.addressMap(address, peer) : address;
    };
    const QHostAddress peerAddress = seen(socket->peerAddress(), true);
    if (!serving() || !isLanAddress(peerAddress) || peers_.size() >= kMaxPeers) {
        socket->setParent(nullptr);
        socket->abort();
        socket->deleteLater();
        return;
    }
    auto peer = std::make_shared<Peer>();
    peer->allowOffline = allowOffline;
    peer->localAddress = seen(socket->localAddress(), false);
    peer->peerAddress = peerAddress;
    peer->peerCertificate = socket->peerCertificate();
    std::weak_ptr<Peer> weak = peer;
    auto alive = alive_;
    peer->channel = std::make_unique<LineChannel>(
        socket,
        [this, weak, alive]() {
            if (!*alive)
                return;
            if (auto p = weak.lock())
                removed(p);
        },
        [this, weak, alive](const std::string& line) {
            if (!*alive)
                return;
            if (auto p = weak.lock())
                receive(p, line);
        },
        clock_);
    peers_.push_back(peer);
    record(ConnectionEvent::transportReached);
    setDeadline(peer, kHelloDeadlineMicros);
}

void LanHost::setDeadline(const PeerPtr& peer, std::int64_t micros)
{
    std::weak_ptr<Peer> weak = peer;
    auto alive = alive_;
    peer->deadline = clock_.schedule(micros, [this, weak, alive]() {
        if (!*alive)
            return;
        if (auto p = weak.lock())
            closeLine(p);
    });
}

void LanHost::closeLine(const PeerPtr& peer)
{
    if (peer && peer->channel)
        peer->channel->close();
}

void LanHost::send(const PeerPtr& peer, const Json& message)
{
    if (open(peer))
        peer->channel->send(message);
}

LanHost::PeerPtr LanHost::peerOfSession(const std::string& sessionId, bool openOnly) const
{
    for (const auto& peer : peers_) {
        if (peer->session && peer->session->id() == sessionId && (!openOnly || open(peer)))
            return peer;
    }
    return nullptr;
}

void LanHost::removed(const PeerPtr& peer)
{
    if (peer->removed)
        return;
    peer->removed = true;
    PeerPtr keep = peer;

    if (auto channel = std::move(peer->fileChannel)) {
        try {
            channel->close();
        } catch (...) {
        }
    }
    closeRemote(peer, false);
    if (peer->offlineLease)
        peer->offlineLease->close();
    if (peer->renewalAnswer)
        peer->renewalAnswer->resolve(false);
    if (peer->renewal)
        peer->renewal->close();
    if (peer->accountLease)
        peer->accountLease->close();
    if (peer->proofReply)
        peer->proofReply->resolve(Json(nullptr));
    peer->closed.resolve();
    peer->deadline.cancel();

    bool inputFailed = false;
    std::optional<std::string> sessionId;
    if (peer->session) {
        sessionId = peer->session->id();
        discardResult(closeFiles(*sessionId));
        try {
            guard_.disconnect(*sessionId);
        } catch (...) {
            inputFailed = true;
        }
    }
    peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
    if (sessionId) {
        try {
            handoff_.peerGone(*sessionId);
        } catch (...) {
        }
    }
    notifyChanged();
    if (inputFailed)
        failInput();
}

void LanHost::heardWhatWaited()
{
    // What a phone sent while this loop stalled waits in its socket, unread, and was on time; a
    // phone with nothing waiting was silent through the stall too, and that silence counts whole.
    for (const auto& peer : peers_) {
        if (!peer->session || !peer->channel)
            continue;
        const QTcpSocket* socket = peer->channel->socket();
        if (peer->channel->inputWaiting()
            || (socket && socket->socketDescriptor() >= 0 && platform::hasUnreadInput(socket->socketDescriptor())))
            guard_.heard(peer->session->id());
    }
}

void LanHost::tick()
{
    if (!serving())
        return;
    // A reading every tick, before anything is judged: after this loop's own stall it counts what
    // waited for it as heard.
    (void)listening_.nowMicros();
    try {
        std::set<std::string> activeBefore;
        for (const auto& session : guard_.sessions())
            if (session->active())
                activeBefore.insert(session->id());

        guard_.expire();

        const auto peers = peers_;
        for (const auto& peer : peers) {
            if (!serving())
                return;
            if (peer->signaling)
                peer->signaling->expire();
            if (!open(peer))
                continue;
            if (peer->session && !peer->offlineLease && !peer->accountLease
                && accountTime() >= peer->accountDeadline) {
                closeLine(peer);
                continue;
            }
            if (peer->accountLease && !peer->accountLease->valid()) {
                closeLine(peer);
                continue;
            }
            checkOffline(peer);
            if (!open(peer))
                continue;
            if (serving() && peer->session && peer->accountLease && !peer->renewing
                && accountTime() >= peer->nextRenewal) {
                const std::int64_t now = accountClockReading();
                auto& lease = *peer->accountLease;
                if (lease.valid()
                    && (lease.expiry(AccountLeaseSide::local) - now <= kRenewalLeadMicros
                        || lease.expiry(AccountLeaseSide::peer) - now <= kRenewalLeadMicros)) {
                    auto renewal = renewAccounts(peer->session->id());
                    (void)renewal;
                }
            }
            if (!serving())
                return;
            sendFeedback(peer);
        }

        handoff_.tick();

        maybeRefreshOwner();
        if (!serving())
            return;

        if (accountTime() >= ownerDeadline_) {
            bool keep = false;
            if (!offlineOwner_) {
                for (const auto& peer : std::vector<PeerPtr>(peers_))
                    if (peer->offlineLease && peer->offlineLease->valid())
                        keep = true;
            }
            if (!keep) {
                lastError_ = "reauth_required";
                stopDetached();
                return;
            }
        }

        bool changed = false;
        for (const auto& id : activeBefore) {
            auto session = guard_.session(id);
            if (!session || !session->active())
                changed = true;
        }
        if (changed)
            notifyChanged();
    } catch (...) {
        if (!*alive_)
            return;
        failInput();
    }
}

void LanHost::maybeRefreshOwner()
{
    // An online owner's window moves at start, at a hello that opens an account lease and at each
    // lease renewal. With no lease to renew (no phone, or phones without one) nothing would move
    // it and the host would stop after half an hour: check the owner again as start does.
    if (offlineOwner_ || ownerRefreshing_)
        return;
    const std::int64_t now = accountTime();
    if (!serving() || now >= ownerDeadline_ || ownerDeadline_ - now > kRenewalLeadMicros || now < nextOwnerRefresh_)
        return;
    for (const auto& peer : peers_)
        if (open(peer) && peer->accountLease && peer->accountLease->valid())
            return; // its renewal moves the owner's window
    ownerRefreshing_ = true;
    auto refreshing = refreshOwner();
    (void)refreshing;
}

QCoro::Task<void> LanHost::refreshOwner()
{
    auto alive = alive_;
    const std::int64_t t = accountTime();
    enum class Outcome { verified, retry, refused };
    Outcome outcome = Outcome::retry;
    try {
        if (!callbacks_.connectionAccount)
            throw auth::AuthFailure("network_error");
        auto fetching = callbacks_.connectionAccount();
        auto bounded = boundedOwnedFuture<auth::AccountSession>(std::move(fetching), {}, clock_,
                                                                kOwnerAccountWaitMicros, "owner_account_timeout");
        const auth::AccountSession account = co_await std::move(bounded);
        if (!*alive)
            co_return;
        auto lookup = accountService_.lookup(account.idToken());
        const auth::AccountSession checked = co_await std::move(lookup);
        if (!*alive)
            co_return;
        outcome = checked.verified() && checked.uid() == owner_.uid() ? Outcome::verified : Outcome::refused;
    } catch (const TimeoutError&) {
        outcome = Outcome::retry;
    } catch (const auth::AuthFailure& failure) {
        outcome = failure.code() == "network_error" ? Outcome::retry : Outcome::refused;
    } catch (...) {
        // Anything else is not an answer about the owner; the deadline still bounds the retries.
        outcome = Outcome::retry;
    }
    if (!*alive)
        co_return;
    ownerRefreshing_ = false;
    if (!serving())
        co_return;
    switch (outcome) {
    case Outcome::verified:
        ownerVerifiedAt(t);
        nextOwnerRefresh_ = 0;
        break;
    case Outcome::retry:
        nextOwnerRefresh_ = accountTime() + kRenewalRetryMicros;
        break;
    case Outcome::refused:
        lastError_ = "reauth_required";
        stopDetached();
        break;
    }
}

QCoro::Task<void> LanHost::stop()
{
    std::optional<SharedResult<void>> current = stopping_;
    if (!current) {
        SharedResult<void> result;
        stopping_ = result;
        current = result;
        auto run = runStop(result);
        (void)run;
    }
    co_await *current;
}

QCoro::Task<void> LanHost::runStop(SharedResult<void> result)
{
    auto alive = alive_;
    std::exception_ptr error;
    try {
        auto steps = stopSteps();
        co_await std::move(steps);
    } catch (...) {
        error = std::current_exception();
    }
    if (!*alive)
        co_return;
    if (error) {
        if (stopping_ && stopping_->sameAs(result))
            stopping_.reset();
        result.reject(error);
    } else {
        result.resolve();
    }
}

QCoro::Task<void> LanHost::stopSteps()
{
    auto alive = alive_;
    stopped_ = true;
    if (discovery_) {
        discovery_->close();
        discovery_.release()->deleteLater();
    }
    tickTimer_.cancel();
    try {
        handoff_.cancelAll();
    } catch (...) {
    }
    for (const auto& peer : std::vector<PeerPtr>(peers_))
        closeLine(peer);

    bool inputFailed = false;
    try {
        guard_.close();
    } catch (...) {
        inputFailed = true;
    }
    try {
        inputSink_.releaseAll();
    } catch (...) {
        inputFailed = true;
    }
    if (gamepad_) {
        try {
            gamepad_->releaseAll();
        } catch (...) {
            inputFailed = true;
        }
    }
    if (inputFailed)
        lastError_ = "input_failed";

    if (server_) {
        QSslServer* server = server_.release();
        server->disconnect();
        server->close();
        server->deleteLater();
    }

    bool filesFailed = false;
    std::vector<std::string> ids;
    for (const auto& [id, owner] : fileOwners_)
        ids.push_back(id);
    for (const auto& id : ids) {
        bool released = false;
        try {
            auto closing = closeFiles(id);
            released = co_await std::move(closing);
        } catch (...) {
            released = false;
        }
        if (!*alive)
            co_return;
        if (!released)
            filesFailed = true;
    }

    const auto lease = guard_.externalLease();
    if (inputFailed || (lease && !lease->released())) {
        lastError_ = "input_cleanup_pending";
        notifyChanged();
        throw HostInputCleanupPending();
    }
    if (filesFailed) {
        lastError_ = "file_cleanup_pending";
        notifyChanged();
        throw HostFileCleanupPending();
    }
    if (lastError_ == "input_cleanup_pending" || lastError_ == "file_cleanup_pending")
        lastError_.reset();
    notifyChanged();
}

std::vector<PhoneEntry> LanHost::phones() const
{
    std::vector<PhoneEntry> out;
    for (const auto& peer : peers_) {
        if (!peer->session)
            continue;
        out.push_back(PhoneEntry{peer->session->active(), peer->session->id(), peer->session->mode(), peer->name});
    }
    return out;
}

void LanHost::renewInvite()
{
    invite_.renew();
    notifyChanged();
}

void LanHost::disconnect(const std::string& sessionId)
{
    for (const auto& peer : std::vector<PeerPtr>(peers_))
        if (peer->session && peer->session->id() == sessionId)
            closeLine(peer);
}

void LanHost::disconnectTrustedDevice(const std::string& pin)
{
    const std::string normalized = normalizeFingerprint(pin);
    for (const auto& peer : std::vector<PeerPtr>(peers_))
        if (peer->verified && peer->verified->context.phoneFingerprint() == normalized)
            closeLine(peer);
}

} // namespace quenlo::lan
