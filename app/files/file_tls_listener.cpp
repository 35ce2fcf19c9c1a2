#include "files/file_tls_listener.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "files/file_socket_wire.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>

namespace quenlo::files {
namespace {

bool isLoopbackIpv4(const QHostAddress& address)
{
    return QHostAddress(QHostAddress::LocalHost).isEqual(address, QHostAddress::ConvertV4MappedToIPv4);
}

void destroyPeerSocket(QSslSocket* socket)
{
    if (!socket)
        return;
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
}

// The DER bytes of a PEM certificate: markers and white space removed, the rest standard Base64.
std::optional<QByteArray> pemBody(const std::string& pem)
{
    std::string text = pem;
    for (const char* marker : {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"}) {
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker))
            text.erase(at, std::string(marker).size());
    }
    std::string body;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            body += c;
    return base64DecodeCanonical(body);
}

} // namespace

std::optional<FileTlsEndpoint> FileTlsEndpoint::verify(QSslSocket& socket, LocalFileBinding& binding,
                                                       const Clock& clock)
{
    try {
        if (!binding.eligible() || !isLoopbackIpv4(socket.localAddress()) || !isLoopbackIpv4(socket.peerAddress()))
            return std::nullopt;
        if (socket.sslConfiguration().nextNegotiatedProtocol() != QByteArray(kFileProtocol))
            return std::nullopt;
        if (!lan::matchesCertificate(socket.peerCertificate(), binding.peerFingerprint(), clock))
            return std::nullopt;
        FileTlsEndpoint endpoint{binding.session(), binding.epoch(), binding.peerFingerprint(), socket.localPort(),
                                 socket.peerPort()};
        if (!binding.eligible())
            return std::nullopt;
        return endpoint;
    } catch (...) {
        return std::nullopt;
    }
}

WindowsFileTlsListener::WindowsFileTlsListener(std::shared_ptr<LocalFileBinding> binding, Claim claim, Clock& clock)
    : binding_(std::move(binding)), claim_(std::move(claim)), clock_(clock)
{
}

WindowsFileTlsListener::~WindowsFileTlsListener()
{
    destroyPeerSocket(pending_.data());
    if (server_) {
        server_->disconnect();
        server_->close();
        delete server_;
    }
}

QCoro::Task<std::shared_ptr<WindowsFileTlsListener>>
WindowsFileTlsListener::bind(std::shared_ptr<LocalFileBinding> binding, Claim claim, lan::HostIdentity identity,
                             std::string phoneCertificatePem, Clock& clock)
{
    const auto der = pemBody(phoneCertificatePem);
    if (!binding || !binding->eligible() || !der || certificateFingerprint(*der) != binding->peerFingerprint())
        throw StateError("file_peer_certificate_mismatch");
    std::shared_ptr<WindowsFileTlsListener> listener(new WindowsFileTlsListener(binding, std::move(claim), clock));
    listener->pin_ = binding->peerFingerprint();

    QSslConfiguration config = identity.context();
    // The phone's certificate is self-signed and need not be usable as an authority: the
    // handshake requires a client certificate and accepts exactly the pinned one (sslErrors).
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config.setCaCertificates({});
    config.setAllowedNextProtocols({QByteArray(kFileProtocol)});
    auto* server = new QSslServer();
    listener->server_ = server;
    server->setSslConfiguration(config);
    const std::string pin = listener->pin_;
    const Clock* clockPtr = &clock;
    QObject::connect(server, &QSslServer::sslErrors, server,
                     [pin, clockPtr](QSslSocket* socket, const QList<QSslError>&) {
                         if (socket && lan::matchesCertificate(socket->peerCertificate(), pin, *clockPtr))
                             socket->ignoreSslErrors();
                     });
    std::weak_ptr<WindowsFileTlsListener> weak = listener;
    QObject::connect(server, &QSslServer::pendingConnectionAvailable, server, [weak] {
        if (auto self = weak.lock())
            self->onConnection();
    });
    if (!server->listen(QHostAddress::LocalHost, 0))
        throw StateError("file_listener_failed");
    listener->port_ = server->serverPort();
    if (!binding->eligible()) {
        auto closing = listener->close();
        co_await std::move(closing);
    }
    co_return listener;
}

void WindowsFileTlsListener::onConnection()
{
    while (server_ && server_->hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(server_->nextPendingConnection());
        if (!socket)
            continue;
        socket->setParent(nullptr);
        if (closed_ || claimedFlag_ || pending_ || !binding_->eligible()) {
            destroyPeerSocket(socket);
            continue;
        }
        pending_ = socket;
        auto verifying = verify(socket);
        (void)verifying;
    }
}

QCoro::Task<void> WindowsFileTlsListener::verify(QPointer<QSslSocket> socket)
{
    auto self = shared_from_this();
    SharedResult<void> done;
    verifying_ = done;
    bool ok = false;
    try {
        auto claiming = claim_(socket.data());
        ok = co_await std::move(claiming);
        ok = ok && socket && !closed_ && binding_->eligible();
    } catch (...) {
        ok = false;
    }
    if (ok) {
        claimedFlag_ = true;
        pending_.clear();
        QSslSocket* claimed = socket.data();
        claimed->disconnect();
        claimed_.resolve(claimed);
    } else {
        if (pending_ == socket)
            pending_.clear();
        destroyPeerSocket(socket.data());
    }
    if (verifying_ && verifying_->sameAs(done))
        verifying_.reset();
    done.resolve();
}

QCoro::Task<void> WindowsFileTlsListener::close()
{
    auto self = shared_from_this();
    closed_ = true;
    QSslSocket* pending = pending_.data();
    pending_.clear();
    destroyPeerSocket(pending);
    claimed_.resolve(nullptr);
    if (server_) {
        server_->disconnect();
        server_->close();
    }
    if (verifying_) {
        SharedResult<void> running = *verifying_;
        co_await running;
    }
}

} // namespace quenlo::files
