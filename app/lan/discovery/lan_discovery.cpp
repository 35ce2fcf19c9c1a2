#include "lan/discovery/lan_discovery.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "core/random_id.h"
#include "core/text.h"
#include "lan/identity/host_identity.h"
#include "quenlo/platform/socket_options.h"

#include <QNetworkDatagram>
#include <QTimer>

namespace quenlo {

using lan::isLanAddress;

namespace {

bool validScopeInput(const std::string& text)
{
    if (!isValidUtf8(text))
        return false;
    const auto units = utf16Length(text);
    if (units < 1 || units > 256)
        return false;
    for (unsigned char c : text)
        if (c < 0x20)
            return false;
    return true;
}

} // namespace

std::string lanDiscoveryScope(const std::string& projectScope, const std::string& uid)
{
    if (!validScopeInput(projectScope) || !validScopeInput(uid))
        throw FormatError("invalid_discovery_scope");
    Json array = Json::array({kLanDiscoveryLabel, 1, projectScope, uid});
    return sha256Hex(QByteArray::fromStdString(dumpJson(array)));
}

std::optional<std::string> lanDiscoveryProbeNonce(std::string_view text, const std::string& scope)
{
    // receiveDatagram is asked for one byte more than allowed, so an oversized probe shows here.
    if (text.empty() || text.size() > kDiscoveryMaxProbeBytes || !isValidUtf8(text))
        return std::nullopt;
    Json probe;
    try {
        probe = parseJsonStrict(text);
    } catch (const FormatError&) {
        return std::nullopt;
    }
    if (!probe.is_object())
        return std::nullopt;
    auto v = probe.find("v");
    if (v == probe.end() || !isJsonInteger(*v) || jsonInt64(*v) != 1)
        return std::nullopt;
    if (!hasExactKeys(probe, {"v", "kind", "scope", "nonce"}))
        return std::nullopt;
    if (jsonString(probe, "kind") != "quenlo_probe" || jsonString(probe, "scope") != scope)
        return std::nullopt;
    auto nonce = jsonString(probe, "nonce");
    if (!nonce || !isRandomId(*nonce))
        return std::nullopt;
    return nonce;
}

LanDiscoveredComputer::LanDiscoveredComputer(const QHostAddress& address, int port, const std::string& name,
                                             const std::string& fingerprint, std::optional<std::string> hostId)
{
    const auto units = isValidUtf8(name) ? utf16Length(name) : 0;
    if (units < 1 || units > 64 || hasControlCodePoint(name))
        throw FormatError("invalid_discovery_name");
    fingerprint_ = normalizeFingerprint(fingerprint);
    if (!isLanAddress(address) || port < 1 || port > 65535 || (hostId && !isRandomId(*hostId)))
        throw FormatError("invalid_discovery_endpoint");
    address_ = address;
    port_ = port;
    name_ = name;
    hostId_ = std::move(hostId);
}

std::unique_ptr<LanDiscoveryHost> LanDiscoveryHost::start(const Options& options, Clock& clock)
{
    if (!isLowerHex(options.scope, 64))
        throw FormatError("invalid_discovery_scope");
    LanDiscoveredComputer announced(QHostAddress(QHostAddress::LocalHost), options.tlsPort, options.name,
                                    options.fingerprint, options.hostId);
    Options validated = options;
    validated.name = announced.name();
    validated.fingerprint = announced.fingerprint();

    auto socket = std::make_unique<QUdpSocket>();
    if (!socket->bind(QHostAddress(QHostAddress::AnyIPv4), options.bindPort, QAbstractSocket::DontShareAddress))
        throw StateError("discovery_bind_failed");
    // Answers stay on the local link.
    platform::setUnicastTtl(static_cast<std::intptr_t>(socket->socketDescriptor()), 1);
    return std::unique_ptr<LanDiscoveryHost>(new LanDiscoveryHost(std::move(validated), std::move(socket), clock));
}

LanDiscoveryHost::LanDiscoveryHost(Options options, std::unique_ptr<QUdpSocket> socket, Clock& clock)
    : options_(std::move(options)), socket_(std::move(socket)), clock_(clock), windowStart_(clock.nowMicros())
{
    boundPort_ = socket_->localPort();
    connect(socket_.get(), &QUdpSocket::readyRead, this, &LanDiscoveryHost::readStep);
    connect(socket_.get(), &QUdpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // A refused answer (ICMP unreachable reported on the next read) is not a failure of the
        // responder; anything else ends discovery for this run.
        if (error == QAbstractSocket::ConnectionRefusedError)
            return;
        close();
    });
    // Datagrams that arrived before we connected are handled on the next loop turn.
    if (socket_->hasPendingDatagrams())
        QTimer::singleShot(0, this, &LanDiscoveryHost::readStep);
}

LanDiscoveryHost::~LanDiscoveryHost()
{
    close();
}

void LanDiscoveryHost::close()
{
    if (!socket_)
        return;
    auto socket = std::move(socket_); // cleared first so a late read event does nothing
    socket->disconnect(this);
    socket->close();
}

void LanDiscoveryHost::readStep()
{
    followUpQueued_ = false;
    for (int i = 0; i < kDiscoveryMaxDatagramsPerStep; ++i) {
        if (!socket_ || !socket_->hasPendingDatagrams())
            return;
        QNetworkDatagram datagram = socket_->receiveDatagram(static_cast<qint64>(kDiscoveryMaxProbeBytes) + 1);
        if (!datagram.isValid())
            continue;
        ++datagramsRead_;
        try {
            if (!isLanAddress(datagram.senderAddress()))
                continue;
            const auto now = clock_.nowMicros();
            if (now - windowStart_ >= kDiscoveryWindowMicros) {
                windowStart_ = now;
                answersInWindow_ = 0;
            }
            if (answersInWindow_ >= kDiscoveryMaxAnswersPerWindow)
                continue;
            handleDatagram(datagram);
        } catch (...) {
            // One bad datagram never ends the responder.
        }
    }
    // More were waiting than one step takes: continue on the next loop turn rather than wait
    // for another datagram to arrive.
    if (socket_ && socket_->hasPendingDatagrams() && !followUpQueued_) {
        followUpQueued_ = true;
        QTimer::singleShot(0, this, &LanDiscoveryHost::readStep);
    }
}

bool LanDiscoveryHost::handleDatagram(const QNetworkDatagram& datagram)
{
    const QByteArray data = datagram.data();
    const auto nonce =
        lanDiscoveryProbeNonce(std::string_view(data.constData(), static_cast<std::size_t>(data.size())), options_.scope);
    if (!nonce)
        return false;

    ++answersInWindow_;
    Json answer = Json::object();
    answer["v"] = 1;
    answer["kind"] = "quenlo_host";
    answer["scope"] = options_.scope;
    answer["nonce"] = *nonce;
    answer["name"] = options_.name;
    answer["pin"] = options_.fingerprint;
    answer["port"] = options_.tlsPort;
    answer["hostId"] = options_.hostId ? Json(*options_.hostId) : Json(nullptr);
    const QByteArray bytes = QByteArray::fromStdString(dumpJson(answer));
    socket_->writeDatagram(bytes, datagram.senderAddress(), static_cast<quint16>(datagram.senderPort()));
    return true;
}

} // namespace quenlo
