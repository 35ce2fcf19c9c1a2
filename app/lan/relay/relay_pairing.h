#pragma once
// The workspace's handle on the internet relay while the session host listens: on request it opens
// a relay room for the signed-in owner, tied to a freshly drawn pairing code, offers the relay QR
// payload while the room waits for a phone, and hands the phone's tunnelled TLS socket to the
// session host. Each invitation serves one phone and lives at most as long as its pairing code.
#include "core/clock.h"
#include "lan/identity/host_identity.h"
#include "lan/identity/pairing_invite.h"
#include "lan/relay/relay_account.h"
#include "lan/relay/relay_connector.h"
#include "lan/relay/relay_tunnel.h"

#include <QSslConfiguration>
#include <QSslSocket>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <qcoro/qcorotask.h>

namespace quenlo::lan {

// The relay QR payload: room, host certificate fingerprint and pairing code, validated on
// construction (the fingerprint is normalised first: FormatError "invalid_fingerprint"; then
// FormatError "invalid_relay_pairing" for a room id that is not a random identifier or a code
// that is not exactly nine ASCII digits). Holds the pairing code: never log it.
class RelayPairing {
public:
    RelayPairing(std::string code, std::string_view fingerprint, std::string roomId);

    const std::string& code() const { return code_; }
    const std::string& fingerprint() const { return fingerprint_; }
    const std::string& roomId() const { return roomId_; }
    // quenlo://relay?v=1&room=ROOM&fp=FINGERPRINT&code=CODE
    std::string encode() const;

private:
    std::string code_;
    std::string fingerprint_;
    std::string roomId_;
};

// What the relay invitation needs of the session host. The session host (or a small adapter
// around it) implements this; every call comes from the UI thread.
class RelaySessionHost {
public:
    virtual ~RelaySessionHost() = default;
    // A server is bound and the host has not stopped.
    virtual bool relayListening() const = 0;
    virtual std::string ownerUid() const = 0;
    // Whether guest phones are admitted for game-controller play.
    virtual bool allowGuests() const = 0;
    // Draws a new pairing code (the session host's renewInvite, which also reports the change).
    virtual void renewInvite() = 0;
    // The session host's pairing invitation and host identity.
    virtual const PairingInvite& invite() const = 0;
    virtual const HostIdentity& identity() const = 0;
    // Takes a TLS socket whose session was ended inside the application (peer 127.0.0.1).
    virtual void acceptTunnel(QtOwned<QSslSocket> socket) = 0;
};

// User texts.
inline constexpr const char* kRelayNoticeSignIn = "Aktarım daveti için bilgisayardaki hesapla giriş yapın.";
inline constexpr const char* kRelayNoticePrepareFailed = "Aktarım kodu hazırlanamadı. Sunucu bağlantısını kontrol edin.";
inline constexpr const char* kRelayNoticeClosed = "Aktarım daveti kapandı veya süresi doldu.";

class HostRelaySession : public std::enable_shared_from_this<HostRelaySession> {
public:
    // The host and the connector must stay alive until dispose() (the workspace disposes of the
    // invitation before it lets go of either). `changed` is called after every visible change,
    // never after disposal; a failure it raises is ignored.
    static std::shared_ptr<HostRelaySession> create(RelaySessionHost& host, RelayConnector& connector,
                                                    std::function<void()> changed);
    ~HostRelaySession();

    // Opens a new invitation for the owner's fresh account; completes when the room is
    // acknowledged or the attempt has failed. Failures show only through notice().
    QCoro::Task<void> publish(AccountSession session);
    // The payload to show, only while the host's pairing code is still the ticket's and available.
    std::optional<RelayPairing> ticket() const;
    // Brings the invitation in line with the session host (called by the workspace on changes).
    void sync();
    // Ends the invitation and every tunnel; idempotent; does not call `changed`.
    void dispose();

    bool publishing() const { return publishing_; }
    const std::optional<std::string>& notice() const { return notice_; }
    bool disposed() const { return disposed_; }
    std::size_t tunnelCount() const { return tunnels_.size(); }
    bool hasPendingRoom() const { return pending_ != nullptr; }

private:
    HostRelaySession(RelaySessionHost& host, RelayConnector& connector, std::function<void()> changed);
    void notify();
    void closePending();
    bool hostCurrent() const;
    static QCoro::Task<void> acceptRoom(std::shared_ptr<HostRelaySession> self, std::shared_ptr<RelayHostConnection> room,
                                        std::uint64_t generation);
    static QCoro::Task<void> watchTunnel(std::shared_ptr<HostRelaySession> self, std::shared_ptr<RelayConnection> tunnel);

    RelaySessionHost& host_;
    RelayConnector& connector_;
    std::function<void()> changed_;
    std::shared_ptr<RelayHostConnection> pending_;
    std::optional<RelayPairing> ticket_;
    std::set<std::shared_ptr<RelayConnection>> tunnels_;
    bool publishing_ = false;
    bool disposed_ = false;
    std::uint64_t generation_ = 0;
    std::optional<std::string> notice_;
};

} // namespace quenlo::lan
