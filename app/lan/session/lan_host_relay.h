#pragma once
// The session host as the relay invitation sees it. The workspace makes one per started host and
// disposes of the host's relay invitation before the host goes away.
#include "lan/session/lan_host.h"
#include "lan/relay/relay_pairing.h"

#include <string>

namespace quenlo::lan {

class LanHostRelayHost final : public RelaySessionHost {
public:
    explicit LanHostRelayHost(LanHost& host) : host_(host) {}

    bool relayListening() const override { return host_.listening(); }
    std::string ownerUid() const override { return host_.owner().uid(); }
    bool allowGuests() const override { return host_.allowGuests(); }
    void renewInvite() override { host_.renewInvite(); }
    const PairingInvite& invite() const override { return host_.invite(); }
    const HostIdentity& identity() const override { return host_.identity(); }
    // The host takes the socket over (and destroys it at once unless its peer is on loopback).
    void acceptTunnel(QtOwned<QSslSocket> socket) override { host_.acceptTunnel(socket.release()); }

private:
    LanHost& host_;
};

} // namespace quenlo::lan
