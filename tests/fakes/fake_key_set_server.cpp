#include "fakes/fake_key_set_server.h"

#include <QNetworkProxy>
#include <QSslKey>
#include <QSslSocket>

#include <stdexcept>

namespace quenlo::test {

FakeKeySetServer::FakeKeySetServer()
{
    const TestTlsIdentity identity = makeLoopbackTlsIdentity();
    certificate_ = QSslCertificate(identity.certificatePem, QSsl::Pem);
    serverTls_ = QSslConfiguration::defaultConfiguration();
    serverTls_.setLocalCertificate(certificate_);
    serverTls_.setPrivateKey(QSslKey(identity.privateKeyPem, QSsl::Rsa, QSsl::Pem));
    serverTls_.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_.setSslConfiguration(serverTls_);
    server_.setProxy(QNetworkProxy::NoProxy);
    QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, &server_, [this]() {
        while (server_.hasPendingConnections()) {
            auto* socket = qobject_cast<QSslSocket*>(server_.nextPendingConnection());
            if (socket)
                serve(socket);
        }
    });
    if (!server_.listen(QHostAddress(QHostAddress::LocalHost), 0))
        throw std::runtime_error("fake key set server cannot listen");
}

FakeKeySetServer::~FakeKeySetServer() = default;

std::string FakeKeySetServer::address() const
{
    return "https://127.0.0.1:" + std::to_string(server_.serverPort()) + "/keys";
}

QSslConfiguration FakeKeySetServer::clientTls() const
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({certificate_});
    return tls;
}

void FakeKeySetServer::publish(const std::vector<std::pair<std::string, const TestRsaKey*>>& keys)
{
    Json set = Json::object();
    set["keys"] = Json::array();
    for (const auto& [kid, key] : keys)
        set["keys"].push_back(key->jwk(kid));
    body_ = dumpJson(set);
}

void FakeKeySetServer::serve(QSslSocket* socket)
{
    auto received = std::make_shared<QByteArray>();
    QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket, received]() {
        received->append(socket->readAll());
        if (!received->contains("\r\n\r\n") || received->isEmpty())
            return;
        received->clear();
        ++requests_;
        if (silent_)
            return;
        QByteArray answer = "HTTP/1.1 " + QByteArray::number(status_) + " Status\r\n";
        answer += "Content-Type: application/json\r\n";
        for (const auto& [name, value] : headers_)
            answer += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
        answer += "Content-Length: " + QByteArray::number(static_cast<qulonglong>(body_.size())) + "\r\n";
        answer += "Connection: close\r\n\r\n";
        answer += QByteArray::fromStdString(body_);
        socket->write(answer);
        socket->disconnectFromHost();
    });
}

} // namespace quenlo::test
