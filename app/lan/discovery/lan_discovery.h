#pragma once
// Answers UDP probes from phones of the same account on the local network, so a phone can learn
// this computer's TLS port, certificate pin, display name and device id without a QR code.
// Probes of another account scope and senders outside the private IPv4 ranges get no answer.
#include "core/clock.h"
#include "core/json.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QObject>
#include <QPointer>
#include <QUdpSocket>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo {

constexpr std::uint16_t kLanDiscoveryPort = 41436;
// First element of the hashed scope array; the phone app hashes the same label.
inline constexpr const char* kLanDiscoveryLabel = "quenlo-lan-discovery";
constexpr int kDiscoveryMaxDatagramsPerStep = 32;
constexpr int kDiscoveryMaxAnswersPerWindow = 20;
constexpr std::int64_t kDiscoveryWindowMicros = 1'000'000;
constexpr std::size_t kDiscoveryMaxProbeBytes = 1024;

// SHA-256 over ["<label>",1,"<project scope>","<uid>"], 64 lower-case hex characters.
// FormatError("invalid_discovery_scope") for an input of 0 or more than 256 UTF-16 units or with a
// character below U+0020.
std::string lanDiscoveryScope(const std::string& projectScope, const std::string& uid);

// The nonce of a datagram that is a well-formed probe of this scope (at most 1024 bytes of UTF-8
// holding exactly {"v":1,"kind":"quenlo_probe","scope","nonce"}); nothing for any other datagram,
// which gets no answer.
std::optional<std::string> lanDiscoveryProbeNonce(std::string_view datagram, const std::string& scope);

// One announced computer, validated on construction (name, fingerprint, then address, port, id).
class LanDiscoveredComputer {
public:
    LanDiscoveredComputer(const QHostAddress& address, int port, const std::string& name,
                          const std::string& fingerprint, std::optional<std::string> hostId);

    const QHostAddress& address() const { return address_; }
    int port() const { return port_; }
    const std::string& name() const { return name_; }
    const std::string& fingerprint() const { return fingerprint_; }
    const std::optional<std::string>& hostId() const { return hostId_; }

private:
    QHostAddress address_;
    int port_;
    std::string name_;
    std::string fingerprint_;
    std::optional<std::string> hostId_;
};

class LanDiscoveryHost : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::string fingerprint;
        std::optional<std::string> hostId;
        std::string name;
        std::string scope;
        int tlsPort = 0;
        // UDP port to bind; 0 picks a free one (tests).
        std::uint16_t bindPort = kLanDiscoveryPort;
    };

    // Validates the announced values and binds the UDP socket (no address reuse, TTL 1).
    // Throws FormatError for bad values and StateError("discovery_bind_failed") when the port is taken.
    static std::unique_ptr<LanDiscoveryHost> start(const Options& options, Clock& clock = systemClock());

    ~LanDiscoveryHost() override;

    void close();
    bool isClosed() const { return socket_ == nullptr; }
    std::uint16_t boundPort() const { return boundPort_; }
    // Datagrams taken from the socket so far, answered or not.
    std::uint64_t datagramsRead() const { return datagramsRead_; }

private:
    LanDiscoveryHost(Options options, std::unique_ptr<QUdpSocket> socket, Clock& clock);
    void readStep();
    bool handleDatagram(const QNetworkDatagram& datagram);

    Options options_;
    std::unique_ptr<QUdpSocket> socket_;
    Clock& clock_;
    std::uint16_t boundPort_ = 0;
    std::int64_t windowStart_;
    int answersInWindow_ = 0;
    bool followUpQueued_ = false;
    std::uint64_t datagramsRead_ = 0;
};

} // namespace quenlo
