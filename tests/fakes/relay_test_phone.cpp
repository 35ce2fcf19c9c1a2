#include "fakes/relay_test_phone.h"

#include "core/crypto.h"
#include "core/json.h"
#include "core/shared_result.h"

#include <QHostAddress>
#include <QSslConfiguration>

#include <stdexcept>

namespace quenlo::test {

RelayTestPhone::RelayTestPhone() : socket_(std::make_unique<QSslSocket>()) {}

RelayTestPhone::~RelayTestPhone()
{
    socket_->disconnect();
    socket_->abort();
}

QCoro::Task<void> RelayTestPhone::connect(quint16 phonePort, std::string room, std::string pinnedFingerprint)
{
    QSslSocket* s = socket_.get();
    SharedResult<void> paired;
    SharedResult<void> encrypted;
    QByteArray buffer;
    bool tlsStarted = false;
    QObject watch;
    QObject::connect(s, &QIODevice::readyRead, &watch, [&, paired]() mutable {
        if (tlsStarted)
            return;
        buffer += s->readAll();
        if (buffer.contains('\n')) {
            if (buffer != QByteArray("{\"kind\":\"paired\"}\n"))
                paired.reject(std::make_exception_ptr(std::runtime_error("phone: unexpected relay answer")));
            else
                paired.resolve();
        }
    });
    QObject::connect(s, &QSslSocket::encrypted, &watch, [encrypted]() mutable { encrypted.resolve(); });
    QObject::connect(s, &QSslSocket::sslErrors, &watch, [&, s](const QList<QSslError>&) {
        const std::string presented = certificateFingerprint(s->peerCertificate().toDer());
        if (presented == pinnedFingerprint) {
            pinMatched_ = true;
            s->ignoreSslErrors();
        }
    });
    QObject::connect(s, &QAbstractSocket::disconnected, &watch, [paired, encrypted]() mutable {
        paired.reject(std::make_exception_ptr(std::runtime_error("phone: disconnected")));
        encrypted.reject(std::make_exception_ptr(std::runtime_error("phone: disconnected")));
    });
    QObject::connect(s, &QAbstractSocket::errorOccurred, &watch, [paired, encrypted](QAbstractSocket::SocketError) mutable {
        paired.reject(std::make_exception_ptr(std::runtime_error("phone: socket error")));
        encrypted.reject(std::make_exception_ptr(std::runtime_error("phone: socket error")));
    });
    s->connectToHost(QHostAddress(QHostAddress::LocalHost), phonePort);
    Json join = {{"kind", "join"}, {"role", "phone"}, {"room", room}};
    s->write(QByteArray::fromStdString(dumpJson(join) + "\n"));
    co_await paired;
    tlsStarted = true;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    s->setSslConfiguration(config);
    s->setPeerVerifyName(QStringLiteral("quenlo-host"));
    s->startClientEncryption();
    co_await encrypted;
}

} // namespace quenlo::test
