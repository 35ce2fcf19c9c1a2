#include "fakes/fake_release_site.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSslSocket>

#include <stdexcept>

namespace quenlo::test {

class FakeReleaseSite::Server : public QTcpServer {
public:
    explicit Server(FakeReleaseSite& site) : site_(site) {}

protected:
    void incomingConnection(qintptr descriptor) override { site_.accept(descriptor); }

private:
    FakeReleaseSite& site_;
};

FakeReleaseSite::FakeReleaseSite() : server_(std::make_unique<Server>(*this))
{
    setCertificate(Certificate::valid);
    server_->setProxy(QNetworkProxy::NoProxy);
    if (!server_->listen(QHostAddress(QHostAddress::LocalHost), 0))
        throw std::runtime_error("fake release site cannot listen");
}

FakeReleaseSite::~FakeReleaseSite() = default;

void FakeReleaseSite::setCertificate(Certificate certificate)
{
    switch (certificate) {
    case Certificate::valid:
        current_ = ca_.issue({QString::fromLatin1(kReleaseSiteHost)}, {});
        break;
    case Certificate::otherName:
        current_ = ca_.issue({QStringLiteral("other.quenlo.test")}, {});
        break;
    case Certificate::selfSigned:
        current_ = makeSelfSignedCertificate(QString::fromLatin1(kReleaseSiteHost));
        break;
    case Certificate::expired:
        current_ = ca_.issueExpired({QString::fromLatin1(kReleaseSiteHost)});
        break;
    }
}

quint16 FakeReleaseSite::proxyPort() const
{
    return server_->serverPort();
}

help::HttpsClientFactory FakeReleaseSite::clientFactory() const
{
    const quint16 port = server_->serverPort();
    const QSslConfiguration tls = ca_.clientConfiguration();
    return [port, tls]() {
        help::HttpsClient client;
        client.network = std::make_unique<QNetworkAccessManager>();
        client.network->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port));
        client.tls = tls;
        return client;
    };
}

void FakeReleaseSite::accept(qintptr descriptor)
{
    auto* socket = new QSslSocket(server_.get());
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    auto received = std::make_shared<QByteArray>();
    auto tunnelled = std::make_shared<bool>(false);
    QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket, received, tunnelled]() {
        received->append(socket->readAll());
        const qsizetype end = received->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = received->left(end);
        received->clear();
        const QList<QByteArray> lines = head.split('\n');
        if (!*tunnelled) {
            // The proxy step: "CONNECT host:port HTTP/1.1", then TLS on the same socket.
            const QList<QByteArray> words = lines.value(0).trimmed().split(' ');
            if (words.value(0) != "CONNECT") {
                socket->abort();
                return;
            }
            connects_.push_back(words.value(1).toStdString());
            *tunnelled = true;
            socket->write("HTTP/1.1 200 Connection established\r\n\r\n");
            socket->setSslConfiguration(current_.serverConfiguration());
            socket->startServerEncryption();
            return;
        }
        Request request;
        request.line = lines.value(0).trimmed().toStdString();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                request.headers[line.left(colon).trimmed().toLower().toStdString()] =
                    line.mid(colon + 1).trimmed().toStdString();
        }
        requests_.push_back(std::move(request));
        answer(socket);
    });
}

void FakeReleaseSite::answer(QSslSocket* socket)
{
    if (mode_ == Body::silent)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status_) + " Status\r\n";
    if (!contentType_.isEmpty())
        head += "Content-Type: " + contentType_ + "\r\n";
    for (const auto& [name, value] : extra_)
        head += name + ": " + value + "\r\n";
    switch (mode_) {
    case Body::declared:
        head += "Content-Length: " + QByteArray::number(body_.size()) + "\r\nConnection: close\r\n\r\n";
        socket->write(head + body_);
        sent_ += body_.size();
        socket->disconnectFromHost();
        break;
    case Body::chunked: {
        head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        socket->write(head);
        for (qsizetype at = 0; at < body_.size(); at += 4096) {
            const QByteArray chunk = body_.mid(at, 4096);
            socket->write(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
            sent_ += chunk.size();
        }
        socket->write("0\r\n\r\n");
        socket->disconnectFromHost();
        break;
    }
    case Body::declaredOnly:
        head += "Content-Length: " + QByteArray::number(declaredLength_) + "\r\n\r\n";
        socket->write(head);
        break;
    case Body::silent:
        break;
    }
}

} // namespace quenlo::test
