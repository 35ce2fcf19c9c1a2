#include "fake_host.h"

#include "core/errors.h"
#include "support/run_task.h"

#include <QDateTime>

namespace quenlo::phonesim::test {

const lan::HostIdentity& fakeHostIdentity()
{
    static const lan::HostIdentity identity = lan::HostIdentity::generateAt(QDateTime::currentMSecsSinceEpoch());
    return identity;
}

FakeHost::FakeHost()
{
    QSslConfiguration config = fakeHostIdentity().context();
    config.setPeerVerifyMode(QSslSocket::QueryPeer);
    server_.setSslConfiguration(config);
    QObject::connect(&server_, &QSslServer::pendingConnectionAvailable, &server_, [this]() { takePending(); });
    if (!server_.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("fake host: listen failed");
}

void FakeHost::takePending()
{
    while (server_.hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(server_.nextPendingConnection());
        if (!socket)
            continue;
        auto connection = std::make_unique<Connection>();
        Connection* raw = connection.get();
        raw->peerCertificate = socket->peerCertificate();
        socket->setParent(nullptr);
        raw->channel = std::make_unique<LineChannel>(
            socket, [raw]() { raw->ended = true; },
            [raw](const std::string& line) {
                try {
                    raw->lines.push_back(parseJsonStrict(line));
                } catch (const FormatError&) {
                    raw->lines.push_back(Json(line));
                }
            });
        connections_.push_back(std::move(connection));
    }
}

FakeHost::Connection& FakeHost::connection(std::size_t n)
{
    if (!quenlo::test::pumpUntil([&] { return connections_.size() > n; }))
        throw std::runtime_error("fake host: no connection");
    return *connections_[n];
}

bool FakeHost::Connection::waitLines(std::size_t count)
{
    return quenlo::test::pumpUntil([&] { return lines.size() >= count || ended; }) && lines.size() >= count;
}

Json FakeHost::Connection::waitLine(std::size_t index)
{
    return waitLines(index + 1) ? lines[index] : Json();
}

bool FakeHost::Connection::waitEnded()
{
    return quenlo::test::pumpUntil([&] { return ended; });
}

Json welcomeLine(const std::string& session, const std::string& epoch, const std::string& renewalEpoch,
                 const Json& fileControl)
{
    Json welcome = Json::object();
    welcome["kind"] = "welcome";
    if (!fileControl.is_null())
        welcome["fileControl"] = fileControl;
    welcome["remoteSignalV1"] = true;
    welcome["activationDenialsV1"] = true;
    welcome["handoffV1"] = true;
    welcome["v"] = 1;
    welcome["session"] = session;
    welcome["epoch"] = epoch;
    if (!renewalEpoch.empty())
        welcome["accountRenewalEpoch"] = renewalEpoch;
    welcome["modes"] = Json::array({"mouse", "keyboard"});
    welcome["hostName"] = "Fake Host";
    welcome["inputPaused"] = false;
    return welcome;
}

} // namespace quenlo::phonesim::test
