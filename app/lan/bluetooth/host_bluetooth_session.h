#pragma once
// The Bluetooth invitation of a running phone listener, for the workspace: on the desktop user's
// request it starts the RFCOMM server for the listener's TLS port, renews the listener's one-time
// pairing code and offers the ticket shown as the Bluetooth QR code. The phone then connects over
// RFCOMM and the byte bridge hands its TLS connection to the listener, where the ordinary hello,
// approval and device-trust steps follow.
//
// UI thread only. It never touches the user interface; it reports through one change callback and
// a status text. start and dispose never fail. One invitation per start of the listener; dispose
// is final (and may be called again to retry a failed stop).
#include "auth/account_session.h"
#include "core/shared_result.h"
#include "lan/bluetooth/bluetooth_pairing.h"
#include "lan/bluetooth/windows_bluetooth_server.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quenlo::lan {

// Status texts.
inline constexpr const char* kBluetoothAccountMismatchText = "Bluetooth daveti için bilgisayardaki hesapla giriş yapın.";
inline constexpr const char* kBluetoothOpenFailedText =
    "Bluetooth açılamadı. Radyoyu ve sistem eşleştirmesini kontrol edin.";
inline constexpr const char* kBluetoothTransportFailedText =
    "Bluetooth bağlantısı tamamlanamadı. QR kodunu yenileyip telefondan tekrar bağlanın.";
inline constexpr const char* kBluetoothCleanupFailedText =
    "Bluetooth temizliği tamamlanamadı; yeni bağlantı öncesi yeniden denenecek.";

// What the invitation needs of the phone listener (the session host).
class BluetoothInvitationListener {
public:
    virtual ~BluetoothInvitationListener() = default;
    // A server is bound and the host is not stopped.
    virtual bool listening() const = 0;
    virtual int tlsPort() const = 0;
    virtual std::string ownerUid() const = 0;
    // The host runs for a remembered account without the account service.
    virtual bool hasOfflineOwner() const = 0;
    virtual bool inviteAvailable() const = 0;
    virtual std::string inviteCode() const = 0;
    virtual std::string hostFingerprint() const = 0;
    // Draws a new pairing code and tells the workspace to redraw.
    virtual void renewInvite() = 0;
};

using BluetoothPortFactory = std::function<QCoro::Task<std::shared_ptr<BluetoothHostPort>>(int tlsPort)>;

class HostBluetoothSession : public std::enable_shared_from_this<HostBluetoothSession> {
public:
    // factory: startWindowsBluetoothHost unless another is given.
    static std::shared_ptr<HostBluetoothSession> create(std::shared_ptr<BluetoothInvitationListener> listener,
                                                        std::function<void()> changed,
                                                        BluetoothPortFactory factory = nullptr);

    // Starts (or keeps) the server for the account and draws a new pairing code.
    QCoro::Task<void> start(auth::AccountSession account);
    // Ends the invitation when the listener no longer runs.
    void sync();
    // Marks the invitation disposed and stops the server; waits for the stop.
    QCoro::Task<void> dispose();

    // The ticket to show, or nothing.
    std::optional<BluetoothPairing> ticket() const;
    bool starting() const { return starting_; }
    const std::optional<std::string>& message() const { return message_; }
    const std::optional<std::string>& error() const { return message_; }
    bool disposed() const { return disposed_; }
    // The last server stop failed.
    bool stopError() const { return stopFailed_; }
    // A server stop is under way.
    bool stopping() const { return stopUnderWay_.has_value(); }
    // The workspace may not finish an exit while this holds ("bluetooth_cleanup_pending").
    bool cleanupPending() const { return stopping() || stopFailed_ || (disposed_ && starting_); }

    // Use create().
    HostBluetoothSession(std::shared_ptr<BluetoothInvitationListener> listener, std::function<void()> changed,
                         BluetoothPortFactory factory);

private:
    bool current(int generation) const;
    // true when the start may go on to renew the code.
    QCoro::Task<bool> bringUpServer(int generation);
    SharedResult<bool> stopServer();
    static QCoro::Task<void> stopOnce(std::shared_ptr<HostBluetoothSession> self,
                                      std::shared_ptr<BluetoothHostPort> server, SharedResult<bool> result);
    void watch(const std::shared_ptr<BluetoothHostPort>& server);
    void notify();

    std::shared_ptr<BluetoothInvitationListener> listener_;
    std::function<void()> changed_;
    BluetoothPortFactory factory_;
    std::shared_ptr<BluetoothHostPort> server_;
    bool starting_ = false;
    bool disposed_ = false;
    bool stopFailed_ = false;
    std::optional<SharedResult<bool>> stopUnderWay_;
    int generation_ = 0;
    std::optional<std::string> message_;
};

} // namespace quenlo::lan
