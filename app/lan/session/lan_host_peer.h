#pragma once
// The session host's record of one phone line; shared by the host's source files only.
#include "lan/session/lan_host.h"

namespace quenlo::lan {

struct LanHost::Peer {
    std::unique_ptr<LineChannel> channel;
    // Lines accepted by the listener itself (direct or Bluetooth-bridged); relay tunnels are not.
    bool allowOffline = true;
    // Read when the line was accepted (the channel lets go of its socket when it closes).
    QHostAddress localAddress;
    QHostAddress peerAddress;
    QSslCertificate peerCertificate;
    // The one handshake timer; closes the line when it fires.
    TimerHandle deadline;
    bool helloSeen = false;
    // Receives the next line as a device proof (null when the line goes away).
    std::optional<SharedResult<Json>> proofReply;
    // Settled when the line is removed.
    SharedResult<void> closed;
    bool removed = false;

    std::string name;
    std::shared_ptr<ControlSession> session;
    std::int64_t accountDeadline = kAccountWindowMicros;

    std::optional<VerifiedDevicePeer> verified;
    // Raised whenever `verified` is set, so a step can tell whether it is still the same device.
    std::uint64_t verifiedGeneration = 0;
    // The phone certificate presented in the latest verified proof (PEM).
    std::string verifiedCertificate;
    std::unique_ptr<HostDeviceHandshake> recheck;
    std::optional<DeviceTrustStatus> trustStatus;
    bool trustQueryBusy = false;

    std::shared_ptr<TrustedOfflineLease> offlineLease;
    bool offlineRefreshing = false;
    std::int64_t nextOfflineRefresh = 0;

    std::shared_ptr<ConnectionAccountLease> accountLease;
    std::shared_ptr<AccountRenewalExchange> renewal;
    bool renewing = false;
    std::optional<SharedResult<bool>> renewalAnswer;
    std::int64_t nextRenewal = 0;

    std::int64_t rateWindowStart = 0;
    int rateCount = 0;

    bool denialsReady = false;
    bool handoffReady = false;

    bool feedbackOn = false;
    std::optional<std::int64_t> feedbackActivation;
    double lastPower = 0;
    std::int64_t lastFeedbackAt = 0;

    bool remoteReady = false;
    std::unique_ptr<remote::RemoteSignaling> signaling;
    std::set<std::string> signalEpochs;

    std::shared_ptr<files::FileControlScope> fileScope;
    bool filesReady = false;
    bool filesPreparing = false;
    bool filesAttached = false;
    std::shared_ptr<files::FileLineChannel> fileChannel;

    bool isOpen() const { return channel && !channel->isClosed(); }
    const std::string& sessionId() const { return session->id(); }
};

} // namespace quenlo::lan
