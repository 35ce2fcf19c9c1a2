#pragma once
// The desktop's TLS end of one transfer: a server on 127.0.0.1 that presents the host identity,
// requires the phone's pinned client certificate, speaks only the file protocol, examines one
// connection at a time through the worker's claim, and hands over the one it claims.
#include "core/clock.h"
#include "core/shared_result.h"
#include "files/local_file_binding.h"
#include "lan/identity/host_identity.h"

#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

class QSslServer;
class QSslSocket;

namespace quenlo::files {

// What the worker recognises its tunnel's connection by; crosses to the worker as a value.
struct FileTlsEndpoint {
    std::string session;
    std::string epoch;
    std::string fingerprint;
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;

    // Nothing unless the binding is eligible, the socket runs 127.0.0.1 to 127.0.0.1 with the file
    // protocol and the phone certificate valid now. Never raises.
    static std::optional<FileTlsEndpoint> verify(QSslSocket& socket, LocalFileBinding& binding, const Clock& clock);
};

class WindowsFileTlsListener : public std::enable_shared_from_this<WindowsFileTlsListener> {
public:
    using Claim = std::function<QCoro::Task<bool>(QSslSocket*)>;

    // StateError "file_peer_certificate_mismatch" when the binding is not eligible or the PEM's
    // certificate is not the binding's.
    static QCoro::Task<std::shared_ptr<WindowsFileTlsListener>> bind(std::shared_ptr<LocalFileBinding> binding,
                                                                     Claim claim, lan::HostIdentity identity,
                                                                     std::string phoneCertificatePem,
                                                                     Clock& clock = systemClock());
    ~WindowsFileTlsListener();

    std::uint16_t port() const { return port_; }
    // The claimed socket (the taker owns it), or nullptr when the listener closed first.
    SharedResult<QSslSocket*> claimed() const { return claimed_; }
    QCoro::Task<void> close();
    bool closed() const { return closed_; }

private:
    WindowsFileTlsListener(std::shared_ptr<LocalFileBinding> binding, Claim claim, Clock& clock);
    void onConnection();
    QCoro::Task<void> verify(QPointer<QSslSocket> socket);

    std::shared_ptr<LocalFileBinding> binding_;
    Claim claim_;
    Clock& clock_;
    std::string pin_;
    QSslServer* server_ = nullptr;
    std::uint16_t port_ = 0;
    QPointer<QSslSocket> pending_;
    std::optional<SharedResult<void>> verifying_;
    SharedResult<QSslSocket*> claimed_;
    bool closed_ = false;
    bool claimedFlag_ = false;
};

} // namespace quenlo::files
