#pragma once
// The session host as the Bluetooth invitation sees it. The workspace makes one per started host
// and detaches it before the host goes away; a detached view no longer listens.
#include "lan/bluetooth/host_bluetooth_session.h"
#include "lan/session/lan_host.h"

#include <string>

namespace quenlo::lan {

class LanHostBluetoothListener final : public BluetoothInvitationListener {
public:
    explicit LanHostBluetoothListener(LanHost& host) : host_(&host) {}

    void detach() { host_ = nullptr; }

    bool listening() const override { return host_ != nullptr && host_->listening(); }
    int tlsPort() const override { return host_ != nullptr ? host_->port() : 0; }
    std::string ownerUid() const override { return host_ != nullptr ? host_->owner().uid() : std::string(); }
    bool hasOfflineOwner() const override { return host_ != nullptr && host_->offlineOwner().has_value(); }
    bool inviteAvailable() const override { return host_ != nullptr && host_->invite().available(); }
    std::string inviteCode() const override { return host_ != nullptr ? host_->invite().code() : std::string(); }
    std::string hostFingerprint() const override
    {
        return host_ != nullptr ? host_->identity().fingerprint() : std::string();
    }
    void renewInvite() override
    {
        if (host_ != nullptr)
            host_->renewInvite();
    }

private:
    LanHost* host_;
};

} // namespace quenlo::lan
