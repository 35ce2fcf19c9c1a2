#pragma once
// Joins each phone connection accepted on the RFCOMM listener to a fresh TCP connection to the
// phone listener's TLS port on 127.0.0.1, copying bytes both ways without reading them. The
// phone's TLS session therefore ends in the ordinary phone listener, which sees a loopback peer.
//
// Runs on the Bluetooth server's worker thread: the RFCOMM side goes through the worker's
// WindowsSocketApi, polled every 10 ms; the loopback side is an ordinary asynchronous socket of
// the worker's event loop. Per connection and poll at most one RFCOMM write and one RFCOMM read
// (at most one buffer each), and RFCOMM is read again only after the previous chunk reached the
// loopback socket. Toward RFCOMM at most 65536 bytes wait per connection; one more closes it.
// Closing either side closes the other.
#include "core/clock.h"
#include "lan/sockets/windows_socket_api.h"

#include <QByteArray>
#include <QTcpSocket>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace quenlo::lan {

inline constexpr std::int64_t kBridgePollMicros = 10 * kMicrosPerMilli;
inline constexpr int kBridgeAcceptsPerPoll = 4;
inline constexpr std::size_t kBridgeMaxConnections = 8; // pending and bridged together
inline constexpr qsizetype kBridgeMaxQueuedBytes = 65536;
inline constexpr std::int64_t kBridgeConnectTimeoutMicros = 3 * kMicrosPerSecond;
inline constexpr std::int64_t kBridgeFlushTimeoutMicros = 5 * kMicrosPerSecond;

class WindowsByteBridge {
public:
    // The failure's text (a snake_case code, possibly with a WinSock number).
    using FailureCallback = std::function<void(const std::string& failure)>;

    // tlsPort: 1 to 65535, else FormatError("tls_port"). Starts polling at once.
    // fatal: called at most once, when the listener fails; the bridge has stopped by then.
    // connectionFailure: one bridged connection failed (it is closed).
    WindowsByteBridge(WindowsSocketApi& sockets, SocketLease listener, int tlsPort, FailureCallback fatal,
                      FailureCallback connectionFailure, Clock& clock = systemClock());
    ~WindowsByteBridge();
    WindowsByteBridge(const WindowsByteBridge&) = delete;
    WindowsByteBridge& operator=(const WindowsByteBridge&) = delete;

    // Stops accepting and closes every bridged and pending connection and the listener. Once.
    void stopTraffic();
    // stopTraffic, then closes the socket binding (and with it every socket left).
    void close();

    bool stopped() const { return stopped_; }
    std::size_t pendingCount() const { return attempts_.size(); }
    std::size_t connectionCount() const { return peers_.size(); }
    // Bytes from the listener waiting for RFCOMM, over all connections.
    qsizetype queuedTowardPhones() const;

private:
    class Peer;
    struct Attempt;

    void poll();
    void connect(const SocketLease& lease);
    void finishAttempt(const std::shared_ptr<Attempt>& attempt, const char* failure);

    WindowsSocketApi& sockets_;
    SocketLease listener_;
    int tlsPort_;
    FailureCallback fatal_;
    FailureCallback connectionFailure_;
    Clock& clock_;
    std::map<SocketLease, std::shared_ptr<Attempt>> attempts_;
    std::set<std::shared_ptr<Peer>> peers_;
    TimerHandle pollTimer_;
    bool stopped_ = false;
};

// The text a failure is reported with.
std::string failureText(std::exception_ptr failure);

} // namespace quenlo::lan
