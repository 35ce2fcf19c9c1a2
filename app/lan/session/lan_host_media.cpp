// What rides on a paired phone's line for other features: file control (the scope, its
// preparation through the file-transfer subsystem, the phone's file channel and the certificate
// the file socket pins) and screen-share signalling (grant, fragment lines both ways, revoke).
#include "core/crypto.h"
#include "lan/session/lan_host.h"
#include "lan/session/lan_host_peer.h"

#include <QDateTime>

#include <algorithm>

namespace quenlo::lan {
namespace {

QCoro::Task<std::shared_ptr<files::OwnedFileControl>> nothingPrepared()
{
    co_return std::shared_ptr<files::OwnedFileControl>();
}

} // namespace

std::shared_ptr<files::FileControlScope> LanHost::fileScope(const std::string& sessionId) const
{
    if (!listening())
        return nullptr;
    auto peer = peerOfSession(sessionId);
    if (!peer || !peer->filesReady)
        return nullptr;
    return peer->fileScope;
}

QCoro::Task<std::shared_ptr<files::OwnedFileControl>>
LanHost::prepareFiles(files::FileChannelCallbacks callbacks, std::shared_ptr<files::LocalWifiRouteProbe> probe,
                      std::string sessionId, files::FileStopCallback onStop, HostIdentityStore identities)
{
    if (!fileScope(sessionId))
        co_return std::shared_ptr<files::OwnedFileControl>();
    // A control whose file session stopped while the line stays (its route was lost for a moment,
    // or the loop stalled past the route's half second) is of no more use: it is released first,
    // so the phone can be prepared again on the same line instead of losing files until it
    // reconnects.
    if (auto found = fileOwners_.find(sessionId); found != fileOwners_.end()) {
        std::shared_ptr<files::FileControlOwner> stale = found->second;
        if (stale->holdsPrepared() && !stale->preparing() && !stale->closing() && !stale->current()) {
            auto alive = alive_;
            auto closing = closeFiles(sessionId);
            const bool released = co_await std::move(closing);
            if (!*alive || !released || fileOwners_.count(sessionId) || !fileScope(sessionId))
                co_return std::shared_ptr<files::OwnedFileControl>();
        }
    }
    auto& slot = fileOwners_[sessionId];
    if (!slot)
        slot = std::make_shared<files::FileControlOwner>();
    std::shared_ptr<files::FileControlOwner> owner = slot;
    auto alive = alive_;
    auto opening = owner->open([this, alive, callbacks, probe, sessionId, onStop,
                                identities](std::function<bool()> ownerCurrent) {
        if (!*alive)
            return nothingPrepared();
        return runPrepareFiles(callbacks, probe, sessionId, onStop, identities, std::move(ownerCurrent));
    });
    auto prepared = co_await std::move(opening);
    co_return prepared;
}

QCoro::Task<std::shared_ptr<files::OwnedFileControl>>
LanHost::runPrepareFiles(files::FileChannelCallbacks callbacks, std::shared_ptr<files::LocalWifiRouteProbe> probe,
                         std::string sessionId, files::FileStopCallback onStop, HostIdentityStore identities,
                         std::function<bool()> ownerCurrent)
{
    auto alive = alive_;
    auto scope = fileScope(sessionId);
    auto peer = peerOfSession(sessionId);
    if (!scope || !peer || !peer->verified || peer->filesAttached || peer->filesPreparing || !callbacks_.files)
        co_return std::shared_ptr<files::OwnedFileControl>();
    peer->filesPreparing = true;
    const std::uint64_t generation = peer->verifiedGeneration;
    std::weak_ptr<Peer> weak = peer;
    std::function<bool()> stillCurrent = [this, alive, weak, scope, generation, sessionId, ownerCurrent]() {
        if (!*alive || (ownerCurrent && !ownerCurrent()))
            return false;
        auto p = weak.lock();
        return p && listening() && open(p) && fileScope(sessionId) == scope && p->verifiedGeneration == generation;
    };
    std::shared_ptr<files::OwnedFileControl> prepared;
    try {
        auto loading =
            callbacks_.files->loadPair(stillCurrent, accountScope_, *peer->verified, identities, owner_.uid());
        std::shared_ptr<files::FilePairing> pair = co_await std::move(loading);
        if (!*alive)
            co_return std::shared_ptr<files::OwnedFileControl>();
        if (!pair) {
            peer->filesPreparing = false;
            co_return std::shared_ptr<files::OwnedFileControl>();
        }
        files::FilePairing::AttachStep attach =
            [this, alive, callbacks](std::shared_ptr<files::LocalFileBinding> binding)
            -> std::shared_ptr<files::FileLineChannel> {
            if (!*alive)
                return nullptr;
            return attachFiles(std::move(binding), callbacks);
        };
        auto preparing =
            pair->prepareControl(attach, peer->localAddress, peer->peerAddress, probe, *scope, std::move(onStop));
        prepared = co_await std::move(preparing);
    } catch (...) {
        if (*alive)
            peer->filesPreparing = false;
        throw;
    }
    if (*alive)
        peer->filesPreparing = false;
    co_return prepared;
}

std::shared_ptr<files::FileLineChannel> LanHost::attachFiles(std::shared_ptr<files::LocalFileBinding> binding,
                                                             files::FileChannelCallbacks callbacks)
{
    if (!binding || !listening() || !callbacks_.files)
        return nullptr;
    auto peer = peerOfSession(binding->session());
    if (!peer || peer->filesAttached || !peer->filesReady || !peer->fileScope
        || binding->epoch() != peer->fileScope->epoch() || !peer->verified || !peer->allowOffline
        || peer->peerAddress.isLoopback() || peer->verified->context.uid() != owner_.uid() || !binding->eligible()
        || binding->peerFingerprint() != peer->verified->context.phoneFingerprint())
        return nullptr;
    peer->filesAttached = true;

    auto alive = alive_;
    std::weak_ptr<Peer> weak = peer;
    const std::uint64_t generation = peer->verifiedGeneration;
    auto check = [this, alive, binding, weak, generation]() {
        if (!*alive || !binding->eligible())
            return false;
        auto p = weak.lock();
        return p && listening() && open(p) && p->verifiedGeneration == generation
            && std::find(peers_.begin(), peers_.end(), p) != peers_.end();
    };
    auto ownBinding = std::make_shared<files::LocalFileBinding>(binding->session(), binding->epoch(),
                                                                binding->peerFingerprint(), check);
    auto sender = [alive, weak](const Json& message) {
        if (!*alive)
            return;
        if (auto p = weak.lock(); p && p->channel)
            p->channel->send(message);
    };
    auto channel = callbacks_.files->openChannel(std::move(ownBinding), std::move(callbacks), sender);
    peer->fileChannel = channel;
    return channel;
}

std::optional<std::string> LanHost::filePeerCertificate(const std::string& sessionId) const
{
    auto scope = fileScope(sessionId);
    auto peer = peerOfSession(sessionId);
    if (!scope || !peer || !peer->verified || peer->peerCertificate.isNull() || !open(peer) || !peer->allowOffline
        || peer->verified->context.uid() != owner_.uid())
        return std::nullopt;
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock_.wallMillis(), Qt::UTC);
    if (now < peer->peerCertificate.effectiveDate() || now >= peer->peerCertificate.expiryDate())
        return std::nullopt;
    if (certificateFingerprint(peer->peerCertificate.toDer()) != peer->verified->context.phoneFingerprint())
        return std::nullopt;
    return peer->peerCertificate.toPem().toStdString();
}

std::shared_ptr<files::OwnedFileControl> LanHost::preparedFiles(const std::string& sessionId) const
{
    auto it = fileOwners_.find(sessionId);
    return it == fileOwners_.end() ? nullptr : it->second->current();
}

QCoro::Task<bool> LanHost::closeFiles(std::string sessionId)
{
    auto alive = alive_;
    auto it = fileOwners_.find(sessionId);
    if (it == fileOwners_.end())
        co_return true;
    std::shared_ptr<files::FileControlOwner> owner = it->second;
    bool released = false;
    try {
        SharedResult<bool> closing = owner->close();
        released = co_await closing;
    } catch (...) {
        released = false;
    }
    if (!*alive)
        co_return released;
    if (released && !owner->holdsPrepared() && !owner->preparing() && !owner->closing()) {
        auto again = fileOwners_.find(sessionId);
        if (again != fileOwners_.end() && again->second == owner) {
            fileOwners_.erase(again);
            // Its channel went with it: the line may carry a new one from a new preparation.
            if (auto peer = peerOfSession(sessionId)) {
                peer->fileChannel.reset();
                peer->filesAttached = false;
            }
        }
    }
    co_return released;
}

bool LanHost::remoteSignalsReady(const std::string& sessionId)
{
    auto peer = peerOfSession(sessionId);
    return peer && peer->remoteReady && remoteAuthorized(peer);
}

bool LanHost::grantRemoteSignals(const std::string& sessionId, const std::string& epoch)
{
    auto peer = peerOfSession(sessionId);
    if (!peer || !peer->remoteReady || !remoteAuthorized(peer) || peer->signaling)
        return false;
    if (!validHandoffId(epoch))
        return false;
    if (peer->signalEpochs.count(epoch) || peer->signalEpochs.size() >= kMaxSignalEpochs)
        return false;
    peer->signalEpochs.insert(epoch);
    const auto* clock = &clock_;
    const std::int64_t origin = clockOrigin_;
    peer->signaling = std::make_unique<remote::RemoteSignaling>(
        epoch, [clock, origin]() { return clock->nowMicros() - origin; }, sessionId);
    Json grant = Json::object();
    grant["kind"] = "remote_signal_grant";
    grant["session"] = sessionId;
    grant["epoch"] = epoch;
    send(peer, grant);
    return true;
}

void LanHost::revokeRemoteSignals(const std::string& sessionId, const std::string& epoch)
{
    for (const auto& peer : std::vector<PeerPtr>(peers_)) {
        if (peer->session && peer->session->id() == sessionId && peer->signaling
            && peer->signaling->epoch() == epoch)
            closeRemote(peer, true);
    }
}

bool LanHost::sendRemoteSignal(const std::string& sessionId, const std::string& epoch, const Json& message)
{
    auto peer = peerOfSession(sessionId);
    if (!peer || !remoteAuthorized(peer) || !peer->signaling || peer->signaling->epoch() != epoch)
        return false;
    const std::vector<Json> lines = peer->signaling->encode(message);
    for (const Json& line : lines)
        peer->channel->sendLine(dumpJson(line));
    return true;
}

void LanHost::receiveSignal(const PeerPtr& peer, const Json& message)
{
    if (!peer->remoteReady)
        throw ProtocolException("media_not_negotiated");
    if (!remoteAuthorized(peer)) {
        closeRemote(peer, true);
        return;
    }
    if (!peer->signaling)
        return;
    auto complete = peer->signaling->accept(message);
    if (complete && callbacks_.deliverSignal)
        callbacks_.deliverSignal(peer->session->id(), *complete);
}

void LanHost::closeRemote(const PeerPtr& peer, bool notify)
{
    if (!peer->signaling)
        return;
    std::unique_ptr<remote::RemoteSignaling> signaling = std::move(peer->signaling);
    signaling->close();
    if (notify && open(peer) && peer->session) {
        Json revoked = Json::object();
        revoked["kind"] = "remote_signal_revoked";
        revoked["session"] = peer->session->id();
        revoked["epoch"] = signaling->epoch();
        send(peer, revoked);
    }
    try {
        if (callbacks_.stopVideo)
            callbacks_.stopVideo(signaling->session());
    } catch (...) {
        lastError_ = "media_failed";
    }
}

} // namespace quenlo::lan
